#!/usr/bin/env bash
# Checks the release packages that scripts/package made, as a user meets them:
# - the .deb: lintian finds no error; unpacked into a scratch root it holds
#   the library under its SONAME, the private helpers, header, pkg-config
#   file, CMake package, programs, manual pages, completion and copyright;
#   the README's C, C++ and CMake examples build and run against that root.
#   With TQ_PACKAGE_INSTALL=1, or as root in CI (CI=true), it is also
#   installed with apt, used from the system's own places, and removed again.
# - the zip: every binary is 32-bit x86 PE needing only system DLLs and its
#   own; from the unzipped folder alone, under Wine, tqlock.exe --version and
#   a command under the lock run; it carries the wheel.
# - the Python package: the wheel installs into a plain virtual environment
#   with `pip install FILE`, python3-tqutilities passes lintian and runs from
#   the unpacked root; each takes turns with the .deb's tqlock (and, installed
#   with apt as above, from the system's own places).
#   PackageTest.sh SOURCE_DIR PACKAGE_DIR WINEPREFIX
set -uo pipefail
source=$1
packages=$2
export WINEPREFIX=$3
scratch=$(mktemp -d)
name="tqpackage-$$-$RANDOM"
cleanup() {
  rm -rf "$scratch"
  rm -f /dev/shm/namedmutex-"$EUID"/"$name"*
}
trap cleanup EXIT
# The library's trace line and log go to a file here, not to the system log.
export KESTRUM_STORE="$scratch/store.jsonl" ULVAKIT_PREFERENCES_DIR="$scratch/preferences"
mkdir -p "$ULVAKIT_PREFERENCES_DIR"
fail=0
problem() { echo "PackageTest: $*" >&2; fail=1; }
ok() { echo "PackageTest: $*"; }

version=$(sed -n 's/^project(TQUtilities VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
deb="$packages/tqutilities_${version}_amd64.deb"
zip="$packages/TQUtilities-${version}-win32.zip"
wheel="$packages/tqutilities-${version}-py3-none-any.whl"
pydeb="$packages/python3-tqutilities_${version}_all.deb"
for file in "$deb" "$zip" "$wheel" "$pydeb"; do
  [[ -f $file ]] || { echo "PackageTest: no $file (run scripts/package)" >&2; exit 1; }
done
printf 'PackageTest: %s %s KiB, %s %s KiB\n' "${deb##*/}" $(( $(stat -c %s "$deb") / 1024 )) \
  "${zip##*/}" $(( $(stat -c %s "$zip") / 1024 ))

# The README's example programs, with this run's own mutex name in place of
# "mydb" so that the test never waits for a real database's lock.
readme_block() {  # the lines between "cat > /tmp/FILE <<'EOF'" and "EOF"
  awk -v file="$1" '$0 ~ "^cat > /tmp/" file " <<.EOF.$" { inside = 1; next } inside && /^EOF$/ { exit } inside' \
    "$source/README.md"
}
readme_fenced() {  # the first block fenced as LANGUAGE
  awk -v language="$1" '$0 == "```" language { inside = 1; next } inside && /^```/ { exit } inside' "$source/README.md"
}
cName=$(sed 's/./'"'"'&'"'"', /g' <<<"$name")
readme_block example.c | sed "s/'m', 'y', 'd', 'b', /$cName/" >"$scratch/example.c"
readme_block example.cpp | sed "s/u\"mydb\"/u\"$name\"/" >"$scratch/example.cpp"
grep -q "'m', 'y', 'd', 'b'" "$scratch/example.c" && problem "the README's C example has no {'m', 'y', 'd', 'b', 0} name"
grep -q "$name" "$scratch/example.cpp" || problem "the README's C++ example has no u\"mydb\" name"

# ------------------------------------------------------------ .deb: lintian
if command -v lintian >/dev/null; then
  report=$(lintian --tag-display-limit 0 "$deb" "$pydeb" 2>&1)
  errors=$(grep -c '^E:' <<<"$report")
  warnings=$(grep -c '^W:' <<<"$report")
  [[ -n $report ]] && echo "$report"
  ((errors == 0)) || problem "lintian reports $errors errors"
  ok "lintian: $errors errors, $warnings warnings"
else
  problem "lintian is not installed"
fi

# ------------------------------------------------------------ .deb: the files
root="$scratch/root"
dpkg-deb -x "$deb" "$root" || { echo "PackageTest: dpkg-deb -x failed" >&2; exit 1; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
lib="$root/usr/lib/$multiarch"
for file in "$lib/libTQUtilities.so.1" "$lib/libTQUtilities.so" \
  "$lib/tqutilities/libUlvakit.so.1" "$lib/tqutilities/libKestrum.so.1" "$lib/tqutilities/libNamedMutex.so.1" \
  "$root/usr/include/TQUtilities/TQUtilities.h" "$root/usr/include/TQUtilities/TQUtilities.hpp" \
  "$lib/pkgconfig/tqutilities.pc" "$lib/cmake/TQUtilities/TQUtilitiesConfig.cmake" \
  "$root/usr/bin/tqlock" "$root/usr/bin/ulvakit-defaults" \
  "$root/usr/share/man/man1/tqlock.1.gz" "$root/usr/share/man/man1/ulvakit-defaults.1.gz" \
  "$root/usr/share/man/man3/TQLocalDatabaseRetain.3.gz" "$root/usr/share/man/man3/TQLocalDatabaseRelease.3.gz" \
  "$root/usr/share/bash-completion/completions/tqlock" "$root/usr/share/bash-completion/completions/ulvakit-defaults" \
  "$root/usr/share/doc/tqutilities/copyright"; do
  [[ -e $file ]] || problem "the .deb has no ${file#"$root"}"
done
soname=$(readelf -d "$lib/libTQUtilities.so.1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname == libTQUtilities.so.1 ]] || problem "libTQUtilities.so.1 has the SONAME \"$soname\""
for page in "$root"/usr/share/man/man*/*.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || problem "${page##*/}: man warns: $warnings"
done
grep -q "^License: Expat" "$root/usr/share/doc/tqutilities/copyright" || problem "the copyright file names no licence"
# bash-completion loads the package's completions on demand, from the root's
# share folder as from /usr/share.
loaded=$(XDG_DATA_DIRS="$root/usr/share" bash --norc -c '
  source /usr/share/bash-completion/bash_completion
  for command in tqlock ulvakit-defaults; do _completion_loader "$command"; complete -p "$command"; done' 2>&1)
for function in _tqlock _ulvakit_defaults; do
  grep -q -- "-F $function " <<<"$loaded" || problem "bash-completion does not load $function from the .deb: $loaded"
done

# ------------------------------------------------------------ .deb: the examples
# Built against the unpacked root as a user's build finds an installed package:
# pkg-config (its file finds its prefix from its own place) and find_package.
run_example() {  # run_example LABEL PROGRAM
  local output
  if output=$("$2" 2>&1) && grep -q "working on the database" <<<"$output"; then
    ok "$1: $output"
  else
    problem "$1 printed: $output"
  fi
}
flags=$(PKG_CONFIG_LIBDIR="$lib/pkgconfig" PKG_CONFIG_PATH= pkg-config --cflags --libs tqutilities) ||
  problem "pkg-config does not find tqutilities in the unpacked root"
if cc -std=c11 -Wall -Wextra -pedantic -Werror "$scratch/example.c" $flags -Wl,-rpath,"$lib" -o "$scratch/example-c"; then
  run_example "the C example (pkg-config)" "$scratch/example-c"
else
  problem "the README's C example does not build against the .deb"
fi
if c++ -std=c++17 -Wall -Wextra -pedantic -Werror "$scratch/example.cpp" $flags -Wl,-rpath,"$lib" -o "$scratch/example-cpp"; then
  run_example "the C++ example (pkg-config)" "$scratch/example-cpp"
else
  problem "the README's C++ example does not build against the .deb"
fi
mkdir -p "$scratch/cmake-example"
{
  echo 'cmake_minimum_required(VERSION 3.25)'
  echo 'project(myapp LANGUAGES C)'
  echo 'add_executable(myapp example.c)'
  readme_fenced cmake
} >"$scratch/cmake-example/CMakeLists.txt"
cp "$scratch/example.c" "$scratch/cmake-example/"
if cmake -S "$scratch/cmake-example" -B "$scratch/cmake-example/build" -DCMAKE_PREFIX_PATH="$root/usr" \
     -DCMAKE_BUILD_TYPE=Release >"$scratch/cmake.log" 2>&1 &&
   cmake --build "$scratch/cmake-example/build" >>"$scratch/cmake.log" 2>&1; then
  run_example "the CMake example (find_package)" "$scratch/cmake-example/build/myapp"
else
  cat "$scratch/cmake.log"
  problem "the README's CMake example does not build against the .deb"
fi
# The programs run from the unpacked root, finding the libraries through
# their run paths.
"$root/usr/bin/tqlock" --version | grep -q "^tqlock $version" || problem "the .deb's tqlock --version"
"$root/usr/bin/tqlock" "$name" "$root/usr/bin/ulvakit-defaults" write "$name" ShouldLog no ||
  problem "the .deb's tqlock could not run the .deb's ulvakit-defaults under the lock"

# ------------------------------------------------------------ Python
# PYTHON takes turns with the .deb's tqlock: while Python holds the name
# tqlock -n gives up, once Python gives it back tqlock -n takes it, and while
# tqlock holds it Python's try without waiting raises Timeout.
take_turns() {  # take_turns LABEL PYTHON [VAR=VALUE...]
  local label=$1 python=$2 output
  shift 2
  if output=$(cd "$scratch" && env "$@" "$python" - "$name" "$root/usr/bin/tqlock" 2>&1 <<'EOF'
import subprocess, sys
import tqutilities
name, tqlock = sys.argv[1], sys.argv[2]
def tqlock_n():
    return subprocess.run([tqlock, "-n", name, "true"], stderr=subprocess.DEVNULL).returncode
with tqutilities.lock(name, timeout=10):
    assert tqlock_n() == 75, "tqlock -n took the name while Python held it"
assert tqlock_n() == 0, "tqlock -n did not take the name once Python gave it back"
tried = "import sys, tqutilities\ntry:\n    tqutilities.lock(sys.argv[1], blocking=False).acquire()\n" \
        "except tqutilities.Timeout:\n    sys.exit(3)\n"
assert subprocess.run([tqlock, name, sys.executable, "-c", tried, name]).returncode == 3, \
    "Python took the name while tqlock held it"
print(tqutilities.__file__)
EOF
  ); then
    ok "$label took turns with tqlock ($output)"
  else
    problem "$label did not take turns with tqlock: $output"
  fi
}
dpkg-deb -x "$pydeb" "$root" || problem "dpkg-deb -x ${pydeb##*/} failed"
pysite="$root/usr/lib/python3/dist-packages"
for file in tqutilities/__init__.py tqutilities/py.typed "tqutilities-$version.dist-info/METADATA"; do
  [[ -e $pysite/$file ]] || problem "python3-tqutilities has no /usr/lib/python3/dist-packages/$file"
done
dpkg-deb -f "$pydeb" Depends | grep -q "tqutilities (>= $version)" || problem "python3-tqutilities does not depend on tqutilities"
take_turns "python3-tqutilities (unpacked)" /usr/bin/python3 PYTHONPATH="$pysite" \
  TQUTILITIES_LIBRARY="$lib/libTQUtilities.so.1"
# A plain virtual environment, as a user makes one: no system packages, no index.
if /usr/bin/python3 -m venv "$scratch/venv" >"$scratch/venv.log" 2>&1 &&
   PIP_DISABLE_PIP_VERSION_CHECK=1 "$scratch/venv/bin/pip" install --quiet "$wheel" >>"$scratch/venv.log" 2>&1; then
  take_turns "the wheel (pip install in a plain venv)" "$scratch/venv/bin/python" \
    TQUTILITIES_LIBRARY="$lib/libTQUtilities.so.1"
else
  cat "$scratch/venv.log"
  problem "pip install ${wheel##*/} in a plain virtual environment failed"
fi

# ------------------------------------------------------------ .deb: installed
if [[ ${TQ_PACKAGE_INSTALL:-0} == 1 || ( ${CI:-} == true && $EUID == 0 ) ]]; then
  if DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "$(realpath "$deb")" "$(realpath "$pydeb")" \
       >"$scratch/apt.log" 2>&1; then
    tqlock --version | grep -q "^tqlock $version" || problem "the installed tqlock --version"
    man -w tqlock >/dev/null && man -w 3 TQLocalDatabaseRelease >/dev/null || problem "man does not find the installed pages"
    cc -std=c11 "$scratch/example.c" $(pkg-config --cflags --libs tqutilities) -o "$scratch/example-installed" &&
      run_example "the C example (installed)" "$scratch/example-installed" ||
      problem "the C example does not build against the installed package"
    # The installed Python package finds the installed library by itself.
    found=$(cd "$scratch" && env -u TQUTILITIES_LIBRARY -u PYTHONPATH /usr/bin/python3 -c \
      'import tqutilities
with tqutilities.lock("'"$name"'"):
    print(tqutilities.__file__, tqutilities.library_path())' 2>&1) &&
      [[ $found == /usr/lib/python3/dist-packages/tqutilities/__init__.py\ * ]] ||
      problem "Python did not use the installed package and library: $found"
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 purge -y -qq python3-tqutilities tqutilities \
      >/dev/null 2>&1 || problem "apt-get purge python3-tqutilities tqutilities failed"
    [[ -e /usr/lib/python3/dist-packages/tqutilities ]] && problem "the purge left /usr/lib/python3/dist-packages/tqutilities"
    ok "installed with apt-get, used from C and from Python ($found), removed"
  else
    cat "$scratch/apt.log"
    problem "apt-get install ./${deb##*/} failed"
  fi
fi

# ------------------------------------------------------------ the zip
unzip -q "$zip" -d "$scratch/zip" || { echo "PackageTest: unzip failed" >&2; exit 1; }
folder="$scratch/zip/TQUtilities-${version}-win32"
for file in bin/TQUtilities.dll bin/Ulvakit.dll bin/Kestrum.dll bin/tqlock.exe bin/ulvakit-defaults.exe \
  include/TQUtilities/TQUtilities.h include/TQUtilities/TQUtilities.hpp lib/TQUtilities.dll.a README.md LICENSE \
  "python/${wheel##*/}"; do
  [[ -f $folder/$file ]] || problem "the zip has no $file"
done
system='^(kernel32|msvcrt|advapi32|user32|shell32|ntdll|ws2_32|ole32|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$'
own='^(tqutilities|ulvakit|kestrum)\.dll$'
for binary in "$folder"/bin/*.dll "$folder"/bin/*.exe; do
  [[ $(file -b "$binary") == PE32\ *Intel\ 80386* ]] || problem "${binary##*/} is not PE32 i386: $(file -b "$binary")"
  i686-w64-mingw32-objdump -h "$binary" | grep -q '\.debug_' && problem "${binary##*/} is not stripped"
  while read -r dll; do
    dll=${dll,,}
    [[ $dll =~ $system || $dll =~ $own ]] || problem "${binary##*/} needs $dll, which is not a system DLL"
  done < <(i686-w64-mingw32-objdump -p "$binary" | sed -n 's/.*DLL Name: //p')
done

# Under Wine, with nothing on its path but the unzipped folder and the
# system's own: tqlock.exe finds its DLLs beside itself.
wine_in_folder() {
  (cd "$folder/bin" && env -u WINEPATH WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY= \
    wine "$@" 2>&1 | tr -d '\r')
}
output=$(wine_in_folder ./tqlock.exe --version)
grep -q "^tqlock $version" <<<"$output" || problem "tqlock.exe --version under Wine printed: $output"
output=$(wine_in_folder ./tqlock.exe "$name" '.\ulvakit-defaults.exe' read "$name-missing")
grep -q "has no preferences" <<<"$output" || problem "tqlock.exe did not run ulvakit-defaults.exe under the lock: $output"
output=$(wine_in_folder ./tqlock.exe "$name" cmd.exe /c echo locked)
grep -q "^locked" <<<"$output" || problem "tqlock.exe did not run cmd.exe under the lock: $output"
((fail)) || ok "the zip's tqlock.exe ran a command under the lock from the unzipped folder"

((fail)) || ok "every package checks out"
exit $fail
