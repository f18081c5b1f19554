#!/usr/bin/env bash
# Times the Windows program under wine against `copy` of the same file, for the e-book and the
# 256 MiB database, each run writing a new output; the input is in the page cache.
#   usage: bench/wine.sh [WORK_FOLDER]   (default: build/bench-data)
#
# Where this kernel runs no 32-bit code, the shipped 32-bit program would be timed under an
# emulator: the 64-bit build of the same sources is timed instead, with wine's own 64-bit `cmd`.
# Both commands are started by wine in one persistent wine session, so each pays the same start.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps" build windows bench
source "$top/tests/windows/wine-env.sh"
if [ "$WINE_NATIVE_BITS" = 32 ]; then
  preset=windows
else
  preset=windows64
fi
(cd "$top" && cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" >/dev/null)
exe="$top/build/$preset/palmconv.exe"
work=${1:-$top/build/bench-data}
mkdir -p "$work"
declare -A records=([ebook-150k]=36 [256m]=65534)
unset DISPLAY WAYLAND_DISPLAY
start_wine_session

echo "== $preset program under wine against cmd's copy (wall: median; new output each run)"
printf '\n| input | palmconv.exe | copy | / copy |\n|---|---|---|---|\n'
for name in ebook-150k 256m; do
  in="$work/$name.pdb"
  [ -f "$in" ] || python3 "$top/bench/make_database.py" "$in" "${records[$name]}"
  cat "$in" >/dev/null
  # Windows paths, through wine's drive for the root: cmd would take a leading slash for a switch.
  win_in="Z:${in//\//\\}"
  win_copy="Z:${work//\//\\}\\$name.wcopy"
  runs=$([ "$name" = ebook-150k ] && echo 40 || echo 15)
  hyperfine -N --style none --warmup 3 --runs "$runs" \
    --prepare "rm -f $work/$name.hdb $work/$name.wcopy" \
    --export-json "$work/wine.json" \
    -n palmconv "wine $exe '$win_in'" \
    -n copy "wine cmd /c copy /y '$win_in' '$win_copy'" >/dev/null 2>&1
  python3 - "$name" "$work/wine.json" <<'PY'
import json, sys
name, results = sys.argv[1:]
r = {x["command"]: x["median"] for x in json.load(open(results))["results"]}
print("| %s | %.1f ms | %.1f ms | %.2f |" % (name, r["palmconv"] * 1000, r["copy"] * 1000,
                                           r["palmconv"] / r["copy"]))
PY
done
rm -f "$work"/*.hdb "$work"/*.wcopy "$work/wine.json"
