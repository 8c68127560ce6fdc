"""Coverage-guided differential fuzzing: normalize_url against its pure-Python version.

An input is a mode byte and text. Below 0x80 the rest is "url 0xFF reference", each
decoded as UTF-8 with bytes that are not UTF-8 as lone surrogates (so the corpus can
hold real links as they are). From 0x80 on, the rest drives a link built from URL
parts (schemes, separators, hosts, ports, dot segments, white space of every kind).
Any difference in result, exception type or message fails the run.

    python fuzz/normalize_url.py [libFuzzer options] [corpus dirs]
"""

import sys

import atheris

import common
import velorak.pipeline.url as compiled
from support import url_oracle

WHITE_SPACE = [c for c in map(chr, range(sys.maxunicode + 1)) if c.isspace()]
PARTS = [
    # schemes, in several cases
    "http", "HTTP", "https", "HtTpS", "ftp", "FTP", "file", "mailto", "MAILTO", "tel", "data",
    "about", "javascript", "JavaScript", "ws", "git+ssh", "a", "z9", "x.y", "1a", "-x", "\u00e9",
    # separators and delimiters
    "://", ":", ":/", "//", "/", "\\", "?", "#", "@", ";", "&", "=", "%", "%2e", "%2E%2e", ".", "..",
    # hosts and ports
    "h.test", "EXAMPLE.com", "localhost", "xn--nxasmq6b", "m\u00fcnchen", "1.2.3.4", "256.0.0.1",
    "0x7f.1", "[::1]", "[2001:db8::1]", "[v1.x]", "[", "]", "[]", "%25eth0", ":80", ":65536", ":-1",
    "user:pass@", ":@",
    # other text
    "a", "b", "c d", "\u4e2d", "\U0001f600", "\u200b", "\ufeff", "\x00", "\x1f", "\x7f", "\x85",
    "\ud800",
]


def decode(data):
    return data.decode("utf-8", "surrogateescape")


def structured(fdp):
    def text():
        pieces = []
        for _ in range(fdp.ConsumeIntInRange(0, 12)):
            choice = fdp.ConsumeIntInRange(0, 3)
            if choice == 0:
                pieces.append(fdp.PickValueInList(WHITE_SPACE))
            elif choice == 1:
                pieces.append(fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 4)))
            else:
                pieces.append(fdp.PickValueInList(PARTS))
        return "".join(pieces)

    return text(), text()


def test_one_input(data):
    if not data:
        return
    if data[0] < 0x80:
        url, _, reference = data[1:].partition(b"\xff")
        url, reference = decode(url), decode(reference)
    else:
        url, reference = structured(atheris.FuzzedDataProvider(data[1:]))
    compiled_outcome = common.outcome(compiled.normalize_url, (url, reference))
    oracle_outcome = common.outcome(url_oracle.normalize_url, (url, reference))
    if compiled_outcome != oracle_outcome:
        raise AssertionError(f"normalize_url({url!r}, {reference!r}): "
                             f"compiled {compiled_outcome!r}, pure Python {oracle_outcome!r}")


if __name__ == "__main__":
    atheris.instrument_all()  # urllib.parse and the pure-Python version: their branches guide too
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
