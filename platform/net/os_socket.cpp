// OS TCP and UDP sockets behind the Conn, Listener and PacketConn interfaces.
// Every socket is non-blocking and close-on-exec and costs one descriptor: a
// blocked call waits in ppoll() on the socket alone, and Close or a deadline
// set from another thread wakes it at once with a signal sent to the waiting
// thread (Close also shuts the socket down, which wakes every poller).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/net/net.h"

namespace net {

using base::Clock;
using base::Fail;
using base::Failf;

base::Error TimeoutError(std::string_view op) {
  return base::Error(fmt::format("{}: i/o timeout", op)).With(ErrKind::Timeout);
}
base::Error ClosedError(std::string_view op) {
  return base::Error(fmt::format("{}: use of closed network connection", op)).With(ErrKind::Closed);
}

// With the signal ignored, writing to a connection the peer has closed fails with EPIPE instead of
// killing the process. The sends below also pass MSG_NOSIGNAL, but the splice call behind Copy has
// no such flag and relies on this setting.
void IgnoreSIGPIPE() { ::signal(SIGPIPE, SIG_IGN); }

namespace {

std::string errText(std::string_view op, int e) { return fmt::format("{}: {}", op, std::strerror(e)); }

// The deadline as nanoseconds of the steady clock; 0 = none.
int64_t encode(Deadline d) {
  if (!d) return 0;
  int64_t v = d->time_since_epoch().count();
  // Zero is reserved for no deadline, so a time point of exactly zero is stored as 1 ns instead of
  // reading back as never.
  return v == 0 ? 1 : v;
}

// The signal that wakes a thread blocked in Sock::wait. It is blocked in that
// thread except inside ppoll, so one sent just before the thread sleeps stays
// pending and ends the sleep at once; its handler does nothing. Threads not
// waiting are never sent it, and no thread's mask is changed outside a wait,
// so other calls are not interrupted and launched programs inherit nothing.
constexpr int kWakeSignal = SIGURG;

// Needed although empty: SIGURG is ignored by default, and an ignored signal would not interrupt
// ppoll.
void onWakeSignal(int) {}

// Installs the handler and builds the set on the first call only. Sock's constructor makes that
// call, so the handler is in place before a thread can wait on a socket or be signaled. SA_RESTART
// does not weaken the wake-up, as ppoll returns EINTR after a handler regardless.
const sigset_t& wakeSet() {
  static const sigset_t set = [] {
    struct sigaction sa {};
    sa.sa_handler = onWakeSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(kWakeSignal, &sa, nullptr);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, kWakeSignal);
    return s;
  }();
  return set;
}

// A socket with the waiting machinery shared by TCP and UDP.
class Sock {
 public:
  explicit Sock(int fd) : fd_(fd) { (void)wakeSet(); }
  // The descriptor is released here and not in close(), so its number cannot be reused for another
  // file while a thread is still inside a call on this object.
  ~Sock() { ::close(fd_); }
  int fd() const { return fd_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  void close() {
    // Only the first call acts. The flag is set before the shutdown, so a Read that gets 0 from
    // recv because of it finds closed() true and reports Closed, not end of stream.
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    wakeWaiters();
  }
  // Wakes readers and writers alike; a thread whose own deadline did not change re-checks and
  // sleeps again. An empty d stores 0, which lifts the deadline even for a call already waiting.
  void setDeadline(bool read, Deadline d) {
    (read ? rdl_ : wdl_).store(encode(d), std::memory_order_seq_cst);
    wakeWaiters();
  }

  // Waits until the socket is ready for `events`, the deadline passes, or it
  // closes. Returns nothing when ready, else an error.
  std::optional<base::Error> wait(short events, bool read, std::string_view op) {
    sigset_t old;
    ::pthread_sigmask(SIG_BLOCK, &wakeSet(), &old);
    // Derived from the caller's mask, so other signals it had blocked stay blocked during the
    // sleep.
    sigset_t during = old;
    sigdelset(&during, kWakeSignal);
    // Registered before the state is read: a change made after that read
    // sends the signal, which ends the ppoll below.
    addWaiter();
    std::optional<base::Error> out;
    for (;;) {
      if (closed()) {
        out = ClosedError(op);
        break;
      }
      // Loaded again on each pass, so a deadline moved or cleared during the sleep takes effect
      // after the wake-up.
      int64_t dl = (read ? rdl_ : wdl_).load(std::memory_order_seq_cst);
      timespec ts{}, *tsp = nullptr;
      if (dl != 0) {
        int64_t now = Clock::now().time_since_epoch().count();
        if (now >= dl) {
          out = TimeoutError(op);
          break;
        }
        // A deadline 1,500,000,000 ns away becomes 1 s and 500,000,000 ns. With no deadline tsp
        // stays null and ppoll sleeps without limit.
        int64_t left = dl - now;
        ts.tv_sec = static_cast<time_t>(left / 1000000000);
        ts.tv_nsec = static_cast<long>(left % 1000000000);
        tsp = &ts;
      }
      pollfd p{fd_, events, 0};
      int n = ::ppoll(&p, 1, tsp, &during);
      if (n < 0 && errno != EINTR) {
        out = base::Error(errText(op, errno));
        break;
      }
      // Ready (or failed, which the caller finds by trying); otherwise a
      // wake-up or the deadline: re-check both.
      if (n > 0) break;
    }
    // Unregistering comes before the old mask returns: no further wake signal can be sent for this
    // wait, and one still pending goes to the empty handler once unblocked.
    removeWaiter();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return out;
  }

 private:
  void addWaiter() {
    std::lock_guard l(wmu_);
    waiters_.push_back(::pthread_self());
  }
  void removeWaiter() {
    std::lock_guard l(wmu_);
    auto self = ::pthread_self();
    for (size_t i = 0; i < waiters_.size(); i++) {
      if (::pthread_equal(waiters_[i], self)) {
        waiters_[i] = waiters_.back();
        waiters_.pop_back();
        break;
      }
    }
  }
  // A waiter stays registered (its thread alive) while the lock is held.
  void wakeWaiters() {
    std::lock_guard l(wmu_);
    for (auto t : waiters_) ::pthread_kill(t, kWakeSignal);
  }

  int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> rdl_{0}, wdl_{0};
  std::mutex wmu_;
  std::vector<pthread_t> waiters_;
};

// Gives an empty string when the kernel has no name to report, such as the peer of an unconnected
// socket, or when the family is neither IPv4 nor IPv6.
std::string sockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return "";
  auto e = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  return e ? e->String() : "";
}

// Transfers are attempted first and wait only after EAGAIN, so data already received is returned
// even if the deadline has passed. Both addresses are read at construction, since the kernel no
// longer names the peer once the connection is gone.
class TCPConn final : public Conn {
 public:
  explicit TCPConn(int fd) : s_(fd), local_(sockName(fd, false)), remote_(sockName(fd, true)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // This 0 looks the same as end of stream, so a caller watching for the end must not pass an
    // empty buffer.
    if (buf.empty()) return size_t(0);
    for (;;) {
      if (s_.closed()) return Fail(ClosedError("read"));
      ssize_t n = ::recv(s_.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return size_t(n);
      // Close shuts the socket down, which reads as end of stream.
      if (n == 0) return s_.closed() ? base::Result<size_t>(Fail(ClosedError("read"))) : size_t(0);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (s_.closed()) return Fail(ClosedError("read"));
        return Fail(errText("read", errno));
      }
      if (auto e = s_.wait(POLLIN, true, "read")) return Fail(*e);
    }
  }

  // Loops because send may take only a part: if it accepts 60 of 100 bytes, the next pass offers
  // the remaining 40 from offset 60. On failure the caller gets the error alone, not how much went
  // out before it.
  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    size_t off = 0;
    while (off < buf.size()) {
      if (s_.closed()) return Fail(ClosedError("write"));
      ssize_t n = ::send(s_.fd(), buf.data() + off, buf.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        off += size_t(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (s_.closed()) return Fail(ClosedError("write"));
        return Fail(errText("write", errno));
      }
      if (auto e = s_.wait(POLLOUT, false, "write")) return Fail(*e);
    }
    return off;
  }

  base::Status Close() override {
    s_.close();
    return {};
  }
  base::Status CloseWrite() override {
    if (s_.closed()) return Fail(ClosedError("close write"));
    // closed() stays false here, so Read keeps working until the peer ends its side.
    if (::shutdown(s_.fd(), SHUT_WR) != 0) return Fail(errText("close write", errno));
    return {};
  }
  void SetReadDeadline(Deadline d) override { s_.setDeadline(true, d); }
  void SetWriteDeadline(Deadline d) override { s_.setDeadline(false, d); }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  int Fd() const override { return s_.fd(); }

 private:
  Sock s_;
  std::string local_, remote_;
};

class TCPListener final : public Listener {
 public:
  explicit TCPListener(int fd) : s_(fd), addr_(sockName(fd, false)) {}
  base::Result<ConnPtr> Accept() override {
    for (;;) {
      if (s_.closed()) return Fail(ClosedError("accept"));
      int fd = ::accept4(s_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return ConnPtr(std::make_shared<TCPConn>(fd));
      }
      // ECONNABORTED concerns one client that gave up while queued, not the listener, so the loop
      // goes on to the next.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: back off instead of spinning.
        ::usleep(10000);
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // Shutting down a listening socket makes accept fail with an ordinary error; the flag
        // decides whether that is reported as Closed.
        if (s_.closed()) return Fail(ClosedError("accept"));
        return Fail(errText("accept", errno));
      }
      if (auto e = s_.wait(POLLIN, true, "accept")) return Fail(*e);
    }
  }
  base::Status Close() override {
    s_.close();
    return {};
  }
  std::string Addr() const override { return addr_; }

 private:
  Sock s_;
  std::string addr_;
};

// Serves both modes: with remote_ set the socket is connected and the kernel supplies the
// destination, without it WriteTo has to name one. Read is ReadFrom without the sender's address.
class OSUDPConn final : public UDPConn {
 public:
  OSUDPConn(int fd, std::optional<Endpoint> remote) : s_(fd), remote_(remote) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      if (auto e = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss))) local_ = *e;
    }
  }

  // Takes one datagram per call; the kernel discards what does not fit in buf. `from` may be null.
  base::Result<size_t> ReadFrom(std::span<uint8_t> buf, Endpoint* from) override {
    for (;;) {
      if (s_.closed()) return Fail(ClosedError("read"));
      sockaddr_storage ss;
      socklen_t len = sizeof(ss);
      ssize_t n = ::recvfrom(s_.fd(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
      if (n >= 0) {
        if (from) {
          auto e = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
          *from = e ? *e : Endpoint{};
        }
        return size_t(n);
      }
      if (errno == EINTR) continue;
      // A connected socket reports an earlier send's ICMP error here; that
      // datagram is lost, the socket is fine.
      if (errno == ECONNREFUSED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (s_.closed()) return Fail(ClosedError("read"));
        return Fail(errText("read", errno));
      }
      if (auto e = s_.wait(POLLIN, true, "read")) return Fail(*e);
    }
  }

  base::Result<size_t> WriteTo(std::span<const uint8_t> buf, const Endpoint& to) override {
    sockaddr_storage ss;
    unsigned len = 0;
    // A connected socket sends to its fixed peer, so `to` is ignored there and no address is
    // built.
    if (!remote_) len = to.ToSockaddr(&ss);
    return send(buf, remote_ ? nullptr : &ss, len);
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override { return ReadFrom(buf, nullptr); }
  base::Result<size_t> Write(std::span<const uint8_t> buf) override { return send(buf, nullptr, 0); }

  base::Status Close() override {
    s_.close();
    return {};
  }
  void SetReadDeadline(Deadline d) override { s_.setDeadline(true, d); }
  void SetWriteDeadline(Deadline d) override { s_.setDeadline(false, d); }
  Endpoint LocalEndpoint() const override { return local_; }
  Endpoint RemoteEndpoint() const override { return remote_ ? *remote_ : Endpoint{}; }
  int Fd() const override { return s_.fd(); }

 private:
  base::Result<size_t> send(std::span<const uint8_t> buf, sockaddr_storage* to, unsigned len) {
    for (;;) {
      if (s_.closed()) return Fail(ClosedError("write"));
      ssize_t n = ::sendto(s_.fd(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                           reinterpret_cast<sockaddr*>(to), to ? len : 0);
      if (n >= 0) return size_t(n);
      if (errno == EINTR) continue;
      // The refusal of an earlier datagram can surface on this call. ReadFrom skips that error,
      // but a write reports it as Refused, so the sender learns that nobody listens at the peer.
      if (errno == ECONNREFUSED) return Fail(base::Error(errText("write", errno)).With(ErrKind::Refused));
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) return Fail(errText("write", errno));
      if (auto e = s_.wait(POLLOUT, false, "write")) return Fail(*e);
    }
  }

  Sock s_;
  Endpoint local_;
  std::optional<Endpoint> remote_;
};

// Resolves "host:port" to socket addresses; numeric hosts skip the resolver.
base::Result<std::vector<Endpoint>> resolve(std::string_view addr, bool passive) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  auto port = base::ParseUint(hp->second, 65535);
  if (!port) return Failf("address {}: invalid port", addr);
  std::string host = hp->first;
  std::vector<Endpoint> out;
  if (host.empty()) {
    Endpoint e;
    e.v6 = false;
    e.port = static_cast<uint16_t>(*port);
    out.push_back(e);
    return out;
  }
  if (auto e = Endpoint::Parse(base::JoinHostPort(host, hp->second))) {
    out.push_back(*e);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the type keeps getaddrinfo from listing an address once per socket type. UDP callers
  // share it, as only the address is taken from the result.
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Failf("lookup {}: {}", host, ::gai_strerror(rc));
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (auto e = Endpoint::FromSockaddr(ai->ai_addr)) {
      // The lookup was given no service, so the parsed port is filled in here, before the
      // comparison with earlier entries.
      e->port = static_cast<uint16_t>(*port);
      bool dup = false;
      // Folding IPv4-mapped addresses can make two entries equal; dropping repeats keeps DialTCP
      // from trying one address twice.
      for (auto& o : out) dup = dup || o == *e;
      if (!dup) out.push_back(*e);
    }
  }
  ::freeaddrinfo(res);
  // Success therefore means at least one endpoint, which lets callers use front() and lets DialTCP
  // dereference its last error.
  if (out.empty()) return Failf("lookup {}: no addresses", host);
  return out;
}

int newSocket(bool v6, int type) { return ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

// The connect may finish at once, fail at once or go on in the background (EINPROGRESS); in the
// last case poll waits for the socket, the context or the deadline. On failure fd is closed here,
// on success the TCPConn owns it.
base::Result<ConnPtr> dialOne(const base::Context& ctx, const Endpoint& ep) {
  int fd = newSocket(ep.v6, SOCK_STREAM);
  if (fd < 0) return Fail(errText("dial", errno));
  sockaddr_storage ss;
  unsigned len = ep.ToSockaddr(&ss);
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  if (r != 0 && errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    auto err = base::Error(fmt::format("dial tcp {}: {}", ep.String(), std::strerror(e)));
    if (e == ECONNREFUSED) err.With(ErrKind::Refused);
    return Fail(std::move(err));
  }
  if (r != 0) {
    // poll cannot wait on a context, so the context's callback makes this eventfd readable, which
    // ends the poll when another thread cancels.
    int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    uint64_t id = ctx.OnDone([efd] {
      uint64_t one = 1;
      (void)!::write(efd, &one, sizeof(one));
    });
    auto deadline = ctx.Deadline();
    bool ok = false;
    std::string why;
    for (;;) {
      int timeout = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        // left is cut to whole milliseconds, so one is added: 2.7 ms gives 2, then 3, and poll
        // does not wake just before the deadline and spin. Long waits are capped: an hour
        // (3,600,000 ms) sleeps 1,000,000 ms at a time and continues through the n == 0 branch.
        timeout = left < 0 ? 0 : static_cast<int>(std::min<int64_t>(left + 1, 1000000));
      }
      pollfd p[2] = {{fd, POLLOUT, 0}, {efd, POLLIN, 0}};
      int n = ::poll(p, 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      // Tested before the socket, so a cancellation wins over a connect that finished during the
      // same poll.
      if (p[1].revents || ctx.Done()) {
        why = ctx.Err() ? ctx.Err()->Text() : "canceled";
        break;
      }
      if (n == 0) {
        if (deadline && Clock::now() >= *deadline) {
          why = "i/o timeout";
          break;
        }
        continue;
      }
      // The socket turns writable after a failed connect as well as a finished one; SO_ERROR tells
      // them apart, 0 meaning connected.
      int soerr = 0;
      socklen_t sl = sizeof(soerr);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      if (soerr != 0) {
        ::close(fd);
        ctx.RemoveOnDone(id);
        ::close(efd);
        auto err = base::Error(fmt::format("dial tcp {}: {}", ep.String(), std::strerror(soerr)));
        if (soerr == ECONNREFUSED) err.With(ErrKind::Refused);
        return Fail(std::move(err));
      }
      ok = true;
      break;
    }
    // The callback writes to efd by number, so it is removed before that descriptor is closed and
    // the number can be reused.
    ctx.RemoveOnDone(id);
    ::close(efd);
    if (!ok) {
      ::close(fd);
      auto err = base::Error(fmt::format("dial tcp {}: {}", ep.String(), why));
      // Either this loop or the context may notice the deadline first, with different texts; both
      // are marked Timeout, while a plain cancel gets no kind.
      if (why == "i/o timeout" || why == base::kDeadlineExceeded) err.With(ErrKind::Timeout);
      return Fail(std::move(err));
    }
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return ConnPtr(std::make_shared<TCPConn>(fd));
}

}  // namespace

// Tries the addresses one after another in resolver order and returns the first connection, or
// else the error of the last attempt. The context covers all attempts together, so once it is done
// the remaining addresses are skipped.
base::Result<ConnPtr> DialTCP(const base::Context& ctx, std::string_view addr) {
  auto eps = resolve(addr, false);
  if (!eps) return Fail(base::Prefix("dial tcp: ", eps.error()));
  std::optional<base::Error> last;
  for (const auto& ep : *eps) {
    auto c = dialOne(ctx, ep);
    if (c) return c;
    last = c.error();
    if (ctx.Done()) break;
  }
  return Fail(*last);
}

base::Result<ConnPtr> DialTCP(std::string_view addr, std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), timeout);
  auto r = DialTCP(ctx, addr);
  // The connection no longer depends on the context, as dialOne has removed its callback, so
  // canceling leaves r usable.
  cancel();
  return r;
}

base::Result<ListenerPtr> ListenTCP(std::string_view addr) {
  auto eps = resolve(addr, true);
  if (!eps) return Fail(base::Prefix("listen tcp: ", eps.error()));
  // Only the first address is bound, even when a name resolves to several.
  const Endpoint& ep = eps->front();
  int fd = newSocket(ep.v6, SOCK_STREAM);
  if (fd < 0) return Fail(errText("listen tcp", errno));
  // Lets the port be bound again while connections of an earlier run are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_storage ss;
  unsigned len = ep.ToSockaddr(&ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1024) != 0) {
    int e = errno;
    ::close(fd);
    return Failf("listen tcp {}: {}", addr, std::strerror(e));
  }
  return ListenerPtr(std::make_shared<TCPListener>(fd));
}

// Dialing connects the socket, which fixes the peer and limits receiving to it; listening binds it
// instead. Connecting UDP sends nothing, so a successful dial does not show that anyone answers
// there. As in ListenTCP, the first resolved address is the one used.
static base::Result<UDPConnPtr> udp(std::string_view addr, bool dial) {
  auto eps = resolve(addr, !dial);
  if (!eps) return Fail(base::Prefix(dial ? "dial udp: " : "listen udp: ", eps.error()));
  const Endpoint& ep = eps->front();
  int fd = newSocket(ep.v6, SOCK_DGRAM);
  if (fd < 0) return Fail(errText("udp", errno));
  // Large buffers keep bursts of game traffic from being dropped by the kernel.
  int sz = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
  sockaddr_storage ss;
  unsigned len = ep.ToSockaddr(&ss);
  int r =
      dial ? ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) : ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  if (r != 0) {
    int e = errno;
    ::close(fd);
    return Failf("{} udp {}: {}", dial ? "dial" : "listen", addr, std::strerror(e));
  }
  return UDPConnPtr(std::make_shared<OSUDPConn>(fd, dial ? std::optional<Endpoint>(ep) : std::nullopt));
}

base::Result<UDPConnPtr> ListenUDP(std::string_view addr) { return udp(addr, false); }
base::Result<UDPConnPtr> DialUDP(std::string_view addr) { return udp(addr, true); }

// Asks only for what is missing: with 10 bytes wanted and 4 read, the next Read gets a span of 6.
// That span is never empty, so a 0 does mean end of stream. An empty buf succeeds without touching
// the connection, and after a failure buf may be partly filled.
base::Status ReadFull(Conn& c, std::span<uint8_t> buf) {
  size_t off = 0;
  while (off < buf.size()) {
    auto n = c.Read(buf.subspan(off));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail("unexpected EOF");
    off += *n;
  }
  return {};
}

}  // namespace net
