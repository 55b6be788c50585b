// The device's life: creation, the host UDP socket, starting and stopping
// its receive, transmit and timer threads, and the packet buffer pool.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/wgdev/device_impl.h"

namespace wgdev {
namespace {

// The last reference to a device may be dropped on one of its own threads.
void JoinOrDetach(std::thread& t) {
  // A thread that was never started, or was already joined, is not joinable, so StopSocket and
  // Close may both pass the same one.
  if (!t.joinable()) return;
  // Joining the calling thread would fail with a deadlock error, and destroying a joinable
  // std::thread ends the process, so a thread that gets here by itself is detached.
  if (t.get_id() == std::this_thread::get_id())
    t.detach();
  else
    t.join();
}

}  // namespace

base::Result<DevicePtr> NewDevice(std::shared_ptr<Tun> tun, std::function<void(std::string_view)> logf) {
  if (!tun) return base::Fail("wgdev: no tun");
  auto d = std::make_shared<DeviceImpl>(std::move(tun), std::move(logf));
  // The device owns the tun and the tun keeps this callback, so a shared pointer in it would form
  // a cycle and ~DeviceImpl would never run. Locking the weak one holds the device for the length
  // of one SendPacket call.
  std::weak_ptr<DeviceImpl> w = d;
  d->tun_->SetSender([w](std::span<const uint8_t> pkt, bool hold) {
    if (auto dev = w.lock()) dev->SendPacket(pkt, hold);
  });
  return d;
}

DeviceImpl::DeviceImpl(std::shared_ptr<Tun> tun, std::function<void(std::string_view)> logf)
    : tun_(std::move(tun)), logf_(std::move(logf)), mtu_(tun_->MTU()) {}

DeviceImpl::~DeviceImpl() { Close(); }

// ---- buffers ----

BufPtr DeviceImpl::GetBuf() {
  {
    std::lock_guard l(poolMu_);
    if (!pool_.empty()) {
      BufPtr b = std::move(pool_.back());
      pool_.pop_back();
      // Only the length is reset. The bytes of the previous use are still there, so a caller must
      // write before it reads.
      b->len = 0;
      return b;
    }
  }
  return std::make_unique<Buf>();
}
void DeviceImpl::PutBuf(BufPtr b) {
  if (!b) return;
  std::lock_guard l(poolMu_);
  // Once 256 buffers are pooled, a further one is freed on return, which bounds what a burst
  // leaves behind.
  if (pool_.size() < 256) pool_.push_back(std::move(b));
}

// ---- socket and lifecycle ----

base::Status DeviceImpl::Bind(uint16_t port) {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (v6) {
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      int e = errno;
      close(fd);
      // A taken port is reported at once. Other IPv6 failures fall through to the IPv4 socket
      // below, where v6Socket_ ends up false. errno is saved first because close may overwrite it.
      if (e == EADDRINUSE)
        return base::Fail(base::Error(fmt::format("wgdev: listen port {} in use", port)).With(IpcErrno{-EADDRINUSE}));
      fd = -1;
      v6 = false;
    }
  }
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return base::Fail(base::Error(fmt::format("wgdev: socket: {}", std::strerror(errno))).With(IpcErrno{-EIO}));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      int e = errno;
      close(fd);
      return base::Fail(base::Error(fmt::format("wgdev: bind port {}: {}", port, std::strerror(e)))
                            .With(IpcErrno{e == EADDRINUSE ? -EADDRINUSE : -EIO}));
    }
  }
  // Large socket buffers absorb bursts while a thread is descheduled; the
  // forced form needs privileges, the plain one is capped by the host.
  int buf = 4 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  timeval tv{0, 200000};  // the receive loop looks at its stop flag this often
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  auto ep = net::Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  // With port 0 the host picks the port, so the real number has to be read back from the socket.
  listenPort_ = ep ? ep->port : port;
  // The descriptor and its address family change together under the exclusive lock, so a sender
  // holding sockMu_ shared sees a matching pair.
  std::unique_lock l(sockMu_);
  v6Socket_ = v6;
  fd_ = fd;
  return {};
}

void DeviceImpl::StopSocket() {
  int fd = fd_.load();
  if (fd < 0) return;
  // The flag is raised before shutdown so that a receive loop woken by it finds the flag already
  // set.
  rxStop_ = true;
  shutdown(fd, SHUT_RDWR);
  JoinOrDetach(rx_);
  {
    // Taking the lock exclusively waits for senders still using the descriptor. After that its
    // number may be reused by the host without a datagram going to the wrong socket.
    std::unique_lock l(sockMu_);
    fd_ = -1;
    close(fd);
  }
  // Cleared only after the join, or the old loop could miss it; left set, it would stop the next
  // receive thread.
  rxStop_ = false;
}

base::Status DeviceImpl::Up() {
  std::lock_guard l(cfgMu_);
  if (closed_) return base::Fail("wgdev: device closed");
  if (up_) return {};
  // A failed bind returns before up_ is set or a thread started, so Up can be called again.
  if (auto s = Bind(wantPort_); !s) return s;
  up_ = true;
  rx_ = std::thread([this] { RxLoop(); });
  tx_ = std::thread([this] { TxLoop(); });
  timer_ = std::thread([this] { TimerLoop(); });
  // Peers with a persistent keepalive announce themselves at once.
  std::vector<PeerPtr> ps;
  {
    std::shared_lock pl(peersMu_);
    // The list is copied so that peersMu_ is not held while peer locks are taken and keepalives
    // sent.
    ps = peers_;
  }
  for (auto& p : ps) {
    bool pka;
    {
      std::lock_guard pl(p->mu);
      pka = p->persistentKeepalive > 0;
    }
    if (pka) SendKeepalive(p);
  }
  return {};
}

void DeviceImpl::Close() {
  {
    std::lock_guard l(cfgMu_);
    // The destructor calls Close again after an explicit one; the second call ends here.
    if (closed_) return;
    closed_ = true;
  }
  tun_->SetSender({});
  rxStop_ = true;
  { std::lock_guard l(txMu_); }
  { std::lock_guard l(timerMu_); }
  // closed_ was set before each mutex above was taken and released, so a waiter that tests it
  // under that mutex either sees it or is already asleep when notified. Without the empty locks, a
  // wakeup could fall between its test and its sleep.
  txCv_.notify_all();
  timerCv_.notify_all();
  int fd = fd_.load();
  // This wakes a blocked receive, while the descriptor itself stays open until the threads have
  // been dealt with.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  JoinOrDetach(rx_);
  JoinOrDetach(tx_);
  JoinOrDetach(timer_);
  {
    std::unique_lock l(sockMu_);
    fd_ = -1;
    if (fd >= 0) close(fd);
  }
  std::unique_lock pl(peersMu_);
  while (!peers_.empty()) RemovePeer(peers_.back());
  std::lock_guard kl(keyMu_);
  Wipe(priv_);
}

}  // namespace wgdev
