#!/usr/bin/env bash
# Installs, upgrades, removes and purges the Debian packages that
# scripts/package made with the real dpkg and apt, in a throwaway root: a
# mount namespace whose / is an overlay over this machine's own, so that the
# packages meet the machine's real libraries, Python, compilers and dpkg
# database while nothing they do reaches the machine. apt reads only a
# repository of the new packages in that root, so nothing is downloaded.
#   A  apt installs them by name from the repository; they are used from
#      the system's places (C through pkg-config, CMake, the tools, Python);
#      the library alone keeps working once the others are removed; the
#      CMake package works without the tools; purge leaves nothing behind.
#   B  the previous release (the single tqutilities 1.0.0 package made by
#      CPack, and its python3-tqutilities), built here from its commit, is
#      installed with apt and upgraded with apt full-upgrade: every file it
#      had is owned by a new package or was dropped on purpose; purge leaves
#      nothing behind.
#   C  the same upgrade with dpkg -i of the four new packages at once, and
#      dpkg --purge.
# "Nothing behind" is read from the overlay's upper layer: after a purge it
# holds only what it held before the scenario, the package managers' own
# state (their databases, caches and logs) and folders of the machine's own
# whose contents changed and changed back; no other file, no new folder, and
# no file of the machine's removed.
#   InstallTest.sh SOURCE_DIR PACKAGE_DIR
# Needs root (a mount namespace and an overlay).
set -uo pipefail
# The commit whose scripts/package made the previous release's packages.
release=1.0.0
releaseCommit=5d6d799c6e88a8bb8c4819b6e1fa8a69039fc409

if [[ ${1:-} == --inside ]]; then
  inside=1
  shift
else
  inside=0
fi
source=$(realpath "$1")
packages=$(realpath "$2")
fail=0
problem() { echo "InstallTest: $*" >&2; fail=1; }
ok() { echo "InstallTest: $*"; }

debVersion=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
version=${debVersion%-*}
new=(libtqutilities1 libtqutilities-dev tqutilities python3-tqutilities)

if ((!inside)); then
  ((EUID == 0)) || { echo "InstallTest: needs root, for a mount namespace and an overlay" >&2; exit 1; }
  for package in "${new[@]}"; do
    file=$(ls "$packages/${package}_${debVersion}_"*.deb 2>/dev/null)
    [[ -f $file ]] || { echo "InstallTest: no ${package}_${debVersion} package in $packages (run scripts/package)" >&2; exit 1; }
  done
  # ---------------------------------------------------------- the previous release
  # Built from its own sources with its own scripts (the Debian half of its
  # scripts/package), once: the result is kept beside the new packages.
  old="$packages/release-$release"
  if [[ $(cat "$old/commit" 2>/dev/null) != "$releaseCommit" ]]; then
    git -C "$source" cat-file -e "$releaseCommit^{commit}" 2>/dev/null || {
      echo "InstallTest: this clone lacks commit $releaseCommit, release $release's (a shallow clone? git fetch --unshallow)" >&2
      exit 1; }
    echo "InstallTest: building release $release's packages from $releaseCommit"
    rm -rf "$old"
    mkdir -p "$old/source"
    git -C "$source" archive "$releaseCommit" | tar -x -C "$old/source"
    if ! (cd "$old/source" && cmake --preset package-deb && cmake --build --preset package-deb -j "$(nproc)" &&
          cpack --preset package-deb &&
          scripts/lib/python-packages.sh "$old/source" build/package build/package/deb) >"$old/build.log" 2>&1; then
      cat "$old/build.log"
      echo "InstallTest: release $release's packages did not build" >&2
      exit 1
    fi
    cp "$old/source/build/package/"*.deb "$old/"
    rm -rf "$old/source"
    echo "$releaseCommit" >"$old/commit"
  fi
  for file in "$old/tqutilities_${release}_amd64.deb" "$old/python3-tqutilities_${release}_all.deb"; do
    [[ -f $file ]] || { echo "InstallTest: no $file" >&2; exit 1; }
  done
  exec unshare --mount --pid --fork --kill-child -- "$0" --inside "$source" "$packages"
fi

# ------------------------------------------------------------ the throwaway root
layers=$(mktemp -d)
trap 'umount -R "$layers" 2>/dev/null; rmdir "$layers"' EXIT
mount -t tmpfs -o mode=0700 tqinstall "$layers" || { echo "InstallTest: cannot mount a tmpfs" >&2; exit 1; }
mkdir "$layers/upper" "$layers/work" "$layers/root"
mount -t overlay tqinstall -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$layers/root" ||
  { echo "InstallTest: cannot mount an overlay over /" >&2; exit 1; }
top=$layers/root
mount -t proc proc "$top/proc"
mount --rbind /dev "$top/dev"
mount -t tmpfs tmpfs "$top/tmp"
mount -t tmpfs tmpfs "$top/run"
mkdir -p "$top/tmp/repo" "$top/tmp/old" "$top/tmp/preferences" "$top/tmp/work"
for package in "${new[@]}"; do
  cp "$packages/${package}_${debVersion}_"*.deb "$top/tmp/repo/"
done
cp "$packages/release-$release/"*.deb "$top/tmp/old/"
(cd "$top/tmp/repo" && dpkg-scanpackages --multiversion . /dev/null >Packages 2>/dev/null)
echo 'deb [trusted=yes] file:/tmp/repo ./' >"$top/tmp/repo/sources.list"
name="tqinstall-$$-$RANDOM"
trap 'rm -f /dev/shm/namedmutex-0/"$name"*; umount -R "$layers" 2>/dev/null; rmdir "$layers"' EXIT

inroot() {  # a command in the root, with an environment of its own
  chroot "$top" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive KESTRUM_STORE=/tmp/store.jsonl ULVAKIT_PREFERENCES_DIR=/tmp/preferences \
    NAME="$name" VERSION="$version" DEBVERSION="$debVersion" "$@"
}
apt=(apt-get -y -q -o Dpkg::Use-Pty=0 -o APT::Sandbox::User=root -o Dir::Etc::SourceList=/tmp/repo/sources.list
     -o Dir::Etc::SourceParts=/nonexistent -o Acquire::Languages=none)
step() {  # step LABEL COMMAND...: COMMAND in the root; its output shown when it fails
  local output
  if ! output=$(inroot "${@:2}" 2>&1); then
    echo "$output"
    problem "$1 failed"
    return 1
  fi
}

# What the upper layer holds: a line per entry, "type path" (d folder, f
# file, l link, w whiteout: a file of the machine's removed), less the
# package managers' own state and the root's scratch mounts.
state='^(var/lib/dpkg|var/lib/apt|var/cache/apt|var/cache/debconf|var/cache/man|var/cache/ldconfig|var/log|etc/ld\.so\.cache$)'
upper() {
  (cd "$layers/upper" && find . -mindepth 1 \( -path ./tmp -o -path ./run -o -path ./proc -o -path ./dev \) -prune -o \
     -printf '%y %P\n') | sed 's/^c /w /' | awk -v state="$state" '{ path = $0; sub(/^. /, "", path) } path !~ state' | sort
}
# After a purge: what the upper layer holds beyond BASELINE, less the
# machine's own folders (copied up when their contents changed), with the
# same owner and mode as the machine's.
behind() {  # behind BASELINE
  local type path
  comm -13 "$1" <(upper) | while read -r type path; do
    if [[ $type == d && -d /$path && ! -L /$path &&
          $(stat -c '%u %g %a' "/$path") == $(stat -c '%u %g %a' "$layers/upper/$path") ]]; then
      continue
    fi
    case $type in
      w) echo "removed /$path, which the machine had" ;;
      d) [[ -d /$path ]] && echo "changed the owner or mode of /$path" || echo "left the folder /$path" ;;
      *) echo "left /$path" ;;
    esac
  done
}
# Nothing of the packages is known to dpkg or to the loader any longer.
gone() {  # gone LABEL BASELINE
  local left found=()
  left=$(behind "$2")
  [[ -z $left ]] || found+=("left something behind:
$left")
  left=$(inroot dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${new[@]}" 2>/dev/null | awk 'substr($2, 2, 1) != "n"')
  [[ -z $left ]] || found+=("dpkg still has $left")
  grep -q libTQUtilities <<<"$(inroot ldconfig -p)" && found+=("the loader's cache still has libTQUtilities")
  if ((${#found[@]})); then
    problem "$1: ${found[*]}"
  else
    ok "$1: nothing left behind"
  fi
}
installed_versions() {  # the installed ones of PACKAGES, as PACKAGE=VERSION, sorted
  inroot dpkg-query -W -f='${Package}=${Version} ${db:Status-Abbrev}\n' "$@" 2>/dev/null |
    awk 'substr($2, 2, 1) == "i" { print $1 }' | sort | xargs
}
# dpkg is content: nothing half installed, and every installed file as its
# package has it.
sound() {  # sound LABEL
  local audit verify
  audit=$(inroot dpkg --audit 2>&1)
  verify=$(inroot dpkg --verify "${new[@]}" 2>&1 | grep -v 'is not installed')
  [[ -z $audit && -z $verify ]] || problem "$1: dpkg --audit or --verify: $audit $verify"
}

# What a user does with the installed packages, in the root.
cat >"$top/tmp/work/example.c" <<'EOF'
#include <stdio.h>
#include <TQUtilities/TQUtilities.h>

int main(int argc, char **argv)
{
    TQMutexNameUnit name[64];
    TQMutexHandle handle;
    size_t i = 0;
    for (; argc > 1 && argv[1][i] && i < 63; i++) name[i] = (TQMutexNameUnit)argv[1][i];
    name[i] = 0;
    if (!TQLocalDatabaseRetain(name, &handle)) return 1;
    puts("working on the database");
    TQLocalDatabaseRelease(handle);
    return 0;
}
EOF
mkdir -p "$top/tmp/work/cmake" "$top/tmp/work/cmake-no-tools"
cp "$top/tmp/work/example.c" "$top/tmp/work/cmake/"
cp "$top/tmp/work/example.c" "$top/tmp/work/cmake-no-tools/"
cmakeLists() {  # cmakeLists TOOLS: the project, which asks for TQUtilities::tqlock or its absence
  cat <<EOF
cmake_minimum_required(VERSION 3.25)
project(myapp LANGUAGES C)
find_package(TQUtilities 1 REQUIRED)
if($1)
  if(NOT TARGET TQUtilities::tqlock)
    message(FATAL_ERROR "no TQUtilities::tqlock")
  endif()
elseif(TARGET TQUtilities::tqlock)
  message(FATAL_ERROR "TQUtilities::tqlock without the tools")
endif()
add_executable(myapp example.c)
target_link_libraries(myapp PRIVATE TQUtilities::TQUtilities)
EOF
}
cmakeLists TRUE >"$top/tmp/work/cmake/CMakeLists.txt"
cmakeLists FALSE >"$top/tmp/work/cmake-no-tools/CMakeLists.txt"
cat >"$top/tmp/work/use.sh" <<'EOF'
# Uses every installed package from the system's own places.
set -e
cd /tmp/work
tqlock --version | grep -q "^tqlock $VERSION"
tqlog --version | grep -q "^tqlog $VERSION"
tqlock "$NAME" ulvakit-defaults write "$NAME" ShouldLog no
man -w tqlock >/dev/null
man -w 3 TQLocalDatabaseRelease >/dev/null
cc -std=c11 example.c $(pkg-config --cflags --libs tqutilities) -o example
./example "$NAME" | grep -q "working on the database"
rm -rf cmake/build
cmake -S cmake -B cmake/build >cmake.log 2>&1 && cmake --build cmake/build >>cmake.log 2>&1 || { cat cmake.log; exit 1; }
cmake/build/myapp "$NAME" | grep -q "working on the database"
found=$(cd / && python3 -c 'import os, tqutilities
with tqutilities.lock(os.environ["NAME"], timeout=10):
    print(tqutilities.__file__, tqutilities.library_path())')
case $found in
  /usr/lib/python3/dist-packages/tqutilities/__init__.py\ *) ;;
  *) echo "Python used $found"; exit 1 ;;
esac
EOF

# ------------------------------------------------------------ what the machine had
# A machine that has some of the packages already gets them purged in the
# root first, so that every scenario starts from none.
installed=$(inroot dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${new[@]}" 2>/dev/null | awk 'substr($2, 2, 1) != "n" { print $1 }')
[[ -n $installed ]] && step "purging the machine's own $installed in the root" dpkg --purge $installed
step "apt-get update (the repository of the new packages)" "${apt[@]}" update
baseline=$layers/baseline
newest="libtqutilities1 libtqutilities-dev tqutilities python3-tqutilities"

# ------------------------------------------------------------ A: install, remove, purge
upper >"$baseline"
if step "A: apt-get install libtqutilities-dev tqutilities python3-tqutilities" \
     "${apt[@]}" install libtqutilities-dev tqutilities python3-tqutilities; then
  versions=$(installed_versions ${newest})
  [[ $versions == "$(printf '%s\n' ${newest} | sed "s/\$/=$debVersion/" | sort | xargs)" ]] || problem "A: installed $versions"
  sound "A: installed"
  grep -q "libTQUtilities.so.1 .*=> .*/libTQUtilities.so.1$" <<<"$(inroot ldconfig -p)" || problem "A: ldconfig's trigger did not add libTQUtilities.so.1"
  [[ -d $top/usr/lib/python3/dist-packages/tqutilities/__pycache__ ]] || problem "A: the Python module was not byte-compiled"
  step "A: using the installed packages" bash /tmp/work/use.sh && ok "A: installed by name from the repository and used"
  # The library alone: a program built against it still runs.
  if step "A: apt-get remove tqutilities libtqutilities-dev python3-tqutilities" \
       "${apt[@]}" remove tqutilities libtqutilities-dev python3-tqutilities; then
    for path in usr/bin/tqlock usr/include/TQUtilities usr/lib/python3/dist-packages/tqutilities; do
      [[ -e $top/$path || -L $top/$path ]] && problem "A: the removal left /$path"
    done
    step "A: a program built against the library, with the library alone" /tmp/work/example "$name" &&
      ok "A: the library alone runs the program built against it"
  fi
  # The development files without the tools: find_package works, without the
  # tools' targets.
  step "A: apt-get install libtqutilities-dev (without the tools)" "${apt[@]}" install libtqutilities-dev &&
    step "A: the CMake package without the tools" bash -c 'cd /tmp/work &&
      cmake -S cmake-no-tools -B cmake-no-tools/build && cmake --build cmake-no-tools/build &&
      cmake-no-tools/build/myapp "$NAME"' && ok "A: the CMake package works without the tools"
  # The Python module alone brings the library it loads.
  step "A: apt-get purge" "${apt[@]}" purge libtqutilities1 libtqutilities-dev &&
    step "A: apt-get install python3-tqutilities" "${apt[@]}" install python3-tqutilities &&
    step "A: Python with python3-tqutilities alone" bash -c 'cd / && python3 -c "import os, tqutilities
with tqutilities.lock(os.environ[\"NAME\"], timeout=10):
    pass"' && ok "A: python3-tqutilities alone brings libtqutilities1 and works"
  [[ $(installed_versions ${newest}) == "libtqutilities1=$debVersion python3-tqutilities=$debVersion" ]] ||
    problem "A: python3-tqutilities came with $(installed_versions ${newest})"
  step "A: apt-get purge" "${apt[@]}" purge libtqutilities1 python3-tqutilities && gone "A: after purge" "$baseline"
fi

# ------------------------------------------------------------ B: upgrade with apt
upper >"$baseline"
if step "B: apt-get install ./tqutilities_${release}_amd64.deb ./python3-tqutilities_${release}_all.deb" \
     "${apt[@]}" install "/tmp/old/tqutilities_${release}_amd64.deb" "/tmp/old/python3-tqutilities_${release}_all.deb"; then
  step "B: release $release's tqlock" bash -c 'tqlock --version | grep -q "^tqlock "'
  oldFiles=$(dpkg-deb --fsys-tarfile "$top/tmp/old/tqutilities_${release}_amd64.deb" | tar -tv |
             awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }')
  if step "B: apt-get full-upgrade" "${apt[@]}" full-upgrade; then
    versions=$(installed_versions ${newest})
    [[ $versions == "libtqutilities1=$debVersion python3-tqutilities=$debVersion tqutilities=$debVersion" ]] ||
      problem "B: the upgrade left $versions"
    sound "B: upgraded"
    # The development files were in the single package: a user who builds
    # against the library installs them again (the README says so).
    step "B: apt-get install libtqutilities-dev" "${apt[@]}" install libtqutilities-dev
    sound "B: with libtqutilities-dev"
    step "B: using the upgraded packages" bash /tmp/work/use.sh && ok "B: upgraded from release $release with apt and used"
    # Every file the single package had is a new package's now, but those it
    # renamed (the documentation, as Debian names it) or dropped (its CMake
    # targets file for another build type).
    dropped="/usr/share/doc/tqutilities/README.md /usr/share/doc/tqutilities/changelog.gz
             /usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/cmake/TQUtilities/TQUtilitiesTargets-release.cmake"
    while read -r path; do
      if [[ -e $top$path || -L $top$path ]]; then
        owner=$(inroot dpkg-query -S "$path" 2>/dev/null | sed 's/[:,].*//')
        [[ " ${new[*]} " == *" $owner "* ]] || problem "B: $path, release $release's, is owned by \"$owner\""
      elif [[ " $(echo $dropped) " != *" $path "* ]]; then
        problem "B: release $release's $path is gone"
      fi
    done <<<"$oldFiles"
    for path in $dropped; do
      [[ -e $top$path ]] && problem "B: the upgrade left release $release's $path"
    done
  fi
  step "B: apt-get purge" "${apt[@]}" purge ${newest} && gone "B: after purge" "$baseline"
fi

# ------------------------------------------------------------ C, D: upgrade with dpkg -i, with apt install ./FILE
# dpkg -i takes the packages in the order given and refuses to break the
# installed tqutilities until it is upgraded, unless told to deconfigure it
# meanwhile, as its message says; apt orders them itself.
upgrade_files() {  # upgrade_files LABEL HOW COMMAND... (the new packages' files follow COMMAND)
  local label=$1 how=$2
  shift 2
  upper >"$baseline"
  if step "$label: dpkg -i release $release" dpkg -i "/tmp/old/tqutilities_${release}_amd64.deb" \
       "/tmp/old/python3-tqutilities_${release}_all.deb"; then
    if step "$label: $how ./the new packages" bash -c '"$@" /tmp/repo/*.deb' _ "$@"; then
      versions=$(installed_versions ${newest})
      [[ $versions == "$(printf '%s\n' ${newest} | sed "s/\$/=$debVersion/" | sort | xargs)" ]] ||
        problem "$label: the upgrade left $versions"
      sound "$label: upgraded"
      step "$label: using the upgraded packages" bash /tmp/work/use.sh &&
        ok "$label: upgraded from release $release with $how ./FILE... and used"
    fi
    step "$label: dpkg --purge" dpkg --purge ${newest} && gone "$label: after purge" "$baseline"
  fi
}
upgrade_files C "dpkg -i --auto-deconfigure" dpkg -i --auto-deconfigure
upgrade_files D "apt-get install" "${apt[@]}" install

((fail)) || ok "installed, upgraded, used and purged without a trace"
exit $fail
