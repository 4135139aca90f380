# The two commands the README names:
#   make test  installs what is missing, builds the sanitizer build and runs every test
#   make run   builds the release build and runs the gateway on the example product directory
# Further targets: make build (release), make bench (runs the benchmarks), make clean.

JOBS     ?= $(shell nproc)
ASAN_DIR ?= build/asan
REL_DIR  ?= build/release
GEN      := -G Ninja

.PHONY: test run build asan bench deps clean

deps:
	@scripts/install-deps

$(ASAN_DIR)/build.ninja: | deps
	cmake -S . -B $(ASAN_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON

$(REL_DIR)/build.ninja: | deps
	cmake -S . -B $(REL_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF

asan: deps $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)

test: asan
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

build: deps $(REL_DIR)/build.ninja
	cmake --build $(REL_DIR) -j $(JOBS)

run: build
	scripts/run-example $(REL_DIR)

bench: build
	@for b in $(REL_DIR)/bench/bench_*; do echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done

clean:
	rm -rf build
