"""What the Python bindings add over the same exchange from C++.

    /usr/bin/python3 bench/python_binding_bench.py BUILD_DIR [RUNS]

- On the tty backend over a pseudo-terminal, whose other side plays the
  module (tests/support/pty_bridge.py), where an exchange costs the host what
  a real one does (system calls, the tty layer): the CPU time of the calling
  thread per master get_id() and per batch of 31 child get_id requests, from
  Python (morlix.tty) against C++ (bench/python_tty_baseline.cpp, loaded in
  this interpreter). Both sides take turns in blocks against the same peer,
  each block opening the bridge afresh, so that load which comes and goes
  on a shared machine falls on both; each side's voluntary context switches
  per exchange (its waits for the peer) are shown, and must match, or the
  two did not make the same exchanges. Goals: within 1.5 and 1.2 times.
- On the instant D2XX layer (bench/instant_d2xx.h), where the library's own
  work per exchange is about a hundred instructions: the nanoseconds a
  Python get_id() adds to the C++ call, the GIL let go and taken back
  included. Goal: under 1000 ns.

Each figure is the median of RUNS runs (default 5); the spread is shown.
Exits 1 when a goal is missed.
"""

import os
import resource
import statistics
import sys
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(build, "python"), os.path.join(build, "bench", "python"),
                os.path.join(top, "tests", "support")]

import morlix.tty as tty  # noqa: E402
import morlix_bench_instant as instant  # noqa: E402
import morlix_bench_tty as cxx_tty  # noqa: E402
from pty_bridge import FakeSysfs  # noqa: E402

# Per run: blocks of each side in turn, the order swapped every block.
BLOCKS, BLOCK_CALLS = 20, {"get": 200, "batch": 30}
WARM_UP, INSTANT_CALLS = 3, 200000
# Waits per exchange the two sides may differ by before their figures are
# taken for different exchanges.
SWITCHES_APART = 0.5


def cpu_per_call(call, times):
    for _ in range(times // 10):
        call()
    start = time.thread_time_ns()
    for _ in range(times):
        call()
    return (time.thread_time_ns() - start) / times


def python_batch(master):
    """What the C++ side does per batch: 31 requests queued, sent, and each
    result read as it reads them, its outcome and its value."""
    batch = master.batch()
    results = [batch.get_id(1, 5) for _ in range(31)]
    batch.send()
    answered = 0
    for result in results:
        answered += result.ok and result.value == 5
    assert answered == 31


def thread_use():
    return time.thread_time_ns(), resource.getrusage(resource.RUSAGE_THREAD).ru_nvcsw


def python_block(mode, times):
    """(CPU ns, voluntary context switches) of this thread over `times`
    exchanges, as cxx_tty.block counts them."""
    with tty.open() as master:
        if mode == "get":
            for _ in range(WARM_UP):
                master.get_id()
            cpu, switches = thread_use()
            for _ in range(times):
                master.get_id()
        else:
            for _ in range(WARM_UP):
                python_batch(master)
            cpu, switches = thread_use()
            for _ in range(times):
                python_batch(master)
        end_cpu, end_switches = thread_use()
    return end_cpu - cpu, end_switches - switches


def median_and_spread(values):
    return statistics.median(values), min(values), max(values)


failures = []
load_before = os.getloadavg()[0]
with FakeSysfs() as tree:
    tree.add(0, {"id": 1, "children": [[1, 5]]})
    tty._set_system_roots(tree.sysfs, tree.dev)
    cxx_tty.set_system_roots(tree.sysfs, tree.dev)
    sides = {"C++": cxx_tty.block, "Python": python_block}
    # figures[mode][side]: per run, (CPU ns, switches) per exchange.
    figures = {mode: {side: [] for side in sides} for mode in BLOCK_CALLS}
    for _ in range(runs):
        for mode, times in BLOCK_CALLS.items():
            spent = {side: [0, 0] for side in sides}
            for block in range(BLOCKS):
                for side in (list(sides) if block % 2 == 0 else list(sides)[::-1]):
                    cpu, switches = sides[side](mode, times)
                    spent[side][0] += cpu
                    spent[side][1] += switches
            for side, (cpu, switches) in spent.items():
                figures[mode][side].append((cpu / (BLOCKS * times), switches / (BLOCKS * times)))
    tty._set_system_roots("/sys", "/dev")

instant_master = instant.open()
added = []
for _ in range(runs):
    python_ns = cpu_per_call(instant_master.get_id, INSTANT_CALLS)
    cxx_ns = instant.cxx_get_id_ns(INSTANT_CALLS)
    added.append((python_ns - cxx_ns, python_ns, cxx_ns))

load = os.getloadavg()[0]
print(f"Python bindings against C++ ({sys.executable} {sys.version.split()[0]}; "
      f"median of {runs} runs, min to max; load {load_before:.1f} to {load:.1f} on "
      f"{os.cpu_count()} CPUs)")
print(f"{'tty over a pty, CPU per':<34}{'C++':>10}{'Python':>10}{'ratio':>8}  {'spread':<15}"
      f"{'waits':<12}goal")
for name, label, goal in (("get", "master get_id()", 1.5), ("batch", "batch of 31 child get_id", 1.2)):
    cxx_runs, py_runs = figures[name]["C++"], figures[name]["Python"]
    ratios = [p[0] / c[0] for p, c in zip(py_runs, cxx_runs)]
    ratio, low, high = median_and_spread(ratios)
    cxx_waits = statistics.median(c[1] for c in cxx_runs)
    py_waits = statistics.median(p[1] for p in py_runs)
    met = ratio <= goal
    print(f"  {label:<32}{statistics.median(c[0] for c in cxx_runs) / 1000:>7.1f} us"
          f"{statistics.median(p[0] for p in py_runs) / 1000:>7.1f} us"
          f"{ratio:>7.2f}x  {low:.2f} to {high:.2f}x  {cxx_waits:.2f}/{py_waits:.2f}  "
          f"<= {goal}x {'met' if met else 'MISSED'}")
    if not met:
        failures.append(f"{label}: {ratio:.2f}x against {goal}x")
    if abs(cxx_waits - py_waits) > SWITCHES_APART:
        failures.append(f"{label}: C++ waited {cxx_waits:.2f} times per exchange, Python "
                        f"{py_waits:.2f}: not the same exchanges")
print("  (waits: voluntary context switches per exchange, C++/Python)")
extra, low, high = median_and_spread([a[0] for a in added])
print(f"instant device, get_id(): Python {statistics.median(a[1] for a in added):.0f} ns, "
      f"C++ {statistics.median(a[2] for a in added):.0f} ns: the binding adds {extra:.0f} ns "
      f"({low:.0f} to {high:.0f}) per call, the GIL let go and taken back; goal under 1000 ns "
      f"{'met' if extra < 1000 else 'MISSED'}")
if extra >= 1000:
    failures.append(f"the binding adds {extra:.0f} ns per call against 1000 ns")
if failures:
    sys.exit("python bench: " + "; ".join(failures))
