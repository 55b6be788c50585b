// Byte copying between two connections, shared by both ends of relay TCP.
#pragma once

#include <chrono>

#include "platform/net/net.h"

namespace relay::detail {

// Joins `near` (the side that asked for the connection) and `far` (the side
// it was carried to). `far` ending closes both. `near` ending cleanly is passed
// on as a half-close, so a client that shuts its sending side still gets the
// rest of the answer; a failure on `near` closes both.
//
// With an `idle` limit above zero, a pair that moves no byte either way for
// that long is closed, and so is one whose reader takes no byte for that long;
// the bytes then pass through user space (a kernel splice cannot be watched).
void Splice(const net::ConnPtr& near, const net::ConnPtr& far,
            std::chrono::nanoseconds idle = std::chrono::nanoseconds::zero());

}  // namespace relay::detail
