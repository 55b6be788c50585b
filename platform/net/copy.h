// Moving a byte stream from one connection to another.
#pragma once

#include <cstdint>

#include "platform/net/net.h"

namespace net {

struct CopyResult {
  uint64_t bytes = 0;
  bool clean = false;  // src reached its end of stream (not an error on either side)
};

// Copies src into dst until src ends or a call fails. Between two OS sockets
// the bytes go through a kernel pipe and never reach user space; otherwise one
// 256 KiB buffer is used.
CopyResult Copy(Conn& dst, Conn& src);

}  // namespace net
