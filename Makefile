# The two commands of the README. Both set up a fresh Debian 12 machine first.
BUILD ?= build
JOBS ?= $(shell nproc)
# The Node that scripts/install-deps puts there when the system's is too old
# (see scripts/node-env) comes first for every step that runs node or npm.
export PATH := $(CURDIR)/.tools/node/bin:$(PATH)

.PHONY: run test deps ui build bench clean

deps:
	scripts/install-deps

ui: deps
	scripts/build-page

build: ui
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "pelko needs a display: none is set. Run it on a desktop, or under a virtual one: xvfb-run -a make run"; \
	  exit 1; \
	fi
	$(BUILD)/pelko

test: build
	scripts/run-tests $(BUILD)

bench: build
	scripts/run-benchmarks $(BUILD)

clean:
	rm -rf $(BUILD) ui/dist
