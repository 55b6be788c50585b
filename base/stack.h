// Giving back the stack memory a thread no longer uses.
#pragma once

#include <cstddef>

namespace base {

// A thread that once ran deep (a TLS handshake, parsing a request) and now
// waits for a long time keeps those stack pages resident though nothing
// below its current frame is live. This hands the pages below the caller's
// frame (less a safety margin) back to the system; touching them again later
// gets fresh zeroed pages. Returns the bytes of stack it covered (0 when it
// did nothing: sanitizer builds, which keep their own records of stack
// memory, or when the stack's bounds are unknown).
size_t ReleaseUnusedStack();

}  // namespace base
