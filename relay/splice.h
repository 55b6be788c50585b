// Byte copying between two connections, shared by both ends of relay TCP.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "platform/net/net.h"

namespace relay::detail {

inline constexpr size_t kCopyBuf = 64 * 1024;

// Copies src into dst until src ends or a call fails; true at a clean end of
// stream.
inline bool Copy(net::Conn& dst, net::Conn& src) {
  std::vector<uint8_t> buf(kCopyBuf);
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return false;
    if (*n == 0) return true;
    if (!dst.Write(std::span<const uint8_t>(buf.data(), *n))) return false;
  }
}

// Joins `near` (the side that asked for the connection) and `far` (the side
// it was carried to). `far` ending closes both. `near` ending cleanly is passed
// on as a half-close, so a client that shuts its sending side still gets the
// rest of the answer; a failure on `near` closes both.
inline void Splice(const net::ConnPtr& near, const net::ConnPtr& far) {
  std::thread up([near, far] {
    if (Copy(*far, *near)) {
      (void)far->CloseWrite();
    } else {
      (void)far->Close();
      (void)near->Close();
    }
  });
  Copy(*near, *far);
  (void)far->Close();
  (void)near->Close();
  up.join();
}

}  // namespace relay::detail
