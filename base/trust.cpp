/*
 * Picks the extra CA path anew on each call, from a mutex-guarded override or else the
 * environment.
 */
#include "base/trust.h"

#include <cstdlib>
#include <mutex>

namespace base {

namespace {
std::mutex mu;
std::optional<std::string> override_path;
}  // namespace

std::string ExtraCAFile() {
  {
    std::lock_guard lk(mu);
    // A set but empty override also wins, hiding the variable.
    if (override_path) return *override_path;
  }
  const char* v = std::getenv("LANTERNWEIR_EXTRA_CA");
  return v ? std::string(v) : std::string();
}

void SetExtraCAFile(std::optional<std::string> path) {
  std::lock_guard lk(mu);
  override_path = std::move(path);
}

}  // namespace base
