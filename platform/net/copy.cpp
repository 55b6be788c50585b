/*
 * Relays one connection into another until the source ends or a call fails. Copy uses spliceFds
 * when both sides expose a descriptor; only a failure to create the pipe falls back to the
 * Read/Write loop, as no byte has been taken from the source by then. Both paths set clean at end
 * of stream alone, and a failure keeps the count so far.
 */
#include "platform/net/copy.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

namespace net {
namespace {

constexpr size_t kBuf = 256 << 10;
constexpr size_t kPipe = 1 << 20;

bool waitFd(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, -1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Nothing when no pipe could be made (the caller copies in user space).
std::optional<CopyResult> spliceFds(int from, int to) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  ::fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(kPipe));
  CopyResult r;
  for (;;) {
    ssize_t in = ::splice(from, nullptr, p[1], nullptr, kPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (in == 0) {
      r.clean = true;
      break;
    }
    if (in < 0) {
      if (errno == EINTR) continue;
      // The inner loop has drained the pipe by now, so EAGAIN means the source has nothing to
      // read, not that the pipe is full.
      if (errno == EAGAIN && waitFd(from, POLLIN)) continue;
      break;
    }
    ssize_t left = in;
    while (left > 0) {
      ssize_t out = ::splice(p[0], nullptr, to, nullptr, size_t(left), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (out > 0) {
        left -= out;
        continue;
      }
      if (out < 0 && errno == EINTR) continue;
      if (out < 0 && errno == EAGAIN && waitFd(to, POLLOUT)) continue;
      break;
    }
    // If 100 bytes came in and 30 are still in the pipe when writing fails, 70 count.
    r.bytes += uint64_t(in - left);
    if (left > 0) break;
  }
  ::close(p[0]);
  ::close(p[1]);
  return r;
}

}  // namespace

CopyResult Copy(Conn& dst, Conn& src) {
  if (src.Fd() >= 0 && dst.Fd() >= 0) {
    if (auto r = spliceFds(src.Fd(), dst.Fd())) return *r;
  }
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kBuf]);
  CopyResult r;
  for (;;) {
    auto n = src.Read({buf.get(), kBuf});
    if (!n) return r;
    if (*n == 0) {
      r.clean = true;
      return r;
    }
    if (!dst.Write(std::span<const uint8_t>(buf.get(), *n))) return r;
    r.bytes += *n;
  }
}

}  // namespace net
