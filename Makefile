# Every target runs scripts/setup first, for its own purpose, so each works on a fresh Debian 12
# machine and installs only what it needs (`make setup` installs everything).
BUILD      ?= build
ASAN_BUILD ?= build-asan
CLANG_BUILD ?= build-clang
FUZZ_BUILD ?= build-fuzz
FUZZ_COVERAGE_BUILD ?= build-fuzz-cov
# Seconds each fuzz target runs: `make fuzz` (7 targets, one after another), and the short pass in `test`.
FUZZ_SECONDS ?= 60
FUZZ_SHORT_SECONDS ?= 25
FUZZ_TARGETS ?=
ARGS       ?=
PYTEST     := /usr/bin/python3 -m pytest
PREFIX     ?= /usr/local
DESTDIR    ?=

# Let ccache share results between checkouts in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR  := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: setup setup-build setup-test setup-demo setup-bench setup-fuzz setup-package build pgo-profile run demo test unit e2e install package test-package build-asan test-asan build-clang test-clang bench soak soak-short fuzz fuzz-short build-fuzzers fuzz-coverage clean

setup:
	@bash scripts/setup all

setup-build setup-test setup-demo setup-bench setup-fuzz setup-package:
	@bash scripts/setup $(@:setup-%=%)

# The program is built with profile-guided optimisation: an instrumented build ($(PGO_BUILD)) runs a
# fixed workload of its own (bench/pgo_train.py, a few seconds, local peers only) whenever its binary
# changed, and $(BUILD) is compiled with the profile it wrote. PGO=0 (with a new BUILD folder): without.
PGO        ?= 1
PGO_BUILD  ?= build-pgo
PGO_PROFILE := $(abspath $(PGO_BUILD))/profile

$(BUILD)/build.ninja: CMakeLists.txt | setup-build
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPGO_USE=$(if $(filter 1,$(PGO)),$(PGO_PROFILE))

$(PGO_BUILD)/build.ninja: CMakeLists.txt | setup-build
	cmake -S . -B $(PGO_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPGO_GENERATE=$(PGO_PROFILE)

build: setup-build $(BUILD)/build.ninja $(if $(filter 1,$(PGO)),pgo-profile)
	cmake --build $(BUILD)

pgo-profile: setup-build $(PGO_BUILD)/build.ninja
	cmake --build $(PGO_BUILD) --target node-client bench_hub
	@if [ ! -e $(PGO_PROFILE)/trained ] || [ $(PGO_BUILD)/node-client -nt $(PGO_PROFILE)/trained ]; then \
	  rm -rf $(PGO_PROFILE) && \
	  /usr/bin/python3 bench/pgo_train.py --node $(PGO_BUILD)/node-client --hub $(PGO_BUILD)/bench_hub && \
	  touch $(PGO_PROFILE)/trained; \
	fi

run: build
	./$(BUILD)/node-client $(ARGS)

# A local hub and gateway, the client between them, one request each way; exits non-zero on a failure.
demo: setup-demo build
	/usr/bin/python3 scripts/demo.py --binary $(BUILD)/node-client

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j2

e2e: setup-test build
	NODE_CLIENT=$(abspath $(BUILD))/node-client $(PYTEST) tests/e2e -n 4 -q

# The whole suite: unit and end-to-end tests, the package checks and a short soak on the normal build;
# unit and end-to-end tests again under ASan + UBSan and on a clang 19 build (a fault that one
# compiler's coroutine code hides shows on the other); then a short pass of every fuzz target.
test: setup-test unit e2e test-package soak-short test-asan test-clang fuzz-short

$(CLANG_BUILD)/build.ninja: CMakeLists.txt | setup-test
	cmake -S . -B $(CLANG_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19

build-clang: setup-test $(CLANG_BUILD)/build.ninja
	cmake --build $(CLANG_BUILD)

test-clang: build-clang
	ctest --test-dir $(CLANG_BUILD) --output-on-failure -j2
	NODE_CLIENT=$(abspath $(CLANG_BUILD))/node-client $(PYTEST) tests/e2e -n 4 -q

# Installs the stripped binary, unit, man page and configuration below $(DESTDIR)$(PREFIX).
install: build
	DESTDIR="$(if $(DESTDIR),$(abspath $(DESTDIR)))" cmake --install $(BUILD) --strip --prefix "$(PREFIX)"

# $(BUILD)/node-client_<version>_<arch>.deb
package: setup-package build
	cd $(BUILD) && cpack --config CPackConfig.cmake

test-package: setup-package package
	NODE_CLIENT_BUILD=$(abspath $(BUILD)) $(PYTEST) tests/package -q

$(ASAN_BUILD)/build.ninja: CMakeLists.txt | setup-build
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON

build-asan: setup-build $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD)

test-asan: setup-test build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(ASAN_BUILD) --output-on-failure -j2
	ASAN_OPTIONS=detect_leaks=1 NODE_CLIENT=$(abspath $(ASAN_BUILD))/node-client $(PYTEST) tests/e2e -n 4 -q

# The micro-benchmarks, then the side-by-side figures against nginx and curl (bench/side_by_side.py).
# QUICK=1: a short run (about a minute). IDLE_WINDOW=SECONDS: the window for counting idle wake-ups
# (30, or 5 when quick). NODE_CLIENT=PATH: measure another binary. BENCH_ARGS: more driver options.
NODE_CLIENT ?= $(abspath $(BUILD))/node-client
QUICK       ?=
IDLE_WINDOW ?=
BENCH_ARGS  ?=

bench: setup-bench build
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_BENCH=ON
	cmake --build build-bench
	./build-bench/node_bench $(if $(QUICK),--benchmark_min_time=0.05)
	/usr/bin/python3 bench/side_by_side.py --node $(NODE_CLIENT) --hub build-bench/bench_hub \
	  $(if $(QUICK),--quick) $(if $(IDLE_WINDOW),--idle-seconds $(IDLE_WINDOW)) $(BENCH_ARGS)

# Chaos and soak run against local peers (tests/soak): SOAK=full (about 35 minutes) or SOAK=short
# (under 3 minutes, the form CI can afford).
SOAK ?= full

soak: setup-test build
	NODE_CLIENT=$(abspath $(BUILD))/node-client /usr/bin/python3 tests/soak/soak.py --mode $(SOAK)

soak-short:
	$(MAKE) soak SOAK=short

# libFuzzer targets (fuzz/), built by clang 19 with ASan + UBSan, run one at a time for FUZZ_SECONDS
# each; a finding stops with a non-zero status and stays in $(FUZZ_BUILD)/findings/<target>/.
$(FUZZ_BUILD)/build.ninja: CMakeLists.txt fuzz/CMakeLists.txt | setup-fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-19 -DFUZZ=ON

build-fuzzers: setup-fuzz $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) --target fuzzers

fuzz: build-fuzzers
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_TARGETS="$(FUZZ_TARGETS)" bash scripts/fuzz run

fuzz-short:
	$(MAKE) fuzz FUZZ_SECONDS=$(FUZZ_SHORT_SECONDS)

# Coverage of each target's source files reached by what the fuzz runs collected (run `make fuzz` first).
$(FUZZ_COVERAGE_BUILD)/build.ninja: CMakeLists.txt fuzz/CMakeLists.txt | setup-fuzz
	cmake -S . -B $(FUZZ_COVERAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DFUZZ=ON -DFUZZ_COVERAGE=ON

fuzz-coverage: setup-fuzz $(FUZZ_COVERAGE_BUILD)/build.ninja
	cmake --build $(FUZZ_COVERAGE_BUILD) --target fuzzers
	FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_COVERAGE_BUILD=$(FUZZ_COVERAGE_BUILD) FUZZ_TARGETS="$(FUZZ_TARGETS)" bash scripts/fuzz coverage

clean:
	rm -rf $(BUILD) $(PGO_BUILD) $(ASAN_BUILD) $(CLANG_BUILD) build-bench $(FUZZ_BUILD) $(FUZZ_COVERAGE_BUILD)
