// Byte copying between two connections, shared by both ends of relay TCP.
#pragma once

#include "platform/net/net.h"

namespace relay::detail {

// Joins `near` (the side that asked for the connection) and `far` (the side
// it was carried to). `far` ending closes both. `near` ending cleanly is passed
// on as a half-close, so a client that shuts its sending side still gets the
// rest of the answer; a failure on `near` closes both.
void Splice(const net::ConnPtr& near, const net::ConnPtr& far);

}  // namespace relay::detail
