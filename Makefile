# pellor's entry points. `make run` serves the sample data root on 0.0.0.0:8080;
# `make test` builds with sanitizers and runs every test, the web client's and the browser
# tests included; `make deb` builds the Debian package. All build the web client (web/dist)
# first, so the executable embeds it.
JOBS ?= $(shell nproc)
BUILD ?= build/release
TEST_BUILD ?= build/test
ADDR ?= 0.0.0.0:8080
# The Node.js that scripts/bootstrap installs where the system's is too old (scripts/node.lock).
export PATH := $(CURDIR)/build/node/bin:$(PATH)

# Whatever the client's build reads; web/dist is rebuilt when any of it is newer.
WEB_SOURCES := $(shell find web/src web/public -type f 2>/dev/null) \
	web/index.html web/vite.config.ts web/package.json web/package-lock.json $(wildcard web/tsconfig*.json)

.PHONY: bootstrap web build run test soak fuzz tsan deb bench format lint lint-web clean

bootstrap:
	@scripts/bootstrap

web: bootstrap
	@$(MAKE) --no-print-directory web/dist/index.html

web/dist/index.html: $(WEB_SOURCES) web/node_modules/.package-lock.json
	npm --prefix web run build

build: web
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOR_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS) --target pellor

# Editing on without sign-in, so that the sample shows it; a service others can reach wants
# sign-in (the default, auto, is off without it).
run: build
	$(BUILD)/pellor -addr $(ADDR) -data data -doc-editing on

test: web
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLOR_SANITIZE=ON -DPELLOR_BENCH=OFF
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)

# The Debian package of the release build, $(BUILD)/pellor_<version>_<arch>.deb: the
# executable with the web client, its man page, the unit, the environment file, the guide and
# the scripts (packaging/deb.sh).
deb: web
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOR_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS) --target deb

# The long forms of the tests that make test runs short: the multi-process tests (four
# processes on the local disk, two machines over GlusterFS) SOAK_ROUNDS times over, each
# round with fresh processes, data roots and volume; then the reliability scenarios of
# backend/tests/reliability_test.cpp at the sizes of their bars (64 stalled 16 MiB senders,
# 8,000 comments with 16 writers and 32 readers, 400,000 missing slugs, 50 kills, 2,000 slow
# and 10,000 idle connections, ...) and the history's kill storm (50 kills during saves,
# deletes and restores) on a Release build, every figure printed as a "[ FIGURE ]" line.
# SOAK_FILTER picks reliability scenarios (a gtest filter).
SOAK_ROUNDS ?= 10
SOAK_BUILD ?= build/soak
SOAK_FILTER ?= Reliability.*:History.KillStorm*
soak: web
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLOR_SANITIZE=ON -DPELLOR_BENCH=OFF
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS) -R 'MultiProcess' --repeat until-fail:$(SOAK_ROUNDS)
	cmake -S . -B $(SOAK_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOR_TESTS=ON -DPELLOR_BENCH=OFF
	cmake --build $(SOAK_BUILD) -j $(JOBS) --target process_test
	PELLOR_SOAK=1 $(SOAK_BUILD)/process_test --gtest_filter='$(SOAK_FILTER)'

# The fuzz targets of backend/fuzz (libFuzzer with ASan and UBSan, built by Debian's clang 19
# in FUZZ_BUILD, apart from the g++ builds), each run FUZZ_SECONDS from the committed corpus;
# new inputs stay in FUZZ_BUILD/corpus. make test replays the committed corpus.
FUZZ_BUILD ?= build/fuzz
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/bootstrap fuzz
	CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPELLOR_TESTS=OFF -DPELLOR_BENCH=OFF -DPELLOR_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	FUZZ_JOBS=$(JOBS) scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The whole test suite built with ThreadSanitizer (g++) and run; the browser and web-client
# tests are left out (they test the client, not threads). TSAN_BUILD keeps it apart.
TSAN_BUILD ?= build/tsan
tsan: web
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLOR_TSAN=ON -DPELLOR_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) -E '^(e2e_|web_)'

# The micro-benchmarks and the sign-in cost, then pellor against nginx and the disk's write-cycle
# limit (bench/compare.py, which ends with the comparison table; BENCH_SECONDS=2 BENCH_ROUNDS=1
# for a quick pass, see bench/README.md), then Lighthouse on the web client.
bench:
	@scripts/bootstrap bench
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOR_TESTS=OFF -DPELLOR_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	build/bench/storage_bench
	build/bench/public_bench
	build/bench/ratelimit_rss
	build/bench/search_bench
	PELLOR_BIN=build/bench/pellor SEARCH_BENCH=build/bench/search_bench bench/search.sh
	PELLOR_BIN=build/bench/pellor FAKE_BIN=build/bench/fake_orvane bench/signin.sh
	PELLOR_BIN=build/bench/pellor bench/heavy_reads.sh
	PELLOR_BIN=build/bench/pellor BENCH_TOOLS=build/bench bench/compare.py
	PELLOR_BIN=build/bench/pellor node bench/lighthouse/run.mjs

# Style and static checks; make test does not need them. `make format` lays out, with
# clang-format and .clang-format, the lines changed since FORMAT_BASE (by default where this
# branch left main; uncommitted changes count), so untouched code keeps its layout. `make
# lint` fails when such lines are not laid out so, then runs clang-tidy with .clang-tidy over
# the server's sources; clang-tidy 19, since version 14 cannot read the C++23 standard
# library the code uses (std::expected).
# Before the server's checks, `make lint` runs the client's (`make lint-web`): ESLint with
# typescript-eslint's type-checked rules and React's hooks rules over web/src and e2e/
# (web/tools/eslint.config.js, on the TypeScript 6 of web/tools), then scripts/client-size.mjs,
# which fails on a function over 100 lines or a file over 800 lines in web/src.
FORMAT_BASE ?= $(shell git merge-base HEAD main 2>/dev/null || echo HEAD)
LINT_BUILD ?= build/lint
GIT_CLANG_FORMAT = git clang-format-14 --binary clang-format-14 --style file

format:
	@scripts/bootstrap lint
	@$(GIT_CLANG_FORMAT) --force $(FORMAT_BASE) -- backend bench

lint-web: bootstrap
	npm --prefix web/tools run --silent lint
	node scripts/client-size.mjs

lint: lint-web
	@scripts/bootstrap lint
	@out=$$($(GIT_CLANG_FORMAT) --diff $(FORMAT_BASE) -- backend bench); \
	if printf '%s\n' "$$out" | grep -q '^diff --git'; then \
	  printf '%s\n' "$$out"; echo "lint: lines above are not laid out as .clang-format says; run make format"; exit 1; \
	fi
	cmake -S . -B $(LINT_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLOR_TESTS=OFF -DPELLOR_BENCH=OFF >/dev/null
	run-clang-tidy-19 -p $(LINT_BUILD) -j $(JOBS) -quiet '/backend/'

clean:
	rm -rf build web/dist
