# Thin wrappers over CMake and CTest.
JOBS ?= $(shell nproc)
RELEASE := build/release
ASAN := build/asan
FUZZ := build/fuzz
FUZZ_TARGETS := length_block header filename codec tar glob
# Seconds per target: `make fuzz` searches, `make test` only takes a short look.
FUZZ_SECONDS ?= 180
FUZZ_SMOKE_SECONDS ?= 5

# make install [PREFIX=/usr/local] [DESTDIR=...]: the binary, vaulton(1) and
# the completions, from a build of their own without the tests and without the
# test seams ($(RELEASE) and $(ASAN) have them: the tests drive the binary
# through them).
PREFIX ?= /usr/local
INSTALL_BUILD := build/install
# The DESTDIR of the last install is remembered next to CMake's manifest;
# make uninstall uses it unless DESTDIR is given.
INSTALLED_DESTDIR = $(INSTALL_BUILD)/install_destdir
# make package: a .deb from a build of its own, without the tests or the seams.
PACKAGE := build/package

.PHONY: all deps build build-asan test demo bench bench-copy bench-targets clean fuzz-deps fuzz-build fuzz fuzz-smoke install uninstall package

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DVAULTON_TEST_SEAMS=ON >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DVAULTON_SANITIZE=ON -DVAULTON_TEST_SEAMS=ON >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)

test: build build-asan
	@echo "== release build tests =="
	@cd $(RELEASE) && ctest --output-on-failure -j $(JOBS)
	@echo "== ASan+UBSan build tests =="
	@cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory fuzz-smoke

fuzz-deps:
	@scripts/install-fuzz-deps

# The libFuzzer targets, built by their own CMake project under fuzz/.
fuzz-build: fuzz-deps
	@CXX=clang++-16 cmake -S fuzz -B $(FUZZ) >/dev/null
	@cmake --build $(FUZZ) -j $(JOBS)

# Every target over its checked-in seeds, then briefly mutating them; new
# inputs go to a scratch corpus, the seeds stay as they are.
fuzz-smoke: fuzz-build
	@echo "== fuzz targets over their seeds =="
	@mkdir -p $(FUZZ)/artifacts
	@set -e; for t in $(FUZZ_TARGETS); do \
	  rm -rf $(FUZZ)/smoke/$$t && mkdir -p $(FUZZ)/smoke/$$t; \
	  $(FUZZ)/fuzz_$$t -runs=0 $(CURDIR)/fuzz/corpus/$$t 2>$(FUZZ)/smoke/$$t.seeds.log || { cat $(FUZZ)/smoke/$$t.seeds.log; exit 1; }; \
	  $(FUZZ)/fuzz_$$t -max_total_time=$(FUZZ_SMOKE_SECONDS) -artifact_prefix=$(CURDIR)/$(FUZZ)/artifacts/ \
	    $(CURDIR)/$(FUZZ)/smoke/$$t $(CURDIR)/fuzz/corpus/$$t 2>$(FUZZ)/smoke/$$t.log || { tail -60 $(FUZZ)/smoke/$$t.log; exit 1; }; \
	  echo "fuzz_$$t: $$(grep -E 'DONE' $(FUZZ)/smoke/$$t.log | tail -1)"; \
	done

# A longer search per target (FUZZ_SECONDS each); the grown corpora stay in
# $(FUZZ)/corpus, crashing inputs land in $(FUZZ)/artifacts.
fuzz: fuzz-build
	@mkdir -p $(FUZZ)/artifacts
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ)/corpus/$$t; \
	  echo "== fuzz_$$t for $(FUZZ_SECONDS) s"; \
	  $(FUZZ)/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 -artifact_prefix=$(CURDIR)/$(FUZZ)/artifacts/ \
	    $(CURDIR)/$(FUZZ)/corpus/$$t $(CURDIR)/fuzz/corpus/$$t 2>$(FUZZ)/fuzz_$$t.log || { tail -60 $(FUZZ)/fuzz_$$t.log; exit 1; }; \
	  grep -E 'DONE' $(FUZZ)/fuzz_$$t.log | tail -1; \
	done

demo: build
	@scripts/demo $(RELEASE)/vaulton

# Every case of bench/run, then the targets table (bench/targets); BIN=path
# measures another binary, RUNS, TARGET_RUNS, BIG_MIB and TREE_MB shorten it.
bench: build
	@bench/run

# Only the targets table: the folder commands and a large file, each beside its peer.
bench-targets: build
	@bench/targets

# encrypt and decrypt of one large file against a synced copy (dd conv=fsync).
bench-copy: build
	@bench/copy

# Only what is installed is built: the binary and the generated manual page
# and completion scripts.
install: deps
	@cmake -S . -B $(INSTALL_BUILD) -DCMAKE_BUILD_TYPE=Release -DVAULTON_TEST_SEAMS=OFF -DVAULTON_TESTS=OFF >/dev/null
	@cmake --build $(INSTALL_BUILD) -j $(JOBS) --target vaulton docs changelog
	@DESTDIR="$(DESTDIR)" cmake --install $(INSTALL_BUILD) --prefix "$(PREFIX)"
	@printf '%s\n' "$(if $(DESTDIR),$(abspath $(DESTDIR)))" > $(INSTALLED_DESTDIR)

# Removes the files the last `make install` wrote, listed by CMake in its
# manifest, under the DESTDIR that install used (or the one given). Straight
# into the system (no DESTDIR), a file that an installed package owns is kept.
uninstall:
	@test -f $(INSTALL_BUILD)/install_manifest.txt || { echo "uninstall: nothing installed from $(INSTALL_BUILD)"; exit 1; }
	@scripts/uninstall $(INSTALL_BUILD)/install_manifest.txt \
	  "$(if $(filter undefined,$(origin DESTDIR)),$(shell cat $(INSTALLED_DESTDIR) 2>/dev/null),$(DESTDIR))"
	@rm -f $(INSTALL_BUILD)/install_manifest.txt $(INSTALLED_DESTDIR)

package: deps
	@cmake -S . -B $(PACKAGE) -DCMAKE_BUILD_TYPE=Release -DVAULTON_TEST_SEAMS=OFF -DVAULTON_TESTS=OFF >/dev/null
	@cmake --build $(PACKAGE) -j $(JOBS)
	@cd $(PACKAGE) && cpack -G DEB
	@ls $(PACKAGE)/vaulton_*.deb

clean:
	rm -rf build
