# Front door. `make` builds the release binary build/kestrovan-satellite; `make run` and
# `make test` also install whatever the machine is missing first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

# ARCH picks the Debian architecture of `make`, `make package` and `make test-cross`: the host's
# (amd64) by default, or arm64 or armhf, cross-built with Debian's cross toolchain
# (cmake/toolchains/) into build/release-ARCH and build/test-ARCH.
# Only a command-line ARCH counts: some shells export ARCH=x86_64 for other build systems.
NATIVE_ARCH := $(shell dpkg --print-architecture 2>/dev/null || echo amd64)
ifneq ($(origin ARCH),command line)
ARCH := $(NATIVE_ARCH)
endif
CROSS_ARCHES := arm64 armhf
ifeq ($(ARCH),$(NATIVE_ARCH))
RELEASE_DIR := build/release
RELEASE_OUT := $(CURDIR)/build
DEPS_ARCH :=
CROSS_CMAKE :=
else ifneq ($(filter $(ARCH),$(CROSS_ARCHES)),)
RELEASE_DIR := build/release-$(ARCH)
RELEASE_OUT := $(CURDIR)/$(RELEASE_DIR)
DEPS_ARCH := --arch $(ARCH)
CROSS_CMAKE := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchains/$(ARCH).cmake
else
$(error ARCH=$(ARCH): the packaged architectures are $(NATIVE_ARCH) $(CROSS_ARCHES))
endif
CROSS_TEST_DIR := build/test-$(ARCH)

TEST_DIR := build/test
TSAN_DIR := build/tsan
BENCH_DIR := build/bench
FUZZ_DIR := build/fuzz
FAULTS_DIR := build/faults

.PHONY: all deps build run test unit e2e tsan bench fuzz format clean install package faults faults-build \
  test-cross test-cross-quick cross-figures system-test

all: build

deps:
	@./scripts/install-deps.sh $(DEPS_ARCH)

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release \
	  -DAGENT_BUILD_TESTS=OFF -DCMAKE_RUNTIME_OUTPUT_DIRECTORY=$(RELEASE_OUT) $(CROSS_CMAKE)

# Plain `make` on a machine without the build dependencies stops here with one line that says
# how to install them (make run and make test install them first). `make ARCH=arm64` builds
# build/release-arm64/kestrovan-satellite.
build:
	@./scripts/install-deps.sh --check $(DEPS_ARCH)
	@$(MAKE) --no-print-directory $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# Runs a local hub on 127.0.0.1:8080 and the satellite against it, in build/run/.
run: deps build
	./scripts/run-local.sh

$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DAGENT_SANITIZE=address,undefined -DAGENT_WARNINGS_AS_ERRORS=ON

test: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j 4 --timeout 600

$(TSAN_DIR)/build.ninja:
	cmake -S . -B $(TSAN_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DAGENT_SANITIZE=thread

tsan: deps $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j 4 --timeout 600

$(BENCH_DIR)/build.ninja:
	cmake -S . -B $(BENCH_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release \
	  -DAGENT_BUILD_TESTS=OFF -DAGENT_BUILD_BENCH=ON

# Builds the release binaries and the benchmark programs, then runs every scenario against
# build/kestrovan-satellite; the table goes to $(BENCH_DIR)/results/summary.md.
bench: deps build $(BENCH_DIR)/build.ninja
	cmake --build $(BENCH_DIR) -j $(JOBS) --target bench_all
	./bench/run-all.sh $(BENCH_DIR)

$(FAULTS_DIR)/build.ninja:
	cmake -S . -B $(FAULTS_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DAGENT_BUILD_TESTS=OFF -DAGENT_BUILD_FAULTS=ON

faults-build: build $(FAULTS_DIR)/build.ninja
	cmake --build $(FAULTS_DIR) -j $(JOBS) --target faults_runner

# Fault and load scenarios (test/faults/) against the release binary, on loopback, in about three
# minutes; run as root (the full-disk scenario mounts a small tmpfs). The table of figures goes to
# build/faults/summary.md; one scenario alone: make faults FAULTS_ONLY=garbage
faults: faults-build
	$(FAULTS_DIR)/test/faults/faults_runner --satellite build/kestrovan-satellite \
	  --out build/faults/summary.md $(if $(FAULTS_ONLY),--only $(FAULTS_ONLY))

# Installs the release build under PREFIX, staged below DESTDIR when one is given:
#   make install PREFIX=/usr DESTDIR=/tmp/stage
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_DIR) --prefix "$(PREFIX)"

# The Debian package of the satellite, built by dpkg-buildpackage from debian/ (with the cross
# compiler for ARCH=arm64 or armhf): $(RELEASE_DIR)/kestrovan-satellite_VERSION_ARCH.deb
# (build/release/... for amd64, build/release-arm64/... with ARCH=arm64, build/release-armhf/...
# with ARCH=armhf) and its debug symbols, kestrovan-satellite-dbgsym_VERSION_ARCH.deb. The build
# fails on a warning, a failed hardening-check, or a lintian error or unexplained warning
# (scripts/build-package.sh).
package:
	@./scripts/install-deps.sh $(DEPS_ARCH)
	./scripts/build-package.sh $(ARCH) $(RELEASE_DIR)

# The package on a booted Debian 12 (systemd-nspawn; arm64 under qemu-user): install, the
# not-configured start, a hub job, reload, watchdog, journal priorities, remove and purge; then
# piuparts. The root file system is cached in build/system-test/. As root:
#   make system-test ARCH=amd64|arm64
# The bundled hub runs on the host: it is the build machine's own build (build/kestrovan-hub).
system-test: package
	@./scripts/install-deps.sh --system-test $(DEPS_ARCH)
	@$(MAKE) --no-print-directory build/release/build.ninja ARCH=$(NATIVE_ARCH)
	./scripts/locked-build.sh cmake --build build/release -j $(JOBS) --target kestrovan-hub
	./test/system/run.sh $(ARCH) $(RELEASE_DIR)

# The whole suite (unit and end-to-end, with the bundled hub) of a cross build under qemu-user:
# make test-cross ARCH=arm64 (or armhf). The host's ping, traceroute and SNMP tools stay native.
# make test-cross-quick ARCH=arm64, what CI runs: the unit tests and the end-to-end smoke test
# (test/smoke/) only, in the same build folder.
# UndefinedBehaviorSanitizer only: it needs no shadow memory, so it runs under qemu-user at
# little cost, and it catches the overflows and shifts that a 32-bit long or time_t causes;
# AddressSanitizer and ThreadSanitizer runs stay with the native `make test` and `make tsan`.
# The suite's wall time is written to $(CROSS_TEST_DIR)/suite-time.txt.
CROSS_CTEST_ARGS ?=
$(CROSS_TEST_DIR)/build.ninja:
	cmake -S . -B $(CROSS_TEST_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DAGENT_SANITIZE=undefined -DAGENT_WARNINGS_AS_ERRORS=ON $(CROSS_CMAKE)

test-cross test-cross-quick:
	@[[ -n "$(DEPS_ARCH)" ]] || { echo "make $@ needs ARCH=arm64 or ARCH=armhf" >&2; exit 2; }
	@./scripts/install-deps.sh $(DEPS_ARCH)
	@$(MAKE) --no-print-directory $(CROSS_TEST_DIR)/build.ninja
ifeq ($(MAKECMDGOALS),test-cross-quick)
	cmake --build $(CROSS_TEST_DIR) -j $(JOBS) --target unit_tests
	./scripts/run-cross-suite.sh $(ARCH) $(CROSS_TEST_DIR) -L '^(unit|smoke)$$' $(CROSS_CTEST_ARGS)
else
	cmake --build $(CROSS_TEST_DIR) -j $(JOBS)
	./scripts/run-cross-suite.sh $(ARCH) $(CROSS_TEST_DIR) $(CROSS_CTEST_ARGS)
endif

# libFuzzer targets (clang 14, ASan and UBSan) for every reader of outside input. Each runs for
# FUZZ_SECONDS, seeded from fuzz/corpus/<target>/ and fuzz/regressions/<target>/; the inputs it
# finds go to $(FUZZ_DIR)/corpus/<target>/ and crashes to $(FUZZ_DIR)/artifacts/, never into the
# source tree. Hub data is handled on threads with a 64 MiB stack, so the fuzzers get one too.
FUZZ_SECONDS ?= 15
FUZZ_TARGETS ?= json rpc dispatch config ping_output traceroute_output snmp_output \
  vmware_output ping_params snmp_params traceroute_params vmware_params schedules submissions \
  custom paths text

$(FUZZ_DIR)/build.ninja:
	./scripts/install-deps.sh --fuzz
	cmake -S . -B $(FUZZ_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DAGENT_BUILD_FUZZ=ON -DAGENT_BUILD_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++-14

fuzz: $(FUZZ_DIR)/build.ninja
	./scripts/install-deps.sh --fuzz
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_all
	@ulimit -s 65536; failed=(); \
	for t in $(FUZZ_TARGETS); do \
	  case $$t in \
	    json|rpc|dispatch|config|schedules|submissions|custom) len=65536; dict=json ;; \
	    *_params|vmware_output) len=16384; dict=json ;; \
	    *_output) len=16384; dict=tools ;; \
	    paths) len=4096; dict=paths ;; \
	    *) len=4096; dict= ;; \
	  esac; \
	  seeds=(fuzz/corpus/$$t); \
	  [[ -d fuzz/regressions/$$t ]] && seeds+=(fuzz/regressions/$$t); \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t $(FUZZ_DIR)/artifacts $(FUZZ_DIR)/logs; \
	  log=$(FUZZ_DIR)/logs/$$t.log; \
	  echo "== fuzz_$$t ($(FUZZ_SECONDS) s, log in $$log)"; \
	  if $(FUZZ_DIR)/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=$$len -timeout=10 \
	      -rss_limit_mb=4096 -print_final_stats=1 $${dict:+-dict=fuzz/dict/$$dict.dict} \
	      -artifact_prefix=$(FUZZ_DIR)/artifacts/$$t- \
	      $(FUZZ_DIR)/corpus/$$t "$${seeds[@]}" > $$log 2>&1; then \
	    grep -E '^(#[0-9]+[[:space:]]+DONE|stat::(number_of_executed_units|average_exec_per_sec))' $$log; \
	  else \
	    tail -n 40 $$log; failed+=($$t); \
	  fi; \
	done; \
	if (( $${#failed[@]} )); then echo "fuzz targets with findings: $${failed[*]}"; exit 1; fi

# Sizes, idle memory and CPU of the amd64, arm64 and armhf release builds, the ARM ones under
# qemu-user, and the cross suites' times: build/cross-figures.md (bench/cross-figures.sh).
IDLE_SECONDS ?= 60
cross-figures:
	./bench/cross-figures.sh $(IDLE_SECONDS)

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

clean:
	rm -rf build
