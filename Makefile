# The commands a developer needs; see README.md.
JOBS ?= $(shell nproc)

.PHONY: all deps linux windows sanitize fuzzers tsan test fuzz demo bench clean

all: linux

deps:
	@scripts/install-deps.sh

linux: deps
	cmake --preset linux
	cmake --build --preset linux -j $(JOBS)

windows: deps
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)

sanitize: deps
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)

fuzzers: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target brisan_tests

# Every test natively (linked module and Brisan.so), again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and under Wine (linked
# module and Brisan.7QX).
# Each fuzzer makes a short, fixed run; the reentrancy tests run once more
# under ThreadSanitizer.
test: linux windows sanitize fuzzers tsan
	scripts/wine-prefix.sh build/windows/wineprefix
	scripts/prepare-sanitizers.sh
	ctest --preset linux -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)
	ctest --preset fuzz -j $(JOBS)
	ctest --preset tsan -j $(JOBS)
	ctest --preset windows -j $(JOBS)

# Longer fuzzing: FUZZ_SECONDS per target (default 300).
fuzz: fuzzers
	scripts/fuzz.sh $(or $(FUZZ_SECONDS),300)

demo: linux
	scripts/demo.sh

bench: linux
	scripts/bench.sh

clean:
	rm -rf build out
