"""The installed page scripts (the DOM script and the snapshot script) are their sources
minified by tools/minify-script (Debian's uglifyjs), committed as *.min.js so that the
build needs nothing beyond PyPI."""

import importlib.util
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from support.processes import system_node

ROOT = Path(__file__).resolve().parents[1]
SCRIPTS = ROOT / "src" / "velorak" / "pipeline" / "js"


def minified(source: Path) -> str:
    if shutil.which("uglifyjs") is None:
        reason = "no uglifyjs on PATH (Debian's uglifyjs: make test installs it)"
        if os.environ.get("CI") == "true":
            pytest.fail(reason, pytrace=False)
        pytest.skip(reason)
    result = subprocess.run([ROOT / "tools" / "minify-script", source], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout


SCRIPT_NAMES = ["dom_html", "snapshot"]


@pytest.mark.parametrize("name", SCRIPT_NAMES)
def test_committed_copy_is_the_source_minified(name):
    committed = (SCRIPTS / f"{name}.min.js").read_text(encoding="utf-8")
    assert committed == minified(SCRIPTS / f"{name}.js"), (
        f"{name}.min.js is not the minified {name}.js: run tools/minify-script on it")


@pytest.mark.parametrize("name", SCRIPT_NAMES)
def test_installed_script_is_the_committed_copy(name):
    package = Path(importlib.util.find_spec("velorak.pipeline.pagesift").origin).parent
    assert (package / "js" / f"{name}.js").read_bytes() == (SCRIPTS / f"{name}.min.js").read_bytes()


# Programs that a minifier working on tokens rather than scopes changes silently; each
# returns what shows the change.
PROGRAMS = {
    "object key after default": """() => {
        const x = "local";
        const o = { default: { x: 1 } };
        return [o.default.x, x];
    }""",
    "local name shadowing a global": """() => {
        const f = () => { const Array = 5; return Array + 1; };
        const g = () => Array.isArray([]);
        return [f(), g()];
    }""",
    "label named like a variable": """() => {
        const outer = 2;
        let n = 0;
        outer: for (let i = 0; i < 3; i++) {
          for (let j = 0; j < 3; j++) { n++; if (j === 1) continue outer; }
        }
        return [n, outer];
    }""",
    "less than, not, decrement": """() => {
        let b = 2;
        const r = 0 < !--b;
        return [r, b];
    }""",
    "line comment ended by U+2028": """() => {
        let v = 1;
        // a comment\u2028v = 2;
        return v;
    }""",
    "assignment to a const": """() => {
        const c = 1;
        try {
          c = 2;
        } catch (e) {
          return [c, e instanceof TypeError];
        }
        return [c, false];
    }""",
}


def run_in_node(program: str):
    # node -e runs a script, where "<!--" opens a comment as it does in a page.
    result = subprocess.run([system_node(), "-e", f"console.log(JSON.stringify(({program})()))"],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.parametrize("name", PROGRAMS)
def test_minified_program_gives_the_same_result(tmp_path, name):
    source = tmp_path / "program.js"
    source.write_text(PROGRAMS[name], encoding="utf-8")
    assert run_in_node(minified(source).strip()) == run_in_node(PROGRAMS[name])
