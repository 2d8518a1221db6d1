# The two commands a newcomer needs:  make demo  and  make test.
# Both install the Debian packages they need first (as root; otherwise they print the command).

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
# The Python the module is built for: Debian's, whose NumPy and pytest the packages install.
PYTHON ?= /usr/bin/python3

.PHONY: deps demo test install sanitize tsan clang bench fuzz build python clean

deps:
	@bash tools/install-deps.sh

CONFIGURE = cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_PYTHON=ON -DPython3_EXECUTABLE=$(PYTHON) \
            $(CMAKE_ARGS) >/dev/null

build: deps
	@$(CONFIGURE)
	@cmake --build build -j $(JOBS)

# The Python module alone: build/python/vorn.*.so (PYTHONPATH=build/python to import it).
python: deps
	@$(CONFIGURE)
	@cmake --build build -j $(JOBS) --target vorn_python

# Builds the demo program alone (not the tests) and runs it.
demo: deps
	@$(CONFIGURE)
	@cmake --build build -j $(JOBS) --target vorn-demo
	@./build/vorn-demo

# Installs the public headers, the static library, the vorn tool, the CMake package
# (find_package(vorn CONFIG) -> vorn::vorn) and vorn.pc under PREFIX.
PREFIX ?= /usr/local
install: deps
	@$(CONFIGURE)
	@cmake --build build -j $(JOBS) --target vorn vorn-tool
	@cmake --install build --prefix $(PREFIX)

test: build
	@cd build && ctest --output-on-failure -j $(JOBS)

# AddressSanitizer + UndefinedBehaviorSanitizer over the whole suite.
sanitize: deps
	@cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_WERROR=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && VORN_SCALE=0.1 ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer over the suites that run threads.
tsan: deps
	@cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVORN_TSAN=ON >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target timer_test autocommit_test concurrency_test buffer_pool_test
	@cd build-tsan && VORN_SCALE=0.1 ctest --output-on-failure -j $(JOBS) -R "Concurrency|Timer|ChunksMadeAhead"

# The whole suite built with clang, Debian's default, warnings as errors: the engine builds
# with both compilers.
clang: deps
	@CXX=clang++ cmake -S . -B build-clang $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WERROR=ON >/dev/null
	@cmake --build build-clang -j $(JOBS)
	@cd build-clang && VORN_SCALE=0.1 ctest --output-on-failure -j $(JOBS)

# libFuzzer over byte patches of a small file with every index kind, closed cleanly
# (damaged_file), with a commit's log pending (damaged_log), and of a larger one whose
# structures span pages and levels (damaged_large), each for FUZZ_SECONDS
# (default 60), with AddressSanitizer and UndefinedBehaviorSanitizer. Not part of `make test`.
# Findings are written to build-fuzz/ as crash-* files; rerun one with the target that
# found it, e.g. ./build-fuzz/vorn-fuzz-damaged_file build-fuzz/crash-...
FUZZ_SECONDS ?= 60
fuzz: deps
	@CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target vorn-fuzz-damaged_file vorn-fuzz-damaged_log vorn-fuzz-damaged_large
	@mkdir -p build-fuzz/corpus build-fuzz/corpus-log build-fuzz/corpus-large
	@cd build-fuzz && ./vorn-fuzz-damaged_file -max_total_time=$(FUZZ_SECONDS) -timeout=20 -rss_limit_mb=4096 corpus
	@cd build-fuzz && ./vorn-fuzz-damaged_log -max_total_time=$(FUZZ_SECONDS) -timeout=20 -rss_limit_mb=4096 corpus-log
	@cd build-fuzz && ./vorn-fuzz-damaged_large -max_total_time=$(FUZZ_SECONDS) -timeout=60 -rss_limit_mb=4096 corpus-large

# Every benchmark, Vorn and SQLite side by side in each: workload W and the read phases,
# batch ingest and index builds, the primary index, the scale run (1M, 10M and 20M rows:
# long), the Python range read, then the micro-benchmarks.
bench: deps
	@cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVORN_BENCH=ON -DVORN_PYTHON=ON -DPython3_EXECUTABLE=$(PYTHON) >/dev/null
	@cmake --build build-bench -j $(JOBS) --target vorn-bench vorn_python
	@./build-bench/vorn-bench $(BENCH_ARGS)
	@./build-bench/vorn-bench --write
	@./build-bench/vorn-bench --primary
	@./build-bench/vorn-bench --composite
	@./build-bench/vorn-bench --scale
	@PYTHONPATH=build-bench/python $(PYTHON) bench/python_read_bench.py
	@./build-bench/vorn-bench --micro

clean:
	rm -rf build build-asan build-tsan build-clang build-bench build-fuzz
