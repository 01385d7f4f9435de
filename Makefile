# The two commands of the README: `make run` and `make test`.
PRESET ?= default
BUILD_DIR = build/$(PRESET)
ARGS ?=

.PHONY: all deps build run test test-asan test-tsan bench screenshots clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)

run: build
	./$(BUILD_DIR)/harvane $(ARGS)

test: build
	ctest --preset $(PRESET)

test-asan:
	$(MAKE) test PRESET=asan

test-tsan:
	$(MAKE) test PRESET=tsan

bench: deps
	cmake --preset release
	cmake --build --preset release --target harvane_bench
	./build/release/bench/harvane_bench

screenshots: build
	cmake --build --preset $(PRESET) --target harvane_screenshots
	./$(BUILD_DIR)/harvane_screenshots docs

# The libFuzzer targets in fuzz/ (clang, own build directory build/fuzz):
# `make fuzz` runs each for FUZZ_SECONDS (FUZZ_TARGETS picks some of them);
# `make fuzz-ci` is what CI runs.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
.PHONY: fuzz-build fuzz fuzz-ci

fuzz-build: deps
	cmake --preset fuzz
	cmake --build --preset fuzz

fuzz: fuzz-build
	bash fuzz/run.sh $(FUZZ_SECONDS) $(FUZZ_TARGETS)

fuzz-ci: fuzz-build
	bash fuzz/run.sh 20

clean:
	rm -rf build
