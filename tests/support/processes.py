"""Runs Python snippets in a fresh interpreter, for once-per-process behaviour."""

import json
import os
import subprocess
import sys
import textwrap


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


def system_node():
    """Path of Debian's node (make test installs it): skips the calling test without it,
    and under CI=true, where it must run, fails it instead."""
    import shutil

    import pytest

    node = shutil.which("node")
    if node is None:
        reason = "no node on PATH (Debian's nodejs: make test installs it)"
        if os.environ.get("CI") == "true":
            pytest.fail(reason, pytrace=False)
        pytest.skip(reason)
    return node
