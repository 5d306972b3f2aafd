# The two commands a newcomer needs: `make demo` and `make test`. Both install what is missing.
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests run at least six at a time: most of their time is spent waiting on a paced line, a timer
# or a peer, so on a machine of two cores six at a time take a third of the time two do.
TEST_JOBS ?= $(shell n=$$(nproc); echo $$(( n < 6 ? 6 : n )))
CMAKE_FLAGS ?=
# What the demo runs: the program, the plug-in it loads and the simulated unit.
DEMO_TARGETS = powermon kavex powermon-sim

# The build's own make runs below this one; its directory lines are noise.
MAKEFLAGS += --no-print-directory
# A new build directory gets Ninja, which starts every file as soon as its own inputs are there
# (make waits for whole libraries): the demo's build takes half the time. An existing directory
# keeps the generator it was made with.
GENERATOR = $(if $(wildcard $(BUILD)/CMakeCache.txt),,$(if $(shell command -v ninja),-G Ninja))

.PHONY: all deps configure build test test-quick demo demo-build demo-mqtt fleet soak soak-day fuzz bench sanitize tidy package clean

all: build

deps:
	@bash scripts/install-deps --for test

configure: deps
	@cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DPOWERMON_BENCH=ON \
	  $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS)
	@bash scripts/slow-tests $(BUILD)

# Every test but those labelled slow (each over 20 s).
test-quick: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) -LE slow

# Only what the demo runs, with one line while it builds (the output goes to a log). An existing
# build directory keeps its configuration, so a later `make test` builds on what is there.
demo-build:
	@bash scripts/install-deps --for demo
	@BUILD_LABEL="powermon, the plug-in and powermon-sim" \
	  bash scripts/build-quietly $(BUILD) $(JOBS) "$(CMAKE_FLAGS)" $(DEMO_TARGETS)

demo: demo-build
	@bash scripts/demo $(BUILD)

# The same with a local MQTT broker: what the site publishes, and a control request from afar.
demo-mqtt: demo-build
	@bash scripts/install-deps --for demo-mqtt
	@bash scripts/demo-mqtt $(BUILD)

# 200 powermon processes against one broker, which is stopped and started twice; prints the
# figures of app/README.md (a few minutes). FLEET_ARGS="--sites 50 --seconds 40" for a smaller one.
fleet: demo-build
	@bash scripts/install-deps --for demo-mqtt
	@python3 bench/fleet.py --build $(BUILD) $(FLEET_ARGS)

# A simulated month and two days of the example site on the clock run 1440 times fast (about 33
# minutes): alarms every hour, the line silent and the broker restarted once a day, the page
# polled; a row a simulated day and the checks at the end (docs/soak.md). Not in CI.
SOAK_ARGS ?=
soak: demo-build
	@bash scripts/install-deps --for bench
	@python3 bench/soak.py --build $(BUILD) --days 32 --speed 1440 $(SOAK_ARGS)

# One simulated day of the same at 720 times (about two minutes); CI runs it.
soak-day: demo-build
	@bash scripts/install-deps --for bench
	@python3 bench/soak.py --build $(BUILD) --days 1 $(SOAK_ARGS)

# The Debian package (build/powermon_VERSION_ARCH.deb), made by cpack from the build tree.
package: build
	@bash scripts/install-deps --for package
	@cd $(BUILD) && cpack -G DEB

bench:
	@bash scripts/bench

FUZZ_SECONDS ?= 60
fuzz:
	@bash scripts/fuzz $(FUZZ_SECONDS)

sanitize:
	@bash scripts/sanitize

tidy: configure
	@bash scripts/tidy $(BUILD)

clean:
	rm -rf $(BUILD) build-*
