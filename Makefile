# Everything runs through scripts/setup first, so each target works on a fresh Debian 12 machine.
BUILD      ?= build
ASAN_BUILD ?= build-asan
ARGS       ?=
PYTEST     := /usr/bin/python3 -m pytest
PREFIX     ?= /usr/local
DESTDIR    ?=

# Let ccache share results between checkouts in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR  := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: setup build run demo test unit e2e install package test-package build-asan test-asan bench soak soak-short clean

setup:
	@bash scripts/setup

$(BUILD)/build.ninja: CMakeLists.txt | setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD)

run: build
	./$(BUILD)/node-client $(ARGS)

# A local hub and gateway, the client between them, one request each way; exits non-zero on a failure.
demo: build
	/usr/bin/python3 scripts/demo.py --binary $(BUILD)/node-client

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j2

e2e: build
	NODE_CLIENT=$(abspath $(BUILD))/node-client $(PYTEST) tests/e2e -n 4 -q

# The whole suite: unit and end-to-end tests and the package checks on the normal build, then unit
# and end-to-end tests again under ASan + UBSan.
test: unit e2e test-package soak-short test-asan

# Installs the stripped binary, unit, man page and configuration below $(DESTDIR)$(PREFIX).
install: build
	DESTDIR="$(if $(DESTDIR),$(abspath $(DESTDIR)))" cmake --install $(BUILD) --strip --prefix "$(PREFIX)"

# $(BUILD)/node-client_<version>_<arch>.deb
package: build
	cd $(BUILD) && cpack --config CPackConfig.cmake

test-package: package
	NODE_CLIENT_BUILD=$(abspath $(BUILD)) $(PYTEST) tests/package -q

$(ASAN_BUILD)/build.ninja: CMakeLists.txt | setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON

build-asan: setup $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(ASAN_BUILD) --output-on-failure -j2
	ASAN_OPTIONS=detect_leaks=1 NODE_CLIENT=$(abspath $(ASAN_BUILD))/node-client $(PYTEST) tests/e2e -n 4 -q

# The micro-benchmarks, then the side-by-side figures against nginx and curl (bench/side_by_side.py).
# QUICK=1: a short run (about a minute). IDLE_WINDOW=SECONDS: the window for counting idle wake-ups
# (30, or 5 when quick). NODE_CLIENT=PATH: measure another binary. BENCH_ARGS: more driver options.
NODE_CLIENT ?= $(abspath $(BUILD))/node-client
QUICK       ?=
IDLE_WINDOW ?=
BENCH_ARGS  ?=

bench: build
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_BENCH=ON
	cmake --build build-bench
	./build-bench/node_bench $(if $(QUICK),--benchmark_min_time=0.05)
	/usr/bin/python3 bench/side_by_side.py --node $(NODE_CLIENT) --hub build-bench/bench_hub \
	  $(if $(QUICK),--quick) $(if $(IDLE_WINDOW),--idle-seconds $(IDLE_WINDOW)) $(BENCH_ARGS)

# Chaos and soak run against local peers (tests/soak): SOAK=full (about 35 minutes) or SOAK=short
# (under 3 minutes, the form CI can afford).
SOAK ?= full

soak: build
	NODE_CLIENT=$(abspath $(BUILD))/node-client /usr/bin/python3 tests/soak/soak.py --mode $(SOAK)

soak-short:
	$(MAKE) soak SOAK=short

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-bench
