"""tools/check-dist's sdist check: the sdist must hold exactly what git ls-files lists."""

import io
import subprocess
import tarfile
from pathlib import Path

import pytest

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


def _check(path):
    return subprocess.run([REPO / "tools" / "check-dist", "--sdist", path],
                          capture_output=True, text=True, cwd=REPO)


@pytest.mark.parametrize("extra, missing", [
    ((), ()),
    ((".venv/lib/python3.12/site-packages/pytest/__init__.py",), ()),
    (("build/cp312-cp312-linux_x86_64/CMakeFiles/url.dir/src/velorak/pipeline/url.cpp.o",), ()),
    (("src/velorak/pipeline/url.cpp.o",), ()),
    ((), ("Makefile",)),
], ids=["clean", "venv", "build", "object", "missing"])
def test_sdist_file_list(tmp_path, extra, missing):
    names = [n for n in _tracked() if n not in missing]
    completed = _check(_sdist(tmp_path / "velorak_pipeline-0.1.0.tar.gz", names, extra))
    if not extra and not missing:
        assert completed.returncode == 0, completed.stderr
    else:
        assert completed.returncode != 0
        for name in (*extra, *missing):
            assert name in completed.stderr
