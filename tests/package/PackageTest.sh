#!/usr/bin/env bash
# Checks the release packages that scripts/package made, as a user meets them:
# - the Debian packages (libtqutilities1, libtqutilities-dev, tqutilities,
#   python3-tqutilities) and the source package: lintian finds no error,
#   warning or informational tag; each holds exactly its own files; libtqutilities1's symbols file
#   lists the library's two exports, and a build whose library exports a
#   third fails; unpacked into a scratch root they hold the library under its
#   SONAME, its private helpers, the header, pkg-config file, CMake package,
#   programs, manual pages, completion and copyright, and the README's C, C++
#   and CMake examples build and run against that root. Installing,
#   upgrading and purging them is tests/package/InstallTest.sh's.
# - the zip: every binary is 32-bit x86 PE needing only system DLLs and its
#   own; from the unzipped folder alone, under Wine, tqlock.exe --version and
#   a command under the lock run; it carries the wheel.
# - the Python package: the wheel installs into a plain virtual environment
#   with `pip install FILE`, python3-tqutilities runs from the unpacked root;
#   each takes turns with the .deb's tqlock.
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
debVersion=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
[[ $debVersion == "$version"-* ]] || problem "debian/changelog's version $debVersion is not the library's $version"
changes="$packages/tqutilities_${debVersion}_amd64.changes"
libdeb="$packages/libtqutilities1_${debVersion}_amd64.deb"
devdeb="$packages/libtqutilities-dev_${debVersion}_amd64.deb"
deb="$packages/tqutilities_${debVersion}_amd64.deb"
pydeb="$packages/python3-tqutilities_${debVersion}_all.deb"
zip="$packages/TQUtilities-${version}-win32.zip"
wheel="$packages/tqutilities-${version}-py3-none-any.whl"
for file in "$changes" "$libdeb" "$devdeb" "$deb" "$pydeb" "$zip" "$wheel"; do
  [[ -f $file ]] || { echo "PackageTest: no $file (run scripts/package)" >&2; exit 1; }
done
for file in "$libdeb" "$devdeb" "$deb" "$pydeb" "$zip" "$wheel"; do
  printf 'PackageTest: %s %s KiB\n' "${file##*/}" $(( $(stat -c %s "$file") / 1024 ))
done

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

# ------------------------------------------------------------ Debian: lintian
# Every package the build made (the .changes lists them, with the
# .buildinfo): no error, no warning, and no informational tag that is neither
# mended nor explained in an override.
if command -v lintian >/dev/null; then
  report=$(lintian --info --display-experimental --pedantic --tag-display-limit 0 "$changes" 2>&1 |
           grep -v '^running with root privileges')
  [[ -n $report ]] && echo "$report"
  errors=$(grep -c '^E:' <<<"$report")
  warnings=$(grep -c '^W:' <<<"$report")
  infos=$(grep -c '^I:' <<<"$report")
  ((errors == 0 && warnings == 0 && infos == 0)) ||
    problem "lintian reports $errors errors, $warnings warnings, $infos informational tags"
  ok "lintian: $errors errors, $warnings warnings, $infos informational tags"
else
  problem "lintian is not installed"
fi

# The source package too, as a distribution would make it: the tree without
# debian/ as the upstream tarball, debian/ as the Debian part.
sourcePackage="$scratch/source-package"
mkdir -p "$sourcePackage"
git -C "$source" ls-files -z --cached --others --exclude-standard |
  tar -C "$source" --null -T - --ignore-failed-read --transform "s,^,tqutilities-$version/," -cf - 2>/dev/null |
  tar -C "$sourcePackage" -xf -
if tar -C "$sourcePackage" --exclude="tqutilities-$version/debian" -cJf "$sourcePackage/tqutilities_$version.orig.tar.xz" \
     "tqutilities-$version" && (cd "$sourcePackage/tqutilities-$version" && dpkg-source -b . >"$sourcePackage/log" 2>&1); then
  report=$(lintian --info --display-experimental --pedantic --tag-display-limit 0 "$sourcePackage"/*.dsc 2>&1 |
           grep -v '^running with root privileges')
  [[ -n $report ]] && echo "$report"
  grep -q '^[EWI]:' <<<"$report" && problem "lintian reports errors, warnings or informational tags for the source package"
  ok "lintian, the source package: $(grep -c '^[EWI]:' <<<"$report") errors, warnings or informational tags"
else
  cat "$sourcePackage/log"
  problem "dpkg-source -b did not make the source package"
fi
rm -rf "$sourcePackage"

# ------------------------------------------------------------ Debian: what each package holds
# Exactly these files (symbolic links marked "->"), each in one package.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
l=usr/lib/$multiarch
declare -A expected
expected[$libdeb]="$l/libTQUtilities.so.1 -> $l/libTQUtilities.so.1.0.0
$l/libTQUtilities.so.1.0.0
$l/tqutilities/libKestrum.so.1 -> $l/tqutilities/libKestrum.so.1.0.0
$l/tqutilities/libKestrum.so.1.0.0
$l/tqutilities/libNamedMutex.so.1 -> $l/tqutilities/libNamedMutex.so.1.0.0
$l/tqutilities/libNamedMutex.so.1.0.0
$l/tqutilities/libUlvakit.so.1 -> $l/tqutilities/libUlvakit.so.1.0.0
$l/tqutilities/libUlvakit.so.1.0.0
usr/share/doc/libtqutilities1/changelog.Debian.gz
usr/share/doc/libtqutilities1/copyright"
expected[$devdeb]="$l/cmake/TQUtilities/TQUtilitiesConfig.cmake
$l/cmake/TQUtilities/TQUtilitiesConfigVersion.cmake
$l/cmake/TQUtilities/TQUtilitiesTargets-none.cmake
$l/cmake/TQUtilities/TQUtilitiesTargets.cmake
$l/libTQUtilities.so -> $l/libTQUtilities.so.1
$l/pkgconfig/tqutilities.pc
usr/include/TQUtilities/TQUtilities.h
usr/include/TQUtilities/TQUtilities.hpp
usr/share/doc/libtqutilities-dev/README.md.gz
usr/share/doc/libtqutilities-dev/changelog.Debian.gz
usr/share/doc/libtqutilities-dev/copyright
usr/share/man/man3/TQLocalDatabaseRelease.3.gz -> usr/share/man/man3/TQLocalDatabaseRetain.3.gz
usr/share/man/man3/TQLocalDatabaseRetain.3.gz"
expected[$deb]="$l/cmake/TQUtilities/TQUtilitiesToolsTargets-none.cmake
$l/cmake/TQUtilities/TQUtilitiesToolsTargets.cmake
usr/bin/tqlock
usr/bin/tqlog
usr/bin/ulvakit-defaults
usr/share/bash-completion/completions/tqlock
usr/share/bash-completion/completions/tqlog
usr/share/bash-completion/completions/ulvakit-defaults
usr/share/doc/tqutilities/README.md.gz
usr/share/doc/tqutilities/changelog.Debian.gz
usr/share/doc/tqutilities/copyright
usr/share/man/man1/tqlock.1.gz
usr/share/man/man1/tqlog.1.gz
usr/share/man/man1/ulvakit-defaults.1.gz"
py=usr/lib/python3/dist-packages
expected[$pydeb]="$py/tqutilities-$version.dist-info/METADATA
$py/tqutilities-$version.dist-info/RECORD
$py/tqutilities-$version.dist-info/WHEEL
$py/tqutilities-$version.dist-info/top_level.txt
$(cd "$source/python" && find tqutilities -name '*.py' -printf "$py/%p\n" | sort)
$py/tqutilities/py.typed
usr/share/doc/python3-tqutilities/README.md.gz
usr/share/doc/python3-tqutilities/changelog.Debian.gz
usr/share/doc/python3-tqutilities/copyright"
holds() {  # the package's files and links, sorted, links resolved to their paths
  dpkg-deb --fsys-tarfile "$1" | tar -tv | awk '$1 !~ /^d/ {
      path = $6; sub(/^\.\//, "", path)
      if ($1 ~ /^l/) { dir = path; sub(/[^\/]*$/, "", dir); print path " -> " dir $8 } else print path }' | sort
}
for package in "$libdeb" "$devdeb" "$deb" "$pydeb"; do
  difference=$(diff <(sort <<<"${expected[$package]}") <(holds "$package"))
  [[ -z $difference ]] || problem "${package##*/} does not hold what it should (< missing, > not expected):
$difference"
done
ok "each Debian package holds exactly its own files"

# ------------------------------------------------------------ Debian: the library's interface
# The symbols file that other packages' builds read lists the two exports,
# and the library exports exactly those.
symbols=$(dpkg-deb --ctrl-tarfile "$libdeb" | tar -xO ./symbols 2>/dev/null)
listed=$(sed -n 's/^ \([^ ]*\)@Base .*/\1/p' <<<"$symbols" | sort | xargs)
[[ $listed == "TQLocalDatabaseRelease TQLocalDatabaseRetain" ]] ||
  problem "libtqutilities1's symbols file lists \"$listed\", not the two exports: $symbols"
dpkg-deb -x "$libdeb" "$scratch/lib-only"
exported=$(nm -D --defined-only "$scratch/lib-only/$l/libTQUtilities.so.1" | awk '{ print $3 }' | sort | xargs)
[[ $exported == "TQLocalDatabaseRelease TQLocalDatabaseRetain" ]] ||
  problem "libTQUtilities.so.1 exports \"$exported\""
# ldconfig runs from the trigger that the package activates, not from scripts.
control=$(dpkg-deb --ctrl-tarfile "$libdeb" | tar -t)
for script in preinst postinst prerm postrm; do
  grep -qx "./$script" <<<"$control" && problem "libtqutilities1 has a $script"
done
grep -qx 'activate-noawait ldconfig' <<<"$(dpkg-deb --ctrl-tarfile "$libdeb" | tar -xO ./triggers 2>/dev/null)" ||
  problem "libtqutilities1 does not activate the ldconfig trigger"
# A library that exports one more name fails the Debian build: the same
# tree, with a third name in the library's version script and a definition.
extra="$scratch/extra-export"
mkdir -p "$extra/source"
git -C "$source" ls-files -z --cached --others --exclude-standard |
  tar -C "$source" --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$extra/source" -xf -
sed -i 's/^    TQLocalDatabaseRelease;$/&\n    TQLocalDatabaseRetainCount;/' "$extra/source/TQUtilities/src/TQUtilities.map"
printf '%s\n' 'extern "C" __attribute__((visibility("default"))) int TQLocalDatabaseRetainCount(void) { return 0; }' \
  >"$extra/source/TQUtilities/src/TQExtraExport.cpp"
printf '%s\n' 'target_sources(TQUtilities PRIVATE src/TQExtraExport.cpp)' >>"$extra/source/TQUtilities/CMakeLists.txt"
if "$source/scripts/lib/debian-build.sh" "$extra/source" "$extra/build" -B >"$extra/build.log" 2>&1; then
  problem "the Debian build of a library with a third export did not fail"
elif ! grep -q 'dpkg-gensymbols: error: some new symbols appeared' "$extra/build.log" ||
     ! grep -q '^+ TQLocalDatabaseRetainCount@Base' "$extra/build.log"; then
  tail -20 "$extra/build.log"
  problem "the Debian build of a library with a third export failed, but not in dpkg-gensymbols"
else
  ok "a library with a third export fails the Debian build: $(grep -m1 'dpkg-gensymbols: error' "$extra/build.log")"
fi
rm -rf "$extra"

# ------------------------------------------------------------ Debian: the files, unpacked
root="$scratch/root"
for package in "$libdeb" "$devdeb" "$deb"; do
  dpkg-deb -x "$package" "$root" || { echo "PackageTest: dpkg-deb -x ${package##*/} failed" >&2; exit 1; }
done
lib="$root/$l"
soname=$(readelf -d "$lib/libTQUtilities.so.1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname == libTQUtilities.so.1 ]] || problem "libTQUtilities.so.1 has the SONAME \"$soname\""
for page in "$root"/usr/share/man/man*/*.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || problem "${page##*/}: man warns: $warnings"
done
# Each package's copyright file is debian/copyright, whose licence is
# LICENSE's text (the MIT licence, which Debian calls Expat).
for package in libtqutilities1 libtqutilities-dev tqutilities; do
  cmp -s "$root/usr/share/doc/$package/copyright" "$source/debian/copyright" ||
    problem "$package's copyright file is not debian/copyright"
done
holder=$(sed -n 's/^Copyright (c) //p' "$source/LICENSE")
grep -qx "Copyright: $holder" "$source/debian/copyright" || problem "debian/copyright does not name $holder"
[[ $(sed -n '/^License: Expat$/,$p' "$source/debian/copyright" | sed '1d; s/^ //; s/^\.$//') == \
   "$(sed '1,/^Copyright (c)/d' "$source/LICENSE" | sed '1{/^$/d}')" ]] ||
  problem "debian/copyright's licence text is not LICENSE's"
# bash-completion loads the package's completions on demand, from the root's
# share folder as from /usr/share.
loaded=$(XDG_DATA_DIRS="$root/usr/share" bash --norc -c '
  source /usr/share/bash-completion/bash_completion
  for command in tqlock ulvakit-defaults tqlog; do _completion_loader "$command"; complete -p "$command"; done' 2>&1)
for function in _tqlock _ulvakit_defaults _tqlog; do
  grep -q -- "-F $function " <<<"$loaded" || problem "bash-completion does not load $function from the .deb: $loaded"
done

# ------------------------------------------------------------ Debian: the examples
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
"$root/usr/bin/tqlog" --version | grep -q "^tqlog $version" || problem "the .deb's tqlog --version"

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

# ------------------------------------------------------------ the zip
unzip -q "$zip" -d "$scratch/zip" || { echo "PackageTest: unzip failed" >&2; exit 1; }
folder="$scratch/zip/TQUtilities-${version}-win32"
for file in bin/TQUtilities.dll bin/Ulvakit.dll bin/Kestrum.dll bin/tqlock.exe bin/ulvakit-defaults.exe bin/tqlog.exe \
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
output=$(wine_in_folder ./tqlog.exe --version)
grep -q "^tqlog $version" <<<"$output" || problem "tqlog.exe --version under Wine printed: $output"
output=$(wine_in_folder ./tqlock.exe "$name" '.\ulvakit-defaults.exe' read "$name-missing")
grep -q "has no preferences" <<<"$output" || problem "tqlock.exe did not run ulvakit-defaults.exe under the lock: $output"
output=$(wine_in_folder ./tqlock.exe "$name" cmd.exe /c echo locked)
grep -q "^locked" <<<"$output" || problem "tqlock.exe did not run cmd.exe under the lock: $output"
((fail)) || ok "the zip's tqlock.exe ran a command under the lock from the unzipped folder"

((fail)) || ok "every package checks out"
exit $fail
