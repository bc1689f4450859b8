# The front door. `make demo` builds and runs a session; `make test` installs
# what is missing, builds, and runs every test (plain and sanitized) and each
# fuzz target briefly; `make fuzz` runs each fuzz target for FUZZ_SECONDS
# (default 60); `make load` runs the long load run; `make macos` builds the
# universal macOS binary on Linux; `make bundle` packs it into the MCP
# Bundle an assistant app installs in one click.
.PHONY: all build demo test bench bench-micro fuzz load macos bundle clean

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

# The side-by-side table (Release build, pinned Node.js bridges).
bench:
	scripts/bench.sh

# The Google Benchmark suite of the inner pieces and the relay.
bench-micro:
	scripts/install-deps.sh
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build-release --target qm_bench
	build-release/qm_bench

fuzz:
	scripts/fuzz.sh

# The long load run: 20 000 requests through the program and through the
# relay in process (`make test` runs 2 000).
load:
	scripts/install-deps.sh
	cmake -S . -B build -G Ninja >/dev/null
	cmake --build build --target qm_fault_tests
	QM_LOAD_REQUESTS=20000 build/qm_fault_tests --gtest_filter='Load.*'

# The program for macOS (arm64 and x86_64 in one binary), cross-built with the
# pinned toolchain: build-macos/quorbit-mcp.
macos:
	scripts/macos.sh

# The MCP Bundle around that binary, packed and validated with the pinned
# mcpb tool: build-macos/quorbit-mcp.mcpb.
bundle:
	scripts/bundle.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz build-release build-macos build-macos-aarch64 build-macos-x86_64
