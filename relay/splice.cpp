#include "relay/splice.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <thread>

namespace relay::detail {

namespace {

constexpr size_t kCopyBuf = 128 * 1024;
constexpr size_t kPipe = 1 << 20;

bool waitFd(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, -1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// nullopt: no pipe could be made, copy in user space instead.
std::optional<bool> spliceFds(int from, int to) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  ::fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(kPipe));
  bool clean = false;
  for (;;) {
    ssize_t in = ::splice(from, nullptr, p[1], nullptr, kPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (in == 0) {
      clean = true;
      break;
    }
    if (in < 0) {
      if (errno == EINTR) continue;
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
    if (left > 0) break;
  }
  ::close(p[0]);
  ::close(p[1]);
  return clean;
}

}  // namespace

bool Copy(net::Conn& dst, net::Conn& src) {
  if (src.Fd() >= 0 && dst.Fd() >= 0) {
    if (auto r = spliceFds(src.Fd(), dst.Fd())) return *r;
  }
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kCopyBuf]);
  for (;;) {
    auto n = src.Read({buf.get(), kCopyBuf});
    if (!n) return false;
    if (*n == 0) return true;
    if (!dst.Write(std::span<const uint8_t>(buf.get(), *n))) return false;
  }
}

void Splice(const net::ConnPtr& near, const net::ConnPtr& far) {
  std::thread up([near, far] {
    if (Copy(*far, *near)) {
      if (!far->CloseWrite()) (void)far->Close();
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
