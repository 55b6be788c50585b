// The process's open-file limit: raised once at start, read to size the
// connection caps of the servers.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace base {

// Raises the soft open-file limit to the hard one (an unlimited hard limit
// means the kernel's per-process ceiling) and returns the new soft limit. The
// common soft default of 1024 lets a few hundred connections starve every
// server of the process; what the administrator allows is the real bound.
Result<uint64_t> RaiseOpenFileLimit();

// The soft open-file limit now.
uint64_t OpenFileLimit();

}  // namespace base
