#!/usr/bin/env bash
# The program of the Linux tarball in dist/ (after scripts/package), through the tests the
# packaged program takes: conversions, refusals with their reasons, the desktop's helpers, and a
# neighbour's links in a shared folder. A statically linked program loads no library, so the test
# that stands in for a file system through a preloaded one has nothing to preload into.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project(palmconv VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
name=palmconv-$version-linux-$(uname -m)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -xzf "$top/dist/$name.tar.gz" -C "$work"
export PALMCONV=$work/$name/palmconv
cd "$top"
python3 tests/program_test.py
python3 tests/refusals_test.py
python3 tests/desktop_test.py
python3 tests/shared_folder_test.py
