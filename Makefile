# Build, test and measure velorak.pipeline. Everything runs from .venv, made
# from CPython 3.12 (tools/find-python: $PYTHON, python3.12 on PATH, or pyenv).

VENV        := .venv
PY          := $(VENV)/bin/python
SOURCES     := CMakeLists.txt pyproject.toml $(shell find src -type f 2>/dev/null)
PYTEST_ARGS ?=

.PHONY: build test bench demo browser node dom-script dist check-dist sanitize fuzz memcheck clean

build: $(VENV)/.installed browser

$(VENV)/.created:
	@python=$$(tools/find-python 3.12) && echo "using $$python" && "$$python" -m venv --clear $(VENV)
	$(PY) -m pip install -q --upgrade pip
	@touch $@

$(VENV)/.tools: $(VENV)/.created requirements-dev.txt
	$(PY) -m pip install -q -r requirements-dev.txt
	@touch $@

$(VENV)/.installed: $(VENV)/.tools $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation --force-reinstall --no-deps .
	@touch $@

# Debian's chromium for the browser tests and the demo, unless CHROMIUM names one, and
# the old JavaScript libraries that the browser tests load into pages as page scripts.
JS_LIBRARIES := libjs-prototype libjs-mootools libjs-es5-shim libjs-es6-shim node-core-js-bundle

browser:
	@if [ -n "$${CHROMIUM:-}" ]; then test -x "$$CHROMIUM" || { echo "CHROMIUM=$$CHROMIUM is not executable" >&2; exit 1; }; \
	tools/ensure-debian-packages $(JS_LIBRARIES); \
	else tools/ensure-debian-packages chromium $(JS_LIBRARIES); fi

# Debian's nodejs, which pyright (from PyPI) runs on in the typing test, and its
# uglifyjs, which minifies the DOM script (tests/test_dom_script_minified.py).
node:
	tools/ensure-debian-packages nodejs uglifyjs

# Rewrites the installed copy of the DOM script, committed beside the source, after a
# change to the source; make test fails while the two disagree.
DOM_SCRIPT := src/velorak/pipeline/js/dom_html
dom-script: node
	tools/minify-script $(DOM_SCRIPT).js > $(DOM_SCRIPT).min.js.tmp || { rm -f $(DOM_SCRIPT).min.js.tmp; exit 1; }
	mv $(DOM_SCRIPT).min.js.tmp $(DOM_SCRIPT).min.js

test: build node
	$(PY) -m pytest $(PYTEST_ARGS) tests

bench: build
	$(PY) bench/bench_url.py
	$(PY) bench/bench_browser.py
	$(PY) bench/bench_async.py

demo: build
	$(PY) examples/demo.py

# Reliability runs: the whole suite under ASan/UBSan, a long coverage-guided
# fuzz run, and valgrind memcheck over the url and fake-page tests.
sanitize: build
	tools/sanitize

fuzz: build
	tools/fuzz

memcheck: build
	tools/memcheck

# dist/ gets the sdist and the wheel built from it, retagged manylinux by
# auditwheel repair (nothing needs grafting: the libraries need only libc).
dist: $(VENV)/.tools
	rm -rf dist && $(PY) -m build --outdir dist/unrepaired .
	PATH="$(abspath $(VENV))/bin:$$PATH" $(PY) -m auditwheel repair --wheel-dir dist dist/unrepaired/*.whl
	mv dist/unrepaired/*.tar.gz dist/ && rm -r dist/unrepaired

# The sdist against git ls-files, the repaired wheel's contents and tag, and
# the test suite against that wheel in a fresh venv.
check-dist: build node dist
	tools/check-dist dist

clean:
	rm -rf build dist $(VENV)
