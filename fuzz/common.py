"""What both fuzz targets share: the call outcome and the test support on sys.path."""

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))  # support.url_oracle


def outcome(fn, args=(), kwargs=None):
    """("return", value) or ("raise", type, message): what the call gives."""
    try:
        return ("return", fn(*args, **(kwargs or {})))
    except Exception as exc:  # every failure the functions may give is compared
        return ("raise", type(exc), str(exc))
