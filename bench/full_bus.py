#!/usr/bin/env python3
"""The emulated programs on a full bus, timed as a user waits for them.

    bench/full_bus.py BUILD_DIR [RUNS]

The first bridge's master holds every child its ports can: 256 ports of 255
IDs, 65,280 children, a state file of about 5 MB laid out one child to a
line; the second bridge is the default bus's. Each command runs RUNS times
(5 by default), each time from a fresh copy of that file in a state
directory of its own, and its wall time is taken from start to exit, the
start of the program and the reading of the file included. The medians are
held to their goals: a command that touches one module 0.2 s, a scan of
every port and ID 1 s. The control writes one child's aux byte, as the aux
command below does, with the bus kept as the store kept it before it read
the file in one pass (the file read as a document at the start and at every
open and save, the whole bus written back at every save:
bench/full_bus_control.cpp); it must miss the goal, or the goal could not
tell such a store from ours. Exits 1 when a goal is missed, a command fails
or the control meets its goal.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# The old store took 0.36 s for one aux write here, ours 0.05 s: a goal of
# 0.5 s was met by both.
ONE_MODULE_GOAL_S = 0.2
EVERY_MODULE_GOAL_S = 1.0
ZEROS = "0" * 24


def full_bus_text():
    lines = ['{"version": 1, "bridges": [',
             ' {"serialNumber": "MLX00001", "description": "Morlix USB bridge",',
             f'  "master": {{"id": 1, "aux": 0, "settings": "{ZEROS}"}},',
             '  "children": [']
    children = [f'   {{"port": {port}, "id": {child}, "aux": 0, "settings": "{ZEROS}"}}'
                for port in range(256) for child in range(255)]
    lines.append(",\n".join(children))
    lines += ['  ]},',
              ' {"serialNumber": "MLX00002", "description": "Morlix USB bridge",',
              f'  "master": {{"id": 2, "aux": 0, "settings": "{ZEROS}"}},',
              f'  "children": [{{"port": 1, "id": 3, "aux": 0, "settings": "{ZEROS}"}}]}}',
              ']}']
    return "\n".join(lines) + "\n"


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    morlix = os.path.join(build, "programs/morlix/morlix-emulated")
    setid = os.path.join(build, "programs/setid/morlix-setid-emulated")
    control = os.path.join(build, "bench/morlix_full_bus_control")
    # label, command, standard input, exit status, goal, touches
    workloads = [
        ("list", [morlix, "list"], None, 0, ONE_MODULE_GOAL_S, "2 masters"),
        ("id of a child", [morlix, "id", "--device", "index:0", "--child", "255:254"], None, 0,
         ONE_MODULE_GOAL_S, "1 child"),
        ("aux --set on a child", [morlix, "aux", "--set", "5", "--device", "index:0",
                                  "--child", "7:9"], None, 0, ONE_MODULE_GOAL_S, "1 child"),
        ("set-id of the master", [morlix, "set-id", "9", "--device", "index:0"], None, 0,
         ONE_MODULE_GOAL_S, "1 master"),
        ("morlix-setid dialogue", [setid], b"7\n", 1, ONE_MODULE_GOAL_S, "1 master"),
        ("scan --ports 0-255", [morlix, "scan", "--device", "index:0", "--ports", "0-255"], None,
         0, EVERY_MODULE_GOAL_S, "65,280 children"),
    ]
    text = full_bus_text()
    work = tempfile.mkdtemp(prefix="morlix-full-bus.")
    try:
        original = os.path.join(work, "full-bus.json")
        with open(original, "w") as f:
            f.write(text)

        def run(command, stdin, status):
            home = tempfile.mkdtemp(dir=work)
            os.makedirs(os.path.join(home, "morlix"), mode=0o700)
            shutil.copyfile(original, os.path.join(home, "morlix", "emulated-bus.json"))
            env = dict(os.environ, XDG_STATE_HOME=home)
            start = time.perf_counter()
            done = subprocess.run(command, input=stdin, env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE)
            seconds = time.perf_counter() - start
            shutil.rmtree(home)
            if done.returncode != status:
                sys.exit(f"full bus: {' '.join(command)} exited {done.returncode}, not {status}: "
                         f"{done.stderr.decode(errors='replace')}")
            return seconds

        def timed(command, stdin, status):
            times = [run(command, stdin, status) for _ in range(runs)]
            return statistics.median(times), min(times), max(times)

        print()
        print(f"The full bus: 65,280 children behind the first master, a state file of "
              f"{len(text) / 1e6:.1f} MB; wall time of each command from start to exit, "
              f"median of {runs} runs (min to max)")
        failures = []
        print(f"{'command':<24}{'touches':>17}{'median':>10}{'spread':>17}{'goal':>10}  met")
        for label, command, stdin, status, goal, touches in workloads:
            median, low, high = timed(command, stdin, status)
            met = median <= goal
            print(f"{label:<24}{touches:>17}{median:>8.3f} s{low:>8.3f}-{high:.3f} s"
                  f"{'<= ' + format(goal, 'g') + ' s':>10}  {'yes' if met else 'NO'}")
            if not met:
                failures.append(f"{label}: {median:.3f} s against its goal of {goal:g} s")
        median, low, high = timed([control], None, 0)
        misses = median > ONE_MODULE_GOAL_S
        print(f"{'control: aux, whole bus':<24}{'1 child':>17}{median:>8.3f} s"
              f"{low:>8.3f}-{high:.3f} s{'> ' + format(ONE_MODULE_GOAL_S, 'g') + ' s':>10}  "
              f"{'yes' if misses else 'NO'}")
        print("(control: the same aux write with the file read as a document at every open and")
        print(" save and the whole bus written back; it must miss the goal)")
        if not misses:
            failures.append(f"the control meets the goal at {median:.3f} s, so the goal cannot fail")
        if failures:
            sys.exit("full bus: " + "; ".join(failures))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
