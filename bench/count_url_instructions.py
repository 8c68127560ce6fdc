"""Instructions per normalize_url call, counted by callgrind.

For each input, a function calls normalize_url in a loop of N and of 2N turns under
callgrind; the difference of the two totals, less the same difference for the loop
with an empty body, divided by N, is the count of one call, the interpreter's call
path included. Counts are the same on every run (hash randomisation is off), so a
change of a few instructions shows.

    python bench/count_url_instructions.py [--calls N]

Needs valgrind (Debian's package); uses the interpreter that runs this script and
the velorak.pipeline it imports.
"""

import argparse
import sys

import callgrind

INPUTS = {
    "empty url": "",
    "'://' anywhere": "https://a.test/b",
    "first special prefix": "mailto:x@y.test",
    "last special prefix": "javascript:void(0)",
}

PROGRAM = """
import sys
from velorak.pipeline.url import normalize_url

def run(url, reference, turns, call):
    if call:
        for _ in range(turns):
            normalize_url(url, reference)
    else:
        for _ in range(turns):
            pass

run(sys.argv[1], "https://example.com/", int(sys.argv[2]), sys.argv[3] == "call")
"""


def instructions(valgrind, url, turns, call):
    return callgrind.instructions(valgrind, PROGRAM, url, str(turns), "call" if call else "loop")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=20000, help="N, the shorter loop's turns")
    arguments = parser.parse_args()
    valgrind = callgrind.find_valgrind("count_url_instructions")
    n = arguments.calls

    def per_turn(url, call):
        return (instructions(valgrind, url, 2 * n, call) - instructions(valgrind, url, n, call)) / n

    print(f"normalize_url under CPython {sys.version.split()[0]}: instructions per call, net of the loop")
    loop = per_turn("", call=False)
    for label, url in INPUTS.items():
        print(f"  {label:<22}{url!r:<22}{per_turn(url, call=True) - loop:>8.0f}")


if __name__ == "__main__":
    main()
