#!/usr/bin/env python3
"""Times commands in turns: every round runs each command once, in a new random order, so that
whatever else the machine does drifts over all of them alike rather than over one command's
block of runs. Writes hyperfine's JSON shape (median wall time, mean user and system time).

    turns.py --runs N [--warmup N] --json OUT [--prepare NAME=CMD]... NAME=OUTPUT:ARGV...

Each command is started with its standard output opened on OUTPUT (in the child, as a shell's
`>` opens it), with no shell in between. A command's prepare (run by `sh -c`, not timed)
runs before each of its runs.
"""
import argparse
import json
import os
import random
import shlex
import statistics
import subprocess
import sys
import time


def run_once(argv, output):
    # The output is opened in the child, as a shell's `>` opens it: its opening, and what the
    # system does when its last descriptor closes at the end (on ext4, an old file cut to nothing
    # is flushed then), are timed with the command.
    opening = (os.POSIX_SPAWN_OPEN, 1, output, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[opening])
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit("%s ended with status %d" % (argv[0], status))
    return wall, usage.ru_utime, usage.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, required=True)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--json", required=True)
    parser.add_argument("--prepare", action="append", default=[])
    parser.add_argument("commands", nargs="+")
    args = parser.parse_args()
    prepare = dict(p.split("=", 1) for p in args.prepare)
    commands = []
    for spec in args.commands:
        name, rest = spec.split("=", 1)
        output, line = rest.split(":", 1)
        commands.append((name, output, shlex.split(line)))
    times = {name: [] for name, _, _ in commands}
    for round_number in range(args.warmup + args.runs):
        order = list(commands)
        random.shuffle(order)
        for name, output, argv in order:
            if name in prepare:
                subprocess.run(["sh", "-c", prepare[name]], check=True)
            measured = run_once(argv, output)
            if round_number >= args.warmup:
                times[name].append(measured)
    results = []
    for name, _, _ in commands:
        walls = [t[0] for t in times[name]]
        results.append({"command": name, "median": statistics.median(walls),
                        "mean": statistics.mean(walls),
                        "user": statistics.mean(t[1] for t in times[name]),
                        "system": statistics.mean(t[2] for t in times[name])})
    with open(args.json, "w") as f:
        json.dump({"results": results}, f)


if __name__ == "__main__":
    main()
