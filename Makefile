# The two set-up commands are `make demo` and `make test`; both install what is missing first.
# Python and the build tools come from the project's environment .venv (scripts/setup makes it), whatever
# Python is first on PATH.
VENV := $(CURDIR)/.venv
PYTHON := $(VENV)/bin/python
export PATH := $(VENV)/bin:$(PATH)
JOBS ?= $(shell nproc)
BUILD ?= build
BUILD_ASAN ?= build-asan
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(PYTHON)
PYTHONPATH_BUILD = $(CURDIR)/$(BUILD)/python
# Let ccache reuse objects across clones of the repository (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: setup build demo demo-cpp test test-cpp test-python test-sanitize test-new-user bench bench-peers compare wheel clean

setup:
	@scripts/setup

$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The Python quickstart, run against the module just built: the core library, then the module, and
# nothing else; ninja's status line shows how far each has come.
demo: setup $(BUILD)/build.ninja
	@echo "make demo: building the core library (1 of 2; several minutes on a fresh machine)"
	@NINJA_STATUS='[%p, %f of %t] ' cmake --build $(BUILD) -j $(JOBS) --target dazevizer_core
	@echo "make demo: building the Python module (2 of 2)"
	@NINJA_STATUS='[%p, %f of %t] ' cmake --build $(BUILD) -j $(JOBS) --target dazevizer_python
	@echo "make demo: running examples/quickstart.py"
	PYTHONPATH=$(PYTHONPATH_BUILD) $(PYTHON) examples/quickstart.py

demo-cpp: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target demo
	@for e in $(BUILD)/example_*; do echo "== $$(basename $$e)"; $$e || exit 1; done

test: build
	$(MAKE) --no-print-directory test-cpp test-python

test-cpp:
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# The Python tests run in as many processes as there are processors this process may use
# (pytest-xdist; PYTEST_JOBS=N sets the number), then those marked serial (they measure the machine,
# count its threads or cap their own address space) one at a time on their own. Both passes run;
# either failing fails the target.
test-python:
	@jobs=$(or $(PYTEST_JOBS),$$($(PYTHON) -c 'import os; print(len(os.sched_getaffinity(0)))')); status=0; \
	echo "PYTHONPATH=$(PYTHONPATH_BUILD) $(PYTHON) -m pytest -q -n $$jobs -m 'not serial' tests/python"; \
	PYTHONPATH=$(PYTHONPATH_BUILD) $(PYTHON) -m pytest -q -n $$jobs -m 'not serial' tests/python || status=1; \
	echo "PYTHONPATH=$(PYTHONPATH_BUILD) $(PYTHON) -m pytest -q -m serial tests/python"; \
	PYTHONPATH=$(PYTHONPATH_BUILD) $(PYTHON) -m pytest -q -m serial tests/python || status=1; \
	exit $$status

test-sanitize: setup
	cmake -S . -B $(BUILD_ASAN) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDAZEVIZER_SANITIZE=ON \
	  -DDAZEVIZER_PYTHON=OFF -DDAZEVIZER_BENCH=OFF -DDAZEVIZER_EXAMPLES=OFF
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD_ASAN) -j $(JOBS) --output-on-failure

bench: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in $(BUILD)/bench/bench_*; do echo "== $$(basename $$b)"; $$b || exit 1; done

# Side-by-side runs against the embedded stores, indexes and graph libraries of bench/peers. The peers
# install into their own environment here only; PEERS_ARGS passes options (`--help` lists them).
PEERS_VENV ?= $(CURDIR)/$(BUILD)/peers-venv
PEERS_ARGS ?=
bench-peers: build
	bench/peers/setup-venv $(PEERS_VENV)
	PYTHONPATH=$(PYTHONPATH_BUILD) $(PEERS_VENV)/bin/python bench/peers/run.py $(PEERS_ARGS)

# This tree's module against the module of an earlier commit over the standing battery of
# bench/python/compare.py: `make compare BASE=<commit>`, QUICK=1 for the short form; COMPARE_ARGS passes
# options (`--help` lists them). BASE is built in build-compare/<sha> (scripts/compare).
BASE ?=
QUICK ?=
COMPARE_ARGS ?=
compare: setup $(BUILD)/build.ninja
	@test -n "$(BASE)" || { echo "make compare: name the commit to compare with: make compare BASE=<commit>" >&2; exit 2; }
	cmake --build $(BUILD) -j $(JOBS) --target dazevizer_python
	JOBS=$(JOBS) CMAKE_FLAGS='$(CMAKE_FLAGS)' PYTHON=$(PYTHON) scripts/compare $(BASE) $(PYTHONPATH_BUILD) $(if $(QUICK),--quick) $(COMPARE_ARGS)

# A self-contained wheel in dist/: auditwheel copies the shared libraries the module needs beyond the
# manylinux set (spdlog, fmt, ...) into it, so it installs on machines without the development packages.
# pip's -v passes the build's progress through as it comes. The build backend would otherwise take Python's own
# compiler name (g++), and ccache keys on the name: with CMake's own first choices, and the wheel's build folder
# beside $(BUILD), the wheel reuses the objects `make test` compiled.
wheel:
	@scripts/setup wheel
	rm -rf $(BUILD)/wheel-raw dist/dazevizer-*.whl
	CC="$${CC:-cc}" CXX="$${CXX:-c++}" CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip wheel . -v --no-deps --no-build-isolation --disable-pip-version-check -w $(BUILD)/wheel-raw
	auditwheel repair $(BUILD)/wheel-raw/dazevizer-*.whl -w dist
	auditwheel show dist/dazevizer-*.whl
	@echo "make wheel: the wheel is ready: $$(ls dist/dazevizer-*.whl)"

# A new user's first run, offline: the wheel installed into a fresh virtual environment, then the
# README's tour and the quickstart run there (scripts/new_user_test).
test-new-user: wheel
	scripts/new_user_test

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) build-wheel build-compare
