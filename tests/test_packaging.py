"""The installed libraries (one export each, no shared library beyond the C and C++ runtimes),
and the builds that are refused."""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from support.layout import library_modules

ROOT = Path(__file__).resolve().parents[1]

LIBRARIES = {f"velorak.pipeline.{name}": f"PyInit_{name}" for name in library_modules()}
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
    assert (package / "js" / "dom_html.js").is_file() and (package / "js" / "snapshot.js").is_file()
    for name in [*(f"{module}.pyi" for module in library_modules()), "py.typed"]:
        assert (package / name).is_file(), name
    # velorak and velorak.pipeline are namespace packages: no __init__ of ours.
    assert not (package / "__init__.py").exists() and not (package.parent / "__init__.py").exists()


class TestFreeThreadedBuildsAreRefused:
    """The modules rely on the interpreter lock: a free-threaded CPython is told so."""

    MESSAGE = "free-threaded CPython"

    def test_at_configure_time(self, tmp_path):
        # This interpreter, made to report itself free-threaded to whoever asks sysconfig.
        fake = tmp_path / "free-threaded"
        fake.mkdir()
        (fake / "sitecustomize.py").write_text(
            "import sysconfig\n"
            "real = sysconfig.get_config_var\n"
            "sysconfig.get_config_var = lambda name: 1 if name == 'Py_GIL_DISABLED' else real(name)\n")
        tools = str(Path(sys.executable).parent)
        cmake = shutil.which("cmake", path=f"{tools}{os.pathsep}{os.environ['PATH']}") or tool("cmake")
        completed = subprocess.run([cmake, "-S", ROOT, "-B", tmp_path / "build", f"-DPython_EXECUTABLE={sys.executable}"],
                                   capture_output=True, text=True, env={**os.environ, "PYTHONPATH": str(fake)})
        assert completed.returncode != 0
        assert f"is a {self.MESSAGE} build (Py_GIL_DISABLED)" in " ".join(completed.stderr.split())

    def test_at_compile_time(self):
        # A build outside CMake still gets the frame's own refusal, before anything else.
        compiler = shutil.which("c++") or tool("g++")
        completed = subprocess.run(
            [compiler, "-std=c++20", "-fsyntax-only", "-x", "c++", "-DPy_GIL_DISABLED=1",
             f"-I{ROOT / 'src' / 'module_frame'}", f"-I{sysconfig.get_paths()['include']}", "-"],
            input='#include "python_version.hpp"\n', capture_output=True, text=True)
        assert completed.returncode != 0
        errors = [line for line in completed.stderr.splitlines() if "error" in line]
        assert self.MESSAGE in errors[0], completed.stderr
