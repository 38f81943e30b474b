"""The type stubs say what the extensions have: the same names, the same
methods with the same parameters, and a type checker takes right calls and
refuses wrong ones."""

import ast
import importlib
import inspect
import os
import re
import subprocess
import sys

import pytest

import morlix
from conftest import MODULES

PACKAGE = os.path.dirname(morlix.__file__)


def stub_api():
    """{name: None for a function, {method: [parameters]} for a class}."""
    with open(os.path.join(PACKAGE, "_api.pyi")) as f:
        tree = ast.parse(f.read())

    def parameters(node):
        args = node.args
        return [a.arg for a in args.args + args.kwonlyargs if a.arg != "self"]
    api = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            api[node.name] = parameters(node)
        elif isinstance(node, ast.ClassDef):
            api[node.name] = {n.name: parameters(n) for n in node.body
                              if isinstance(n, ast.FunctionDef)}
    return api


def signature_parameters(function):
    """The parameters of a pybind11 function, from its docstring's signature."""
    first = function.__doc__.splitlines()[0]
    inside = first[first.index("(") + 1:first.rindex(")")]
    parts, depth, current = [], 0, ""
    for c in inside:
        depth += c in "([" and 1 or c in ")]" and -1 or 0
        if c == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += c
    parts.append(current)
    names = [re.match(r"\s*\*?(\w+)", part).group(1) for part in parts
             if part.strip() and part.strip() != "*"]
    return [n for n in names if n != "self"]


@pytest.mark.parametrize("name", sorted(MODULES))
def test_the_stubs_name_what_each_extension_has(name):
    module = importlib.import_module(f"morlix.{name}")
    api = stub_api()
    public = {n for n in dir(module) if not n.startswith("_")}
    assert public == set(api)
    for item, stub in api.items():
        value = getattr(module, item)
        if stub is None or isinstance(stub, list):
            assert signature_parameters(value) == stub, item
            continue
        methods = {n for n in vars(value) if not n.startswith("_") or n in ("__enter__", "__exit__")}
        assert methods == set(stub), item
        for method, parameters in stub.items():
            attribute = vars(value)[method]
            # A property, or the C API's own kind of one (Batch, Result).
            if inspect.isdatadescriptor(attribute):
                continue
            assert signature_parameters(attribute)[:len(parameters)] == parameters or \
                method.startswith("__"), (item, method)


GOOD = """
import morlix, morlix.emulated as m
with m.open("index:0", timeout=1.0) as master:
    ident: int = master.get_id()
    settings: morlix.Settings = master.child(1, 5).read_settings()
    result = master.batch().get_id(1, 5)
    flag: bool = result.ok
    pairs: list[tuple[int, int]] = master.scan(ports=[1, 2])
for bridge in m.list_bridges():
    serial: str = bridge.serial
"""

BAD = """
import morlix.emulated as m
master = m.open(0)
master.set_id("7")
master.get_aux()
"""


def test_a_type_checker_takes_right_calls_and_refuses_wrong_ones(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed (Debian: python3-mypy)")
    env = dict(os.environ, MYPYPATH=os.path.dirname(PACKAGE))

    def check(text):
        script = tmp_path / "script.py"
        script.write_text(text)
        return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental",
                               "--cache-dir", str(tmp_path / "cache"), str(script)],
                              capture_output=True, text=True, env=env, cwd=tmp_path)
    good = check(GOOD)
    assert good.returncode == 0, good.stdout
    bad = check(BAD)
    assert bad.returncode == 1
    for words in ('Argument 1 to "open" has incompatible type "int"',
                  'Argument 1 to "set_id" of "Master" has incompatible type "str"',
                  '"Master" has no attribute "get_aux"'):
        assert words in bad.stdout, bad.stdout
