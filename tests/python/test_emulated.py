"""morlix.emulated: the API's calls, errors, closing and batches on the
emulated bus, which persists in the state file as for the emulated programs."""

import fcntl
import gc
import json
import os
import subprocess
import threading
import time

import pytest

import morlix
import morlix.emulated as m
from conftest import STATE_HOME, read_bus, write_bus, default_bus


def master_state(bridge=0):
    return read_bus()["bridges"][bridge]["master"]


def child_ids(bridge=0):
    return sorted((c["port"], c["id"]) for c in read_bus()["bridges"][bridge]["children"])


def test_list_bridges_shows_what_morlix_list_shows():
    bridges = m.list_bridges()
    assert [(b.index, b.serial, b.description, b.usb_path, b.master_id, b.in_use)
            for b in bridges] == [(0, "MLX00001", "Morlix USB bridge", "1-1", 1, False),
                                  (1, "MLX00002", "Morlix USB bridge", "1-2", 2, False)]
    tool = os.environ.get("MORLIX_EMULATED")
    if tool:
        listed = json.loads(subprocess.run([tool, "--json", "list"], capture_output=True,
                                           text=True, check=True).stdout)["bridges"]
        assert [(b.index, b.serial, b.description, b.location, b.usb_path, b.master_id,
                 b.in_use) for b in bridges] == [
            (e["index"], e["serial"], e["description"], e["location"], e["usbPath"],
             e["masterId"], e["inUse"]) for e in listed]


def test_master_calls_reach_the_module_and_the_state_file():
    with m.open("index:0", timeout=1.5) as master:
        assert master.timeout == 1.5
        assert master.get_id() == 1
        master.set_id(9)
        assert master.get_id() == 9 and master_state()["id"] == 9
        master.write_aux(200)
        assert master.read_aux() == 200 and master_state()["aux"] == 200
        master.write_settings(bytes(range(1, 9)), 2.5)
        assert master.read_settings() == morlix.Settings(bytes(range(1, 9)), 2.5)
        # The master's timeouts follow the settings' time, plus a second.
        assert master.timeout == 3.5
        master.write_settings(time_seconds=0.5)  # the bytes kept
        assert master.read_settings() == (bytes(range(1, 9)), 0.5)
        master.write_settings(setting_bytes=b"\xff" * 8)  # the time kept
        assert master.read_settings() == (b"\xff" * 8, 0.5)
        master.reset()
        assert master.get_id() == 9


def test_child_calls_and_set_id_moving_its_address():
    with m.open() as master:
        child = master.child(2, 12)
        assert (child.port, child.id, child.get_id()) == (2, 12, 12)
        child.write_aux(7)
        assert child.read_aux() == 7
        child.write_settings(b"abcdefgh", 1.25)
        assert child.read_settings() == (b"abcdefgh", 1.25)
        # A child's settings change no timeout of the master's.
        assert master.timeout == 2.0
        child.set_id(13)
        assert child.id == 13 and child.get_id() == 13
        assert child_ids() == [(1, 5), (2, 5), (2, 13)]
        assert master.child(2, 13).read_aux() == 7


@pytest.mark.parametrize("call, error, words", [
    (lambda: m.open("index:5"), morlix.NoBridge, "no bridge at index:5; 2 are attached"),
    (lambda: m.open("serial:NOPE"), morlix.NoBridge,
     "no bridge has the serial number NOPE; 2 are attached"),
    (lambda: m.open("id:77"), morlix.NoBridge, "no bridge's master reports ID 77"),
    (lambda: m.open("usb:3-1"), morlix.NoBridge, "no bridge at USB 3-1; 2 are attached"),
    (lambda: m.open("id:2").child(1, 9).get_id(), morlix.NoReply, "Rx data size mismatch 3 0"),
    (lambda: m.open().child(4, 5).set_id(6), morlix.NoReply, "Rx data size mismatch 2 0"),
])
def test_failures_raise_the_package_errors_with_the_library_words(call, error, words):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == words
    assert isinstance(raised.value, morlix.Error)


@pytest.mark.parametrize("call, words", [
    (lambda ma: ma.set_id(255), "module ID 255 is outside 0 to 254"),
    (lambda ma: ma.set_id(-1), "module ID -1 is outside 0 to 254"),
    (lambda ma: ma.child(256, 5), "port 256 is outside 0 to 255"),
    (lambda ma: ma.child(1, 255), "module ID 255 is outside 0 to 254"),
    (lambda ma: ma.child(1, 5).set_id(300), "module ID 300 is outside 0 to 254"),
    (lambda ma: ma.write_aux(256), "aux byte 256 is outside 0 to 255"),
    (lambda ma: ma.write_settings(b"1234567", 1.0), "setting_bytes must be 8 bytes, not 7"),
    (lambda ma: ma.write_settings(bytes(8), -1.0), "time_seconds must be from 0 to 4294966"),
    (lambda ma: ma.batch().get_id(-1, 5), "port -1 is outside 0 to 255"),
    (lambda ma: ma.batch().set_id(1, 5, 255), "module ID 255 is outside 0 to 254"),
    (lambda ma: ma.batch().write_aux(1, 5, 256), "aux byte 256 is outside 0 to 255"),
    (lambda ma: ma.batch().read_aux(2 ** 70, 5), "port 1180591620717411303424 is outside 0 to 255"),
    (lambda ma: m.open("bogus"), "a bridge is chosen with index:N, serial:TEXT, id:N, usb:PATH"),
    (lambda ma: m.open("id:255"), "id: takes a module ID from 0 to 254, not '255'"),
    (lambda ma: m.open("usb:1-16"), "usb: takes a USB port path such as 1-2.3, not '1-16'"),
    (lambda ma: m.open("location:0"), "location: takes a location ID such as 0x01230000"),
    (lambda ma: m.open(timeout=0), "timeout must be more than 0 and at most 3600 seconds"),
    (lambda ma: m.list_bridges(timeout=-1), "timeout must be more than 0"),
])
def test_values_out_of_range_raise_value_error_and_write_nothing(call, words):
    with m.open("index:0") as master:
        before = read_bus()
        with pytest.raises(ValueError) as raised:
            call(master)
        assert str(raised.value).startswith(words)
        assert read_bus() == before


def test_selectors_choose_the_bridge():
    for device, master_id in [("index:1", 2), ("serial:MLX00001", 1), ("id:2", 2),
                              ("usb:1-2", 2), ("location:0x01100000", 1),
                              ("location:18874368", 2), (None, 1)]:
        with m.open(device) as master:
            assert master.get_id() == master_id, device


def test_a_bridge_held_by_another_program(other_program):
    holder = other_program("index:0")
    for device in ("index:0", "serial:MLX00001", "usb:1-1"):
        with pytest.raises(morlix.BridgeInUse, match="Cannot open FT device"):
            m.open(device)
    assert [(b.master_id, b.in_use) for b in m.list_bridges()] == [(None, True), (2, False)]
    # None takes the first bridge that opens.
    with m.open() as master:
        assert master.get_id() == 2
        with pytest.raises(morlix.BridgeInUse, match="Target ID device not found"):
            m.open()
    holder.stop()
    with m.open("index:0") as master:
        assert master.get_id() == 1


def bridge_zero_is_free():
    held = run_holder()
    return held.returncode == 0


def run_holder():
    return subprocess.run([os.sys.executable, "-c",
                           "import morlix.emulated as m; m.open('index:0').get_id()"],
                          capture_output=True, text=True, timeout=60)


def test_the_with_block_and_collection_close_the_bridge():
    with m.open("index:0") as master:
        assert run_holder().returncode != 0
    assert master.closed
    assert run_holder().returncode == 0

    master = m.open("index:0")
    assert run_holder().returncode != 0
    del master
    gc.collect()
    assert run_holder().returncode == 0, run_holder().stderr


def test_a_stale_master_raises_and_sends_nothing():
    master = m.open("index:0")
    child, batch = master.child(1, 5), master.batch()
    master.close()
    master.close()  # twice is no fault
    before = read_bus()
    for call in (master.get_id, lambda: master.set_id(3), master.read_aux,
                 lambda: master.write_aux(1), master.read_settings,
                 lambda: master.write_settings(bytes(8), 1.0), master.reset, child.get_id,
                 lambda: child.set_id(6), lambda: batch.get_id(1, 5), batch.send,
                 lambda: master.batch().write_aux(1, 5, 1)):
        with pytest.raises(morlix.Error, match="^No FT device open$"):
            call()
    assert read_bus() == before
    # The bridge is free for the next program.
    assert run_holder().returncode == 0


def test_a_batch_gives_each_request_its_result():
    with m.open("index:0") as master:
        batch = master.batch()
        results = [batch.get_id(port, i) for port in (1, 2) for i in range(20)]
        # The 32nd request did not fit beside the first 31: those went then.
        assert [r.pending for r in results] == [False] * 31 + [True] * 9
        assert all(not r.ok and r.error is None for r in results[31:])
        batch.send()
        answered = [(r.port, r.id, r.value) for r in results if r.ok]
        assert answered == [(1, 5, 5), (2, 5, 5), (2, 12, 12)]
        absent = results[0]
        assert (absent.pending, absent.value, absent.failure) == (False, None, "absent")
        assert absent.error == "Rx data size mismatch 3 0"
        # 31 get_id requests fill a forwarding request: 40 take two.
        assert batch.forwarding_requests == 2

        with master.batch() as batch:
            write = batch.write_aux(1, 5, 42)
            aux = batch.read_aux(1, 5)
            moved = batch.set_id(2, 12, 14)
            missing = batch.set_id(3, 1, 2)
            settings = batch.write_settings(2, 5, b"12345678", 3.0)
            read = batch.read_settings(2, 5)
        assert (write.ok, write.value, aux.value) == (True, None, 42)
        assert (moved.ok, moved.value, moved.id) == (True, 14, 12)
        assert (missing.ok, missing.failure) == (False, "absent")
        assert settings.ok and read.value == morlix.Settings(b"12345678", 3.0)
        assert batch.forwarding_requests == 1
        assert child_ids() == [(1, 5), (2, 5), (2, 14)]


def test_a_batch_sends_by_itself_when_a_forwarding_request_is_full():
    with m.open("index:0") as master:
        batch = master.batch()
        first = [batch.get_id(1, 5) for _ in range(31)]
        assert all(r.pending for r in first) and batch.forwarding_requests == 0
        last = batch.get_id(2, 12)
        assert all(r.ok and r.value == 5 for r in first) and last.pending
        assert batch.forwarding_requests == 1
        # Far more than one ChildBatch holds: each result still its own, in
        # forwarding requests as full as one ChildBatch would send them.
        many = [batch.get_id(2, i) for i in range(255)]
        batch.send()
        assert [r.id for r in many if r.ok] == [5, 12] and last.value == 12
        assert batch.forwarding_requests == 1 + 9


def test_batch_calls_take_their_arguments_by_position_or_name():
    with m.open("index:0") as master:
        with master.batch() as batch:
            named = batch.get_id(id=5, port=1)
            moved = batch.set_id(2, id=12, new_id=14)
            written = batch.write_settings(2, 5, time_seconds=2.0, setting_bytes=b"abcdefgh")
        assert (named.value, moved.value, written.ok) == (5, 14, True)
        batch = master.batch()
        before = read_bus()
        for call, words in [
            (lambda: batch.get_id(1), "get_id() missing argument 'id'"),
            (lambda: batch.get_id(1, 5, 6), "get_id() takes 2 arguments (3 given)"),
            (lambda: batch.read_aux(1, 5, idd=5),
             "read_aux() got an unexpected keyword argument 'idd'"),
            (lambda: batch.set_id(1, 5, id=6), "set_id() got multiple values for argument 'id'"),
            (lambda: batch.get_id("1", 5), None),
            (lambda: batch.write_aux(1, 5, 1.0), None),
            (lambda: batch.write_settings(1, 5, bytes(8), None), None),
            (lambda: batch.write_settings(1, 5, bytes(8), "1"), None),
            (lambda: batch.write_settings(1, 5, "12345678", 1.0), None),
            (lambda: type(batch)(), None),
            (lambda: type(named)(), None),
        ]:
            with pytest.raises(TypeError) as raised:
                call()
            assert words is None or str(raised.value) == words
        batch.send()
        assert batch.forwarding_requests == 0
        assert read_bus() == before


def test_results_outlive_their_batch_and_start_clean():
    with m.open("index:0") as master:
        with master.batch() as batch:
            failed = [batch.get_id(3, i) for i in range(20)]
        assert {r.failure for r in failed} == {"absent"}
        dropped = master.batch()
        waiting = dropped.get_id(1, 5)
        del dropped, failed
        gc.collect()
        # Its batch went before sending it: it stays pending, and the master's
        # next batches are not disturbed by it.
        assert (waiting.pending, waiting.ok, waiting.value, waiting.error) == \
            (True, False, None, None)
        assert repr(waiting) == "<Result port 1 id 5 pending>"
        for _ in range(3):
            with master.batch() as batch:
                results = [batch.get_id(2, 5) for _ in range(20)] + [batch.read_aux(2, 12)]
            assert all(r.ok and r.value == 5 and r.error is None and r.failure is None
                       for r in results[:20])
            assert (results[20].value, repr(results[20])) == (0, "<Result port 2 id 12 ok>")
        assert waiting.pending


def test_a_childs_own_call_goes_alone_whatever_a_batch_has_queued():
    # 31 requests fill a forwarding request, which the batch sends only when
    # the next one comes: a child's own call must not find it full.
    with m.open("index:0") as master:
        for queued in (30, 31, 32):
            batch = master.batch()
            results = [batch.get_id(1, 5) for _ in range(queued)]
            assert master.child(2, 12).get_id() == 12, queued
            batch.send()
            assert all(r.ok and r.value == 5 for r in results), queued


def test_batches_on_one_master_from_several_threads_take_turns():
    errors = []

    def work(master, port, child_id):
        try:
            for _ in range(15):
                batch = master.batch()
                results = [batch.get_id(port, child_id) for _ in range(40)]
                assert master.child(port, child_id).get_id() == child_id
                batch.send()
                assert all(r.ok and r.value == child_id for r in results)
        except Exception as error:  # noqa: BLE001 (the thread's failure, shown below)
            errors.append(error)

    with m.open("index:0") as master:
        threads = [threading.Thread(target=work, args=(master, port, i))
                   for port, i in [(1, 5), (2, 5), (2, 12)]]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert errors == []


def test_a_batch_result_carried_by_another_exchange():
    with m.open("index:0") as master:
        batch = master.batch()
        waiting = batch.get_id(2, 5)
        # The master's queue is the batch's: a child's own exchange sends it.
        assert master.child(1, 5).get_id() == 5
        assert waiting.ok and waiting.value == 5


def test_the_gil_is_let_go_while_an_exchange_waits():
    # A save waits for the state directory's lock up to the read timeout:
    # an exchange that takes a second of real time, in which other threads
    # run Python only if the call let the GIL go.
    master = m.open("index:0", timeout=1.0)
    directory = os.open(os.path.join(STATE_HOME, "morlix"), os.O_RDONLY)
    fcntl.flock(directory, fcntl.LOCK_EX)
    outcome = []

    def write():
        started = time.monotonic()
        try:
            master.write_aux(5)
        except morlix.NoReply as error:
            outcome.append(error)
        outcome.append(time.monotonic() - started)

    try:
        thread = threading.Thread(target=write)
        thread.start()
        ticks = 0
        while thread.is_alive():
            time.sleep(0.005)
            ticks += 1
        thread.join()
    finally:
        os.close(directory)
        master.close()
    assert isinstance(outcome[0], morlix.NoReply) and outcome[1] >= 0.9
    assert ticks >= 50, f"the main thread ran {ticks} times in {outcome[1]:.2f} s"


def test_scan_finds_the_children_in_as_few_forwarding_requests_as_morlix_scan():
    with m.open("index:0") as master:
        assert master.scan() == [(1, 5), (2, 5), (2, 12)]
        assert master.scan(ports=[2], ids=range(10, 20)) == [(2, 12)]
        assert m.open("index:1").scan(ports=range(1, 3)) == [(1, 3)]
        with pytest.raises(ValueError, match="port 256 is outside 0 to 255"):
            master.scan(ports=[1, 256])


def test_renumber_checks_the_plan_whole_before_writing():
    with m.open("index:0") as master:
        before = read_bus()
        for plan, error, words in [
            ({(2, 5): 12}, morlix.Error, "ID 12 already answers on port 2, a child the plan "
                                         "leaves as it is (2:5=12); nothing written"),
            ({(1, 9): 3}, morlix.Error, "no child answers at 1:9 (1:9=3); nothing written"),
            ({(2, 5): 12, (2, 12): 5}, ValueError, "2:5=12 and 2:12=5 move IDs in a cycle"),
            ({(1, 5): 5}, ValueError, "the change 1:5=5 changes nothing; nothing written"),
            ({(1, 5): 255}, ValueError, "module ID 255 is outside 0 to 254"),
        ]:
            with pytest.raises(error) as raised:
                master.renumber(plan)
            assert str(raised.value).startswith(words)
        assert read_bus() == before
        # A chain: 12 moves to 13 first, then 5 to 12.
        requests = master.renumber({(2, 5): 12, (2, 12): 13, (1, 5): 7})
        assert child_ids() == [(1, 7), (2, 12), (2, 13)]
        assert requests >= 2 and master.scan() == [(1, 7), (2, 12), (2, 13)]
