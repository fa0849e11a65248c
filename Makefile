# Everything runs through scripts/setup first, so each target works on a fresh Debian 12 machine.
BUILD      ?= build
ASAN_BUILD ?= build-asan
ARGS       ?=
PYTEST     := /usr/bin/python3 -m pytest

# Let ccache share results between checkouts in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR  := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: setup build run test unit e2e build-asan test-asan bench soak soak-short clean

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

# The whole suite: unit and end-to-end tests on the normal build, then again under ASan + UBSan.
test: unit e2e test-asan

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

# Chaos and soak run against local peers (tests/soak): SOAK=full (about 35 minutes) or SOAK=short
# (under 3 minutes, the form CI can afford).
SOAK ?= full

soak: build
	NODE_CLIENT=$(abspath $(BUILD))/node-client /usr/bin/python3 tests/soak/soak.py --mode $(SOAK)

soak-short:
	$(MAKE) soak SOAK=short

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-bench
