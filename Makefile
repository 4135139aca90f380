# The two commands the README names:
#   make test  installs what is missing, builds the sanitizer build and runs every test, then runs
#              each fuzz target (clang's libFuzzer) for FUZZ_SECONDS
#   make run   builds the release build and runs the gateway in the foreground on the example
#              product directory beside a test SMSC (scripts/run-example: it prints where things
#              are once kivd is up, and ends with kivd's exit status; SMSC=0 starts no test SMSC)
# Further targets: make build (release), make bench (runs the benchmarks), make tsan (the connector
# tests under the thread sanitizer), make clean.

JOBS     ?= $(shell nproc)
ASAN_DIR ?= build/asan
REL_DIR  ?= build/release
FUZZ_DIR ?= build/fuzz
TSAN_DIR ?= build/tsan
FUZZ_SECONDS ?= 20
GEN      := -G Ninja

.PHONY: test run build asan fuzz tsan bench deps clean

deps:
	@scripts/install-deps

$(ASAN_DIR)/build.ninja: | deps
	cmake -S . -B $(ASAN_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON

# The fuzz targets are built with clang (libFuzzer) in a build of their own.
$(FUZZ_DIR)/build.ninja: | deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DKIV_FUZZ=ON \
	  -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_BENCH=OFF -DKIV_FUZZ_SECONDS=$(FUZZ_SECONDS)

$(REL_DIR)/build.ninja: | deps
	cmake -S . -B $(REL_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF

asan: deps $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)

fuzz: deps $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS)

# Unit and end-to-end tests on the sanitizer build, then every fuzz target for FUZZ_SECONDS.
test: asan fuzz
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600
	cd $(FUZZ_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

$(TSAN_DIR)/build.ninja: | deps
	cmake -S . -B $(TSAN_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DKIV_TSAN=ON -DKIV_BUILD_BENCH=OFF

# The connector tests (the threaded part) under the thread sanitizer; the first report fails the
# run. tests/tsan.supp silences only libraries that are not built with the sanitizer.
tsan: deps $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS) --target tests_connector
	cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 \
	  suppressions=$(CURDIR)/tests/tsan.supp $(TSAN_OPTIONS)" \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -R '^connector/'

build: deps $(REL_DIR)/build.ninja
	cmake --build $(REL_DIR) -j $(JOBS)

run: build
	@scripts/run-example $(REL_DIR)

bench: build
	@for b in $(REL_DIR)/bench/bench_*; do echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done

clean:
	rm -rf build
