# The front door. `make demo` builds and runs a session; `make test` installs
# what is missing, builds, and runs every test (plain and sanitized) and each
# fuzz target briefly; `make fuzz` runs each fuzz target for FUZZ_SECONDS
# (default 60); `make load` runs the long load run.
.PHONY: all build demo test bench fuzz load clean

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

# The long load run: 20 000 requests through the program and through the
# relay in process (`make test` runs 2 000).
load:
	scripts/install-deps.sh
	cmake -S . -B build -G Ninja >/dev/null
	cmake --build build --target qm_fault_tests
	QM_LOAD_REQUESTS=20000 build/qm_fault_tests --gtest_filter='Load.*'

clean:
	rm -rf build build-asan build-tsan build-fuzz
