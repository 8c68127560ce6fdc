"""The documentation as a user meets it: every Python example runs as a doctest, every
command works as written, every relative link resolves.

The documentation is every Markdown file of the repository. A ```python block is a doctest;
Python that cannot run here is fenced ```py and says so.
"""

import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

from support.browser import require_browser

REPO = Path(__file__).resolve().parent.parent
SKIPPED_DIRECTORIES = {"build", "dist", "node_modules"}
DOCS = sorted(
    path for path in REPO.rglob("*.md")
    if not any(part.startswith(".") or part in SKIPPED_DIRECTORIES
               for part in path.relative_to(REPO).parts[:-1])
)
FENCE = re.compile(r"^```(\S*)\n(.*?)^```$", re.M | re.S)
INLINE_CODE = re.compile(r"(`+).*?\1", re.S)
LINK = re.compile(r"\[([^\]]+)\]\(([^)\s]+)\)")
MAKE_TARGET = re.compile(r"^([\w.-]+):", re.M)


def name(path):
    return str(path.relative_to(REPO))


def text(path):
    return path.read_text(encoding="utf-8")


def blocks(path, language):
    return [body for info, body in FENCE.findall(text(path)) if info == language]


def prose(path):
    """The text outside code: where links and headings are."""
    return INLINE_CODE.sub("", FENCE.sub("", text(path)))


def anchors(path):
    """The anchors of a Markdown file's headings, made as GitHub makes them."""
    made, seen = set(), {}
    for heading in re.findall(r"^#{1,6} +(.+?) *#*$", FENCE.sub("", text(path)), re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.replace("`", "").lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        made.add(slug if count == 0 else f"{slug}-{count}")
    return made


def relative_links(path):
    return [(label, target) for label, target in LINK.findall(prose(path))
            if not re.match(r"[a-z][a-z0-9+.-]*:", target)]


WITH_EXAMPLES = [doc for doc in DOCS if blocks(doc, "python")]


def test_the_documentation_is_found():
    assert {"README.md", "CONTRIBUTING.md", "docs/pagesift.md", "docs/figures.md", "docs/support.md",
            "docs/internals/dom-script.md"} <= {name(doc) for doc in DOCS}


@pytest.mark.parametrize("doc", DOCS, ids=name)
def test_python_blocks_are_doctests(doc):
    for block in blocks(doc, "python"):
        # The blank line ends the last example's expected output.
        assert block.startswith(">>> ") and block.endswith("\n\n"), block


@pytest.mark.parametrize("doc", WITH_EXAMPLES, ids=name)
def test_examples_pass_as_doctests(doc):
    if "sync_playwright" in text(doc):
        require_browser(f"the examples of {name(doc)}")
        # As the browser tests of snapshot with the sync API (tests/browser/conftest.py).
        if os.environ.get("VELORAK_SANITIZED") == "1" and "from velorak.pipeline.snapshot import" in text(doc):
            pytest.skip("ASan stack redzones and greenlet stack switching: the sync API's snapshot")
    # From the root, as the examples' relative paths (examples/site) expect.
    completed = subprocess.run([sys.executable, "-m", "doctest", name(doc)], cwd=REPO,
                               capture_output=True, text=True, timeout=300)
    assert completed.returncode == 0 and not completed.stdout, completed.stdout + completed.stderr


@pytest.mark.parametrize("doc", DOCS, ids=name)
def test_relative_links_resolve(doc):
    broken = []
    for _, target in relative_links(doc):
        file, _, anchor = target.partition("#")
        linked = (doc.parent / file).resolve() if file else doc
        if not linked.is_relative_to(REPO) or not linked.exists():
            broken.append(f"{target}: no such file")
        elif anchor and (linked.suffix != ".md" or anchor not in anchors(linked)):
            broken.append(f"{target}: no heading #{anchor} in {name(linked)}")
    assert not broken, broken


def test_readme_links_show_their_targets():
    # The README is also the long description on the index, which does not resolve
    # relative links: the text of each must say which file of the sdist it means.
    for label, target in relative_links(REPO / "README.md"):
        assert label == target and not target.startswith("#"), (label, target)


def make_targets():
    """The targets make itself knows, those its pattern rules make (test-3.13) included."""
    database = subprocess.run(["make", "-pRrq", "--no-print-directory"], cwd=REPO, capture_output=True, text=True)
    return {target for target in MAKE_TARGET.findall(database.stdout) if not target.startswith(".")}


def commands():
    """(doc, command) for every line of every ```sh block, comments dropped."""
    found = []
    for doc in DOCS:
        for block in blocks(doc, "sh"):
            for line in block.splitlines():
                words = shlex.split(line, comments=True)
                if words:
                    found.append((doc, words))
    return found


@pytest.mark.parametrize("doc, words", commands(), ids=lambda v: name(v) if isinstance(v, Path) else " ".join(v))
def test_commands_work_as_written(doc, words):
    if words[0] == "make":
        missing = set(words[1:]) - make_targets()
        assert not missing, f"{name(doc)}: no make target {missing}"
        dry_run = subprocess.run(["make", "-n", *words[1:]], cwd=REPO, capture_output=True, text=True)
        assert dry_run.returncode == 0, dry_run.stderr
    elif words[0] == ".venv/bin/python" and words[1].endswith(".py"):
        script = REPO / words[1]
        assert script.is_file(), f"{name(doc)}: no {words[1]}"
        # What each script does is its own test's business (test_demo, test_scaling_example);
        # here, that it starts as written.
        started = subprocess.run([sys.executable, script, "--help"], cwd=REPO,
                                 capture_output=True, text=True, timeout=120)
        assert started.returncode == 0, started.stdout + started.stderr
    elif doc.name == "README.md" and (re.fullmatch(r"python3\.\d+", words[0]) or "pip" in words[0]):
        pass  # the install commands: test_install_commands_work_as_written runs them
    elif name(doc) == "docs/typing.md" and words[0] in {".venv/bin/mypy", ".venv/bin/pyright"}:
        pass  # the checkers: test_typing.py runs them as written
    else:
        pytest.fail(f"{name(doc)}: nothing checks the command {shlex.join(words)!r}")


def test_make_targets_named_exist():
    named = {(name(doc), target) for doc in DOCS for target in re.findall(r"`make (?:-[^\s`]+ )*([\w.][\w.-]*)", text(doc))}
    assert named and {target for _, target in named} <= make_targets(), \
        sorted(entry for entry in named if entry[1] not in make_targets())


@pytest.mark.skipif(os.environ.get("VELORAK_SANITIZED") == "1", reason="installs the uninstrumented wheel")
def test_install_commands_work_as_written(tmp_path):
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    if not list((REPO / "dist").glob(f"velorak_pipeline-*-{tag}-{tag}-*.whl")):
        pytest.skip(f"no {tag} wheel in dist/ (make dist builds it; make check-dist runs this)")
    install = [words for doc, words in commands()
               if doc.name == "README.md" and (re.fullmatch(r"python3\.\d+", words[0]) or "pip" in words[0])]
    assert install
    # As the README has them, run where dist/ is; the interpreter is the running one,
    # whose wheel is there.
    (tmp_path / "dist").symlink_to(REPO / "dist")
    env = {key: value for key, value in os.environ.items() if key not in {"PYTHONPATH", "VIRTUAL_ENV"}}
    for words in install:
        if re.fullmatch(r"python3\.\d+", words[0]):
            words = [sys.executable, *words[1:]]
        completed = subprocess.run(words, cwd=tmp_path, capture_output=True, text=True, env=env, timeout=600)
        assert completed.returncode == 0, shlex.join(words) + "\n" + completed.stdout + completed.stderr
    venv_python = next(tmp_path.glob("*/bin/python"))
    found = subprocess.run(
        [venv_python, "-c", "import sys, playwright, velorak.pipeline.url as u, velorak.pipeline.pagesift as p;"
         "print(u.__file__.startswith(sys.prefix) and p.__file__.startswith(sys.prefix))"],
        cwd=tmp_path, capture_output=True, text=True, env=env)
    assert found.stdout.strip() == "True", found.stdout + found.stderr
