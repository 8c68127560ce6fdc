"""What callers and tools see of the compiled functions."""

import inspect
import pickle
import pydoc
import subprocess
import sys
import weakref

import pytest

from velorak.pipeline import pagesift, pagesift_async, snapshot, url

FUNCTIONS = {
    "url.normalize_url": (url, "(url: 'str | None', reference_url: 'str') -> 'str'",
                          {"url": "str | None", "reference_url": "str", "return": "str"}),
    "pagesift._load_script": (pagesift, "() -> 'str'", {"return": "str"}),
    "pagesift.evaluate_dom_html": (pagesift, "(page) -> 'str'", {"return": "str"}),
    "pagesift.extract_iframe_contents": (pagesift, "(page) -> 'list[tuple[str, str]]'",
                                         {"return": "list[tuple[str, str]]"}),
    "pagesift_async.evaluate_dom_html": (pagesift_async, "(page) -> 'str'", {"return": "str"}),
    "pagesift_async._settle": (pagesift_async, "(frame)", {}),
    "pagesift_async.extract_iframe_contents": (pagesift_async, "(page) -> 'list[tuple[str, str]]'",
                                               {"return": "list[tuple[str, str]]"}),
    **{f"snapshot.{name}": (snapshot, f"({parameters}) -> '{returns}'", {"return": returns}) for name, parameters, returns in [
        ("_load_script", "", "str"), ("_wanted", "url", "bool"), ("_links", "read, links", "None"),
        ("_children", "page_frames", "dict"), ("_place", "tree, frame, children, places, sessions", "None"),
        ("_reason", "frame, error, deadline", "str"), ("_fail", "frame, reason, children, reads", "int"),
        ("_frame_snapshots", "wanted, reads, links", "tuple"), ("_session", "page, target", "list | None"),
        ("_send", "session, method, params, deadline", "dict"), ("_read", "session, frame_id, deadline", "list"),
        ("_read_frame", "session, frame, node, clock, reads", "None"),
        ("_read_group", "page, session, tree, root, children, clock, reads", "None"),
        ("_open", "page, frame, deadline", "tuple"), ("_read_remote", "page, frame, children, clock, reads", "None"),
        ("_read_in_page_world", "frame", "list"), ("_read_page", "page, deadline", "tuple"),
        ("_twins", "children", "list"), ("_kept_scripts", "kept, session", "dict"),
        ("_keep", "evaluation, scripts", "None"), ("_evaluate", "session, evaluation, deadline", "dict"),
        ("_forget_detached", "sessions, swept, page, target", "None"),
    ]},
}


@pytest.mark.parametrize("key", FUNCTIONS)
def test_function_attributes(key):
    module, signature, annotations = FUNCTIONS[key]
    name = key.rsplit(".", 1)[1]
    function = getattr(module, name)
    assert (function.__name__, function.__qualname__, function.__module__) == (name, name, module.__name__)
    assert function.__doc__ is None and function.__defaults__ is None and function.__kwdefaults__ is None
    assert function.__annotations__ == annotations
    assert list(function.__annotations__) == list(annotations)
    assert all(type(value) is str for value in function.__annotations__.values())
    assert function.__annotations__ is function.__annotations__
    assert str(inspect.signature(function)) == signature
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in inspect.signature(function).parameters.values())
    assert f"{name}{signature}" in pydoc.render_doc(function, renderer=pydoc.plaintext)
    assert repr(function) == f"<compiled function {module.__name__}.{name}>"
    assert function.__reduce__() == name
    assert pickle.loads(pickle.dumps(function)) is function
    assert weakref.ref(function)() is function


def test_a_keyword_only_parameter_with_its_default():
    function = snapshot.snapshot
    assert (function.__name__, function.__qualname__, function.__module__) == ("snapshot", "snapshot", snapshot.__name__)
    assert function.__defaults__ is None and function.__kwdefaults__ == {"timeout": 10.0}
    assert function.__kwdefaults__ is not function.__kwdefaults__  # a fresh dict: changing it changes nothing
    assert function.__annotations__ == {"return": "PageSnapshot"}
    signature = inspect.signature(function)
    assert str(signature) == "(page, *, timeout=10.0) -> 'PageSnapshot'"
    assert [p.kind for p in signature.parameters.values()] == [inspect.Parameter.POSITIONAL_OR_KEYWORD,
                                                               inspect.Parameter.KEYWORD_ONLY]
    assert "snapshot(page, *, timeout=10.0)" in pydoc.render_doc(function, renderer=pydoc.plaintext)
    assert repr(function) == "<compiled function velorak.pipeline.snapshot.snapshot>"
    assert pickle.loads(pickle.dumps(function)) is function


def test_each_function_has_its_own_annotations():
    dicts = [getattr(module, key.rsplit(".", 1)[1]).__annotations__ for key, (module, *_) in FUNCTIONS.items()]
    assert len({id(d) for d in dicts}) == len(dicts)


def test_behaves_like_a_function_as_a_class_attribute():
    class Holder:
        normalize = url.normalize_url

    assert Holder.normalize is url.normalize_url
    bound = Holder().normalize
    assert bound.__func__ is url.normalize_url
    with pytest.raises(TypeError, match=r"takes exactly 2 positional arguments \(3 given\)"):
        bound("a", "b")


def test_function_type_cannot_be_instantiated():
    with pytest.raises(TypeError):
        type(url.normalize_url)()


def test_stubs_match_the_runtime():
    completed = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--concise", "velorak.pipeline.url", "velorak.pipeline.pagesift",
         "velorak.pipeline.pagesift_async", "velorak.pipeline.snapshot"],
        capture_output=True, text=True,
    )
    assert completed.returncode == 0, completed.stdout + completed.stderr


def test_stubs_accept_playwright_pages(tmp_path):
    pytest.importorskip("playwright")
    program = tmp_path / "host.py"
    program.write_text(
        "from playwright.sync_api import Page\n"
        "from velorak.pipeline.pagesift import evaluate_dom_html, extract_iframe_contents\n"
        "from velorak.pipeline.url import normalize_url\n"
        "def run(page: Page) -> list[str]:\n"
        "    html: str = evaluate_dom_html(page)\n"
        "    frames: list[tuple[str, str]] = extract_iframe_contents(page)\n"
        "    return [normalize_url(u, page.url) for u, _ in frames] + [html]\n"
        "normalize_url(1, 'x')  # E: wrong type\n"
    )
    completed = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--show-error-codes", str(program)],
        capture_output=True, text=True, cwd=tmp_path,
    )
    errors = [line for line in completed.stdout.splitlines() if ": error:" in line]
    # normalize_url is overloaded: mypy reports a wrong argument as no overload matching it.
    assert len(errors) == 1 and "host.py:8:" in errors[0] and "call-overload" in errors[0], completed.stdout
