"""tools/compact-script: the installed DOM script is the source minified, and the
minified program is the source's program."""

import importlib.machinery
import importlib.util
import json
import subprocess
from pathlib import Path

import pytest

from support.processes import system_node

ROOT = Path(__file__).resolve().parents[1]
SOURCE = ROOT / "src" / "velorak" / "pipeline" / "js" / "dom_html.js"


@pytest.fixture(scope="module")
def tool():
    loader = importlib.machinery.SourceFileLoader("compact_script", str(ROOT / "tools" / "compact-script"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("compact_script", loader))
    loader.exec_module(module)
    return module


def run_in_node(program: str):
    result = subprocess.run([system_node(), "-e", f"console.log(JSON.stringify(({program})()))"],
                            capture_output=True, text=True, check=True)
    return json.loads(result.stdout)


def test_installed_script_is_the_minified_source(tool):
    installed = Path(importlib.util.find_spec("velorak.pipeline.pagesift").origin).parent / "js" / "dom_html.js"
    text = installed.read_text(encoding="utf-8")
    assert text == tool.compact(SOURCE.read_text(encoding="utf-8"))
    assert text.startswith("()=>{'use strict';") and "//" not in text.replace("://", "")
    node_check = subprocess.run([system_node(), "--check", "-"], input=f"({text})", capture_output=True, text=True)
    assert node_check.returncode == 0, node_check.stderr


# Each part is a place where a careless minifier changes the program: shadowed
# names, names that are also property names and object keys, line breaks that end
# statements, restricted productions, operators that must stay apart, quotes.
PROGRAM = """() => {
  "use strict";
  const results = { __proto__: null };
  const name = "outer", length = 3;
  const shadow = (name) => {
    const inner = (name) => name + "!";
    return inner(name) + length;
  };
  results.shadow = shadow("in") + name;
  const record = { name: name, length: length, "quoted": 'it\\'s', [name]: 1 };
  results.keys = record.name + record.length + record.quoted + record.outer;
  const early = () => {
    return
    record;
  };
  results.early = early() === undefined;
  let counter = 1, other = 2;
  counter
  ++other;
  results.counters = [counter, other];
  const f = function (a, b) { return a - -b + +a; };
  results.operators = f(2, 3);
  const items = [];
  for (const x of [1, 2, 3]) {
    if (x === 2) continue;
    items[items.length] = x * 1e3;
  }
  results.items = items;
  try {
    throw "boom";
  } catch (error) {
    results.caught = typeof error + ":" + error;
  }
  const object = { __proto__: null, next: () => "next" };
  results.next = object.next() + ("next" in object);
  switch (results.items.length) {
    case 2: {
      results.switched = "two";
      break;
    }
    default:
      results.switched = "other";
  }
  return results;
}"""


def test_minified_program_behaves_as_the_source(tool):
    minified = tool.compact(PROGRAM)
    assert "results" not in minified and "shadow" in minified  # renamed; a property kept
    expected = run_in_node(PROGRAM)
    assert expected["early"] is True and expected["counters"] == [1, 3]
    assert run_in_node(minified.strip()) == expected


@pytest.mark.parametrize(("code", "why"), [
    ("const s = `two`;", "template literal"),
    ("const s = 1; /* note */", "block comment"),
    ("const s = 4 / 2;", "division or a regular expression"),
    ("const s = 'two\\\n lines';", "string continues on the next line"),
    ("const a = 1; const s = { a };", "as `key: value`"),
    ("const s = { m() { return 1; } };", "as `key: value`"),
    ("const { a } = document;", "destructuring"),
    ("const f = (a = 1) => a;", "parameters must be plain names"),
    ("const s = navigator;", "'navigator' is neither declared"),
    ("const document = 1;", "also an allowed global"),
])
def test_refuses_what_it_cannot_minify_safely(tool, code, why):
    with pytest.raises(SystemExit, match=f"line [0-9]+: .*{why}"):
        tool.compact(f"() => {{\n  {code}\n}}\n")


def test_an_output_that_does_not_read_back_is_refused(tool, monkeypatch):
    emit = tool.emit
    # Joining the lines turns `return; value;` into `return value;`.
    monkeypatch.setattr(tool, "emit", lambda tokens: emit(tokens).replace("\n", " "))
    with pytest.raises(SystemExit, match="does not read back as the source"):
        tool.compact("() => {\n  const value = 1;\n  return\n  value;\n}\n")
