#!/usr/bin/env bash
# The documented Dask script against `find … | xargs -P` running the program, on one tree of
# e-books on this machine: the wall time of each over the whole tree (median of RUNS, default 3),
# every output removed between runs.
#   usage: bench/dask_bench.sh [BOOKS]   (after scripts/package; BOOKS default 2000)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
books=${1:-2000}
runs=${RUNS:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wheel=$(ls "$top"/dist/palmconv-*-py3-none-manylinux_*.whl)
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --no-index --disable-pip-version-check -q "$wheel"
python3 - "$top/tests/golden" "$work" <<'PY'
import pathlib, re, sys
top = pathlib.Path(sys.argv[1]).parent.parent
text = (top / "doc/library.md").read_text()
(script,) = [b for b in re.findall(r"```python\n(.*?)```", text, re.S) if "dask.distributed" in b]
(pathlib.Path(sys.argv[2]) / "convert_tree.py").write_text(script)
PY
[ -f "$top/build/bench-data/ebook-150k.pdb" ] ||
  python3 "$top/bench/make_database.py" "$top/build/bench-data/ebook-150k.pdb" 36
for i in $(seq "$books"); do
  folder="$work/tree/shelf $((i % 20))"
  mkdir -p "$folder"
  cp "$top/build/bench-data/ebook-150k.pdb" "$folder/book $i.pdb"
done
palmconv="$top/build/native/palmconv"
cores=$(nproc)
time_of() {  # command...: seconds of wall time, outputs removed first
  find "$work/tree" -name '*.hdb' -delete
  sync
  local began ended
  began=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  ended=$(date +%s.%N)
  python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$began" "$ended"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
dask=$(for _ in $(seq "$runs"); do time_of "$work/venv/bin/python" "$work/convert_tree.py" "$work/tree"; done | median)
xargs_time=$(for _ in $(seq "$runs"); do
  time_of sh -c "find '$work/tree' -name '*.pdb' -print0 | xargs -0 -n 1 -P $cores $palmconv"
done | median)
echo "| way | $books e-books of 150 KB | e-books per second |"
echo "|---|---|---|"
printf '| the Dask script, a local cluster of %s processes (its start included) | %.2f s | %.0f |\n' \
  "$cores" "$dask" "$(python3 -c "import sys; print($books / float(sys.argv[1]))" "$dask")"
printf '| find … \\| xargs -0 -n 1 -P %s palmconv | %.2f s | %.0f |\n' \
  "$cores" "$xargs_time" "$(python3 -c "import sys; print($books / float(sys.argv[1]))" "$xargs_time")"
