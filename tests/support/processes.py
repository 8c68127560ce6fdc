"""Runs Python snippets in a fresh interpreter, for once-per-process behaviour."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def run_python(code, *, python=None, env=None, args=(), cwd=None, check=True):
    """Runs `code` and returns what it printed last, parsed as JSON.

    The snippet reports with `print(json.dumps(...))` as its last output line.
    """
    completed = run_python_raw(code, python=python, env=env, args=args, cwd=cwd)
    if check and completed.returncode != 0:
        raise AssertionError(
            f"snippet failed ({completed.returncode}):\n{completed.stdout}\n{completed.stderr}"
        )
    lines = completed.stdout.strip().splitlines()
    return json.loads(lines[-1]) if lines else None


def run_python_raw(code, *, python=None, env=None, args=(), cwd=None):
    environment = dict(os.environ)
    environment.pop("PYTHONWARNINGS", None)
    if env:
        environment.update(env)
    return subprocess.run(
        [python or sys.executable, *args, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=environment,
        cwd=cwd,
        timeout=300,
    )


def unavailable(reason):
    """Skips the calling test for want of a tool, or fails it under CI=true, where it must run."""
    import pytest

    if os.environ.get("CI") == "true":
        pytest.fail(reason, pytrace=False)
    pytest.skip(reason)


def system_node():
    """Path of Debian's node (make test installs it)."""
    import shutil

    node = shutil.which("node")
    if node is None:
        unavailable("no node on PATH (Debian's nodejs: make test installs it)")
    return node


def supported_versions():
    """The CPython minor versions the package supports, as its classifiers list them."""
    import tomllib

    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    prefix = "Programming Language :: Python :: "
    return [c.removeprefix(prefix) for c in project["classifiers"] if c.startswith(prefix + "3.")]


def find_python(version):
    """Path of a CPython of `version` ("3.13"), found as the build finds it (tools/find-python)."""
    found = subprocess.run([ROOT / "tools" / "find-python", version], capture_output=True, text=True)
    if found.returncode != 0:
        unavailable(found.stderr.strip())
    return found.stdout.strip()
