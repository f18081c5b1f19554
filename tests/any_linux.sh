#!/usr/bin/env bash
# The program of the Linux tarball in dist/ (after scripts/package), through the tests the
# packaged program takes: conversions, refusals with their reasons, the desktop's helpers, and a
# neighbour's links in a shared folder; and that it confines itself as that one does. A statically
# linked program loads no library, so the tests that preload one (a stand-in for a file system, or
# for an exploit) have nothing to preload into.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project(palmconv VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
name=palmconv-$version-linux-$(uname -m)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -xzf "$top/dist/$name.tar.gz" -C "$work"
export PALMCONV=$work/$name/palmconv
cd "$top"
# Landlock and the seccomp filter, in place once the input is open.
cp tests/golden/decode/worked_example.pdb "$work/book.pdb"
strace -f -e trace=prctl,landlock_restrict_self -o "$work/trace" "$PALMCONV" "$work/book.pdb"
cmp "$work/book.hdb" tests/golden/decode/worked_example.hdb
for call in 'prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) = 0' \
  'prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, '; do
  grep -qF "$call" "$work/trace" || { echo "the program for any Linux made no $call" >&2; exit 1; }
done
# Landlock where the kernel has it: taken whole, never half.
if grep -q 'landlock_restrict_self(' "$work/trace"; then
  grep -q 'landlock_restrict_self(.*) *= 0$' "$work/trace" ||
    { echo "the program for any Linux was refused Landlock" >&2; exit 1; }
fi
python3 tests/program_test.py
python3 tests/refusals_test.py
python3 tests/desktop_test.py
python3 tests/shared_folder_test.py
