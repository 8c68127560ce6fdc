"""normalize_url against its pure-Python version on generated URL-like text: the same
result, or the same exception with the same message.

The examples are fixed (derandomized) and bounded; VELORAK_URL_EXAMPLES asks for more.
"""

import os
import string
import sys

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import velorak.pipeline.url as url_module
from reliability.harness import outcome
from support import url_oracle

EXAMPLES = int(os.environ.get("VELORAK_URL_EXAMPLES", "2500"))

WHITE_SPACE = "".join(c for c in map(chr, range(sys.maxunicode + 1)) if c.isspace())
CONTROL = "".join(map(chr, [*range(0x20), 0x7F, *range(0x80, 0xA0)]))
ODD = "\u00e9\u00df\u4e2d\u0130\u212a\U0001f600\u200b\u200d\ufeff\ufffd\ud800\udfff"
DELIMITERS = ":/?#[]@!$&'()*+,;=%\\.-_~ "

SCHEMES = ["http", "https", "ftp", "file", "mailto", "tel", "data", "about", "javascript",
           "ws", "wss", "git+ssh", "svn+ssh", "blob", "urn", "view-source", "a", "z9", "x.y",
           "1a", "-x", "+x", "\u00e9"]
SPECIAL = ["about", "mailto", "tel", "ftp", "file", "data", "javascript"]
SEPARATORS = ["://", ":", ":/", ":///", ":\\\\", "//", "/", "\\\\", "///", ""]
HOSTS = ["h.test", "EXAMPLE.com", "xn--nxasmq6b", "m\u00fcnchen.de", "localhost", "a..b",
         "[::1]", "[2001:db8::1]", "[v1.fe]", "[::1", "::1]", "[]", "[fe80::1%25eth0]",
         "[::ffff:1.2.3.4]", "a[b]c", "h\u3002test", "%68.test", ""]
SEGMENTS = ["a", "b", "..", ".", "%2e", "%2E%2e", "", "c d", "\u00e9", "x;y", "~u", ".."]


def flip_case(word, bits):
    return "".join(c.upper() if bits >> i & 1 else c.lower() for i, c in enumerate(word))


def text_of(alphabet, max_size):
    return st.text(alphabet=alphabet, max_size=max_size)


schemes = st.builds(flip_case, st.one_of(st.sampled_from(SCHEMES),
                                         text_of(string.ascii_letters + string.digits + "+-.", 8)),
                    st.integers(0, 2**16))
ipv4 = st.builds(lambda parts: ".".join(map(str, parts)), st.lists(st.integers(0, 300), min_size=1, max_size=5))
hosts = st.one_of(st.sampled_from(HOSTS), ipv4, text_of(string.ascii_lowercase + "-." + ODD, 12))
userinfo = st.sampled_from(["", "", "user@", "u:p@", "@", ":@", "u%40v@"])
ports = st.one_of(st.sampled_from(["", ":", ":80", ":65535", ":65536", ":0", ":-1", ":abc", ":08"]),
                  st.integers(0, 10**6).map(lambda n: f":{n}"))
paths = st.builds(lambda rooted, segments: ("/" if rooted else "") + "/".join(segments),
                  st.booleans(), st.lists(st.sampled_from(SEGMENTS), max_size=6))
queries = st.one_of(st.just(""), text_of(string.ascii_letters + "=&/?:" + ODD, 10).map("?".__add__))
fragments = st.one_of(st.just(""), text_of(string.ascii_letters + "#/:" + ODD, 8).map("#".__add__))
padding = text_of(WHITE_SPACE, 3)
noise = text_of(WHITE_SPACE + CONTROL + ODD + DELIMITERS, 3)


@st.composite
def structured_urls(draw):
    head = draw(st.one_of(
        st.builds(str.__add__, schemes, st.sampled_from(SEPARATORS)),
        st.sampled_from(SPECIAL).map(lambda prefix: prefix + ":"),
        st.sampled_from(["//", "/", "", "./", "../", "?", "#", "\\"]),
    ))
    body = head + draw(userinfo) + draw(hosts) + draw(ports) + draw(paths) + draw(queries) + draw(fragments)
    if draw(st.booleans()):
        at = draw(st.integers(0, len(body)))
        body = body[:at] + draw(noise) + body[at:]
    return draw(padding) + body + draw(padding)


# one_of draws its branches evenly: the structured one is given three shares.
urls = st.one_of(structured_urls(), structured_urls(), structured_urls(), st.text(max_size=30),
                 st.sampled_from([None, "", False, " "]))
references = st.one_of(structured_urls(), structured_urls(), st.text(max_size=20), st.just(""))


@settings(max_examples=EXAMPLES, derandomize=True, database=None, deadline=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(url=urls, reference=references)
def test_agrees_with_pure_python(url, reference):
    expected = outcome(url_oracle.normalize_url, (url, reference))
    assert outcome(url_module.normalize_url, (url, reference)) == expected
