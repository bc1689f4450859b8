# The front door. `make demo` builds and runs a session; `make test` installs
# what is missing, builds, and runs every test (plain and sanitized) and each
# fuzz target briefly; `make fuzz` runs each fuzz target for FUZZ_SECONDS
# (default 60).
.PHONY: all build demo test bench fuzz clean

all: build

build:
	scripts/install-deps.sh
	cmake -S . -B build -G Ninja >/dev/null
	cmake --build build

demo:
	scripts/install-deps.sh
	cmake -S . -B build -G Ninja >/dev/null
	cmake --build build --target quorbit-mcp
	scripts/demo.sh

test:
	scripts/test.sh

bench: build
	build/qm_bench

fuzz:
	scripts/fuzz.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz
