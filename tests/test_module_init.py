"""Loading and initialisation: once per process, so each case runs in a fresh interpreter."""

import importlib.util
import json
import shutil
import sys
from pathlib import Path

import pytest

from support.layout import library_modules
from support.processes import find_python, run_python, run_python_raw, supported_versions

MODULES = [f"velorak.pipeline.{name}" for name in library_modules()]
STATEMENT_NAMES = {
    "velorak.pipeline.url": ["urljoin", "urlparse", "_SPECIAL_PROTOCOLS", "normalize_url"],
    "velorak.pipeline.pagesift": [
        "logging", "Path", "_JS_DIR", "_dom_html_script", "logger",
        "_load_script", "evaluate_dom_html", "extract_iframe_contents",
    ],
    "velorak.pipeline.pagesift_async": [
        "asyncio", "_load_script", "logger", "evaluate_dom_html", "_settle", "extract_iframe_contents",
    ],
    "velorak.pipeline.snapshot": [
        "weakref", "namedtuple", "Path", "monotonic", "_load_dom_script", "PageSnapshot", "FrameSnapshot", "Link",
        "_JS_DIR", "_WORLD", "_CONTENT", "_TAGS", "_snapshot_script", "_sessions", "_load_script", "_wanted",
        "_links", "_children", "_place", "_reason", "_fail", "_frame_snapshots", "_session", "_send", "_read",
        "_read_frame", "_read_group", "_open", "_read_remote", "_read_in_page_world", "_read_page", "snapshot",
        "_twins", "_kept", "_RERUN", "_kept_scripts", "_keep", "_evaluate", "_swept", "_forget_detached",
    ],
    "velorak.pipeline.snapshot_async": [
        "asyncio", "weakref", "monotonic", "PageSnapshot", "_CONTENT", "_WORLD", "_children", "_fail",
        "_frame_snapshots", "_links", "_RERUN", "_forget_detached", "_keep", "_kept_scripts", "_load_script", "_place", "_reason", "_twins",
        "_wanted", "_sessions", "_session", "_send", "_read", "_read_frame", "_read_group", "_open", "_read_remote",
        "_read_in_page_world", "_read_frame_in_page_world", "_read_page", "snapshot", "_kept", "_evaluate",
        "_swept",
    ],
}


@pytest.mark.parametrize("name", MODULES)
def test_first_import_sets_the_module_attributes(name):
    report = run_python(f"""
        import builtins, importlib.machinery, json, sys, warnings
        warnings.simplefilter("error")
        import {name} as m
        print(json.dumps({{
            "name": m.__name__, "package": m.__package__, "doc": m.__doc__,
            "file_is_origin": m.__file__ == m.__spec__.origin,
            "loader": type(m.__loader__).__name__, "loader_is_spec_loader": m.__loader__ is m.__spec__.loader,
            "builtins": m.__builtins__ is builtins, "has_path": hasattr(m, "__path__"),
            "names": list(vars(m))[list(vars(m)).index("__builtins__") + 1:],
        }}))
    """)
    assert report == {
        "name": name, "package": "velorak.pipeline", "doc": None, "file_is_origin": True,
        "loader": "ExtensionFileLoader", "loader_is_spec_loader": True, "builtins": True, "has_path": False,
        "names": STATEMENT_NAMES[name],
    }


def test_url_module_globals():
    import urllib.parse

    import velorak.pipeline.url as url

    assert url.urljoin is urllib.parse.urljoin and url.urlparse is urllib.parse.urlparse
    assert type(url._SPECIAL_PROTOCOLS) is tuple
    assert url._SPECIAL_PROTOCOLS == ("about:", "mailto:", "tel:", "ftp:", "file:", "data:", "javascript:")


@pytest.mark.parametrize("name", MODULES)
def test_reimport_and_reload_give_the_same_module_and_run_nothing_again(name):
    report = run_python(f"""
        import importlib, json, sys
        import {name} as first
        functions = [v for v in vars(first).values() if type(v).__name__ == "function" and type(v).__module__ == "velorak.pipeline"]
        for key in ["_SPECIAL_PROTOCOLS", "_dom_html_script", "logger", "urljoin"]:
            if key in vars(first):
                setattr(first, key, "left alone")
        del sys.modules["{name}"]
        again = importlib.import_module("{name}")
        reloaded = importlib.reload(again)
        print(json.dumps({{
            "same": again is first and reloaded is first and sys.modules["{name}"] is first,
            "functions": [f is getattr(first, f.__name__) for f in functions],
            "left_alone": sorted(k for k, v in vars(first).items() if v == "left alone"),
        }}))
    """)
    assert report["same"] and all(report["functions"])
    assert report["left_alone"] == sorted({"_SPECIAL_PROTOCOLS", "urljoin", "_dom_html_script", "logger"} & set(STATEMENT_NAMES[name]))


@pytest.mark.parametrize("name", MODULES)
def test_second_module_object_from_one_spec_is_refused(name):
    short = name.rsplit(".", 1)[1]
    report = run_python(f"""
        import importlib.util, json, sys
        spec = importlib.util.find_spec("{name}")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
            error = None
        except RuntimeError as e:
            error = str(e)
        import {name} as imported
        print(json.dumps({{"error": error, "distinct": first is not second, "imported_first": imported is first,
                           "second_empty": "{STATEMENT_NAMES[name][-1]}" not in vars(second)}}))
    """)
    assert report == {
        "error": f"Module '{short}' has already been imported. Re-initialisation is not supported.",
        "distinct": True, "imported_first": True, "second_empty": True,
    }


FAILED_IMPORT = """
    import importlib, json, sys, traceback
    {break_it}
    try:
        import {name}
        outcome = None
    except BaseException as e:
        last = traceback.extract_tb(e.__traceback__)[-1]
        outcome = [type(e).__name__, str(e), last.name, last.filename, last.lineno]
    in_sys_modules = "{name}" in sys.modules
    {mend_it}
    import {name} as m
    print(json.dumps({{"outcome": outcome, "left_in_sys_modules": in_sys_modules,
                       "works": callable(getattr(m, "{last_name}", None))}}))
"""


@pytest.mark.parametrize(
    "name, break_it, mend_it, expected",
    [
        pytest.param(
            "velorak.pipeline.url", "sys.modules['urllib.parse'] = None", "del sys.modules['urllib.parse']",
            ["ModuleNotFoundError", "import of urllib.parse halted; None in sys.modules", "init velorak.pipeline.url", "src/velorak/pipeline/url", 1],
            id="url-module-missing",
        ),
        pytest.param(
            "velorak.pipeline.url",
            "import types; fake = types.ModuleType('urllib.parse'); fake.urljoin = 1; real = sys.modules.get('urllib.parse'); sys.modules['urllib.parse'] = fake",
            "import urllib; del sys.modules['urllib.parse']; importlib.reload(urllib)",
            ["ImportError", "cannot import name urlparse", "init velorak.pipeline.url", "src/velorak/pipeline/url", 1],
            id="url-name-missing",
        ),
        pytest.param(
            "velorak.pipeline.pagesift", "sys.modules['pathlib'] = None", "del sys.modules['pathlib']",
            ["ModuleNotFoundError", "import of pathlib halted; None in sys.modules", "init velorak.pipeline.pagesift", "src/velorak/pipeline/pagesift", 2],
            id="pagesift-pathlib-missing",
        ),
        pytest.param(
            "velorak.pipeline.pagesift", "import logging; saved = logging.getLogger; del logging.getLogger", "logging.getLogger = saved",
            ["AttributeError", "module 'logging' has no attribute 'getLogger'", "init velorak.pipeline.pagesift", "src/velorak/pipeline/pagesift", 6],
            id="pagesift-statement-fails",
        ),
        pytest.param(
            "velorak.pipeline.pagesift", "sys.modules['logging'] = None", "del sys.modules['logging']",
            ["ModuleNotFoundError", "import of logging halted; None in sys.modules", "init velorak.pipeline.pagesift", "src/velorak/pipeline/pagesift", 1],
            id="pagesift-logging-halted",
        ),
        pytest.param(
            "velorak.pipeline.pagesift_async", "sys.modules['asyncio'] = None", "del sys.modules['asyncio']",
            ["ModuleNotFoundError", "import of asyncio halted; None in sys.modules", "init velorak.pipeline.pagesift_async", "src/velorak/pipeline/pagesift_async", 1],
            id="pagesift_async-asyncio-missing",
        ),
        pytest.param(
            "velorak.pipeline.pagesift_async",
            "import velorak.pipeline.pagesift as p; saved = p.logger; del p.logger", "p.logger = saved",
            ["ImportError", "cannot import name logger", "init velorak.pipeline.pagesift_async", "src/velorak/pipeline/pagesift_async", 2],
            id="pagesift_async-name-missing",
        ),
        pytest.param(
            "velorak.pipeline.snapshot", "sys.modules['weakref'] = None", "del sys.modules['weakref']",
            ["ModuleNotFoundError", "import of weakref halted; None in sys.modules", "init velorak.pipeline.snapshot", "src/velorak/pipeline/snapshot", 1],
            id="snapshot-weakref-missing",
        ),
        pytest.param(
            "velorak.pipeline.snapshot",
            "import velorak.pipeline.pagesift as p; saved = p._load_script; del p._load_script", "p._load_script = saved",
            ["ImportError", "cannot import name _load_script", "init velorak.pipeline.snapshot", "src/velorak/pipeline/snapshot", 6],
            id="snapshot-name-missing",
        ),
        pytest.param(
            "velorak.pipeline.snapshot",
            "import collections, pathlib, tokenize, velorak.pipeline.pagesift; saved = collections.namedtuple; collections.namedtuple = None",
            "collections.namedtuple = saved",
            ["TypeError", "'NoneType' object is not callable", "init velorak.pipeline.snapshot", "src/velorak/pipeline/snapshot", 8],
            id="snapshot-statement-fails",
        ),
    ],
)
def test_failed_initialisation_then_a_successful_import(name, break_it, mend_it, expected):
    last_name = STATEMENT_NAMES[name][-1]
    report = run_python(FAILED_IMPORT.format(name=name, break_it=break_it, mend_it=mend_it, last_name=last_name))
    assert report == {"outcome": expected, "left_in_sys_modules": False, "works": True}


def test_from_import_falls_back_to_a_submodule_entry():
    report = run_python("""
        import json, sys, types
        import urllib.parse as real
        fake = types.ModuleType("urllib.parse")
        fake.urljoin = real.urljoin
        sys.modules["urllib.parse"] = fake
        sys.modules["urllib.parse.urlparse"] = "the submodule entry"
        import velorak.pipeline.url as m
        print(json.dumps([m.urlparse, m.urljoin is real.urljoin]))
    """)
    assert report == ["the submodule entry", True]


class TestOtherSpecs:
    def test_spec_without_origin(self):
        report = run_python("""
            import importlib.util, json
            real = importlib.util.find_spec("velorak.pipeline.url")

            class Spec:
                # The loader reads origin to find the library; the module's create
                # slot reads it last, and is made to find none.
                name, loader, parent, submodule_search_locations = real.name, real.loader, real.parent, None
                def __init__(self, missing_at=None):
                    self.reads, self.missing_at = 0, missing_at
                @property
                def origin(self):
                    self.reads += 1
                    if self.reads == self.missing_at:
                        raise AttributeError("origin")
                    return real.origin

            probe = Spec()
            real.loader.create_module(probe)
            module = real.loader.create_module(Spec(missing_at=probe.reads))
            print(json.dumps({"file": hasattr(module, "__file__"), "name": module.__name__,
                              "package": module.__package__, "path": hasattr(module, "__path__")}))
        """)
        assert report == {"file": False, "name": "velorak.pipeline.url", "package": "velorak.pipeline", "path": False}

    def test_spec_name_other_than_the_dotted_name(self):
        report = run_python("""
            import importlib.util, json, sys
            origin = importlib.util.find_spec("velorak.pipeline.url").origin
            spec = importlib.util.spec_from_file_location("renamed", origin)
            # The library's export is found by the last component of the name it is loaded under.
            spec.name = "other.url"
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            import velorak.pipeline.url as imported
            print(json.dumps({"name": module.__name__, "registered": sys.modules["velorak.pipeline.url"] is module,
                              "imported": imported is module, "function_module": module.normalize_url.__module__}))
        """)
        assert report == {"name": "other.url", "registered": True, "imported": True, "function_module": "velorak.pipeline.url"}

    def test_failed_execution_under_another_name_leaves_no_entry(self):
        report = run_python("""
            import importlib.util, json, sys
            origin = importlib.util.find_spec("velorak.pipeline.url").origin
            spec = importlib.util.spec_from_file_location("other.url", origin)
            module = importlib.util.module_from_spec(spec)
            sys.modules["urllib.parse"] = None
            try:
                spec.loader.exec_module(module)
            except ImportError as e:
                error = type(e).__name__
            left = sys.modules.get("velorak.pipeline.url")
            del sys.modules["urllib.parse"]
            import velorak.pipeline.url as imported
            print(json.dumps({"error": error, "left": repr(left), "works": imported.normalize_url("/a", "http://r/"),
                              "fresh": imported is not module}))
        """)
        assert report == {"error": "ModuleNotFoundError", "left": "None", "works": "http://r/a", "fresh": True}

    def test_failed_execution_leaves_an_earlier_entry_alone(self):
        report = run_python("""
            import importlib.util, json, sys
            origin = importlib.util.find_spec("velorak.pipeline.url").origin
            spec = importlib.util.spec_from_file_location("other.url", origin)
            module = importlib.util.module_from_spec(spec)
            sys.modules["velorak.pipeline.url"] = "earlier"
            sys.modules["urllib.parse"] = None
            try:
                spec.loader.exec_module(module)
            except ImportError:
                pass
            print(json.dumps(sys.modules["velorak.pipeline.url"]))
        """)
        assert report == "earlier"


SUBINTERPRETER_CODE = """
import json
results = {}
for name in ["velorak.pipeline.url", "velorak.pipeline.pagesift"]:
    try:
        __import__(name)
        results[name] = "imported"
    except ImportError as e:
        results[name] = str(e)
open(OUT, "w").write(json.dumps(results))
"""


def test_second_interpreter_is_refused_per_library(tmp_path):
    out = tmp_path / "inside.json"
    report = run_python(f"""
        import json
        import velorak.pipeline.url
        try:  # CPython 3.13's name and configuration
            import _interpreters as interpreters
            interpreter = interpreters.create("legacy")
        except ImportError:  # 3.12's
            import _xxsubinterpreters as interpreters
            interpreter = interpreters.create(isolated=False)
        interpreters.run_string(interpreter, {SUBINTERPRETER_CODE.replace("OUT", repr(str(out)))!r})
        try:
            import velorak.pipeline.pagesift
            outside = "imported"
        except ImportError as e:
            outside = str(e)
        print(json.dumps(outside))
    """)
    refused = "Interpreter change detected - this module can only be loaded into one interpreter per process."
    assert json.loads(out.read_text()) == {"velorak.pipeline.url": refused, "velorak.pipeline.pagesift": "imported"}
    assert report == refused


RUNNING = f"{sys.version_info.major}.{sys.version_info.minor}"
LIBRARIES = [f"velorak.pipeline.{name}" for name in library_modules()]


@pytest.fixture(scope="module", params=[v for v in supported_versions() if v != RUNNING])
def foreign_interpreter(request, tmp_path_factory):
    """Another supported CPython, and the libraries built for this one where it imports them."""
    python = find_python(request.param)
    package = tmp_path_factory.mktemp("forced") / "velorak" / "pipeline"
    package.mkdir(parents=True)
    for name in LIBRARIES:
        library = Path(importlib.util.find_spec(name).origin)
        # The version-tagged suffix keeps other versions out; the bare one lets any in.
        shutil.copy(library, package / f"{name.rsplit('.', 1)[1]}.so")
    return request.param, python, package.parents[1]


class TestVersionCheck:
    def test_no_warning_under_the_version_it_was_built_for(self):
        completed = run_python_raw(f"import {', '.join(LIBRARIES)}", args=["-W", "error"])
        assert completed.returncode == 0, completed.stderr
        assert completed.stderr == ""

    @pytest.mark.parametrize("name", LIBRARIES)
    def test_warning_under_another_minor_version(self, foreign_interpreter, name):
        version, python, site = foreign_interpreter
        message = f"compile time Python version {RUNNING} of module '{name}' does not match runtime version {version}"
        report = run_python(f"""
            import json, warnings
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                import {name}
            print(json.dumps([[w.category.__name__, str(w.message)] for w in caught]))
        """, python=python, env={"PYTHONPATH": str(site)})
        # What a library imports of the others warns in its turn: pagesift_async and snapshot
        # import pagesift, snapshot_async imports snapshot.
        imports = {"velorak.pipeline.pagesift_async": ["velorak.pipeline.pagesift"],
                   "velorak.pipeline.snapshot": ["velorak.pipeline.pagesift"],
                   "velorak.pipeline.snapshot_async": ["velorak.pipeline.snapshot", "velorak.pipeline.pagesift"]}
        warned = [name] + imports.get(name, [])
        assert report == [["RuntimeWarning", message.replace(f"'{name}'", f"'{w}'")] for w in warned]

        completed = run_python_raw(f"import {name}", python=python, env={"PYTHONPATH": str(site)}, args=["-W", "error::RuntimeWarning"])
        assert completed.returncode != 0
        assert f"RuntimeWarning: {message}" in completed.stderr
