# Everything runs through scripts/setup first, so each target works on a fresh Debian 12 machine.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_COVERAGE_BUILD ?= build-fuzz-cov
# Seconds each fuzz target runs: `make fuzz` (5 targets, one after another), and the short pass in `test`.
FUZZ_SECONDS ?= 60
FUZZ_SHORT_SECONDS ?= 25
FUZZ_TARGETS ?=
ARGS       ?=
PYTEST     := /usr/bin/python3 -m pytest

# Let ccache share results between checkouts in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR  := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: setup build run test unit e2e build-asan test-asan bench fuzz fuzz-short build-fuzzers fuzz-coverage clean

setup:
	@bash scripts/setup

$(BUILD)/build.ninja: CMakeLists.txt | setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD)

run: build
	./$(BUILD)/node-client $(ARGS)

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j2

e2e: build
	NODE_CLIENT=$(abspath $(BUILD))/node-client $(PYTEST) tests/e2e -n 4 -q

# The whole suite: unit and end-to-end tests on the normal build, then again under ASan + UBSan, then
# a short pass of every fuzz target.
test: unit e2e test-asan fuzz-short

$(ASAN_BUILD)/build.ninja: CMakeLists.txt | setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON

build-asan: setup $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(ASAN_BUILD) --output-on-failure -j2
	ASAN_OPTIONS=detect_leaks=1 NODE_CLIENT=$(abspath $(ASAN_BUILD))/node-client $(PYTEST) tests/e2e -n 4 -q

bench: setup
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_BENCH=ON
	cmake --build build-bench
	./build-bench/node_bench

# libFuzzer targets (fuzz/), built by clang 19 with ASan + UBSan, run one at a time for FUZZ_SECONDS
# each; a finding stops with a non-zero status and stays in $(FUZZ_BUILD)/findings/<target>/.
$(FUZZ_BUILD)/build.ninja: CMakeLists.txt fuzz/CMakeLists.txt | setup
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-19 -DFUZZ=ON

build-fuzzers: setup $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) --target fuzzers

fuzz: build-fuzzers
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_TARGETS="$(FUZZ_TARGETS)" bash scripts/fuzz run

fuzz-short:
	$(MAKE) fuzz FUZZ_SECONDS=$(FUZZ_SHORT_SECONDS)

# Coverage of each target's source files reached by what the fuzz runs collected (run `make fuzz` first).
$(FUZZ_COVERAGE_BUILD)/build.ninja: CMakeLists.txt fuzz/CMakeLists.txt | setup
	cmake -S . -B $(FUZZ_COVERAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DFUZZ=ON -DFUZZ_COVERAGE=ON

fuzz-coverage: setup $(FUZZ_COVERAGE_BUILD)/build.ninja
	cmake --build $(FUZZ_COVERAGE_BUILD) --target fuzzers
	FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_COVERAGE_BUILD=$(FUZZ_COVERAGE_BUILD) FUZZ_TARGETS="$(FUZZ_TARGETS)" bash scripts/fuzz coverage

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-bench $(FUZZ_BUILD) $(FUZZ_COVERAGE_BUILD)
