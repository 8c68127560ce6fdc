"""Instructions per pagesift_async call, counted by callgrind, against the module's Python.

Each case awaits a coroutine function N and 2N times from one Python coroutine stepped
by hand (bench_async's fake pages, whose awaitables never pause); the difference of the
two totals divided by N is one call and its await. The floor is the page's own
awaitables awaited directly. Overheads are the counts less the floor's, and the ratio
is the compiled overhead over the Python one. Counts repeat to within a few
instructions (hash randomisation is off).

    python bench/count_async_instructions.py [--calls N] [--case NAME] [--callgrind-dir DIR]

With --callgrind-dir, the 2N-turn profiles are kept there, for callgrind_annotate.
Needs valgrind (Debian's package); uses the interpreter that runs this script.
"""

import argparse
import sys
from pathlib import Path

import callgrind

REPO = Path(__file__).resolve().parent.parent

PROGRAM = """
import sys
sys.path[:0] = [sys.argv[1] + "/bench", sys.argv[1] + "/tests"]
import bench_async
from support.async_fakes import python_module
from velorak.pipeline import pagesift, pagesift_async

case, contender, turns = sys.argv[2], sys.argv[3], int(sys.argv[4])
page = bench_async.CASES[case]()
function = bench_async.FUNCTIONS[case]
if contender == "floor":
    run = bench_async.FLOORS[case](page)
else:
    coroutine_function = getattr(python_module() if contender == "python" else pagesift_async, function)
    run = lambda calls: bench_async.driven(lambda: coroutine_function(page), calls)
run(50)  # warm: specialization, caches, the spare objects
run(turns)
"""


def instructions(valgrind, case, contender, turns, keep=None):
    return callgrind.instructions(valgrind, PROGRAM, str(REPO), case, contender, str(turns), keep=keep)


def main():
    sys.path.insert(0, str(REPO / "bench"))
    import bench_async

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=2000, help="N, the shorter loop's turns")
    parser.add_argument("--case", action="append", choices=list(bench_async.CASES))
    parser.add_argument("--callgrind-dir", type=Path)
    arguments = parser.parse_args()
    valgrind = callgrind.find_valgrind("count_async_instructions")
    n = arguments.calls

    def per_call(case, contender):
        keep = None
        if arguments.callgrind_dir:
            arguments.callgrind_dir.mkdir(parents=True, exist_ok=True)
            keep = str(arguments.callgrind_dir / f"{case.replace(' ', '_').replace(',', '')}.{contender}.out")
        return (instructions(valgrind, case, contender, 2 * n, keep) - instructions(valgrind, case, contender, n)) / n

    print(f"pagesift_async under CPython {sys.version.split()[0]}: instructions per awaited call")
    print(f"  {'case':<52}{'floor':>8}{'Python':>8}{'compiled':>10}  overhead ratio")
    for case in arguments.case or bench_async.CASES:
        floor, python, compiled = (per_call(case, c) for c in ("floor", "python", "compiled"))
        ratio = (compiled - floor) / (python - floor)
        print(f"  {case:<52}{floor:8.0f}{python:8.0f}{compiled:10.0f}  {ratio:.2f}")


if __name__ == "__main__":
    main()
