"""_load_script and the module state of velorak.pipeline.pagesift.

The file-system scenarios run in a fresh interpreter on a copy of the
installed package, so that removing or rewriting the script file, and the
once-per-process import, affect nothing else.
"""

import importlib.util
import os
import shutil
import textwrap
from pathlib import Path

import pytest

from support.fakes import CallLog, FakeScriptDir, FakeScriptFile, Raises
from support.processes import run_python
from support.tracebacks import entries_in

SOURCE = "src/velorak/pipeline/pagesift"


@pytest.fixture
def log():
    return CallLog()


@pytest.fixture
def script_dir(pagesift_module, log):
    """`_JS_DIR` rebound to a recording directory, before the first load."""
    text = "".join(["document", ".documentElement.outerHTML"])
    script_file = FakeScriptFile(log, "file", read_text=text)
    directory = FakeScriptDir(log, "dir", slash=script_file)
    pagesift_module._JS_DIR = directory
    pagesift_module._dom_html_script = None
    return directory, script_file, text


def module_entries(error):
    return entries_in(error, SOURCE)


# ---- in this interpreter, with a recording directory ---------------------------


def test_script_is_read_once_as_utf8(pagesift_module, script_dir, log):
    _, _, text = script_dir
    results = [pagesift_module._load_script() for _ in range(3)]
    assert all(result is text for result in results)
    assert pagesift_module._dom_html_script is text
    assert log.steps() == ["dir./", "file.read_text"]
    slash, read = log
    assert slash.args == ("dom_html.js",) and type(slash.args[0]) is str
    assert read.args == () and read.kwargs == {"encoding": "utf-8"}


def test_failed_read_leaves_the_cache_empty_and_is_retried(pagesift_module, script_dir, log):
    _, script_file, text = script_dir
    error = PermissionError("denied")
    script_file.configure(read_text=Raises(error))
    with pytest.raises(PermissionError) as caught:
        pagesift_module._load_script()
    assert caught.value is error
    assert module_entries(caught.value) == [("velorak.pipeline.pagesift._load_script", 12)]
    assert pagesift_module._dom_html_script is None

    script_file.configure(read_text=text)
    assert pagesift_module._load_script() is text
    assert log.steps() == ["dir./", "file.read_text", "dir./", "file.read_text"]


@pytest.mark.parametrize("bound", ["".join(["custom", " script"]), ""], ids=repr)
def test_bound_script_is_returned_without_reading(pagesift_module, script_dir, log, bound):
    pagesift_module._dom_html_script = bound
    assert pagesift_module._load_script() is bound
    assert log == []


def test_binding_none_forces_a_fresh_read(pagesift_module, script_dir, log):
    _, script_file, text = script_dir
    assert pagesift_module._load_script() is text
    newer = "".join(["newer", " script"])
    script_file.configure(read_text=newer)
    pagesift_module._dom_html_script = None
    assert pagesift_module._load_script() is newer
    assert log.steps().count("file.read_text") == 2


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1,), {}, "_load_script() takes no arguments (1 given)"),
        ((1, 2), {}, "_load_script() takes no arguments (2 given)"),
        ((), {"x": 1}, "_load_script() takes no keyword arguments"),
        ((1,), {"x": 1}, "_load_script() takes no keyword arguments"),
    ],
)
def test_any_argument_is_refused_before_reading(pagesift_module, script_dir, log, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        pagesift_module._load_script(*args, **kwargs)
    assert str(caught.value) == message
    assert module_entries(caught.value) == []
    assert log == []
    assert pagesift_module._dom_html_script is None


@pytest.mark.parametrize(
    "name, value, error_type, message, line",
    [
        ("_JS_DIR", object(), TypeError, None, 12),
        ("_JS_DIR", None, NameError, "name '_JS_DIR' is not defined", 12),
        ("_dom_html_script", None, NameError, "name '_dom_html_script' is not defined", 11),
    ],
    ids=["directory without /", "directory deleted", "cache deleted"],
)
def test_unusable_globals(pagesift_module, name, value, error_type, message, line):
    pagesift_module._dom_html_script = None
    if value is None:
        delattr(pagesift_module, name)
    else:
        setattr(pagesift_module, name, value)
    with pytest.raises(error_type) as caught:
        pagesift_module._load_script()
    if message is not None:
        assert str(caught.value) == message
    assert module_entries(caught.value) == [("velorak.pipeline.pagesift._load_script", line)]
    assert getattr(pagesift_module, "_dom_html_script", None) is None


# ---- in a fresh interpreter, on a copy of the installed package ----------------


def installed_package():
    return Path(importlib.util.find_spec("velorak.pipeline.pagesift").origin).parent


@pytest.fixture
def site(tmp_path):
    """A copy of the installed velorak.pipeline under tmp_path/site."""
    root = tmp_path / "site"
    shutil.copytree(installed_package(), root / "velorak" / "pipeline")
    return root


PRELUDE = """
import json, logging, pathlib
from pathlib import Path

import velorak.pipeline.pagesift as m
assert Path(m.__file__).is_relative_to(site), (m.__file__, site)
script = Path(m.__file__).resolve().parent / "js" / "dom_html.js"

def attempt():
    try:
        return {"text": m._load_script()}
    except Exception as e:
        return {"error": type(e).__name__, "cache": m._dom_html_script}
"""


def run_on(site, code):
    code = f"site = {str(site)!r}\n" + PRELUDE + textwrap.dedent(code)
    return run_python(code, env={"PYTHONPATH": str(site)})


@pytest.mark.parametrize("removed", ["js", "js/dom_html.js"])
def test_missing_script_shows_at_first_load_only(site, removed):
    target = site / "velorak" / "pipeline" / removed
    shutil.rmtree(target) if target.is_dir() else target.unlink()
    report = run_on(
        site,
        """
        imported = m._dom_html_script
        missing = attempt()
        script.parent.mkdir(exist_ok=True)
        script.write_text("first", encoding="utf-8")
        first = m._load_script()
        again = m._load_script()
        script.write_text("second", encoding="utf-8")
        changed = m._load_script()
        script.unlink()
        deleted = m._load_script()
        print(json.dumps({
            "imported": imported, "missing": missing, "first": first,
            "same object": again is first and changed is first and deleted is first,
        }))
        """,
    )
    assert report == {
        "imported": None,
        "missing": {"error": "FileNotFoundError", "cache": None},
        "first": "first",
        "same object": True,
    }


@pytest.mark.parametrize(
    "content, expected",
    [
        (b"", {"text": ""}),
        (b"\xef\xbb\xbfreturn 1;", {"text": "\ufeffreturn 1;"}),
        ("// é → ✓\n".encode(), {"text": "// é → ✓\n"}),
        (b"return '\xff\xfe';", {"error": "UnicodeDecodeError", "cache": None}),
    ],
    ids=["empty", "byte-order mark", "non-ASCII", "invalid UTF-8"],
)
def test_script_file_decoding(site, content, expected):
    (site / "velorak" / "pipeline" / "js" / "dom_html.js").write_bytes(content)
    report = run_on(
        site,
        """
        first = attempt()
        cached = m._dom_html_script
        script.unlink()
        later = attempt()
        print(json.dumps({"first": first, "cached": cached, "later": later}))
        """,
    )
    assert report["first"] == expected
    if "text" in expected:
        # Cached: the file is gone, and the text is still there.
        assert report["cached"] == expected["text"] == report["later"]["text"]
    else:
        assert report["cached"] is None
        assert report["later"] == {"error": "FileNotFoundError", "cache": None}


def test_module_state_after_import(site, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "dom_html.js").write_text("elsewhere", encoding="utf-8")
    report = run_on(
        site,
        f"""
        state = {{
            "logging": m.logging is logging,
            "Path": m.Path is pathlib.Path,
            "js dir": str(m._JS_DIR),
            "js dir is a Path": isinstance(m._JS_DIR, pathlib.Path),
            "js dir absolute": m._JS_DIR.is_absolute(),
            "js dir expected": m._JS_DIR == Path(m.__file__).resolve().parent / "js",
            "cache": m._dom_html_script,
            "logger": m.logger is logging.getLogger(m.__name__),
            "logger name": m.logger.name == m.__name__ == "velorak.pipeline.pagesift",
            "logger untouched": (m.logger.handlers, m.logger.level, m.logger.propagate) == ([], 0, True),
        }}
        m._JS_DIR = Path({str(elsewhere)!r})
        state["redirected"] = m._load_script()
        print(json.dumps(state))
        """,
    )
    expected_dir = (site / "velorak" / "pipeline").resolve() / "js"
    assert report == {
        "logging": True,
        "Path": True,
        "js dir": str(expected_dir),
        "js dir is a Path": True,
        "js dir absolute": True,
        "js dir expected": True,
        "cache": None,
        "logger": True,
        "logger name": True,
        "logger untouched": True,
        "redirected": "elsewhere",
    }


@pytest.mark.skipif(not hasattr(os, "symlink"), reason="needs symbolic links")
@pytest.mark.parametrize("linked", ["site directory", "module file"])
def test_js_dir_follows_symbolic_links(site, tmp_path, linked):
    package = site / "velorak" / "pipeline"
    (package / "js" / "dom_html.js").write_text("the real one", encoding="utf-8")
    module_file = Path(importlib.util.find_spec("velorak.pipeline.pagesift").origin).name
    link = tmp_path / "linked"
    if linked == "site directory":
        link.symlink_to(site, target_is_directory=True)
    else:
        # Only the library is linked: beside the link there is no js directory.
        (link / "velorak" / "pipeline").mkdir(parents=True)
        (link / "velorak" / "pipeline" / module_file).symlink_to(package / module_file)
    report = run_on(
        link,
        """
        print(json.dumps({"js dir": str(m._JS_DIR), "load": attempt()}))
        """,
    )
    assert report == {"js dir": str(package.resolve() / "js"), "load": {"text": "the real one"}}
