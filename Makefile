# Front door: `make run` starts the server, `make test` runs every test.
# Each build is a preset of CMakePresets.json, in its folder:
BUILD      := build
ASAN_BUILD := build-asan
TSAN_BUILD := build-tsan
WIN_BUILD  := build-win
JOBS       ?= $(shell nproc)
CTEST_JOBS ?= 4
ARGS       ?=
PREFIX     ?= /usr/local

.PHONY: all deps build build-asan build-tsan windows run test test-unit test-sanitize test-tsan test-tsan-run fuzz bench install deb clean

all: build

deps:
	@./scripts/install-deps.sh

# The end-to-end tests of this build also run the Windows server of $(WIN_BUILD), under wine.
build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

build-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

# The server and its end-to-end tests under the thread sanitizer.
build-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)

# The Windows programs (TARMOServer.exe, tarmo-tap.exe), cross-built with mingw-w64.
windows: deps
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)

run: build
	./$(BUILD)/TARMOServer $(ARGS)

# The wine prefix and server are made ready first, so that no test's time-out
# pays for them; they are ended whatever the tests' outcome. A Windows unit
# test that fails is run once more: under load a program now and then ends
# under wine at its start, with no output, before any test ran.
test: build build-asan build-tsan windows
	./scripts/wine-run.sh $(WIN_BUILD)/wine $(WIN_BUILD)/wine-keeper.exe 0
	@rc=0; \
	ctest --test-dir $(BUILD) --output-on-failure --timeout 300 -j $(CTEST_JOBS) || rc=1; \
	ctest --test-dir $(WIN_BUILD) --output-on-failure --timeout 300 -j $(CTEST_JOBS) --repeat until-pass:2 || rc=1; \
	./scripts/wine-run.sh $(WIN_BUILD)/wine --stop; \
	exit $$rc
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure --timeout 300 -j $(CTEST_JOBS)
	$(MAKE) --no-print-directory test-tsan-run
	@if [ -f fuzz/Makefile.inc ]; then $(MAKE) --no-print-directory fuzz-short; fi

test-unit: build
	ctest --test-dir $(BUILD) --output-on-failure --timeout 300 -L unit -j $(CTEST_JOBS)

test-sanitize: build-asan
	ctest --test-dir $(ASAN_BUILD) --output-on-failure --timeout 300 -j $(CTEST_JOBS)

# Only the end-to-end tests (not the root ones): they make the server's
# threads meet. A race stops the server (exit code 66), so its test fails.
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp
test-tsan: build-tsan test-tsan-run
test-tsan-run:
	$(TSAN_ENV) ctest --test-dir $(TSAN_BUILD) --output-on-failure --timeout 300 -L e2e -LE root -j $(CTEST_JOBS)

# The same files as the package: programs, manual pages, service unit, /etc/default/tarmo-server.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package, in $(BUILD)/.
deb: build
	./scripts/make-deb.sh $(BUILD)

clean:
	-./scripts/wine-run.sh $(WIN_BUILD)/wine --stop
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(WIN_BUILD) build-fuzz

-include fuzz/Makefile.inc
