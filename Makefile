# Front door: `make run` and `make test`. Everything else is a convenience.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
SIM_PORT ?= 30401
DEMO_SYMBOL ?= AAPL

.PHONY: deps configure build run test bench fuzz test-asan test-tsan test-sanitize clean

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Starts the simulated gateway on loopback, then the viewer on a demo symbol; the
# simulator stops when the window closes.
run: build
	@bash scripts/run-demo $(BUILD) $(SIM_PORT) $(DEMO_SYMBOL)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE fuzz_long

bench: build
	@bash scripts/run-bench $(BUILD)

fuzz: build
	@cd $(BUILD) && ctest --output-on-failure -L fuzz_long

# The C++ suites under a sanitizer, each in a Debug build of its own.
SANITIZED_LABELS = 'unit|integration|faults|stability'

test-asan: deps
	@cmake -S . -B $(BUILD)-asan -G Ninja -DOSTREL_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(BUILD)-asan -j $(JOBS) --target gtests
	@cd $(BUILD)-asan && ctest --output-on-failure -L $(SANITIZED_LABELS)

test-tsan: deps
	@cmake -S . -B $(BUILD)-tsan -G Ninja -DOSTREL_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS) --target gtests
	@cd $(BUILD)-tsan && ctest --output-on-failure -L $(SANITIZED_LABELS)

test-sanitize: test-asan test-tsan

clean:
	@rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan
