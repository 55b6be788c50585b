# Front door: make deps | build | test | test-asan | bench | bench-<name>
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
# Most tests spend their time waiting on real peers, timers and worlds of
# namespaces (a whole run keeps less than one core busy on average), so CTest
# runs more of them at once than there are cores: at least 8.
TEST_JOBS  ?= $(shell n=$$(nproc); [ $$n -lt 8 ] && n=8; echo $$n)
CMAKE_GEN  := -G Ninja
PACKAGES   := $(shell grep -v '^\s*\#' .ci/apt-packages.txt | grep -v '^\s*$$')

.PHONY: deps deps-src build test test-asan test-tsan bench demo demo-down clean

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

# Debug information is line tables only (-g1): backtraces, sanitizer reports
# and profiles keep their files and lines, and a cold build takes a third less
# time than with full variable information. Configure a build folder of your
# own for a debugger session that needs variables.
REL_FLAGS  := -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
SAN_FLAGS  := -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCMAKE_C_FLAGS_DEBUG="-g1"

# Configure every time: it is quick, and picks up module folders added since.
build:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(REL_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test: deps build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 900

# The long soaks stay out of the sanitizer run (ASAN_CTEST_ARGS= runs them too).
ASAN_CTEST_ARGS ?= -LE long
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DLW_SANITIZE=ON $(SAN_FLAGS) >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(TEST_JOBS) --timeout 900 $(ASAN_CTEST_ARGS)

# ThreadSanitizer over the same tests. Every program that runs the WebRTC stack
# carries its suppressions (platform/webrtc/tsan.supp), the programs the tests
# start included. The long tests run too, since the world's end-to-end cases
# are where the whole programs meet (TSAN_CTEST_ARGS="-LE long" leaves them out).
# One test a core: under TSan the tests compute more than they wait. OpenSSL's
# suppressions (base/tsan.supp) reach every program through TSAN_OPTIONS.
TSAN_BUILD ?= build-tsan
TSAN_CTEST_ARGS ?=
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DLW_TSAN=ON $(SAN_FLAGS) >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=second_deadlock_stack=1:suppressions=$(CURDIR)/base/tsan.supp \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 $(TSAN_CTEST_ARGS)

# Every benchmark is a program bench/<name>.sh or a target lw_bench_<name>;
# each prints lines "bench: <name> <value> <unit>". bench/summary.sh runs them
# all, goes on past one that fails, and ends with a summary line per area.
bench: build
	cmake --build $(BUILD) --target benches -j $(JOBS)
	@BUILD=$(BUILD) bash bench/summary.sh run

bench-%: build
	cmake --build $(BUILD) --target benches -j $(JOBS)
	@if [ -f bench/$*.sh ]; then BUILD=$(BUILD) bash bench/$*.sh; else $(BUILD)/bench/lw_bench_$*; fi

# The product on one machine: the world, a host and a joiner in tmux (root).
demo: build
	@BUILD=$(BUILD) bash tests/world/demo.sh up

demo-down:
	@BUILD=$(BUILD) bash tests/world/demo.sh down

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
