"""What the Python bindings add over the same exchange from C++.

    /usr/bin/python3 bench/python_binding_bench.py BUILD_DIR [RUNS]

- On the tty backend over a pseudo-terminal, whose other side plays the
  module (tests/support/pty_bridge.py), where an exchange costs the host what
  a real one does (system calls, the tty layer): the CPU time of the calling
  thread per master get_id() and per batch of 31 child get_id requests, from
  Python (morlix.tty) against C++ (bench/python_tty_baseline.cpp). Goals:
  within 1.5 and 1.2 times.
- On the instant D2XX layer (bench/instant_d2xx.h), where the library's own
  work per exchange is about a hundred instructions: the nanoseconds a
  Python get_id() adds to the C++ call, the GIL let go and taken back
  included. Goal: under 1000 ns.

Each figure is the median of RUNS runs (default 5); the spread is shown.
Exits 1 when a goal is missed.
"""

import os
import statistics
import subprocess
import sys
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(build, "python"), os.path.join(build, "bench", "python"),
                os.path.join(top, "tests", "support")]

import morlix.tty as tty  # noqa: E402
import morlix_bench_instant as instant  # noqa: E402
from pty_bridge import FakeSysfs  # noqa: E402

GET_CALLS, BATCHES, INSTANT_CALLS = 2000, 300, 200000


def cpu_per_call(call, times):
    for _ in range(times // 10):
        call()
    start = time.thread_time_ns()
    for _ in range(times):
        call()
    return (time.thread_time_ns() - start) / times


def python_batch(master):
    batch = master.batch()
    results = [batch.get_id(1, 5) for _ in range(31)]
    batch.send()
    assert sum(r.value == 5 for r in results) == 31


def median_and_spread(values):
    return statistics.median(values), min(values), max(values)


failures = []
with FakeSysfs() as tree:
    tree.add(0, {"id": 1, "children": [[1, 5]]})
    baseline = os.path.join(build, "bench", "morlix_python_tty_baseline")

    def cxx(mode, times):
        out = subprocess.run([baseline, tree.sysfs, tree.dev, mode, str(times)],
                             capture_output=True, text=True, check=True).stdout
        return float(out)

    tty._set_system_roots(tree.sysfs, tree.dev)
    figures = {"get": ([], []), "batch": ([], [])}
    for _ in range(runs):
        figures["get"][0].append(cxx("get", GET_CALLS))
        figures["batch"][0].append(cxx("batch", BATCHES))
        with tty.open() as master:
            figures["get"][1].append(cpu_per_call(master.get_id, GET_CALLS))
            figures["batch"][1].append(cpu_per_call(lambda: python_batch(master), BATCHES))
    tty._set_system_roots("/sys", "/dev")

instant_master = instant.open()
added = []
for _ in range(runs):
    python_ns = cpu_per_call(instant_master.get_id, INSTANT_CALLS)
    cxx_ns = instant.cxx_get_id_ns(INSTANT_CALLS)
    added.append((python_ns - cxx_ns, python_ns, cxx_ns))

load = os.getloadavg()[0]
print(f"Python bindings against C++ ({sys.executable} {sys.version.split()[0]}; "
      f"median of {runs} runs, min to max; load {load:.1f} on {os.cpu_count()} CPUs)")
print(f"{'tty over a pty, CPU per':<34}{'C++':>10}{'Python':>10}{'ratio':>8}  {'spread':<15}goal")
for name, label, goal in (("get", "master get_id()", 1.5), ("batch", "batch of 31 child get_id", 1.2)):
    cxx_runs, py_runs = figures[name]
    ratios = [p / c for p, c in zip(py_runs, cxx_runs)]
    ratio, low, high = median_and_spread(ratios)
    met = ratio <= goal
    print(f"  {label:<32}{statistics.median(cxx_runs) / 1000:>7.1f} us{statistics.median(py_runs) / 1000:>7.1f} us"
          f"{ratio:>7.2f}x  {low:.2f} to {high:.2f}x  <= {goal}x {'met' if met else 'MISSED'}")
    if not met:
        failures.append(f"{label}: {ratio:.2f}x against {goal}x")
extra, low, high = median_and_spread([a[0] for a in added])
print(f"instant device, get_id(): Python {statistics.median(a[1] for a in added):.0f} ns, "
      f"C++ {statistics.median(a[2] for a in added):.0f} ns: the binding adds {extra:.0f} ns "
      f"({low:.0f} to {high:.0f}) per call, the GIL let go and taken back; goal under 1000 ns "
      f"{'met' if extra < 1000 else 'MISSED'}")
if extra >= 1000:
    failures.append(f"the binding adds {extra:.0f} ns per call against 1000 ns")
if failures:
    sys.exit("python bench: " + "; ".join(failures))
