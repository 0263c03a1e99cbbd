# make demo  - build into .venv/<3.13> and price the sample book
# make test  - build and run the tests under CPython 3.13 and the default python3
SHELL := /bin/bash
.ONESHELL:
.SHELLFLAGS := -euo pipefail -c

PY313 := $(or $(lastword $(wildcard $(shell pyenv root 2>/dev/null)/versions/3.13*/bin/python3)),$(shell command -v python3.13 2>/dev/null))
PYDEFAULT := $(shell command -v python3 2>/dev/null)

.PHONY: demo test bench clean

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
	done

bench:
	$(check_py313)
	venv=$$(scripts/build-env "$(PY313)" | tail -n 1)
	for b in benchmarks/*.py; do "$$venv/bin/python" "$$b"; done

clean:
	rm -rf build .venv
