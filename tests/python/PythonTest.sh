#!/usr/bin/env bash
# Installs python/ into a fresh virtual environment as a user would (offline,
# with the system's setuptools) and runs the pytest suite beside this script
# against this build.
#   PythonTest.sh PACKAGE_DIR VENV LIBRARY TQLOCK NAME_HOLDER TQLOG LAYOUT SOURCE_DIR PRINTABLE
set -euo pipefail
tests=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
package=$1
venv=$2
# Debian's interpreter, whose site packages hold pytest and setuptools.
python=/usr/bin/python3
[[ -x $python ]] || python=$(command -v python3)
rm -rf "$venv"
"$python" -m venv --system-site-packages "$venv"
# Built from a copy: setuptools writes build/ and *.egg-info beside the sources.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$package" "$work/python"
"$venv/bin/python" -m pip install --quiet --no-index --no-build-isolation "$work/python"
scratch="$work/run"
mkdir -p "$scratch/preferences"
cd "$work"
# The library's trace line goes to a store file, not to the system log.
TQUTILITIES_LIBRARY=$3 TQ_TQLOCK=$4 TQ_NAME_HOLDER=$5 TQ_TQLOG=$6 TQ_LAYOUT=$7 TQ_SOURCE_DIR=$8 TQ_PRINTABLE=$9 \
  KESTRUM_STORE="$scratch/store.jsonl" ULVAKIT_PREFERENCES_DIR="$scratch/preferences" \
  "$venv/bin/python" -m pytest -v -p no:cacheprovider "$tests"
