# The front door. `make demo` builds and runs a session; `make test` installs
# what is missing, builds, and runs every test (plain and sanitized).
.PHONY: all build demo test bench clean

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

clean:
	rm -rf build build-asan build-tsan
