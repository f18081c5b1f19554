#!/usr/bin/env bash
# Times palmconv against `cat IN > OUT` and `dd if=IN bs=1M > OUT` on the same files, in both
# page-cache states, with CPU time and peak memory, for new outputs and for old outputs replaced;
# where the program's time goes (starting, reading, writing); then the ways the input could be
# read and the floors any conversion stands on, side by side.
#   usage: bench/run.sh [WORK_FOLDER]   (default: build/bench-data)
#
# Every program is started the same way, its standard output opened on the copier's output file,
# with no shell (bench/turns.py for the whole programs, run in turns; the launcher and
# hyperfine -N for the rest): a shell costs more than converting a typical e-book. Each run
# writes a new output. The input is in the page cache in one of two states: "read back" (dropped
# with posix_fadvise, then read back in, as a file that was on the disk before), and "fresh"
# (just written).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps" build bench
(cd "$top" && cmake --preset native >/dev/null && cmake --build --preset native >/dev/null &&
  cmake --preset bench >/dev/null && cmake --build --preset bench >/dev/null)
palmconv="$top/build/native/palmconv"
launch="$top/build/bench/bench/launch"
cat_bin=$(command -v cat)
dd_bin=$(command -v dd)
ways="$top/build/bench/bench/copy_ways"
work=${1:-$top/build/bench-data}
mkdir -p "$work"
# No graphical session: nothing is opened after a conversion.
unset DISPLAY WAYLAND_DISPLAY

echo "== core micro-benchmarks (in memory)"
"$top/build/bench/bench/palmconv_core_bench" --benchmark_min_time=0.2

declare -A records=([ebook-150k]=36 [8m]=2040 [64m]=16383 [256m]=65534)
names=(ebook-150k 64m 256m)
for name in "${names[@]}" 8m; do
  [ -f "$work/$name.pdb" ] || python3 "$top/bench/make_database.py" "$work/$name.pdb" "${records[$name]}"
done

read_back() {  # drops the file from the page cache, then reads it back in
  python3 -c 'import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
os.fsync(fd)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)' "$1"
  "$cat_bin" "$1" >/dev/null
}
fresh() {  # writes the file anew, so that the page cache holds it as just written
  cp "$1" "$1.new" && mv "$1.new" "$1"
}
peak_kib() {  # peak resident set of one run of the command given, in KiB
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}

compare() {  # name state replace(0|1): one table row, palmconv against cat and dd
  local name=$1 state=$2 replace=$3 in="$work/$1.pdb"
  "$state" "$in"
  local runs
  runs=$([ "$name" = ebook-150k ] && echo 500 || echo 30)
  # Each run starts with nothing left to write back, so that no run pays for an earlier one's;
  # an old output is either removed first or left to be replaced. The three are run in turns
  # (each round in a new order), so that the machine's drift falls on all of them alike.
  local step="rm -f"
  [ "$replace" = 1 ] && step="touch"
  python3 "$top/bench/turns.py" --warmup 5 --runs "$runs" --json "$work/$name.json" \
    --prepare "palmconv=$step $work/$name.hdb; sync" \
    --prepare "cat=$step $work/$name.copy; sync" \
    --prepare "dd=$step $work/$name.dd; sync" \
    --prepare "cat-again=$step $work/$name.copy; sync" \
    --prepare "dd-again=$step $work/$name.dd; sync" \
    "palmconv=/dev/null:$palmconv $in" \
    "cat=$work/$name.copy:$cat_bin $in" \
    "dd=$work/$name.dd:$dd_bin if=$in bs=1M status=none" \
    "cat-again=$work/$name.copy:$cat_bin $in" \
    "dd-again=$work/$name.dd:$dd_bin if=$in bs=1M status=none"
  local rss
  rss=$(peak_kib "$palmconv" "$in")
  python3 - "$name" "$state" "$work/$name.json" "$rss" <<'PY'
import json, sys
name, state, results, rss = sys.argv[1:]
r = {x["command"]: x for x in json.load(open(results))["results"]}
wall = {k: v["median"] for k, v in r.items()}
cpu = {k: v["user"] + v["system"] for k, v in r.items()}
ms = lambda s: "%.2f ms" % (s * 1000)
print("| %s | %s | %s | %s | %s | %.2f | %.2f | %.2f | %.2f | %.1f MiB | %.2f, %.2f | %.2f, %.2f |" % (
    name, state.replace("_", " "), ms(wall["palmconv"]), ms(wall["cat"]), ms(wall["dd"]),
    wall["palmconv"] / wall["cat"], wall["palmconv"] / wall["dd"],
    cpu["palmconv"] / cpu["cat"], cpu["palmconv"] / cpu["dd"], int(rss) / 1024,
    wall["cat-again"] / wall["cat"], cpu["cat-again"] / cpu["cat"],
    wall["dd-again"] / wall["dd"], cpu["dd-again"] / cpu["dd"]))
PY
}

split() {  # name state: where one conversion's time goes, all three from one program
  local name=$1 state=$2 in="$work/$1.pdb" runs way=gathered
  "$state" "$in"
  runs=$([ "$name" = ebook-150k ] && echo 300 || echo 20)
  : > "$work/empty.pdb"
  hyperfine -N -i --style none --warmup 5 --runs "$runs" \
    --prepare "sh -c 'rm -f $work/ways.hdb; sync'" \
    --export-json "$work/split.json" \
    -n start "$launch /dev/null $ways read 1048576 $work/empty.pdb $work/ways.hdb" \
    -n read "$launch /dev/null $ways $way-only 8388608 $in $work/ways.hdb" \
    -n whole "$launch /dev/null $ways $way 8388608 $in $work/ways.hdb" >/dev/null \
    2>"$work/split.err" || { echo "| $name | $state | failed: $(tail -n 1 "$work/split.err") |"; return 0; }
  python3 - "$name" "$state" "$work/split.json" <<'PY'
import json, sys
name, state, results = sys.argv[1:]
r = {x["command"]: x["median"] * 1000 for x in json.load(open(results))["results"]}
print("| %s | %s | %.2f ms | %.2f ms | %.2f ms | %.2f ms |" % (
    name, state.replace("_", " "), r["start"], r["read"] - r["start"],
    r["whole"] - r["read"], r["whole"]))
PY
}

header='| input | page cache | palmconv | cat | dd bs=1M | / cat | / dd | CPU / cat | CPU / dd | palmconv peak RSS | cat again / cat (wall, CPU) | dd again / dd (wall, CPU) |'
rule='|---|---|---|---|---|---|---|---|---|---|---|---|'
echo
echo "== new outputs: whole program against cat and dd (wall: median; CPU: mean user + sys);"
echo "   cat and dd are also run a second time in each round: how far a program's figures move"
echo "   from themselves in the same run, which is what a ratio here can tell apart"
printf '\n%s\n%s\n' "$header" "$rule"
for name in "${names[@]}"; do
  for state in read_back fresh; do compare "$name" "$state" 0; done
done

echo
echo "== old outputs replaced whole, against cat and dd writing over an old file"
printf '\n%s\n%s\n' "$header" "$rule"
for name in ebook-150k 256m; do
  for state in read_back fresh; do compare "$name" "$state" 1; done
done

echo
echo "== the way the program takes the records of each input on this machine, and why (five runs"
echo "   of copy_ways, which chooses as the program does, on the input as just read back)"
for name in "${names[@]}"; do
  for i in 1 2 3 4 5; do
    read_back "$work/$name.pdb"
    rm -f "$work/ways.hdb"
    printf '%s: ' "$name"
    "$ways" chosen 1048576 "$work/$name.pdb" "$work/ways.hdb" 2>&1 >/dev/null || echo "failed"
  done
done

echo
echo "== where the time goes (medians), timed in copy_ways, which converts as the program does"
echo "   (straight from windows of the input): starting (a run refused at once), reading the"
echo "   record list, mapping the input and laying out the output (nothing written), writing it"
printf '\n| input | page cache | start | reading | writing | whole |\n|---|---|---|---|---|---|\n'
for name in "${names[@]}"; do
  for state in read_back fresh; do split "$name" "$state"; done
done

echo
echo "== ways of converting the input, and the floors (wall: median; all the ways of an input run"
echo "   in turns, as above): the program converts the 'chosen' way: an input of up to 8 MiB of"
echo "   records the 'gathered' way (written straight from windows of the input of 8 MiB, mapped"
echo "   one at a time), a larger one 'mapped-windows' (the same, 1 MiB a write) or 'read-windows'"
echo "   (read as the 'read' way does, in blocks of 1088 KiB), whichever measured faster on its"
echo "   first 1 MiB windows, taken mapped and read in turn (the first pair warms up; a first"
echo "   counted pair in which one way takes twice the other's time settles it, else three pairs"
echo "   are counted); the windows it reads while it measures are laid out as output where they"
echo "   lie ('read-windows-laid': each record moved down behind its prefix, one write a window;"
echo "   'read-windows-handed': the same windows handed to gathered writes instead); where it"
echo "   cannot map its input (Windows), the 'read' way (blocks of 512 KiB, each record read"
echo "   straight into its place behind its prefix in one scattered read, one write a block)."
echo "   dd, dd-shifted, scatter, gather, ranges, laid and mapped-gather write no database and"
echo "   hold no record list: dd-shifted lands every byte 2 bytes on, as a record's bytes land"
echo "   behind its prefix; scatter reads the records into their places behind their prefixes"
echo "   in each block, as the 'read' way does; gather reads aligned blocks and writes the"
echo "   records behind their prefixes in one gathered write per block; ranges has the kernel"
echo "   copy each record; mapped-gather does what the 'gathered' way does (its floor); laid"
echo "   reads aligned blocks and moves each record down behind its prefix, one write per block"
ways_of() {  # name way...: one table row per way, all the ways run in turns in each state
  local name=$1 in="$work/$1.pdb" runs
  shift
  runs=$([ "$name" = ebook-150k ] && echo 200 || echo 20)
  local commands=() prepares=() i=0 way
  for way in "$@"; do
    commands+=("w$i=/dev/null:$ways ${way% *} ${way#* } $in $work/ways-$i.hdb")
    prepares+=(--prepare "w$i=rm -f $work/ways-$i.hdb; sync")
    i=$((i + 1))
  done
  for state in read_back fresh; do
    "$state" "$in"
    # 'chosen' tells its choice on standard error every run: kept aside, shown if a run fails.
    python3 "$top/bench/turns.py" --warmup 3 --runs "$runs" --json "$work/ways-$state.json" \
      "${prepares[@]}" "${commands[@]}" 2>"$work/ways.err" || { cat "$work/ways.err" >&2; exit 1; }
  done
  python3 - "$name" "$work/ways-read_back.json" "$work/ways-fresh.json" "$@" <<'PY'
import json, sys
name, back, fresh, ways = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
medians = [{x["command"]: x["median"] for x in json.load(open(f))["results"]} for f in (back, fresh)]
for i, way in enumerate(ways):
    label, block = way.split()
    cells = ["%.2f ms" % (m["w%d" % i] * 1000) for m in medians]
    print("| %s | %s | %d KiB | %s | %s |" % (name, label, int(block) // 1024, *cells))
PY
  rm -f "$work"/ways-*.hdb
}
printf '\n| input | way | block | read back | fresh |\n|---|---|---|---|---|\n'
ways_of ebook-150k "dd 1048576" "scatter 1048576" "gather 1048576" "ranges 1048576" \
  "mapped-gather 8388608" "read 524288" "gathered 8388608"
ways_of 8m "dd 1048576" "read 524288" "gathered 8388608"
ways_of 256m "dd 1048576" "dd-shifted 1048576" "scatter 1048576" "gather 1048576" \
  "ranges 1048576" "mapped-gather 8388608" "read 524288" "gathered 4194304" "gathered 8388608" \
  "gathered 16777216" "laid 1048576" "mapped-windows 1048576" "read-windows 1048576" \
  "read-windows-laid 1048576" "read-windows-handed 1048576" "chosen 1048576"
rm -f "$work"/*.copy "$work"/*.dd "$work"/*.hdb "$work/empty.pdb"
