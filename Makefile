# Build, test and measure velorak.pipeline. Each supported CPython has a venv of
# its own: 3.12, the default, in .venv, and 3.13 in .venv-3.13. CPYTHON picks the
# version for any target (`make test CPYTHON=3.13` is `make test-3.13`), and
# tools/find-python finds its interpreter: $PYTHON312 (or $PYTHON) or $PYTHON313,
# else pythonX.Y on PATH, else pyenv's.

PYTHON_VERSIONS := 3.12 3.13
DEFAULT_VERSION := $(firstword $(PYTHON_VERSIONS))
CPYTHON     ?= $(DEFAULT_VERSION)
ifeq ($(filter $(CPYTHON),$(PYTHON_VERSIONS)),)
$(error CPYTHON=$(CPYTHON): velorak.pipeline builds for CPython $(PYTHON_VERSIONS))
endif
VENV        := $(if $(filter $(DEFAULT_VERSION),$(CPYTHON)),.venv,.venv-$(CPYTHON))
PY          := $(VENV)/bin/python
SOURCES     := CMakeLists.txt pyproject.toml $(shell find src -type f 2>/dev/null)
PYTEST_ARGS ?=
SUBMAKE     := $(MAKE) --no-print-directory

.PHONY: build test test-all $(addprefix test-,$(PYTHON_VERSIONS)) bench bench-url demo browser node dom-script \
	dist dist-wheel check-dist sanitize fuzz memcheck clean

build: $(VENV)/.installed browser

$(VENV)/.created:
	@python=$$(tools/find-python $(CPYTHON)) && echo "using $$python" && "$$python" -m venv --clear $(VENV)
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

# Rewrites the installed copies of the page scripts (the DOM script, the snapshot
# script), committed beside their sources, after a change to a source; make test fails
# while a pair disagrees.
PAGE_SCRIPTS := src/velorak/pipeline/js/dom_html src/velorak/pipeline/js/snapshot
dom-script: node
	@for script in $(PAGE_SCRIPTS); do \
	    tools/minify-script $$script.js > $$script.min.js.tmp || { rm -f $$script.min.js.tmp; exit 1; }; \
	    mv $$script.min.js.tmp $$script.min.js; \
	done

# The whole suite against CPYTHON's build; test-3.13 and the like against that
# version's, test-all against each in turn.
test: build node
	$(PY) -m pytest $(PYTEST_ARGS) tests

$(addprefix test-,$(PYTHON_VERSIONS)): test-%:
	@$(SUBMAKE) test CPYTHON=$*

test-all:
	@for version in $(PYTHON_VERSIONS); do $(SUBMAKE) test CPYTHON=$$version || exit 1; done

# The url figures under each version (urllib.parse, and so the floor, differs
# between them), the browser and snapshot figures under CPYTHON.
bench: build
	@for version in $(PYTHON_VERSIONS); do $(SUBMAKE) bench-url CPYTHON=$$version || exit 1; done
	$(PY) bench/bench_browser.py
	$(PY) bench/bench_async.py
	$(PY) bench/bench_snapshot.py

bench-url: $(VENV)/.installed
	$(PY) bench/bench_url.py

demo: build
	$(PY) examples/demo.py

# Reliability runs: the whole suite under ASan/UBSan, a long coverage-guided
# fuzz run, and valgrind memcheck over the url and fake-page tests, each against
# CPYTHON's venv.
sanitize: build
	VENV=$(VENV) tools/sanitize

fuzz: build
	VENV=$(VENV) tools/fuzz

memcheck: build
	VENV=$(VENV) tools/memcheck

# dist/ gets the sdist and, built from it, one wheel per supported version, each
# retagged manylinux by auditwheel repair (nothing needs grafting: the libraries
# need only libc).
dist: $(VENV)/.tools
	rm -rf dist && $(PY) -m build --sdist --outdir dist .
	@for version in $(PYTHON_VERSIONS); do $(SUBMAKE) dist-wheel CPYTHON=$$version || exit 1; done

# CPYTHON's wheel from the sdist already in dist/.
dist-wheel: $(VENV)/.tools
	rm -rf dist/unrepaired && $(PY) -m build --wheel --outdir dist/unrepaired dist/*.tar.gz
	PATH="$(abspath $(VENV))/bin:$$PATH" $(PY) -m auditwheel repair --wheel-dir dist dist/unrepaired/*.whl
	rm -r dist/unrepaired

# The sdist against git ls-files, each repaired wheel's contents and tag, and the
# test suite against each wheel in a fresh venv of its version.
check-dist: build node dist
	tools/check-dist dist

clean:
	rm -rf build dist .venv $(addprefix .venv-,$(filter-out $(DEFAULT_VERSION),$(PYTHON_VERSIONS)))
