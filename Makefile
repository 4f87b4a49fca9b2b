# The two commands of the README.
#   make demo   installs what building and running need, builds, and runs the acquisition example
#               against the built-in chassis simulator.
#   make test   installs that and what the tests add, builds with AddressSanitizer and
#               UndefinedBehaviorSanitizer, and runs every test; then builds the fuzz targets
#               with clang and runs each on its seeds for FUZZ_SECONDS; then runs the end-to-end
#               and service tests again under ThreadSanitizer, in a build of only what they need
#               (about 9 minutes more at -j 2).
JOBS ?= $(shell nproc)
BUILD ?= build
TEST_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
# The end-to-end tests run every thread of the library at once: connection, recorder writer, the
# application's callbacks on the caller's thread; the service tests add the SFTP sessions and their
# watchdog beside the connection thread; the reconnect tests end links and recordings while the
# writer and the application's threads run.
TSAN_TARGETS = test_sim_end_to_end test_core_data_path_e2e test_core_scans test_core_hpi_disconnect test_core_service test_core_reconnect
# ThreadSanitizer cannot map its shadow memory on kernels that randomise addresses with more bits
# than it expects; it runs with address randomisation off where the machine allows that.
NO_ASLR := $(shell setarch $$(uname -m) -R true 2>/dev/null && echo setarch $$(uname -m) -R)

.PHONY: deps deps-test demo build test test-tsan test-fuzz bench clean

# Building and running the library, the simulator and the example.
deps:
	./scripts/install-deps.sh

# That, and what the tests, benchmarks and fuzz targets add.
deps-test:
	./scripts/install-deps.sh --test

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANE_BUILD_TESTS=OFF -DSORVANE_BUILD_BENCH=OFF
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	./scripts/demo.sh $(BUILD)

test: deps-test
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSORVANE_SANITIZE=ON -DSORVANE_BUILD_BENCH=OFF
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	$(MAKE) test-fuzz
	$(MAKE) test-tsan

# A ThreadSanitizer report fails the test that caused it.
test-tsan:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSORVANE_TSAN=ON -DSORVANE_BUILD_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	cd $(TSAN_BUILD) && $(NO_ASLR) ctest --output-on-failure -j $(JOBS) --timeout 300 -R '^(EndToEnd|RecordingEndTest|HelmetScanTest|LocalizationRulesTest|HpiScanTest|ScanRulesTest|HpiFit|ServiceOperations|Reconnect)\.'

# The fuzz targets, built with clang in a tree of their own that builds nothing else (its libraries
# carry coverage hooks only the fuzzer runtime provides), each then fuzzed from its seeds for
# FUZZ_SECONDS, one after the other: a construct that only one compiler takes, or a fault a fuzzer
# finds, fails the run, and the input that found it is left in the tree.
test-fuzz:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	      -DSORVANE_FUZZ=ON -DSORVANE_FUZZ_SECONDS=$(FUZZ_SECONDS) -DSORVANE_BUILD_BENCH=OFF -DSORVANE_BUILD_EXAMPLES=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target run_all_fuzz

bench: deps-test
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANE_BUILD_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	./scripts/bench.sh $(BENCH_BUILD)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD)
