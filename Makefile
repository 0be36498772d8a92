# The front door: `make run` starts a node, `make test` proves a clean machine builds and passes.
BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: deps build run test bench fuzz clean

deps:
	@scripts/install-deps --browser

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

# Starts the node with its defaults in this folder (identity file and received_media/ land here).
# On a machine without a LAN of its own, try it only inside a namespace: ../shared/tools/sandbox make run
run: build
	./$(BUILD)/tessaly $(ARGS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

clean:
	rm -rf $(BUILD)
