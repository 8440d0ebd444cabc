# Vexora Panel. `make run` opens the panel; `make test` runs every test. Both set up what they need first.
BUILD_DIR      ?= build
TEST_BUILD_DIR ?= build-test
PREFIX         ?= /usr/local
JOBS           ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all setup setup-test build run test bench install package screenshots clean

all: build

setup:
	@scripts/setup.sh

setup-test:
	@scripts/setup.sh --test

build: setup
	cmake -S gui -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	cmake --build $(BUILD_DIR) -j$(JOBS)

run: build
	$(BUILD_DIR)/vexora-panel

# Every test, built with AddressSanitizer and UndefinedBehaviorSanitizer; window tests start their own Xvfb.
test: setup-test
	cmake -S gui -B $(TEST_BUILD_DIR) -DCMAKE_BUILD_TYPE=Debug -DPANEL_SANITIZE=ON -DPANEL_TESTS=ON -DPANEL_WERROR=ON >/dev/null
	cmake --build $(TEST_BUILD_DIR) -j$(JOBS)
	cd $(TEST_BUILD_DIR) && ctest --output-on-failure -j$(JOBS)

# Figures (first paint, memory, libraries, idle cost, probe and frame times) against a plain GTK window; see the README.
bench: setup-test
	cmake -S gui -B build-bench -DCMAKE_BUILD_TYPE=Release -DPANEL_TESTS=ON >/dev/null
	cmake --build build-bench -j$(JOBS) --target vexora-panel standin-driver probe-bench close-window first-paint
	scripts/bench.sh build-bench
	scripts/bench-waits.sh build-bench

# The README's pictures (docs/*.png) from the real program under Xvfb.
screenshots: setup-test
	cmake -S gui -B build-bench -DCMAKE_BUILD_TYPE=Release -DPANEL_TESTS=ON >/dev/null
	cmake --build build-bench -j$(JOBS) --target vexora-panel standin-driver close-window
	scripts/screenshots.sh build-bench

install: build
	@mkdir -p "$(PREFIX)" 2>/dev/null; if [ ! -w "$(PREFIX)" ]; then \
	    echo "make install: no write permission on $(PREFIX) (run as root or choose PREFIX=...)" >&2; exit 1; fi
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# A Debian package in $(BUILD_DIR)/ (dpkg-deb and dpkg-shlibdeps come with dpkg-dev); `lintian` checks it.
package: build
	@for tool in dpkg-deb dpkg-shlibdeps; do command -v $$tool >/dev/null || \
	    { echo "make package: $$tool is missing (Debian package dpkg-dev)" >&2; exit 1; }; done
	cd $(BUILD_DIR) && cpack -G DEB

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR)
