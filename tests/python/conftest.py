"""What the tests of the Python bindings share: the emulated bus in a state
directory of the run's own, reset to the default bus before each test, and
helpers to run Python in another process (another program on the bus).

CTest runs them with PYTHONPATH naming the build tree's package and
tests/support, and with MORLIX_PYTHON_MODULES, MORLIX_EMULATED and
MORLIX_D2XX_STANDIN saying what the build has."""

import json
import os
import subprocess
import sys
import tempfile
import textwrap

import pytest

# Before any test imports morlix.emulated: its bus is kept here.
STATE_HOME = tempfile.mkdtemp(prefix="morlix-python-state-")
os.environ["XDG_STATE_HOME"] = STATE_HOME
STATE_FILE = os.path.join(STATE_HOME, "morlix", "emulated-bus.json")

MODULES = set(filter(None, os.environ.get("MORLIX_PYTHON_MODULES", "emulated").split(",")))


def module_state(module_id, aux=0):
    return {"id": module_id, "aux": aux, "settings": "00" * 12}


def default_bus():
    """The emulator's default bus, as the state file holds it."""
    def bridge(serial, master, children):
        return {"serialNumber": serial, "description": "Morlix USB bridge",
                "master": module_state(master),
                "children": [dict(port=p, **module_state(i)) for p, i in children]}
    return {"version": 1, "bridges": [bridge("MLX00001", 1, [(1, 5), (2, 5), (2, 12)]),
                                      bridge("MLX00002", 2, [(1, 3)])]}


def write_bus(bus):
    os.makedirs(os.path.dirname(STATE_FILE), exist_ok=True)
    with open(STATE_FILE + ".new", "w") as f:
        json.dump(bus, f)
    os.replace(STATE_FILE + ".new", STATE_FILE)


def read_bus():
    with open(STATE_FILE) as f:
        return json.load(f)


@pytest.fixture(autouse=True)
def fresh_bus():
    """Every test starts from the default bus: each open reads the file."""
    write_bus(default_bus())
    yield


def needs(module):
    return pytest.mark.skipif(module not in MODULES, reason=f"this build has no morlix.{module}")


def python_code(code):
    return [sys.executable, "-c", textwrap.dedent(code)]


def run_python(code, **kwargs):
    """Runs `code` in another interpreter with this one's environment."""
    return subprocess.run(python_code(code), capture_output=True, text=True, timeout=120, **kwargs)


class OtherProgram:
    """Another program on the emulated bus that holds a bridge until stopped."""

    def __init__(self, device):
        self.process = subprocess.Popen(python_code(f"""
            import sys, morlix.emulated as m
            master = m.open({device!r})
            print("holding", flush=True)
            sys.stdin.read()
        """), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline().strip() == "holding"

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.process.stdout.close()


@pytest.fixture
def other_program():
    held = []

    def hold(device):
        program = OtherProgram(device)
        held.append(program)
        return program
    yield hold
    for program in held:
        if program.process.poll() is None:
            program.stop()
