"""The total instructions of one run of a Python program under callgrind, for the
count_*_instructions scripts. Hash randomisation is off, so totals repeat."""

import os
import re
import shutil
import subprocess
import sys
import tempfile


def find_valgrind(script: str) -> str:
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        sys.exit(f"{script}: valgrind is not installed (Debian's valgrind)")
    return valgrind


def instructions(valgrind: str, program: str, *arguments: str, keep: str | None = None) -> int:
    """Instructions of `python -c program arguments...`; the profile is kept at `keep`."""
    with tempfile.TemporaryDirectory() as scratch:
        out = keep or os.path.join(scratch, "callgrind.out")
        completed = subprocess.run(
            [valgrind, "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, "-c", program, *arguments],
            capture_output=True, text=True, env={**os.environ, "PYTHONHASHSEED": "0"})
        if completed.returncode != 0:
            sys.exit(f"callgrind failed:\n{completed.stderr}")
        with open(out, encoding="utf-8") as summary:
            totals = re.search(r"^(?:summary|totals): (\d+)", summary.read(), re.MULTILINE)
        return int(totals.group(1))
