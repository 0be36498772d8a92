# The front door: `make run` starts a node, `make test` proves a clean machine builds and passes.
BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?=
# ctest's slots are half cores: most system and browser entries wait on the nodes' timers rather than compute
# and take one slot, while a unit test or a CPU-heavy entry keeps a core busy and takes two (PROCESSORS).
TEST_JOBS ?= $(shell echo $$((2 * $(JOBS))))
# Line tables are the debug information every build keeps (a backtrace and a profile name file and line): full
# debug information would cost a third of the compile time. A build for a debugger:
#   make build BUILD=build-debug CMAKE_FLAGS="-G Ninja -DCMAKE_BUILD_TYPE=Debug"
CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
# The phone's builds prove the toolchain and the processor, with the same flags.
PHONE_FLAGS = $(CMAKE_FLAGS)
# Sanitizer builds: light optimisation and line tables only, which keeps their build short on a small machine.
SANITIZER_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_CXX_FLAGS_SANITIZE="-O1 -g1"
# Unit tests that exercise threads at once (upserts, snapshots, transfers, scans, the servers and clients).
TSAN_TESTS = models_app_state util_blocking http_server tls_client p2p_media ui_scan ui_send p2p_polling
# A 200 MiB body is too slow to move under ThreadSanitizer within its test's wait; it runs in the other builds.
TSAN_SKIP = Http1Server.BodyOfExactlyTheLimitIsAcceptedOneMoreIsRefused
# These two take every free descriptor away from the whole process for a moment. UBSan's type check probes
# memory through a pipe, so a check on any thread in that moment (a session still closing, Asio's
# cancellation_signal) reports an "invalid vptr" whose "memory cannot be printed": the sanitizer's own fault,
# seen on loaded machines now and then. They run in the normal build.
ASAN_SKIP = ServerTlsListener.SurvivesRunningOutOfDescriptors|Http1Server.ListenerSurvivesRunningOutOfDescriptors

.PHONY: deps test-deps build run unit test test-main test-asan test-tsan test-phone test-libcxx test-arm64 bench \
	fuzz fuzz-smoke format format-check clean run-main build-asan run-asan build-tsan run-tsan build-libcxx \
	run-libcxx build-arm64 run-arm64 build-fuzz run-fuzz

# What building and running the node needs; the tests also need chromium, the npm packages and clang-16.
deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --browser --fuzz --phone --format

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

# Starts the node with its defaults in this folder (identity file and received_media/ land here).
# On a machine without a LAN of its own, try it only inside a namespace: scripts/sandbox make run
run: build
	./$(BUILD)/tessaly $(ARGS)

# The edit-compile-test loop: build, then only the unit tests of the normal build.
unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(TEST_JOBS) -L unit

# The layout check and the normal build first, then scripts/test-stages: the normal build's tests while the
# sanitizer build compiles beside them at the lowest priority (those tests mostly wait on the nodes' timers, so
# the build takes the processor they leave), then each other build and its tests, one after another, but for
# the ARM build, which compiles beside the libc++ build's unit tests in the same way.
test: test-deps format-check build
	@scripts/test-stages

test-main: test-deps build
	@$(MAKE) --no-print-directory run-main
run-main:
	ctest --test-dir $(BUILD) --output-on-failure -j$(TEST_JOBS)

# The node and its unit and system tests with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: build-asan
	@$(MAKE) --no-print-directory run-asan
build-asan: deps
	@cmake -S . -B build-asan $(SANITIZER_FLAGS) -DTESSALY_SANITIZE=ON >/dev/null
	@cmake --build build-asan -j$(JOBS)
run-asan:
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --test-dir build-asan --output-on-failure -j$(TEST_JOBS) -LE browser -E '^($(ASAN_SKIP))$$'

# ThreadSanitizer over the unit tests that run things concurrently.
test-tsan: build-tsan
	@$(MAKE) --no-print-directory run-tsan
build-tsan: deps
	@cmake -S . -B build-tsan $(SANITIZER_FLAGS) -DTESSALY_TSAN=ON >/dev/null
	@cmake --build build-tsan -j$(JOBS) --target $(TSAN_TESTS)
run-tsan:
	@set -e; for t in $(TSAN_TESTS); do \
		echo "tsan: $$t"; TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ./build-tsan/$$t --gtest_brief=1 --gtest_filter=-$(TSAN_SKIP); \
	done

# The phone's two builds: its toolchain (clang with libc++) and its processor (64-bit ARM, under qemu).
test-phone: test-libcxx test-arm64

# clang 16 with libc++, as Termux builds: every unit test, and two whole nodes exchanging a text and a file.
test-libcxx: build-libcxx
	@$(MAKE) --no-print-directory run-libcxx
build-libcxx: deps
	@scripts/install-deps --phone
	@cmake -S . -B build-libcxx $(PHONE_FLAGS) -DCMAKE_TOOLCHAIN_FILE=cmake/clang-libcxx.cmake >/dev/null
	@cmake --build build-libcxx -j$(JOBS)
run-libcxx:
	ctest --test-dir build-libcxx --output-on-failure -j$(TEST_JOBS) -L unit
	ctest --test-dir build-libcxx --output-on-failure -j$(TEST_JOBS) -R '^system_test_exchange\.'

# A cross build for 64-bit ARM: its unit tests under qemu-user, and its node under qemu in a namespace
# exchanging texts and files with a node of the normal build (built by `build`, needed when the tests run).
test-arm64: build build-arm64
	@$(MAKE) --no-print-directory run-arm64
build-arm64: deps
	@scripts/install-deps --phone
	@cmake -S . -B build-arm64 $(PHONE_FLAGS) -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
		-DTESSALY_HOST_BIN=$(abspath $(BUILD))/tessaly >/dev/null
	@cmake --build build-arm64 -j$(JOBS)
run-arm64:
	ctest --test-dir build-arm64 --output-on-failure -j$(TEST_JOBS)

fuzz: test-deps
	fuzz/run.sh

fuzz-smoke: test-deps
	fuzz/run.sh --smoke
build-fuzz: test-deps
	fuzz/run.sh --build-only
run-fuzz: fuzz-smoke

bench: build
	@scripts/install-deps --bench
	TESSALY_BIN=$(BUILD)/tessaly bench/run-all

# The C++ of the node, its tests and its fuzz targets, laid out by .clang-format. The version is pinned: another
# clang-format release lays some constructs out differently, and the check must agree with what `make format` wrote.
CLANG_FORMAT = clang-format-14
FORMAT_SOURCES = $(shell find src tests fuzz -name node_modules -prune -o -type f \( -name '*.cpp' -o -name '*.hpp' \) -print | sort)

format:
	@scripts/install-deps --format
	@$(CLANG_FORMAT) -i $(FORMAT_SOURCES)

# Fails, naming every file that `make format` would change.
format-check:
	@scripts/install-deps --format
	@bad=$$(printf '%s\n' $(FORMAT_SOURCES) | xargs -P $(JOBS) -I{} \
		sh -c '$(CLANG_FORMAT) --dry-run -Werror "$$1" >/dev/null 2>&1 || echo "$$1"' format-check {} | sort); \
	if [ -n "$$bad" ]; then \
		echo "format-check: not laid out as .clang-format says (run make format):"; \
		for f in $$bad; do echo "  $$f"; done; \
		exit 1; \
	fi; \
	echo "format-check: $(words $(FORMAT_SOURCES)) files laid out as .clang-format says"

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz build-libcxx build-arm64
