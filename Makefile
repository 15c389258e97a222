# The commands a developer needs; see README.md.
JOBS ?= $(shell nproc)

.PHONY: all deps linux windows sanitize test demo bench clean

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

# Every test natively (linked module and Brisan.so), again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and under Wine (linked
# module and Brisan.7QX).
test: linux windows sanitize
	scripts/wine-prefix.sh build/windows/wineprefix
	ctest --preset linux -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)
	ctest --preset windows -j $(JOBS)

demo: linux
	scripts/demo.sh

bench: linux
	scripts/bench.sh

clean:
	rm -rf build out
