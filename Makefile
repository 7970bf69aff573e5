# Sumbrel's front door: `make test` and `make run` set up a fresh Debian
# machine, build the debug preset and run the tests or an example call.
#
#   make test    install what is missing, configure, build, run ctest
#   make run     build, then run examples/board/call.sim through sumbrel-sim
#   make build   configure and build only
#   make clean   remove the debug build

PRESET := debug
BUILD := build/$(PRESET)
PACKAGES := cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev python3
# apt-get needs root; sudo only when we are not root already.
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
JOBS := $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps configure build test run clean

all: build

deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: build
	$(BUILD)/sumbrel-sim --dir examples/board examples/board/call.sim

clean:
	rm -rf $(BUILD)
