"""The installed libraries: one export each, no shared library beyond the C and C++ runtimes."""

import importlib.util
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

LIBRARIES = {
    "velorak.pipeline.url": "PyInit_url",
    "velorak.pipeline.pagesift": "PyInit_pagesift",
    "velorak.pipeline.pagesift_async": "PyInit_pagesift_async",
}
RUNTIMES = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1"}


def library(name):
    return Path(importlib.util.find_spec(name).origin)


def tool(name):
    found = shutil.which(name)
    if found is None:
        pytest.skip(f"{name} is not installed")
    return found


@pytest.mark.parametrize("name", LIBRARIES)
def test_exports_exactly_its_init_function(name):
    listing = subprocess.run([tool("nm"), "-D", "--defined-only", library(name)], capture_output=True, text=True, check=True)
    assert [line.split()[-1] for line in listing.stdout.splitlines()] == [LIBRARIES[name]]


@pytest.mark.skipif(os.environ.get("VELORAK_SANITIZED") == "1", reason="instrumented builds need the sanitizer runtimes")
@pytest.mark.parametrize("name", LIBRARIES)
def test_needs_only_the_c_and_cxx_runtimes(name):
    dynamic = subprocess.run([tool("readelf"), "-d", library(name)], capture_output=True, text=True, check=True)
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic.stdout))
    assert needed <= RUNTIMES, needed


def test_installed_layout():
    package = library("velorak.pipeline.url").parent
    assert all(library(name).parent == package for name in LIBRARIES)
    assert (package / "js" / "dom_html.js").is_file()
    for name in ("url.pyi", "pagesift.pyi", "pagesift_async.pyi", "py.typed"):
        assert (package / name).is_file(), name
    # velorak and velorak.pipeline are namespace packages: no __init__ of ours.
    assert not (package / "__init__.py").exists() and not (package.parent / "__init__.py").exists()
