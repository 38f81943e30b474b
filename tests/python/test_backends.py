"""The hardware backends' extensions: morlix.tty over pseudo-terminals whose
other side plays the modules (tests/support/pty_bridge.py), morlix.d2xx on
the stand-in for the vendor's library, and backends side by side in one
interpreter."""

import ctypes
import os
import subprocess
import sys
import threading
import time

import pytest

import morlix
from conftest import MODULES, needs, run_python, write_bus, default_bus
from pty_bridge import FakeSysfs

STANDIN = os.environ.get("MORLIX_D2XX_STANDIN", "")
# The vendor backend loads the library named here at its first call.
os.environ["MORLIX_D2XX_LIBRARY"] = STANDIN


@pytest.fixture
def pty_bridges():
    import morlix.tty as t

    tree = FakeSysfs()
    t._set_system_roots(tree.sysfs, tree.dev)
    yield tree
    t._set_system_roots("/sys", "/dev")
    tree.close()


@needs("tty")
def test_tty_calls_batches_and_selectors(pty_bridges):
    import morlix.tty as t

    pty_bridges.add(0, {"id": 7, "children": [[1, 5], [2, 9]]})
    pty_bridges.add(1, {"id": 8}, usb_name="1-2.3")
    assert [(b.index, b.serial, b.usb_path, b.master_id, b.in_use) for b in t.list_bridges()] == [
        (0, "PTY00000", "1-1", 7, False), (1, "PTY00001", "1-2.3", 8, False)]
    with t.open("usb:1-2.3") as master:
        assert master.get_id() == 8
    with t.open("id:7") as master:
        master.set_id(6)
        assert master.get_id() == 6
        child = master.child(2, 9)
        child.set_id(10)
        assert master.child(2, 10).get_id() == 10
        with master.batch() as batch:
            results = [batch.get_id(1, 5) for _ in range(31)]
        assert [r.value for r in results] == [5] * 31 and batch.forwarding_requests == 1


@needs("tty")
@pytest.mark.parametrize("plays, call, error, words", [
    ({"id": 3, "silent": True}, lambda ma: ma.get_id(), morlix.NoReply,
     "No reply from the module"),
    ({"id": 3, "status": ord("e")}, lambda ma: ma.read_aux(), morlix.WrongReply,
     "the master answered with status 101"),
    ({"id": 3, "reported_id": 4}, lambda ma: ma.set_id(9), morlix.IdNotTaken,
     "wrote ID 9 but the module reports ID 4"),
    ({"id": 3, "children": [[1, 5]], "child_sum_off": 1}, lambda ma: ma.child(1, 5).get_id(),
     morlix.WrongReply, "Checksum error in the reply to ID=5 module"),
])
def test_tty_faults_raise_what_a_caller_tells_apart(pty_bridges, plays, call, error, words):
    import morlix.tty as t

    pty_bridges.add(0, plays)
    with t.open(timeout=0.3) as master:
        with pytest.raises(error) as raised:
            call(master)
    assert str(raised.value).startswith(words)
    if error is morlix.IdNotTaken:
        assert (raised.value.requested_id, raised.value.reported_id) == (9, 4)


@needs("tty")
def test_two_masters_on_two_threads_overlap_in_time(pty_bridges):
    import morlix.tty as t

    # Each reply comes 60 ms after its first byte: a call takes that long in
    # real time, during which the GIL is the other thread's.
    for number in (0, 1):
        pty_bridges.add(number, {"id": number + 1, "delay_ms": 60})
    masters = [t.open(f"index:{i}") for i in (0, 1)]
    calls = 5

    def drive(master):
        for _ in range(calls):
            assert master.get_id() in (1, 2)

    def timed(drivers):
        threads = [threading.Thread(target=drive, args=(master,)) for master in drivers]
        started = time.monotonic()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return time.monotonic() - started

    # On a loaded machine one try may be stretched by others: up to three
    # tries, each alone against together, and the best counts. Calls that
    # took turns would take twice as long in every try.
    tries = []
    for _ in range(3):
        alone, together = timed(masters[:1]), timed(masters)
        tries.append((alone, together))
        if together < 1.5 * alone:
            break
    for master in masters:
        master.close()
    assert all(alone >= calls * 0.06 for alone, _ in tries)
    # One after the other they would take twice as long as one alone.
    assert any(together < 1.5 * alone for alone, together in tries), ", ".join(
        f"one master {alone:.3f} s, two at once {together:.3f} s" for alone, together in tries)


def standin_controls():
    library = ctypes.CDLL(STANDIN)
    library.morlix_standin_fail_call.argtypes = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_int]
    library.morlix_standin_log.restype = ctypes.c_size_t
    library.morlix_standin_log.argtypes = [ctypes.c_char_p, ctypes.c_size_t]

    def log():
        text = ctypes.create_string_buffer(1 << 16)
        library.morlix_standin_log(text, len(text))
        return text.value.decode().splitlines()
    return library.morlix_standin_fail_call, log


@needs("d2xx")
@pytest.mark.skipif(not STANDIN, reason="no stand-in for the vendor's D2XX library")
def test_d2xx_on_the_vendor_library_stand_in():
    import morlix.d2xx as d

    assert [(b.serial, b.usb_path, b.master_id) for b in d.list_bridges()] == [
        ("MLX00001", None, 1), ("MLX00002", None, 2)]
    fail_call, log = standin_controls()
    with d.open("serial:MLX00002") as master:
        assert master.get_id() == 2 and master.child(1, 3).get_id() == 3
        fail_call(b"FT_Read", 4, 1)
        with pytest.raises(morlix.Error, match="^Fail in FT_Read 4$") as raised:
            master.get_id()
        assert type(raised.value) is morlix.Error
        assert master.get_id() == 2
        # Nothing reaches the bridge for a value out of range or a
        # selector the backend does not offer.
        sent = len([line for line in log() if line.startswith("FT_Write")])
        for call in (lambda: master.set_id(255), lambda: master.child(1, 256),
                     lambda: master.batch().write_aux(1, 3, 300), lambda: d.open("usb:1-1")):
            with pytest.raises(ValueError):
                call()
        master.close()
        with pytest.raises(morlix.Error, match="^No FT device open$"):
            master.read_aux()
        assert len([line for line in log() if line.startswith("FT_Write")]) == sent


@pytest.mark.skipif(not {"emulated", "d2xx"} <= MODULES or not STANDIN,
                    reason="needs morlix.emulated and morlix.d2xx with its stand-in")
def test_two_backends_in_one_interpreter_keep_to_themselves():
    bus = default_bus()
    bus["bridges"][0]["master"]["id"] = 9
    write_bus(bus)
    # Loaded with RTLD_GLOBAL, so that a name one extension exported would
    # take the place of the other's: each must still reach its own backend.
    result = run_python(f"""
        import os, sys
        sys.setdlopenflags(os.RTLD_NOW | os.RTLD_GLOBAL)
        import morlix.emulated as e, morlix.d2xx as d
        {"import morlix.tty as t" if "tty" in MODULES else "t = None"}
        with e.open() as a, d.open() as b:
            print(a.get_id(), b.get_id(), e.list_bridges()[0].usb_path, d.list_bridges()[0].usb_path)
        print(t.list_bridges() if t else [])
    """)
    assert result.returncode == 0, result.stderr
    # The state file's bus, the stand-in's own bus, and no tty bridges.
    assert result.stdout.splitlines() == ["9 1 1-1 None", "[]"]


def test_each_extension_exports_its_init_alone():
    import morlix.emulated

    folder = os.path.dirname(morlix.emulated.__file__)
    for name in MODULES:
        path = next(os.path.join(folder, f) for f in os.listdir(folder)
                    if f.startswith(name + ".") and f.endswith(".so"))
        symbols = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True,
                                 text=True, check=True).stdout.split()
        assert symbols[1::3] == ["T"] and symbols[2::3] == [f"PyInit_{name}"], symbols
