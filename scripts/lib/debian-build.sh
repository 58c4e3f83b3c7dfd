#!/usr/bin/env bash
# Builds the Debian packages of debian/ as a build machine does: with
# dpkg-buildpackage -us -uc (and OPTIONS, -b when none are given) on a fresh
# copy of SOURCE_DIR's sources, in the environment a build daemon gives (the
# system's own programs and nothing else of the caller's). The copy is what
# git tracks and has not been told to ignore (so no build/), or, outside a
# git checkout, the whole folder but build/. The packages, .changes and
# .buildinfo land in WORK_DIR, which is emptied first.
#   debian-build.sh SOURCE_DIR WORK_DIR [OPTIONS...]
set -euo pipefail
source=$(realpath "$1")
work=$2
shift 2
(($#)) || set -- -b
rm -rf "$work"
mkdir -p "$work/tqutilities"
work=$(realpath "$work")
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # A file deleted from the tree but not yet from git is left out.
  git -C "$source" ls-files -z --cached --others --exclude-standard |
    tar -C "$source" --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$work/tqutilities" -xf -
else
  tar -C "$source" --exclude=./build -cf - . | tar -C "$work/tqutilities" -xf -
fi
exec env -i -C "$work/tqutilities" PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="${HOME:-/root}" LC_ALL=C.UTF-8 \
  DEB_BUILD_OPTIONS="parallel=$(nproc 2>/dev/null || echo 2)" dpkg-buildpackage -us -uc "$@"
