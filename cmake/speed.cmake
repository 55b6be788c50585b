# What keeps a cold build short: a fast linker, test code compiled without
# optimisation, and the heavy outside headers parsed once per build instead of
# once per source file.

# mold links the test programs (each carries the WebRTC stack); links were a
# small part of a cold build, so this is a minor saving.
find_program(LW_MOLD mold)
if(LW_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Test code gains nothing from optimisation, and the tests' own files took more
# than half of a release build's compile time (a test file at -O0 compiles in
# well under half its -O2 time): they are compiled at -O0, while the modules
# they drive keep the build's optimisation.
set(LW_TEST_COMPILE_OPTIONS $<$<NOT:$<CONFIG:Debug>>:-O0>)

# Precompiled headers. Every module's and every test's source files share two
# of them (the libraries' flags and the tests' differ, and a precompiled header
# serves only the flags it was made with). Each is made once by a small target
# of its own, and reused by all the others. Optimised code does without: with a
# precompiled header GCC 12 reports its false out-of-bounds warnings inside the
# standard library's inlined string code, which stop the build.
option(LW_PCH "Precompile the standard library, {fmt}, JSON and GoogleTest headers" ON)
set(LW_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
  <expected> <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <span>
  <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
if(LW_PCH)
  if(CCACHE_PROGRAM)
    # ccache caches compiles that use a precompiled header only when told it
    # may ignore the header's macros and time stamps.
    set(_launcher ${CMAKE_COMMAND} -E env
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
  endif()
  set(_empty ${PROJECT_BINARY_DIR}/lw_pch_empty.cpp)
  if(NOT EXISTS ${_empty})
    file(WRITE ${_empty} "")
  endif()
  add_library(lw_pch_lib OBJECT EXCLUDE_FROM_ALL ${_empty})
  target_link_libraries(lw_pch_lib PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(lw_pch_lib PRIVATE ${LW_PCH_HEADERS})
  add_library(lw_pch_test OBJECT ${_empty})
  target_compile_options(lw_pch_test PRIVATE ${LW_TEST_COMPILE_OPTIONS})
  target_link_libraries(lw_pch_test PRIVATE fmt::fmt nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
  target_precompile_headers(lw_pch_test PRIVATE ${LW_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endif()

# lw_library_code(<target>) / lw_test_code(<target>): what every module
# library, and every test program, is compiled with.
function(lw_library_code target)
  if(LW_PCH AND CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_precompile_headers(${target} REUSE_FROM lw_pch_lib)
  endif()
endfunction()
function(lw_test_code target)
  target_compile_options(${target} PRIVATE ${LW_TEST_COMPILE_OPTIONS})
  if(LW_PCH)
    target_precompile_headers(${target} REUSE_FROM lw_pch_test)
  endif()
endfunction()
