# The front door: `make` builds the release binary, `make test` builds and runs
# every test, `make run ARGS="..."` builds and runs vorn, `make install` (PREFIX,
# DESTDIR) and `make package` (the Debian package) install and package it.
BUILD ?= build
SAN_BUILD ?= build-san
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all build test run install package sanitize fuzz bench setup clean

all: build

setup:
	@scripts/setup

$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Only vorn's own target, so a first run does not compile the test suite.
run: setup $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS) --target vorn
	@$(BUILD)/cli/cmd/vorn/vorn $(ARGS)

# Installing builds what is installed and nothing else (no tests). The binary is
# installed stripped, as the package has it: its symbol table only costs start-up.
install: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target vorn vorn_completions
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# $(BUILD)/vorn_<version>_<arch>.deb, installed under /usr.
package: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target vorn vorn_completions
	cd $(BUILD) && cpack -G DEB

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: setup
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

# libFuzzer targets, built with clang++ (not part of CI). The unpack fuzzer starts
# from build-fuzz/archive-seeds: vorn_archive_fuzz build-fuzz/archive-seeds.
# clang 16 implements concepts fully but still reports an older __cpp_concepts, which
# hides libstdc++ 12's std::expected; the define tells the header what is true.
fuzz:
	@scripts/setup fuzz
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-16 \
	  "-DCMAKE_CXX_FLAGS=-U__cpp_concepts -D__cpp_concepts=202002L" -DVORN_FUZZ=ON -DVORN_TESTS=OFF
	cmake --build build-fuzz -j $(JOBS) --target vorn_json_fuzz vorn_archive_fuzz vorn_archive_fuzz_seeds \
	  vorn_service_log_fuzz vorn_operator_sse_fuzz vorn_operator_object_fuzz vorn_keys_fuzz vorn_line_parse_fuzz \
	  vorn_http_server_fuzz
	mkdir -p build-fuzz/archive-seeds && build-fuzz/cli/internal/command/vorn_archive_fuzz_seeds build-fuzz/archive-seeds

bench: build
	bench/startup.sh $(BUILD)/cli/cmd/vorn/vorn

clean:
	rm -rf $(BUILD) $(SAN_BUILD) build-fuzz
