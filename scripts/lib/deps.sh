# Sourced by scripts/test and scripts/demo: notes the Debian packages that are
# missing and installs them. apt-get needs root, and runs only when something
# is missing.
#   tq_want_cmd COMMAND PACKAGE   PACKAGE is needed when COMMAND is not found
#   tq_want_pkg PACKAGE           PACKAGE is needed when it is not installed
#   tq_install_needed             installs what was noted; non-zero on failure

tq_need=()
tq_have_cmd() { command -v "$1" >/dev/null 2>&1; }
tq_have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
tq_want_cmd() { tq_have_cmd "$1" || tq_need+=("$2"); }
tq_want_pkg() { tq_have_pkg "$1" || tq_need+=("$1"); }

tq_install_needed() {
  ((${#tq_need[@]})) || return 0
  printf '\n=== %s\n' "installing: ${tq_need[*]}"
  if [[ " ${tq_need[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || return 1
  apt-get install -y -qq --no-install-recommends "${tq_need[@]}" >/dev/null || return 1
  tq_need=()
}

# What configuring and building the native preset needs.
tq_want_native() {
  tq_want_cmd cmake cmake
  tq_want_cmd ninja ninja-build
  tq_want_cmd g++ g++
  tq_want_pkg libgtest-dev
  tq_want_pkg nlohmann-json3-dev
  tq_want_pkg zlib1g-dev
  tq_want_pkg nettle-dev
}

# What scripts/package needs beside the native build: the Debian build's
# tools and debian/control's Build-Depends (the C and C++ compilers,
# debhelper, pybuild and what the library and its manual pages are built
# with), the cross compiler, and Debian's setuptools and wheel for the
# Python package's wheel.
tq_want_package() {
  tq_want_native
  tq_want_pkg build-essential
  tq_want_pkg dpkg-dev
  tq_want_debian_build_depends "$(dirname "${BASH_SOURCE[0]}")/../../debian/control"
  tq_want_cmd i686-w64-mingw32-g++-posix g++-mingw-w64-i686-posix
  tq_want_cmd python3 python3
  tq_want_cmd man man-db
  tq_want_pkg python3-setuptools
  tq_want_pkg python3-wheel
}

# The packages named in CONTROL's Build-Depends (versions and architecture
# qualifiers aside; debhelper-compat is debhelper's).
tq_want_debian_build_depends() {
  local package
  for package in $(sed -n '/^Build-Depends:/,/^[^ ]/{/^Build-Depends:\|^ /p}' "$1" |
                   sed 's/^Build-Depends://; s/([^)]*)//g; s/\[[^]]*\]//g; s/:any//g' | tr ',|' '\n\n'); do
    [[ $package == debhelper-compat ]] && package=debhelper
    tq_want_pkg "$package"
  done
}

# What the checks of the packages, the manual pages, the completion and the
# Python package need; the installation test's throwaway root is an overlay
# over the machine's own, so what it runs there is the machine's too.
tq_want_package_tests() {
  tq_want_cmd lintian lintian
  tq_want_cmd nm binutils
  tq_want_cmd dpkg-scanpackages dpkg-dev
  tq_want_cmd unshare util-linux
  tq_want_cmd pkg-config pkgconf
  tq_want_cmd unzip unzip
  tq_want_cmd file file
  tq_want_cmd col bsdextrautils
  tq_want_cmd mandoc mandoc
  tq_want_pkg bash-completion
  tq_want_pkg python3-venv
  tq_want_pkg python3-pytest
  tq_want_pkg python3-setuptools
  tq_want_pkg python3-wheel
}
