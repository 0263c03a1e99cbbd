# make demo  - build into .venv/<3.13> and price the sample book
# make test  - build and run the tests under CPython 3.13, the default python3 and a free-threaded 3.13t
#              (built once per machine by scripts/python313t); docs build and mypy under 3.13
# make tsan  - the extensions built with ThreadSanitizer, the threaded tests on a 3.13t built with it too
# make sanitize - build with AddressSanitizer and UBSan into build/sanitize and run the tests on it
# make fuzz  - at least 100,000 calls on generated bad input; prints the counts and any crash or hang
# make docs  - the documentation site into site/ (MkDocs)
# make bench - every benchmark under 3.13, and the threads benchmark under 3.13t too
SHELL := /bin/bash
.ONESHELL:
.SHELLFLAGS := -euo pipefail -c

PY313 := $(or $(lastword $(wildcard $(shell pyenv root 2>/dev/null)/versions/3.13*/bin/python3)),$(shell command -v python3.13 2>/dev/null))
PYDEFAULT := $(shell command -v python3 2>/dev/null)

.PHONY: demo test tsan sanitize fuzz bench clean

define check_py313
	if [ -z "$(PY313)" ]; then echo "CPython 3.13 not found (pyenv or python3.13 on PATH)" >&2; exit 1; fi
endef

demo:
	$(check_py313)
	venv=$$(scripts/build-env "$(PY313)" | tail -n 1)
	"$$venv/bin/python" -m kestrum.demo

test:
	$(check_py313)
	pythons=("$(PY313)")
	v313=$$("$(PY313)" -c 'import sys; print(sys.version_info[:2])')
	if [ -n "$(PYDEFAULT)" ] && [ "$$("$(PYDEFAULT)" -c 'import sys; print(sys.version_info[:2])')" != "$$v313" ]; then
	  pythons+=("$(PYDEFAULT)")
	fi
	for py in "$${pythons[@]}"; do
	  venv=$$(scripts/build-env "$$py" | tail -n 1)
	  version=$${venv#.venv/}
	  echo "=== tests under Python $$version ==="
	  KESTRUM_TESTING_DIR="build/py$$version" "$$venv/bin/python" -m pytest -q -p no:cacheprovider tests
	  if [ "$$py" = "$(PY313)" ]; then
	    echo "=== docs build and type checks under Python $$version ==="
	    NO_MKDOCS_2_WARNING=1 "$$venv/bin/mkdocs" build --strict --site-dir build/docs-site
	    "$$venv/bin/python" -m mypy
	    "$$venv/bin/python" scripts/docs-examples
	  fi
	done
	# Without the global lock, the extensions' own locking is what keeps them whole.
	if py313t=$$(scripts/python313t | tail -n 1) && [ -n "$$py313t" ]; then
	  venv=$$(scripts/build-env "$$py313t" | tail -n 1)
	  version=$${venv#.venv/}
	  echo "=== tests under the free-threaded Python $$version ==="
	  KESTRUM_TESTING_DIR="build/py$$version" "$$venv/bin/python" -m pytest -q -p no:cacheprovider tests
	else
	  echo "=== tests under the free-threaded Python 3.13t SKIPPED: the interpreter could not be had (reason above) ==="
	fi

# The documentation site, into site/ (MkDocs; every page's examples run in tests/test_docs.py).
.PHONY: docs
docs:
	$(check_py313)
	$(venv313)
	NO_MKDOCS_2_WARNING=1 "$$venv/bin/mkdocs" build --strict

# The environment of 3.13, made by scripts/build-env unless it is there with
# the current requirements.
define venv313
	venv=.venv/$$("$(PY313)" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
	if [ ! -x "$$venv/bin/python" ] || ! cmp -s requirements-dev.txt "$$venv/.requirements"; then
	  venv=$$(scripts/build-env "$(PY313)" | tail -n 1)
	fi
endef

# Leak detection is off: the interpreter's own allocations would drown it
# (tests/test_leaks.py covers what the extensions keep). An allocation too
# large returns null, as it does without the sanitizer, so that the tests of
# sizes refused up front still see MemoryError. Reports go to files as well,
# since a process stopped by one loses the output pytest captured.
sanitize:
	$(check_py313)
	$(venv313)
	"$$venv/bin/cmake" -S . -B build/sanitize -G Ninja -DPython_EXECUTABLE="$$PWD/$$venv/bin/python" \
	  -DCMAKE_MAKE_PROGRAM="$$PWD/$$venv/bin/ninja" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKESTRUM_TESTING=ON -DKESTRUM_SANITIZE=ON >/dev/null
	"$$venv/bin/cmake" --build build/sanitize
	rm -f build/sanitize/report.*
	echo "=== tests under AddressSanitizer and UBSan ==="
	status=0
	report=$$PWD/build/sanitize/report
	PYTHONPATH=build/sanitize:python LD_PRELOAD="$$(cat build/sanitize/sanitizer-preload)" \
	  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:log_path=$$report \
	  UBSAN_OPTIONS=print_stacktrace=1:log_path=$$report \
	  "$$venv/bin/python" -m pytest -q -p no:cacheprovider tests || status=$$?
	# Warnings (an allocation refused as too large) are not findings.
	if reports=$$(grep -l -E "ERROR: |runtime error:" build/sanitize/report.* 2>/dev/null); then
	  cat $$reports >&2
	  status=1
	fi
	exit $$status

# The threaded tests on a free-threaded interpreter built with ThreadSanitizer
# (its own locking is then visible to the sanitizer) and the extensions built
# with it, reusing the wheels of the plain 3.13t environment, which has the
# same ABI. Findings outside the project are suppressed in tests/tsan.supp,
# each with its reason.
tsan:
	if ! tsanpy=$$(scripts/python313t --tsan | tail -n 1) || [ -z "$$tsanpy" ] \
	   || ! py313t=$$(scripts/python313t | tail -n 1) || [ -z "$$py313t" ]; then
	  echo "=== ThreadSanitizer run SKIPPED: the interpreter could not be had (reason above) ==="
	  exit 0
	fi
	venv=$$(scripts/build-env "$$py313t" | tail -n 1)
	site=$$("$$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
	export PYTHONPATH="$$site"
	"$$venv/bin/cmake" -S . -B build/tsan -G Ninja -DPython_EXECUTABLE="$$tsanpy" \
	  -DCMAKE_MAKE_PROGRAM="$$PWD/$$venv/bin/ninja" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKESTRUM_TESTING=ON -DKESTRUM_TSAN=ON >/dev/null
	"$$venv/bin/cmake" --build build/tsan
	rm -f build/tsan/report.*
	echo "=== threaded tests under ThreadSanitizer ==="
	status=0
	PYTHONPATH="$$PWD/build/tsan:$$PWD/python:$$site" \
	  TSAN_OPTIONS="suppressions=$$PWD/tests/tsan.supp:log_path=$$PWD/build/tsan/report:halt_on_error=0:second_deadlock_stack=1:history_size=7" \
	  "$$tsanpy" -m pytest -q -p no:cacheprovider tests/test_threads.py || status=$$?
	if reports=$$(grep -l "WARNING: ThreadSanitizer" build/tsan/report.* 2>/dev/null); then
	  cat $$reports >&2
	  echo "ThreadSanitizer reported in: $$reports" >&2
	  status=1
	fi
	exit $$status

# The package as built from the sources now, and the test hooks beside it.
fuzz:
	$(check_py313)
	venv=$$(scripts/build-env "$(PY313)" | tail -n 1)
	KESTRUM_TESTING_DIR="build/py$${venv#.venv/}" "$$venv/bin/python" tests/fuzz_main.py

bench:
	$(check_py313)
	venv=$$(scripts/build-env "$(PY313)" | tail -n 1)
	for b in benchmarks/*.py; do "$$venv/bin/python" "$$b"; done
	# The threads benchmark's goal is for calls side by side, without the global lock.
	if py313t=$$(scripts/python313t | tail -n 1) && [ -n "$$py313t" ]; then
	  venv=$$(scripts/build-env "$$py313t" | tail -n 1)
	  echo "=== benchmarks/threads.py under the free-threaded Python ==="
	  "$$venv/bin/python" benchmarks/threads.py
	else
	  echo "=== benchmarks/threads.py under the free-threaded Python SKIPPED: the interpreter could not be had ==="
	fi

clean:
	rm -rf build .venv
