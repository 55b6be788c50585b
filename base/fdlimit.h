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

// The default cap on connections one server holds at once: a quarter of the
// open-file limit, so a flood on one server leaves descriptors for the
// others and for the connections each one dials, at least 64, and at most
// 10000 (each connection also costs a thread). Far above normal use.
uint64_t DefaultConnCap();

}  // namespace base
