# Sumbrel's front door: `make test` and `make run` set up a fresh Debian
# machine, build the debug preset and run the tests or an example call.
#
#   make test       install what is missing, configure, build, run ctest
#   make test PRESET=windows
#                   the same for the Windows build (MinGW-w64), its tests
#                   run under Wine in a prefix of the build's own
#   make run        build, then run the real door in this terminal on the
#                   example board in local mode (no caller)
#   make run-telnet build, then run the real door waiting for one telnet
#                   caller on 127.0.0.1:2323 (`telnet 127.0.0.1 2323` from
#                   another terminal)
#   make run-sim    build, then run examples/board/call.sim through sumbrel-sim
#   make package    build the release preset and a Debian package of it
#   make package-windows
#                   build the windows-release preset and its zip,
#                   build/windows-release/sumbrel-VERSION-windows-x64.zip
#   make dos        build the DOS program build/debug/dos/SUMBREL.EXE
#   make build      configure and build only
#   make clean      remove the debug build
#
# PRESET=arm64 or PRESET=armhf does the same for 64-bit or 32-bit ARM Linux:
# Debian's cross compiler and that architecture's libraries (multiarch), and
# the tests under qemu-user (`make test PRESET=arm64`, `make package
# PRESET=armhf`, which builds the arm64-release or armhf-release preset).

PRESET := debug
BUILD := build/$(PRESET)
PACKAGES := cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev python3 \
            pkg-config libvterm-dev libsdl2-dev telnet tmux
# The console protocol's node state is JSON.
PACKAGES += nlohmann-json3-dev
# `sumbrel web`: Boost.Beast and Asio with OpenSSL, libsodium for the
# password's hash; its tests drive Debian's Chromium with Selenium and
# check TLS with openssl and curl, and put Debian's nginx in front of it.
PACKAGES += libboost-dev libssl-dev libsodium-dev openssl curl chromium chromium-driver python3-selenium nginx
# The call log (SUMBREL_LOG) is an SQLite database.
PACKAGES += libsqlite3-dev
# The DOS build's tests (tests/dos): DOSBox runs SUMBREL.EXE, nasm builds the
# test programs of tools/dos.
PACKAGES += dosbox nasm
# sumbrel web's systemd user unit is checked with systemd-analyze.
PACKAGES += systemd
# The benchmarks (bench/door_bench.py screens and perf).
PACKAGES += strace linux-perf
# A cross build's architecture (Debian's name), from its preset: the
# compilers, the libraries the host build links in that architecture, and
# qemu-user with its binfmt entries, so that the tests (Python ones too) run
# the ARM programs as they run any other.
CROSS_ARCH := $(filter arm64 armhf,$(PRESET:-release=))
CROSS_TRIPLET_arm64 := aarch64-linux-gnu
CROSS_TRIPLET_armhf := arm-linux-gnueabihf
ifneq ($(CROSS_ARCH),)
CROSS_TRIPLET := $(CROSS_TRIPLET_$(CROSS_ARCH))
PACKAGES += g++-$(CROSS_TRIPLET) qemu-user qemu-user-binfmt dpkg-dev \
            $(foreach p,libvterm-dev libsdl2-dev libsqlite3-dev libboost-dev libssl-dev libsodium-dev \
                          libgtest-dev libgmock-dev,$(p):$(CROSS_ARCH))
endif
# The preset `make package` builds: the release build of PRESET's machine.
PACKAGE_PRESET := $(if $(CROSS_ARCH),$(CROSS_ARCH)-release,release)
# The Windows build needs only its cross compiler, Wine, GoogleTest's
# sources and the host's g++ for the Linux sumbrel-sim its output is
# compared with; none of the Linux build's libraries.
ifneq ($(filter windows windows-release,$(PRESET)),)
PACKAGES := cmake ninja-build g++ python3 g++-mingw-w64-x86-64-posix wine wine64 googletest groff-base tmux
endif
# The Linux sumbrel-sim that the Windows build's scenarios must match byte
# for byte: built on its own (the door, the emulated PC and the simulator
# only), so the Windows tests need none of the Linux build's packages.
LINUX_SIM_BUILD := build/windows-linux-sim
CONFIGURE_ARGS :=
ifeq ($(PRESET),windows)
CONFIGURE_ARGS := -DSUMBREL_LINUX_SIM=$(CURDIR)/$(LINUX_SIM_BUILD)/sumbrel-sim
endif

# apt-get needs root; sudo only when we are not root already. Two builds
# installing at once (two presets, two clones) wait for each other's dpkg lock.
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
APT_GET := apt-get -o DPkg::Lock::Timeout=600
JOBS := $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps configure build test run run-telnet run-sim package package-windows clean

all: build

deps:
	@if [ -n "$(CROSS_ARCH)" ] && ! dpkg --print-foreign-architectures | grep -qx "$(CROSS_ARCH)"; then \
	  echo "adding the $(CROSS_ARCH) architecture"; \
	  $(SUDO) dpkg --add-architecture $(CROSS_ARCH) && $(SUDO) $(APT_GET) update; \
	fi
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) $(APT_GET) update && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive $(APT_GET) install -y --no-install-recommends $$missing; \
	fi
	@if [ -n "$(CROSS_ARCH)" ]; then $(SUDO) tools/qemu-binfmt $(CROSS_ARCH); fi

configure: deps
	cmake --preset $(PRESET) $(CONFIGURE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
ifeq ($(PRESET),windows)
	cmake -S . -B $(LINUX_SIM_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSUMBREL_SIM_ONLY=ON
	cmake --build $(LINUX_SIM_BUILD) -j $(JOBS) --target sumbrel-sim
	tools/wine-prefix $(BUILD)/wineprefix
endif
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The example board, run from its own folder: local/ holds a drop file for
# port 0 (the sysop alone at the keyboard), line/ one for COM1.
BOARD := examples/board

run: build
	cd $(BOARD) && $(CURDIR)/$(BUILD)/sumbrel local/SUMBREL.CNF

run-telnet: build
	cd $(BOARD) && SUMBREL_COM1=tcp-listen:127.0.0.1:2323,telnet $(CURDIR)/$(BUILD)/sumbrel line/SUMBREL.CNF

run-sim: build
	$(BUILD)/sumbrel-sim --dir $(BOARD) $(BOARD)/call.sim

package: deps
	cmake --preset $(PACKAGE_PRESET)
	cmake --build build/$(PACKAGE_PRESET) -j $(JOBS)
	cd build/$(PACKAGE_PRESET) && cpack -G DEB

package-windows:
	@$(MAKE) --no-print-directory deps PRESET=windows-release
	cmake --preset windows-release
	cmake --build build/windows-release -j $(JOBS) --target package-windows

clean:
	rm -rf $(BUILD)

# The dos.* tests compare with SUMBREL.EXE in DOSBox, which no sanitizer
# sees: make test runs them once, and that is enough.
SANITIZE_BUILD := build/sanitize
test-sanitize: deps
	cmake --preset sanitize
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS) -E '^dos\.'

# libFuzzer comes with clang; the targets are a CMake project of their own.
FUZZ_BUILD := build/fuzz
FUZZ_SECONDS ?= 20
fuzz-deps:
	@$(MAKE) --no-print-directory deps PACKAGES="cmake ninja-build clang libclang-rt-dev"

fuzz: fuzz-deps
	cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS)

# The real DOS build: $(BUILD)/dos/SUMBREL.EXE (small-model .EXE from g++ -m16,
# ld and tools/mkexe.py), with its code and data sizes in $(BUILD)/dos/sizes.txt.
.PHONY: dos
dos: configure
	cmake --build $(BUILD) --target sumbrel_dos
