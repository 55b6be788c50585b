// Small helpers shared by the store benchmarks.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include "tests/testutil.h"

namespace lwbench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A fresh folder under /tmp, removed when the object goes.
struct TempDir : testutil::TempDir {
  TempDir() : testutil::TempDir("bench-store") {}
};

// CPU seconds of this process (user, system).
struct CPU {
  double user = 0, sys = 0;
  static CPU Now() {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return {ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6, ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6};
  }
};

// Bytes this process read through read(2) and friends so far.
inline long long bytesRead() {
  std::ifstream f("/proc/self/io");
  std::string k;
  long long v;
  while (f >> k >> v)
    if (k == "rchar:") return v;
  return -1;
}

// The single-core SHA-256 rate of `openssl speed` with 16 KiB blocks, MB/s.
inline double opensslSHA256() {
  FILE* p = ::popen("openssl speed -evp sha256 -bytes 16384 -seconds 3 2>/dev/null", "r");
  if (!p) return 0;
  char line[512];
  double kps = 0;
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    if (s.rfind("sha256", 0) == 0 || s.rfind("SHA256", 0) == 0) {
      auto k = s.find_last_of("0123456789.", s.rfind('k'));
      auto start = s.find_last_of(" \t", k);
      kps = std::atof(s.substr(start + 1).c_str());
    }
  }
  ::pclose(p);
  return kps * 1000 / 1e6;
}

inline void print(const char* name, double value, const char* unit) {
  std::printf("bench: %s %.3f %s\n", name, value, unit);
}

}  // namespace lwbench
