"""What the build makes, as CMakeLists.txt declares it."""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def library_modules():
    """The module names of the velorak_module() calls: one library and stub each."""
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.findall(r"^velorak_module\((\w+)\)", text, re.MULTILINE)
