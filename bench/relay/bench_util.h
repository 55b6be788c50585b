// Small helpers shared by the relay benchmarks.
#pragma once

#include <cstdio>
#include <string>

namespace lwbench {

// One figure on a line of its own: "bench: <name> <value> <unit>".
inline void bench(const std::string& name, double v, const char* unit) {
  std::printf("bench: %s %.1f %s\n", name.c_str(), v, unit);
  std::fflush(stdout);
}

}  // namespace lwbench
