#!/usr/bin/env bash
# Makes the Python package's two release forms from python/, into OUT:
#   tqutilities-<version>-py3-none-any.whl     (pip install FILE, offline)
#   python3-tqutilities_<version>_all.deb      (depends on the library's .deb)
# with Debian's setuptools and wheel (PEP 517 hooks, no index, no pip). The
# .deb takes its copyright and changelog from the library's package build in
# DEB_BUILD (they are one source's).
#   python-packages.sh SOURCE_DIR OUT DEB_BUILD
set -euo pipefail
source=$1
out=$(realpath "$2")
debBuild=$(realpath "$3")
python=/usr/bin/python3
version=$(sed -n 's/^version = "\(.*\)"$/\1/p' "$source/python/pyproject.toml")
cmakeVersion=$(sed -n 's/^project(TQUtilities VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
[[ $version == "$cmakeVersion" ]] || {
  echo "python-packages: python/pyproject.toml has version $version, the library $cmakeVersion" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ------------------------------------------------------------ the wheel
# Built from a copy: setuptools writes build/ and *.egg-info beside the sources.
cp -r "$source/python" "$work/python"
rm -rf "$work/python/tests"
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$source" log -1 --format=%ct 2>/dev/null || date +%s)}
wheel=$(cd "$work/python" && "$python" -c 'import sys
from setuptools import build_meta
print(build_meta.build_wheel(sys.argv[1]))' "$work/dist" | tail -1)
[[ $wheel == "tqutilities-$version-py3-none-any.whl" ]] || {
  echo "python-packages: the wheel is $wheel, not tqutilities-$version-py3-none-any.whl" >&2; exit 1; }
cp "$work/dist/$wheel" "$out/"

# ------------------------------------------------------------ the .deb
# The wheel's files where Debian's Python finds them, as Debian installs a
# wheel: the package and its .dist-info without RECORD.
package=python3-tqutilities
root="$work/deb"
site="$root/usr/lib/python3/dist-packages"
doc="$root/usr/share/doc/$package"
mkdir -p "$site" "$doc" "$root/DEBIAN"
"$python" -c 'import sys, zipfile
zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$work/dist/$wheel" "$site"
rm -f "$site/tqutilities-$version.dist-info/RECORD"
cp "$debBuild/package/copyright" "$debBuild/package/changelog.gz" "$doc/"
cp "$source/python/README.md" "$doc/README.md"
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0644 {} +

# Byte-compiled on installation and cleaned on removal by Debian's own
# py3compile and py3clean, as Debian's Python packages are.
cat >"$root/DEBIAN/postinst" <<EOF
#!/bin/sh
set -e
if [ "\$1" = configure ] && command -v py3compile >/dev/null 2>&1; then
	py3compile -p $package
fi
EOF
cat >"$root/DEBIAN/prerm" <<EOF
#!/bin/sh
set -e
if command -v py3clean >/dev/null 2>&1; then
	py3clean -p $package
else
	dpkg -L $package | sed -En -e '/^(.*)\/(.+)\.py\$/s,,rm "\1/__pycache__/\2".*,e'
fi
EOF
chmod 0755 "$root/DEBIAN/postinst" "$root/DEBIAN/prerm"
installedSize=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<EOF
Package: $package
Source: tqutilities
Version: $version
Architecture: all
Maintainer: TQUtilities developers <tqutilities@example.org>
Installed-Size: $installedSize
Depends: python3:any, tqutilities (>= $version)
Section: python
Priority: optional
Description: take turns on a shared local database from Python
 The Python module tqutilities takes and gives back the TQUtilities
 library's named mutexes, shared with every native program that uses the
 same name: with tqutilities.lock(name), async with, timeouts, a try
 without waiting, and waits that signal handlers and Ctrl+C interrupt.
EOF
(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
dpkg-deb --root-owner-group -Zxz --build "$root" "$out/${package}_${version}_all.deb" >/dev/null
