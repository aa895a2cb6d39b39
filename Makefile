# SPDX-License-Identifier: MIT
# make run | make test [CTEST_ARGS=...] | make bench | make sanitize | make install | make uninstall | make deb | make pot
BUILD    ?= build
PREFIX   ?= /usr/local
JOBS     ?= $(shell nproc)
CMAKE_FLAGS ?=
# Suites that run in a QEMU guest or under a compositor carry these labels;
# the sanitizer's runtime has no place there. Nor in the Debian packages and
# the tests of what they install, which build without it.
SANITIZE_EXCLUDE ?= guest|compositor|package

.PHONY: all deps build run test bench sanitize fuzz install uninstall deb pot clean

FUZZ_SECONDS ?= 300

all: build

# What scripts/deps.sh installs (or, as non-root, asks for): each target
# asks for what it needs, and its prerequisites inherit that. make run asks
# for the demo's virtual desktop only where there is no display to run on.
DEPS_FOR ?= build
run: DEPS_FOR = run $(if $(DISPLAY)$(WAYLAND_DISPLAY),,demo)
test sanitize fuzz bench: DEPS_FOR = test

deps:
	@scripts/deps.sh $(DEPS_FOR)

# A build folder that an earlier make as root left behind cannot be written
# by anyone else: said plainly, instead of CMake's "Unable to open cache file".
build: deps
	@for f in $(BUILD) $(BUILD)/CMakeCache.txt; do [ ! -e $$f ] || [ -w $$f ] || \
	  { echo "kivora: $$f is not writable by you (made by root?); as root: rm -rf $(CURDIR)/$(BUILD)" >&2; exit 1; }; done
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/run.sh $(BUILD)

# CTEST_ARGS chooses suites, e.g. CTEST_ARGS='-LE guest' or '-L compositor'.
CTEST_ARGS ?=
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

bench: deps
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build build-release -j $(JOBS)
	bench/run.sh build-release

# G_SLICE=always-malloc: toolkit objects come from malloc too, so that their
# lifetimes are checked as well as our own.
sanitize: deps
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DKIVORA_SANITIZE=ON -DKIVORA_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && G_SLICE=always-malloc ASAN_OPTIONS=detect_leaks=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/support/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) -LE '$(SANITIZE_EXCLUDE)'

# The number rules, then the helper protocol's codec, under libFuzzer, each
# FUZZ_SECONDS long (five minutes).
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVORA_FUZZ=ON \
	  -DBUILD_TESTING=OFF -DKIVORA_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzz_numbers fuzz_inputd
	mkdir -p build-fuzz/corpus build-fuzz/corpus-inputd
	ASAN_OPTIONS=detect_leaks=0 build-fuzz/fuzz_numbers -max_total_time=$(FUZZ_SECONDS) -max_len=64 build-fuzz/corpus
	ASAN_OPTIONS=detect_leaks=0 build-fuzz/protocol/fuzz_inputd -max_total_time=$(FUZZ_SECONDS) -max_len=1024 \
	  build-fuzz/corpus-inputd

# DESTDIR, when set, is honoured by both. make install keeps a record of its
# own of what it wrote (per DESTDIR, under the build folder), which no test,
# package build or other cmake --install overwrites; make uninstall removes
# exactly what is recorded there.
INSTALL_RECORDS = $(BUILD)/kivora-installed
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)
	cmake -DMANIFEST=$(BUILD)/install_manifest.txt -DRECORDS=$(INSTALL_RECORDS) -P tools/install-record.cmake

uninstall:
	cmake -DRECORDS=$(INSTALL_RECORDS) -P tools/uninstall.cmake

# The Debian packages, built by dpkg-buildpackage -b -us -uc from debian/
# (scripts/package.sh), into build-release/.
deb: deps
	DEB_BUILD_OPTIONS="parallel=$(JOBS) $(DEB_BUILD_OPTIONS)" scripts/package.sh build-release

# The texts of the sources into po/kivora.pot, and every catalogue of
# po/LINGUAS merged with it: new texts come in untranslated, for the
# translator (the catalogue test fails until they are translated).
pot: build
	cmake --build $(BUILD) --target pot

clean:
	rm -rf build build-release build-sanitize build-fuzz
