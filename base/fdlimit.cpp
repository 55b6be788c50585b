/*
 * Reads and raises the process's soft RLIMIT_NOFILE and derives a connection cap from it. The cap
 * uses the limit at the time of the call, so the limit must be raised first for the cap to reflect
 * it.
 */
#include "base/fdlimit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/text.h"

namespace base {

namespace {

// The kernel refuses descriptors numbered past fs.nr_open whatever the limit.
rlim_t kernelCeiling() {
  auto text = ReadFile("/proc/sys/fs/nr_open");
  if (text) {
    if (auto v = ParseUint(TrimSpace(*text), UINT64_MAX)) return static_cast<rlim_t>(*v);
  }
  // Fallback of 1048576 when the file cannot be read or parsed.
  return 1 << 20;
}

}  // namespace

Result<uint64_t> RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return Failf("open-file limit: {}", std::strerror(errno));
  rlim_t want = rl.rlim_max == RLIM_INFINITY ? kernelCeiling() : rl.rlim_max;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur >= want) return static_cast<uint64_t>(rl.rlim_cur);
  rl.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return Failf("open-file limit {}: {}", want, std::strerror(errno));
  return static_cast<uint64_t>(want);
}

uint64_t OpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  return rl.rlim_cur == RLIM_INFINITY ? static_cast<uint64_t>(kernelCeiling()) : static_cast<uint64_t>(rl.rlim_cur);
}

// A limit of 256 gives 64, 1024 gives 256, and 65536 would give 16384 but is held to 10000.
uint64_t DefaultConnCap() { return std::clamp<uint64_t>(OpenFileLimit() / 4, 64, 10000); }

}  // namespace base
