# The two commands a person needs: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests started at once: most end-to-end tests wait on the program's timers and
# on loopback peers rather than on a core, so two per core keep the cores busy
# without starving the probes that run under the program's own time limits; on
# a machine of one to three cores, six (two per core left a third of two cores
# idle). CTest runs everything: the C++ tests, the end-to-end tests, the
# front-end's Vitest tests and the bounded fuzz runs.
TEST_JOBS ?= $(shell n=$$(( $(JOBS) * 2 )); echo $$(( n > 6 ? n : 6 )))
CMAKE_FLAGS ?=

.PHONY: all deps configure build test run bench asan clean

all: build

deps:
	@scripts/deps.sh

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS); fi

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@scripts/check_src_map.sh
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

run: build
	@$(BUILD)/kavra-deck

# Load and timing figures (see bench/README.md); never part of `make test`.
bench: configure
	@scripts/deps.sh bench
	@cmake --build $(BUILD) -j $(JOBS) --target all benchmarks
	@BUILD_DIR=$(BUILD) bench/http/run.sh
	@BUILD_DIR=$(BUILD) bench/gateway/run.sh
	@BUILD_DIR=$(BUILD) bench/gateway/proxy_run.sh
	@BUILD_DIR=$(BUILD) bench/gateway/fast_run.sh
	@BUILD_DIR=$(BUILD) bench/gateway/cpu_run.sh
	@BUILD_DIR=$(BUILD) bench/team_door/run.sh
	@$(BUILD)/bench/dlp/bench_dlp --benchmark_filter='BM_Scan/MiB:1/|BM_ScanRegexEach' --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
	@BUILD_DIR=$(BUILD) bench/startup/run.sh
	@$(BUILD)/bench/atomicfile/bench_atomicfile --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

# The unit tests and the end-to-end tests on an ASan+UBSan build in build-asan;
# any sanitizer report fails it (see README.md). Never part of `make test`.
asan: deps
	@JOBS=$(JOBS) scripts/asan.sh

clean:
	@rm -rf $(BUILD)
