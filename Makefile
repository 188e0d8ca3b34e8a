# Front door: `make run` starts the server, `make test` runs every test.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CTEST_JOBS ?= 4
ARGS       ?=
PREFIX     ?= /usr/local

CMAKE_FLAGS = -G Ninja -DTARMO_WERROR=ON

.PHONY: all deps build build-asan run test test-unit test-sanitize fuzz bench install clean

all: build

deps:
	@./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DTARMO_SANITIZE=ON -DTARMO_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	./$(BUILD)/TARMOServer $(ARGS)

test: build build-asan
	ctest --test-dir $(BUILD) --output-on-failure --timeout 300 -j $(CTEST_JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure --timeout 300 -j $(CTEST_JOBS)
	@if [ -f fuzz/Makefile.inc ]; then $(MAKE) --no-print-directory fuzz-short; fi

test-unit: build
	ctest --test-dir $(BUILD) --output-on-failure --timeout 300 -L unit -j $(CTEST_JOBS)

test-sanitize: build-asan
	ctest --test-dir $(ASAN_BUILD) --output-on-failure --timeout 300 -j $(CTEST_JOBS)

install: build
	install -d $(DESTDIR)$(PREFIX)/bin $(DESTDIR)$(PREFIX)/share/man/man1
	install -m 755 $(BUILD)/TARMOServer $(DESTDIR)$(PREFIX)/bin/
	if [ -f $(BUILD)/tarmo-tap ]; then install -m 755 $(BUILD)/tarmo-tap $(DESTDIR)$(PREFIX)/bin/; fi
	if [ -f tools/tap/tarmo-tap.1 ]; then install -m 644 tools/tap/tarmo-tap.1 $(DESTDIR)$(PREFIX)/share/man/man1/; fi

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz

-include fuzz/Makefile.inc
