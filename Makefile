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

clean:
	rm -rf build
