#!/usr/bin/env bash
# Makes the Python package's wheel from python/, into OUT:
#   tqutilities-<version>-py3-none-any.whl     (pip install FILE, offline)
# with Debian's setuptools and wheel (PEP 517 hooks, no index, no pip). The
# Debian package python3-tqutilities is built by debian/rules (pybuild).
#   python-wheel.sh SOURCE_DIR OUT
set -euo pipefail
source=$1
out=$(realpath "$2")
python=/usr/bin/python3
version=$(sed -n 's/^version = "\(.*\)"$/\1/p' "$source/python/pyproject.toml")
cmakeVersion=$(sed -n 's/^project(TQUtilities VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
[[ $version == "$cmakeVersion" ]] || {
  echo "python-wheel: python/pyproject.toml has version $version, the library $cmakeVersion" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Built from a copy: setuptools writes build/ and *.egg-info beside the sources.
cp -r "$source/python" "$work/python"
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$source" log -1 --format=%ct 2>/dev/null || date +%s)}
wheel=$(cd "$work/python" && "$python" -c 'import sys
from setuptools import build_meta
print(build_meta.build_wheel(sys.argv[1]))' "$work/dist" | tail -1)
[[ $wheel == "tqutilities-$version-py3-none-any.whl" ]] || {
  echo "python-wheel: the wheel is $wheel, not tqutilities-$version-py3-none-any.whl" >&2; exit 1; }
cp "$work/dist/$wheel" "$out/"
