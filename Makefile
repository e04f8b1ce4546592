# pellor's entry points. `make run` serves the sample data root on 0.0.0.0:8080;
# `make test` builds with sanitizers and runs every test, the web client's and the browser
# tests included. Both build the web client (web/dist) first, so the executable embeds it.
JOBS ?= $(shell nproc)
BUILD ?= build/release
TEST_BUILD ?= build/test
ADDR ?= 0.0.0.0:8080

# Whatever the client's build reads; web/dist is rebuilt when any of it is newer.
WEB_SOURCES := $(shell find web/src web/public -type f 2>/dev/null) \
	web/index.html web/vite.config.ts web/package.json web/package-lock.json $(wildcard web/tsconfig*.json)

.PHONY: bootstrap web build run test bench clean

bootstrap:
	@scripts/bootstrap

web: bootstrap
	@$(MAKE) --no-print-directory web/dist/index.html

web/dist/index.html: $(WEB_SOURCES) web/node_modules/.package-lock.json
	npm --prefix web run build

build: web
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOR_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS) --target pellor

run: build
	$(BUILD)/pellor -addr $(ADDR) -data data

test: web
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLOR_SANITIZE=ON -DPELLOR_BENCH=OFF
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)

# The micro-benchmarks and the sign-in cost, then pellor against nginx and the disk's write-cycle
# limit (bench/compare.py, which ends with the comparison table; BENCH_SECONDS=2 BENCH_ROUNDS=1
# for a quick pass, see bench/README.md).
bench:
	@scripts/bootstrap bench
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOR_TESTS=OFF -DPELLOR_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	build/bench/storage_bench
	PELLOR_BIN=build/bench/pellor FAKE_BIN=build/bench/fake_orvane bench/signin.sh
	PELLOR_BIN=build/bench/pellor BENCH_TOOLS=build/bench bench/compare.py

clean:
	rm -rf build web/dist
