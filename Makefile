# Front door: make deps | build | test | test-asan | bench | bench-<name>
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja
PACKAGES   := $(shell grep -v '^\s*\#' .ci/apt-packages.txt | grep -v '^\s*$$')

.PHONY: deps deps-src build test test-asan bench demo demo-down clean

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "deps: installing$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends $$missing; \
	else echo "deps: all installed"; fi
	@$(MAKE) --no-print-directory deps-src

# lwIP is built from Debian's source package (cmake/lwip.cmake runs
# `apt-get source`), which needs a deb-src index beside the binary one.
SRC_LIST := /etc/apt/sources.list.d/lanternweir-src.sources
deps-src:
	@if apt-get source --print-uris lwip >/dev/null 2>&1; then echo "deps: source index present"; else \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  echo "deps: adding a deb-src index ($(SRC_LIST))"; \
	  { for f in /etc/apt/sources.list.d/*.sources; do [ -f "$$f" ] && [ "$$f" != "$(SRC_LIST)" ] || continue; \
	      grep -qi '^URIs:.*debian' "$$f" && sed 's/^Types:.*/Types: deb-src/' "$$f" && echo; done; \
	    grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list | grep -i debian | \
	      awk '{printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\n\n", $$2, $$3}'; \
	  } | $$SUDO tee $(SRC_LIST) >/dev/null && $$SUDO apt-get update -qq; fi

# Configure every time: it is quick, and picks up module folders added since.
build:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test: deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

# The long soaks stay out of the sanitizer run (ASAN_CTEST_ARGS= runs them too).
ASAN_CTEST_ARGS ?= -LE long
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DLW_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 $(ASAN_CTEST_ARGS)

# Every benchmark is a program bench/<name>.sh or a target lw_bench_<name>;
# each prints lines "bench: <name> <value> <unit>". bench/summary.sh runs them
# all, goes on past one that fails, and ends with a summary line per area.
bench: build
	@BUILD=$(BUILD) bash bench/summary.sh run

bench-%: build
	@if [ -f bench/$*.sh ]; then BUILD=$(BUILD) bash bench/$*.sh; else $(BUILD)/bench/lw_bench_$*; fi

# The product on one machine: the world, a host and a joiner in tmux (root).
demo: build
	@BUILD=$(BUILD) bash tests/world/demo.sh up

demo-down:
	@BUILD=$(BUILD) bash tests/world/demo.sh down

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
