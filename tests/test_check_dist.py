"""tools/check-dist's file checks: the sdist holds exactly what git ls-files lists, and each
wheel exactly the package's files for its CPython version."""

import io
import re
import subprocess
import tarfile
import zipfile
from pathlib import Path

import pytest

from support.layout import library_modules

REPO = Path(__file__).resolve().parent.parent


def _tracked():
    listed = subprocess.run(["git", "ls-files", "-z"], cwd=REPO, capture_output=True, text=True)
    if listed.returncode != 0:
        pytest.skip("not a git checkout")
    return [n for n in listed.stdout.split("\0") if n and (REPO / n).exists()]


def _sdist(path, names, extra=()):
    with tarfile.open(path, "w:gz") as sdist:
        for name in [*names, "PKG-INFO", *extra]:
            data = (REPO / name).read_bytes() if name in names else b"x"
            member = tarfile.TarInfo(f"velorak_pipeline-0.1.0/{name}")
            member.size = len(data)
            sdist.addfile(member, io.BytesIO(data))
    return path


def _check(path, what="--sdist"):
    return subprocess.run([REPO / "tools" / "check-dist", what, path],
                          capture_output=True, text=True, cwd=REPO)


@pytest.mark.parametrize("extra, missing", [
    ((), ()),
    ((".venv/lib/python3.12/site-packages/pytest/__init__.py",), ()),
    ((".venv-3.13/lib/python3.13/site-packages/pytest/__init__.py",), ()),
    (("build/cp312-cp312-linux_x86_64/CMakeFiles/url.dir/src/velorak/pipeline/url.cpp.o",), ()),
    (("src/velorak/pipeline/url.cpp.o",), ()),
    ((), ("Makefile",)),
], ids=["clean", "venv", "other-venv", "build", "object", "missing"])
def test_sdist_file_list(tmp_path, extra, missing):
    names = [n for n in _tracked() if n not in missing]
    completed = _check(_sdist(tmp_path / "velorak_pipeline-0.1.0.tar.gz", names, extra))
    if not extra and not missing:
        assert completed.returncode == 0, completed.stderr
    else:
        assert completed.returncode != 0
        for name in (*extra, *missing):
            assert name in completed.stderr


REPAIRED = "manylinux_2_17_x86_64.manylinux2014_x86_64"


def _wheel(directory, tag, platform=REPAIRED, library_tag=None, leave_out=()):
    suffix = f".cpython-{(library_tag or tag).removeprefix('cp')}-x86_64-linux-gnu.so"
    names = [f"velorak/pipeline/{m}{e}" for m in library_modules() for e in (suffix, ".pyi")]
    names += ["velorak/pipeline/js/dom_html.js", "velorak/pipeline/js/snapshot.js", "velorak/pipeline/py.typed",
              "velorak_pipeline-0.1.0.dist-info/METADATA", "velorak/pipeline/"]
    path = directory / f"velorak_pipeline-0.1.0-{tag}-{tag}-{platform}.whl"
    with zipfile.ZipFile(path, "w") as wheel:
        for name in names:
            if name not in leave_out:
                wheel.writestr(name, b"")
    return path


@pytest.mark.parametrize("tag, options, outcome", [
    ("cp312", {}, "3.12"),
    ("cp313", {}, "3.13"),
    ("cp313", {"library_tag": "cp312"}, "url.cpython-312-x86_64-linux-gnu.so"),
    ("cp312", {"leave_out": ["velorak/pipeline/pagesift.pyi"]}, "velorak/pipeline/pagesift.pyi"),
    ("cp313", {"platform": "linux_x86_64"}, "not tagged manylinux"),
], ids=["3.12", "3.13", "libraries-of-another-version", "stub-missing", "not-repaired"])
def test_wheel_contents(tmp_path, tag, options, outcome):
    completed = _check(_wheel(tmp_path, tag, **options), "--wheel")
    if outcome.startswith("3."):
        assert completed.returncode == 0, completed.stderr
        assert completed.stdout.strip() == outcome
    else:
        assert completed.returncode != 0
        assert outcome in completed.stderr


def test_a_wheel_of_what_the_build_installs(tmp_path):
    cmake = (REPO / "CMakeLists.txt").read_text(encoding="utf-8")
    scripts = re.findall(r"DESTINATION \$\{VELORAK_PACKAGE_DIR\}/js RENAME (\S+?)\)", cmake)
    assert "dom_html.js" in scripts and len(scripts) >= 2
    path = _wheel(tmp_path, "cp312")
    with zipfile.ZipFile(path, "a") as wheel:
        missing = {f"velorak/pipeline/js/{name}" for name in scripts} - set(wheel.namelist())
        for name in missing:
            wheel.writestr(name, b"")
    completed = _check(path, "--wheel")
    assert completed.returncode == 0, completed.stderr
