"""normalize_url against the pure-Python version and against the floor.

The floor is what normalize_url cannot avoid: the urlparse/urljoin calls its
rules require for the same inputs, made directly with the stripped values. It
belongs to the interpreter that runs this script, since urllib.parse differs
between versions: make bench runs it under each supported one.
Contenders run interleaved, in shuffled order, over several rounds in one
process; the report gives medians (ns per call, net of the benchmark's own
loop, measured alongside as "loop") and ratios, overall and per kind of input.
"""

import argparse
import gc
import json
import random
import statistics
import sys
import time
from collections import defaultdict
from pathlib import Path
from urllib.parse import urljoin, urlparse

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from support import url_oracle  # noqa: E402
from velorak.pipeline.url import normalize_url  # noqa: E402

SPECIAL = url_oracle._SPECIAL_PROTOCOLS
KINDS = ["empty", "://", "special prefix", "protocol-relative", "rooted", "relative", "other scheme"]


def kind_of(url, reference_url):
    """Which rule decides the result, and the library calls it needs."""
    if not url:
        return "empty", ()
    url, reference_url = url.strip(), reference_url.strip()
    if "://" in url:
        return "://", ()
    if url.startswith(SPECIAL):
        return "special prefix", ()
    if url.startswith("//"):
        return "protocol-relative", (("urlparse", reference_url),)
    if url.startswith("/"):
        return "rooted", (("urljoin", reference_url, url),)
    if not urlparse(url).scheme:
        return "relative", (("urlparse", url), ("urljoin", reference_url, url))
    return "other scheme", (("urlparse", url),)


def realistic_links(rng, count):
    hosts = ["example.com", "cdn.example.net", "www.shop.example.org", "127.0.0.1:8080", "[::1]:443"]
    paths = ["", "index.html", "a/b/c.html", "img/logo.png?v=3", "../up/page", "./x#top", "search?q=a+b&p=2"]
    shapes = [
        lambda: f"https://{rng.choice(hosts)}/{rng.choice(paths)}",
        lambda: f"//{rng.choice(hosts)}/{rng.choice(paths)}",
        lambda: f"/{rng.choice(paths)}",
        lambda: rng.choice(paths) or "page.html",
        lambda: rng.choice(["mailto:team@example.com", "tel:+15551234", "javascript:void(0)", "data:,x", "about:blank"]),
        lambda: rng.choice(["", "#", "?page=2", "#section-3"]),
        lambda: f"  {rng.choice(paths)}\n",
        lambda: rng.choice(["news:comp.lang", "urn:isbn:123", "sms:+1555", "WhatsApp:send"]),
    ]
    references = [f"https://{h}/dir/page.html" for h in hosts[:3]] + ["http://example.com/", " https://x.example/a/ "]
    return [(rng.choice(shapes)(), rng.choice(references)) for _ in range(count)]


def wpt_links():
    entries = json.loads((ROOT / "tests" / "data" / "wpt-urltestdata.json").read_text(encoding="utf-8"))
    return [(e["input"], e["base"] or "") for e in entries if isinstance(e, dict)]


def floor_plan(pairs):
    steps = []
    for url, reference_url in pairs:
        steps.extend(kind_of(url, reference_url)[1])
    return steps


def run_floor(steps):
    for step in steps:
        if step[0] == "urlparse":
            urlparse(step[1])
        else:
            urljoin(step[1], step[2])


def timed(function, argument, repeat):
    start = time.perf_counter_ns()
    for _ in range(repeat):
        function(argument)
    return time.perf_counter_ns() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=31)
    parser.add_argument("--links", type=int, default=4000, help="generated realistic links")
    arguments = parser.parse_args()

    rng = random.Random(1)
    pairs = wpt_links() + realistic_links(rng, arguments.links)
    by_kind = defaultdict(list)
    for pair in pairs:
        by_kind[kind_of(*pair)[0]].append(pair)
    no_library_call = by_kind["empty"] + by_kind["://"] + by_kind["special prefix"]
    groups = {"all": pairs, "no library call": no_library_call,
              **{kind: by_kind[kind] for kind in KINDS if by_kind[kind]}}

    def compiled(group):
        for url, reference_url in group:
            normalize_url(url, reference_url)

    def compiled_keywords(group):
        for url, reference_url in group:
            normalize_url(url=url, reference_url=reference_url)

    def loop(group):
        for url, reference_url in group:
            pass

    def python(group):
        oracle = url_oracle.normalize_url
        for url, reference_url in group:
            oracle(url, reference_url)

    # Exceptions are no part of this measure: references are all str.
    contenders = {"compiled": compiled, "compiled, keywords": compiled_keywords, "python": python, "loop": loop}
    plans = {name: floor_plan(group) for name, group in groups.items()}
    runners = [*contenders, "floor"]

    def measure(group_name, contender):
        group = groups[group_name]
        repeat = max(1, 10000 // len(group))
        gc.collect()
        if contender == "floor":
            elapsed = timed(run_floor, plans[group_name], repeat)
        else:
            elapsed = timed(contenders[contender], group, repeat)
        return elapsed / (repeat * len(group))

    # Each round times every contender on a group back to back, in shuffled
    # order, so that ratios compare runs made under the same conditions.
    samples = defaultdict(list)
    ratios = defaultdict(list)
    for _ in range(arguments.rounds):
        for group_name in rng.sample(list(groups), len(groups)):
            order = rng.sample(runners, len(runners))
            times = {contender: measure(group_name, contender) for contender in order}
            for contender in ("compiled", "compiled, keywords", "python"):
                times[contender] -= times["loop"]
            for contender, value in times.items():
                samples[group_name, contender].append(value)
            ratios[group_name, "python/compiled"].append(times["python"] / times["compiled"])
            ratios[group_name, "kw/positional"].append(times["compiled, keywords"] / times["compiled"])
            if plans[group_name]:  # no floor where no library call is due
                ratios[group_name, "compiled/floor"].append(times["compiled"] / times["floor"])

    print(f"normalize_url under CPython {sys.version.split()[0]}: "
          f"{len(pairs)} inputs ({len(pairs) - arguments.links} WPT, {arguments.links} generated), "
          f"{arguments.rounds} rounds; median ns per call net of the loop, and medians of the per-round ratios")
    header = f"{'inputs':<18}{'n':>6}{'loop':>7}{'compiled':>10}{'keywords':>10}{'python':>10}{'floor':>10}"
    print(header + f"{'python/compiled':>17}{'compiled/floor':>16}{'kw/positional':>15}")
    for group_name, group in groups.items():
        median = {c: statistics.median(samples[group_name, c]) for c in runners}
        ratio = {name: statistics.median(ratios[group_name, name]) if ratios[group_name, name] else float("nan")
                 for name in ("python/compiled", "compiled/floor", "kw/positional")}
        print(
            f"{group_name:<18}{len(group):>6}{median['loop']:>7.1f}{median['compiled']:>10.1f}"
            f"{median['compiled, keywords']:>10.1f}{median['python']:>10.1f}{median['floor']:>10.1f}"
            f"{ratio['python/compiled']:>16.2f}x{ratio['compiled/floor']:>15.3f}x{ratio['kw/positional']:>14.3f}x"
        )


if __name__ == "__main__":
    main()
