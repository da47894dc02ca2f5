# Developer shortcuts.  `make format` applies the one style; `make lint` checks
# it (C++ with clang-format, Python with ruff) and type-checks the package.
CXX_SOURCES := $(shell git ls-files 'engine/*.cpp' 'engine/*.h' 'module/*.cpp' 'module/*.h' 'tests/engine/*.cpp' 'tests/fuzz/*.cpp' 2>/dev/null)
PY_PATHS := python tests benchmarks docs

.PHONY: format lint typecheck check test fast build

format:
	clang-format -i $(CXX_SOURCES)
	ruff format $(PY_PATHS)
	ruff check --fix $(PY_PATHS)

lint:
	clang-format --dry-run --Werror $(CXX_SOURCES)
	ruff format --check $(PY_PATHS)
	ruff check $(PY_PATHS)

typecheck:
	mypy

check: lint typecheck

build:
	pip install --no-build-isolation -ve . -Ceditable.rebuild=true -Cbuild-dir=build/{wheel_tag}

test:
	python -m pytest -q tests

fast:
	python -m pytest -q -m fast tests
