"""Under tools/sanitize, the suite runs against the instrumented libraries it built."""

import os
from pathlib import Path

import pytest

import velorak.pipeline.pagesift as pagesift
import velorak.pipeline.url as url

pytestmark = pytest.mark.skipif(os.environ.get("VELORAK_SANITIZED") != "1",
                                reason="only under tools/sanitize")

# tools/sanitize builds it there and puts it first on PYTHONPATH.
SITE = Path(os.environ.get("VELORAK_SANITIZED_SITE", "."))


@pytest.mark.parametrize("module", [url, pagesift], ids=["url", "pagesift"])
def test_instrumented_library_is_imported(module):
    assert Path(module.__file__).is_relative_to(SITE)
    assert "libasan" in Path("/proc/self/maps").read_text()
