# Front door: `make run` and `make test`. Everything else is a convenience.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
DEMO_SYMBOL ?= AAPL

.PHONY: deps configure build run test bench fuzz test-asan test-tsan test-sanitize clean

deps:
	@bash scripts/install-deps test

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DBUILD_TESTING=ON $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The window as soon as it can be had: only the packages and the two programs the demo needs
# (a build directory that already has the tests keeps them). Then the simulated gateway on a free
# loopback port and the viewer on a demo symbol; the simulator stops when the window closes.
run:
	@echo "make run: checking the packages the viewer and the simulator need"
	@bash scripts/install-deps run
	@if [ ! -f $(BUILD)/CMakeCache.txt ]; then \
	  echo "make run: configuring $(BUILD)/ for the viewer and the simulator only"; \
	  cmake -S . -B $(BUILD) -G Ninja -DBUILD_TESTING=OFF $(CMAKE_FLAGS) >/dev/null; \
	fi
	@echo "make run: building ostrel and ostrel-simgw (a first build takes several minutes)"
	@NINJA_STATUS="make run: [%f/%t] " cmake --build $(BUILD) -j $(JOBS) --target ostrel ostrel-simgw
	@echo "make run: starting the demo market"
	@bash scripts/run-demo $(BUILD) $(DEMO_SYMBOL)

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
