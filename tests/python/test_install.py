"""The package as users get it: installed under a prefix, imported from
there alone; and the README's script, run as the README says."""

import os
import re
import subprocess
import sys

import pytest

import morlix

BUILD = os.environ.get("MORLIX_BUILD_DIR")
SOURCE = os.environ.get("MORLIX_SOURCE_DIR")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD")}
    if "LD_PRELOAD" in os.environ:
        env["LD_PRELOAD"] = os.environ["LD_PRELOAD"]
    env.update(extra)
    return env


@pytest.mark.skipif(not BUILD, reason="MORLIX_BUILD_DIR names no build tree")
def test_an_install_under_a_prefix_imports_from_pythonpath(tmp_path):
    subprocess.run(["cmake", "--install", BUILD, "--component", "python", "--prefix",
                    str(tmp_path)], check=True, capture_output=True)
    package = next(tmp_path.glob("lib/python3*/*-packages/morlix"))
    assert {"__init__.py", "py.typed", "_api.pyi", "emulated.pyi"} <= set(os.listdir(package))
    result = subprocess.run(
        [sys.executable, "-c", "import morlix.emulated as m; print(m.__file__); "
                               "print(m.list_bridges()[0].serial)"],
        capture_output=True, text=True, cwd=tmp_path,
        env=clean_env(PYTHONPATH=str(package.parent)))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        str(next(package.glob("emulated.*.so"))), "MLX00001"]


@pytest.mark.skipif(not (BUILD and SOURCE), reason="no source and build tree named")
def test_the_readme_script_runs_as_given(tmp_path):
    with open(os.path.join(SOURCE, "README.md")) as f:
        readme = f.read()
    section = readme[readme.index("\n## Python\n"):]
    script = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    command = re.search(r"\n    (PYTHONPATH=build/default/python \S+ \S+)\n", section).group(1)
    (tmp_path / "try.py").write_text(script)
    # From the top of the tree, as the README says, with this build's tree.
    words = command.replace("build/default/python", os.path.join(BUILD, "python"))
    words = words.replace("try.py", str(tmp_path / "try.py"))
    assignment, interpreter, path = words.split(" ")
    result = subprocess.run([interpreter, path], capture_output=True, text=True, cwd=SOURCE,
                            env=clean_env(PYTHONPATH=assignment.split("=", 1)[1],
                                          XDG_STATE_HOME=str(tmp_path / "state")))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[1:] == [
        "master ID 1", "master ID now 7", "child 5 on port 1", "child 5 on port 2",
        "child 12 on port 2"]
