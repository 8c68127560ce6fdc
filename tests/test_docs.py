"""The README as a user meets it: its Python examples run, its make targets exist."""

import re
import subprocess
import sys
from pathlib import Path

from support.browser import require_browser

REPO = Path(__file__).resolve().parent.parent
README = (REPO / "README.md").read_text(encoding="utf-8")


def test_every_python_block_is_a_doctest():
    blocks = re.findall(r"^```python\n(.*?)^```$", README, re.M | re.S)
    assert blocks
    for block in blocks:
        assert block.startswith(">>> ") and block.endswith("\n\n"), block  # blank line: ends the output


def test_examples_pass_as_doctests():
    # One example drives Chromium on a local copy of examples/site.
    require_browser("the README's examples")
    completed = subprocess.run([sys.executable, "-m", "doctest", "README.md"], cwd=REPO,
                               capture_output=True, text=True, timeout=240)
    assert completed.returncode == 0 and not completed.stdout, completed.stdout + completed.stderr


def test_make_targets_named_exist():
    targets = set(re.findall(r"^([\w-]+):", (REPO / "Makefile").read_text(), re.M))
    named = set(re.findall(r"`make ([\w-]+)", README))
    assert named and named <= targets, named - targets
