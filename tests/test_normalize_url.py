"""normalize_url against the pure-Python oracle, and what it does with its globals."""

import itertools
import json
import sys
from pathlib import Path

import pytest

from support import url_oracle
from velorak.pipeline.url import normalize_url

CORPUS = Path(__file__).resolve().parent / "data" / "wpt-urltestdata.json"
FIXED_BASES = ["", "http://example.org/foo/bar", "HTTPS://Example.COM/a/b/?q#f", "  //host/p  ", "x/y", "file:///C:/dir/"]


def outcome(function, url, reference_url):
    """The result, or the exception's type and message."""
    try:
        result = function(url, reference_url)
    except Exception as error:  # noqa: BLE001 - compared, not handled
        return ("raises", type(error), str(error))
    return ("returns", type(result), result, result is url)


def assert_same_as_oracle(cases):
    mismatches = [
        (url, base, got, expected)
        for url, base in cases
        if (got := outcome(normalize_url, url, base)) != (expected := outcome(url_oracle.normalize_url, url, base))
    ]
    assert not mismatches, mismatches[:10]


def test_corpus_inputs_with_their_own_base_and_fixed_bases():
    entries = [entry for entry in json.loads(CORPUS.read_text(encoding="utf-8")) if isinstance(entry, dict)]
    assert len(entries) > 800
    cases = [(entry["input"], entry["base"]) for entry in entries]
    cases += [(entry["input"], base) for entry in entries for base in FIXED_BASES]
    assert_same_as_oracle(cases)


PADDING = ["", " ", "\t\n", "\u3000\x1f", "\x0b\u2028 "]
BODIES = [
    "", "a", "/", "//", "://", "/path/to?x=1#f", "../up/../x", "./here", "?q=1", "#frag",
    "//cdn.example.com/lib.js", "///triple", "mailto:someone@example.com", "MAILTO:X", "tel:+1-555",
    "javascript:void(0)", "JavaScript:alert(1)", "data:text/html,<p>", "about:blank", "ftp:x",
    "file:relative", "filer:x", "ab:c", "example.com:8080/p", "127.0.0.1:8080/p", "[::1]:80/p",
    "http:/x", "https://h/p", "/go?to=https://elsewhere/", "héllo/wörld", "\u00a0nbsp", "C:\\path",
    "s p a c e", "x:", ":x", "1a:b", "a+b-c.d:e",
]
REFERENCES = ["", "http://a/b/c/d;p?q", " HTTPS://R.example/Q/ ", "//r/q", "r/q", "about:blank", "mailto:x", "\t"]


def test_generated_inputs():
    urls = [left + body + right for body in BODIES for left, right in itertools.product(PADDING[:3], PADDING[:3])]
    urls += [pad + body for body in BODIES for pad in PADDING]
    assert_same_as_oracle(itertools.product(urls, REFERENCES))


@pytest.mark.parametrize(
    "url, reference_url",
    [
        (None, None), ("", None), (False, None), (0, None), ([], "x"),  # false: "" whatever the reference
        ("  ", " http://r/q "), ("\t", ""),  # white space only: urljoin of the stripped reference and ""
        (1, "http://r/"), (b"/x", "http://r/"), ("/x", None), ("/x", 5), (True, "r"),  # errors
        (b"//x", "http://r/"), (["a"], "r"),
    ],
)
def test_odd_arguments(url, reference_url):
    assert_same_as_oracle([(url, reference_url)])


@pytest.mark.parametrize(
    "url, reference_url, expected",
    [
        ("  /a/b ", "http://x.com/q/r", "http://x.com/a/b"),
        ("//h/p", "HTTPS://r/q", "https://h/p"),
        ("//h/p", "", "://h/p"),
        ("//h/p", "r/q", "://h/p"),
        ("/go?to=s://h/p", "http://r/", "/go?to=s://h/p"),
        ("JAVASCRIPT:x()", "", "JAVASCRIPT:x()"),
        ("host:80/p", "http://r/", "host:80/p"),
        ("10.0.0.1:80/p", "http://r/q", "http://r/10.0.0.1:80/p"),
        ("rel", "", "rel"),
        (" \n ", " http://r/q ", "http://r/q"),
    ],
)
def test_examples(url, reference_url, expected):
    assert normalize_url(url, reference_url) == expected


class Recorded(str):
    """A str whose overridable operations log themselves, and stay Recorded."""

    log = []

    def strip(self, *args):
        self.log.append(("strip", str(self), args))
        return Recorded(str.strip(self, *args))

    def startswith(self, *args):
        self.log.append(("startswith", str(self), args))
        return str.startswith(self, *args)

    def __contains__(self, item):
        self.log.append(("contains", str(self), item))
        return str.__contains__(self, item)

    def __len__(self):
        self.log.append(("len", str(self)))
        return str.__len__(self)

    def __format__(self, spec):
        self.log.append(("format", str(self), spec))
        return str.__format__(self, spec)


@pytest.mark.parametrize(
    "url, reference_url",
    [(u, r) for u in ["", " /p ", "//h/p", "tel:1", "a://b", "rel/x", "S:x", "\t"] for r in [" http://r/q ", ""]],
)
def test_str_subclass_overrides_are_called_in_order(url, reference_url):
    logs = []
    for function in (normalize_url, url_oracle.normalize_url):
        Recorded.log = []
        result = function(Recorded(url), Recorded(reference_url))
        logs.append((Recorded.log, result, type(result)))
    assert logs[0] == logs[1]


class TestGlobals:
    """Globals are looked up at each use: rebinding or deleting one acts at the next call."""

    @pytest.fixture
    def both(self, url_module, monkeypatch):
        def apply(name, value=None, delete=False, make=None):
            for module in (url_module, url_oracle):
                if delete:
                    monkeypatch.delitem(vars(module), name)
                else:
                    monkeypatch.setitem(vars(module), name, make() if make else value)

        return apply

    @pytest.mark.parametrize(
        "protocols",
        [
            ("x:",),
            ["tel:"],
            pytest.param(lambda: iter(["news:", "irc:"]), id="iterator"),
            pytest.param(lambda: (p for p in ["sms:"]), id="generator"),
            "xyz",  # iterating a str gives its characters
            (),
        ],
    )
    def test_rebound_special_protocols(self, both, protocols):
        make = protocols if callable(protocols) else lambda: protocols
        for url in ["x:1", "tel:2", "news:3", "irc:4", "sms:5", "y/z", "mailto:m"]:
            both("_SPECIAL_PROTOCOLS", make=make)  # a fresh iterator for each call
            assert_same_as_oracle([(url, "http://r/")])

    @pytest.mark.parametrize("protocols", [5, (1,), ("a:", None)])
    def test_special_protocols_that_cannot_be_used(self, both, protocols):
        both("_SPECIAL_PROTOCOLS", protocols)
        assert_same_as_oracle([("b:x", "http://r/")])

    @pytest.mark.parametrize("name, url", [("_SPECIAL_PROTOCOLS", "x"), ("urlparse", "//h"), ("urlparse", "x"), ("urljoin", "/x")])
    def test_deleted_global_is_a_name_error(self, both, name, url):
        both(name, delete=True)
        with pytest.raises(NameError, match=rf"^name '{name}' is not defined$"):
            normalize_url(url, "http://r/")
        assert_same_as_oracle([(url, "http://r/")])

    def test_deleted_global_falls_back_to_builtins(self, both, monkeypatch):
        both("urljoin", delete=True)
        import builtins

        monkeypatch.setattr(builtins, "urljoin", lambda base, url: f"builtin:{base}|{url}", raising=False)
        assert normalize_url("/x", " r ") == "builtin:r|/x"

    def test_library_calls(self, both):
        calls = []

        def recording(name, function):
            def wrapper(*args, **kwargs):
                calls.append((name, args, kwargs))
                return function(*args, **kwargs)

            return wrapper

        from urllib.parse import urljoin, urlparse

        both("urlparse", recording("urlparse", urlparse))
        both("urljoin", recording("urljoin", urljoin))
        expected = {
            "": [],
            "a://b": [],
            "mailto:x": [],
            "//h/p": [("urlparse", (" R://q ".strip(),), {})],
            "/p": [("urljoin", ("R://q", "/p"), {})],
            "p": [("urlparse", ("p",), {}), ("urljoin", ("R://q", "p"), {})],
            "s:p": [("urlparse", ("s:p",), {})],
        }
        for url, library_calls in expected.items():
            for function in (normalize_url, url_oracle.normalize_url):
                calls.clear()
                function(url, " R://q ")
                assert calls == library_calls, (function, url)

    def test_protocol_relative_formats_the_scheme_as_an_fstring_field(self, both):
        class Parsed:
            scheme = 42

        both("urlparse", lambda reference: Parsed())
        assert normalize_url("//h", "r") == "42://h"
        assert_same_as_oracle([("//h", "r")])


def test_no_leaks_over_many_calls():
    class Odd(str):
        pass

    def fresh(text):
        """A str no other code refers to, so that its refcount is ours alone."""
        return "".join(list(text)) if isinstance(text, str) and type(text) is str else text

    arguments = [
        (fresh(url), fresh(reference_url))
        for url, reference_url in [
            ("  /a/b  ", "http://x.com/q/r"), ("//cdn/x", "https://r/"), ("mailto:x", ""), ("rel", "http://a/b/"),
            ("a://b", None), (None, None), ("x", None), (1, "r"), (b"/x", "r"), (Odd(" p "), Odd("http://r/")),
            ("h:80/p", "http://r/"), ("  ", "http://r/q"),
        ]
    ]
    objects = [obj for pair in arguments for obj in pair]

    def run(times):
        for _ in range(times):
            for url, reference_url in arguments:
                try:
                    normalize_url(url, reference_url)
                    normalize_url(url=url, reference_url=reference_url)
                except (AttributeError, TypeError):
                    pass

    run(1000)
    refcounts = [sys.getrefcount(obj) for obj in objects]
    blocks = sys.getallocatedblocks()
    run(100_000 // len(arguments))
    assert [sys.getrefcount(obj) for obj in objects] == refcounts
    assert sys.getallocatedblocks() - blocks < 20
