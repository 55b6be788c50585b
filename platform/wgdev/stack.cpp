// The in-memory TCP/IP stack on lwIP's raw API. Every lwIP call runs under
// the core lock; lwIP's callbacks (also under it) fill our own receive
// buffers and wake blocked readers and writers through condition variables,
// so a connection is full duplex with deadlines and half-close. Lock order:
// the core lock, then a connection's mutex; never the other way round.
extern "C" {
#include "lwip/opt.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"
// The segment queues, tcp_rexmit and the timer interval: the adapter's loss
// recovery and tail probes work on the queues themselves.
#include "lwip/priv/tcp_priv.h"
}

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/wgdev/flow.h"
#include "platform/wgdev/pacer.h"
#include "platform/wgdev/wgdev.h"

namespace wgdev {
namespace {

// Set while this thread holds the core lock through a CoreLock: packets the
// stack sends meanwhile are held and leave in one batch when it unlocks.
thread_local bool tHolding = false;

// Readers woken once per locked section rather than once per segment.
thread_local std::vector<std::weak_ptr<std::condition_variable>> tWake;

void WakeLater(const std::shared_ptr<std::condition_variable>& cv) {
  if (tHolding) {
    if (tWake.empty() || tWake.back().lock() != cv) tWake.push_back(cv);
  } else {
    cv->notify_all();
  }
}

// Pacers this thread queued packets in while holding the core lock: what is
// already due leaves from this thread when it unlocks, without waking the
// pacer's own.
thread_local std::vector<std::shared_ptr<Pacer>> tPoll;

void PollLater(const std::shared_ptr<Pacer>& p) {
  if (!tHolding) {
    p->Poll();
  } else if (tPoll.empty() || tPoll.back() != p) {
    tPoll.push_back(p);
  }
}

struct CoreLock {
  CoreLock() {
    LOCK_TCPIP_CORE();
    tHolding = true;
  }
  ~CoreLock() {
    tHolding = false;
    UNLOCK_TCPIP_CORE();
    FlushHeld();
    for (auto& p : tPoll) p->Poll();
    tPoll.clear();
    for (auto& w : tWake)
      if (auto cv = w.lock()) cv->notify_all();
    tWake.clear();
  }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

void InitStack() {
  static std::once_flag once;
  std::call_once(once, [] { tcpip_init(nullptr, nullptr); });
}

ip_addr_t ToLwip(const net::Endpoint& e) {
  ip_addr_t a;
  IP_ADDR4(&a, e.ip[0], e.ip[1], e.ip[2], e.ip[3]);
  return a;
}

net::Endpoint FromLwip(const ip_addr_t* a, uint16_t port) {
  net::Endpoint e;
  if (IP_IS_V4(a)) {
    uint32_t v = ip4_addr_get_u32(ip_2_ip4(a));
    std::memcpy(e.ip.data(), &v, 4);
  } else {
    e.v6 = true;
    std::memcpy(e.ip.data(), ip_2_ip6(a)->addr, 16);
  }
  e.port = port;
  return e;
}

const char* ErrText(err_t e) {
  switch (e) {
    case ERR_RST: return "connection reset by peer";
    case ERR_ABRT: return "connection aborted";
    case ERR_CLSD: return "connection closed";
    case ERR_TIMEOUT: return "i/o timeout";
    case ERR_MEM: return "out of memory";
    case ERR_RTE: return "no route to host";
    case ERR_USE: return "address already in use";
    case ERR_CONN: return "not connected";
    default: return "network error";
  }
}

class NetImpl;

// Shared between a connection object and lwIP's callbacks.
// Data is taken out of lwIP as it arrives and handed to it as fast as it takes
// it, so neither the reader's nor the writer's wake-up delays sit in the TCP
// round trip; the window only closes when our own buffers are full.
constexpr size_t kConnBuffer = 1 << 20;
// Bytes handed to lwIP but not yet sent, at most (see Pump).
constexpr size_t kUnsentCap = 128 << 10;

struct TcpState {
  NetImpl* net = nullptr;
  tcp_pcb* pcb = nullptr;  // core lock
  std::mutex mu;
  std::shared_ptr<std::condition_variable> cvp = std::make_shared<std::condition_variable>();
  std::condition_variable& cv = *cvp;
  std::string rbuf;  // received, not yet read
  size_t roff = 0;
  size_t owed = 0;   // received bytes not yet given back to the window
  std::string sbuf;  // accepted by Write, not yet handed to lwIP
  size_t soff = 0;
  bool shutdownPending = false;
  bool connected = false, eof = false, closed = false, wrClosed = false;
  std::optional<std::string> err;
  bool refused = false;
  uint64_t sentGen = 0;
  net::Deadline rd, wd;
  net::Endpoint local, remote;
  // Loss recovery beyond lwIP's own (core lock): the highest sequence sent
  // when a fast retransmit or a tail probe started.
  bool recovering = false;
  u32_t recover = 0;
  // What the receiver reported holding above the cumulative acknowledgement
  // (its selective acknowledgements, merged and in order), and the end of the
  // highest segment resent in the current recovery (core lock).
  std::vector<std::pair<u32_t, u32_t>> sacked;
  u32_t highRxt = 0;
  // Duplicate acknowledgements carrying selective acknowledgements, and the
  // cumulative acknowledgement they repeat (core lock).
  int sackDups = 0;
  u32_t sackDupAck = 0;
  // What the sender has seen of the path (core lock): the cumulative
  // acknowledgement and next sequence at the last look, when either last
  // moved, and whether the tail was probed since.
  FlowControl flow;
  u32_t ackSeen = 0, sndSeen = 0;
  FlowClock::time_point lastProgress{}, lastSend{};
  bool probed = false;
  uint64_t sampleTicket = 0;  // the sampled segment's number in the pacer (0: it left at once)
};
using TcpStatePtr = std::shared_ptr<TcpState>;

struct UdpState {
  udp_pcb* pcb = nullptr;  // core lock
  NetImpl* net = nullptr;  // core lock
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<net::Endpoint, std::string>> q;
  bool closed = false;
  net::Deadline rd;
  net::Endpoint local;
};

struct ListenState {
  tcp_pcb* pcb = nullptr;  // core lock
  NetImpl* net = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<TcpStatePtr> q;
  bool closed = false;
  net::Endpoint local;
};

class NetImpl : public Net, public std::enable_shared_from_this<NetImpl> {
 public:
  NetImpl(const net::Endpoint& addr, int mtu) : addr_(addr), mtu_(mtu) {}
  ~NetImpl() override { Close(); }

  base::Status Init();

  void Deliver(std::span<const std::span<const uint8_t>> packets) override;
  void SetSender(SendFn send) override {
    std::lock_guard l(out_->mu);
    out_->send = std::move(send);
  }
  int MTU() const override { return mtu_; }
  base::Result<net::ConnPtr> Dial(const base::Context& ctx, std::string_view network,
                                  std::string_view address) override;
  base::Result<net::ListenerPtr> ListenTCP(const net::Endpoint& addr) override;
  base::Result<net::PacketConnPtr> ListenUDP(const net::Endpoint& addr) override;
  void Close() override;
  std::string Address() const override { return addr_.IP(); }

  static err_t Output4(struct netif* n, struct pbuf* p, const ip4_addr_t*) { return Send(n, p); }
  static err_t Output6(struct netif* n, struct pbuf* p, const ip6_addr_t*) { return Send(n, p); }
  static err_t Send(struct netif* n, struct pbuf* p);

  // Core lock held.
  void SetupPcb(TcpState* s, tcp_pcb* pcb);
  void Forget(TcpState* s) { tcps_.erase(s); }
  void RecoverLosses();
  void Observe(TcpState* s, FlowClock::time_point now);
  void HoldWindows();
  void ProbeTails(FlowClock::time_point now);
  void UpdatePacing();
  void ArmTick();
  static void Detach(tcp_pcb* pcb);

  void TickLoop();
  void AckBatch();
  TcpState* NoteSacks(std::span<const uint8_t> pkt);
  void FastRetransmitOnSacks(TcpState* s);
  bool ResendHoles(TcpState* s);

  net::Endpoint addr_;
  int mtu_;
  struct netif nif_ {};
  bool added_ = false;
  bool closed_ = false;  // core lock
  // Where packets leave; shared with the pacer's thread, which may still
  // hold it a moment after the interface is gone.
  struct Out {
    std::mutex mu;
    SendFn send;
  };
  std::shared_ptr<Out> out_ = std::make_shared<Out>();
  std::set<TcpState*> tcps_;        // core lock
  std::set<ListenState*> listens_;  // core lock
  std::set<UdpState*> udps_;        // core lock
  std::shared_ptr<Pacer> pacer_;
  // The tick thread probes for lost tails while data is in flight, and
  // sleeps otherwise.
  std::mutex tickMu_;
  std::condition_variable tickCv_;
  bool tickArmed_ = false, tickStop_ = false;  // tickMu_
  std::thread tick_;
};

// lwIP measures round trips in slow-timer ticks and lets its retransmission
// timeout fall to a tick or two on a short path, where a moment's delay on a
// busy machine then resends a whole window. Like the kernel's, ours is the
// smoothed round trip plus at least 200 ms.
constexpr s16_t kMinRtoTicks = 200 / TCP_SLOW_INTERVAL;
constexpr s16_t kInitialRtoTicks = 1000 / TCP_SLOW_INTERVAL;

// ---- TCP callbacks (core lock held) ----

err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* s = static_cast<TcpState*>(arg);
  if (!s) {
    if (p) pbuf_free(p);
    return ERR_OK;
  }
  std::lock_guard l(s->mu);
  if (!p) {
    s->eof = true;
  } else {
    if (s->roff > 0 && s->roff == s->rbuf.size()) {
      s->rbuf.clear();
      s->roff = 0;
    }
    size_t old = s->rbuf.size();
    u16_t len = p->tot_len;
    s->rbuf.resize(old + len);
    pbuf_copy_partial(p, s->rbuf.data() + old, len, 0);
    pbuf_free(p);
    if (s->closed || s->rbuf.size() - s->roff <= kConnBuffer) {
      tcp_recved(pcb, len);
    } else {
      s->owed += len;
    }
  }
  WakeLater(s->cvp);
  return ERR_OK;
}

// Hands buffered bytes to lwIP while it takes them (core lock held).
void Pump(TcpState* s) {
  tcp_pcb* pcb = s->pcb;
  if (!pcb) return;
  bool wrote = false;
  {
    std::lock_guard l(s->mu);
    while (s->soff < s->sbuf.size()) {
      // lwIP walks its whole queue of unsent segments on every write, so a
      // queue as long as the send buffer allows (thousands of segments)
      // costs more than the sending itself: keep it short, the rest waits
      // here and follows as acknowledgements free room.
      size_t unsent = u32_t(pcb->snd_lbb - pcb->snd_nxt);
      if (unsent >= kUnsentCap) break;
      size_t n = std::min<size_t>({size_t(tcp_sndbuf(pcb)), s->sbuf.size() - s->soff, 0xffff, kUnsentCap - unsent});
      if (n == 0 || tcp_sndqueuelen(pcb) >= TCP_SND_QUEUELEN - 4) break;
      err_t e = tcp_write(pcb, s->sbuf.data() + s->soff, u16_t(n), TCP_WRITE_FLAG_COPY);
      if (e != ERR_OK) break;
      s->soff += n;
      wrote = true;
    }
    if (s->soff == s->sbuf.size()) {
      s->sbuf.clear();
      s->soff = 0;
    } else if (s->soff > kConnBuffer / 2) {
      s->sbuf.erase(0, s->soff);
      s->soff = 0;
    }
    if (wrote) s->sentGen++;
  }
  if (wrote) {
    tcp_output(pcb);
    if (s->net) s->net->Observe(s, FlowClock::now());
    WakeLater(s->cvp);
  }
  bool shut = false;
  {
    std::lock_guard l(s->mu);
    shut = s->shutdownPending && s->sbuf.empty();
    if (shut) s->shutdownPending = false;
  }
  if (shut) tcp_shutdown(pcb, 0, 1);
}

err_t OnSent(void* arg, tcp_pcb*, u16_t) {
  auto* s = static_cast<TcpState*>(arg);
  if (!s) return ERR_OK;
  Pump(s);
  return ERR_OK;
}

void OnErr(void* arg, err_t err) {
  auto* s = static_cast<TcpState*>(arg);
  if (!s) return;
  // lwIP has freed the pcb already.
  s->pcb = nullptr;
  // Out of the interface's sets, the interface may go before this state
  // does: nothing may reach it through this pointer any more.
  if (s->net) s->net->Forget(s);
  s->net = nullptr;
  std::lock_guard l(s->mu);
  s->err = ErrText(err);
  if (!s->connected && err == ERR_RST) {
    s->refused = true;
    s->err = "connection refused";
  }
  s->cv.notify_all();
}

err_t OnConnected(void* arg, tcp_pcb*, err_t) {
  auto* s = static_cast<TcpState*>(arg);
  if (!s) return ERR_OK;
  std::lock_guard l(s->mu);
  s->connected = true;
  s->cv.notify_all();
  return ERR_OK;
}

void NetImpl::SetupPcb(TcpState* s, tcp_pcb* pcb) {
  s->pcb = pcb;
  s->net = this;
  tcp_arg(pcb, s);
  tcp_recv(pcb, OnRecv);
  tcp_sent(pcb, OnSent);
  tcp_err(pcb, OnErr);
  tcp_nagle_disable(pcb);
  // Until a round trip is measured, one second (as the kernel's), not lwIP's
  // three; the first measurement then starts from the 200 ms floor.
  pcb->sv = kMinRtoTicks;
  if (pcb->rto > kInitialRtoTicks) pcb->rto = kInitialRtoTicks;
  tcps_.insert(s);
}

void NetImpl::Detach(tcp_pcb* pcb) {
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
}

// ---- connection ----

class TunConn : public net::Conn {
 public:
  explicit TunConn(TcpStatePtr s) : s_(std::move(s)) {}
  ~TunConn() override { (void)Close(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return 0;
    size_t n = 0, give = 0;
    {
      std::unique_lock l(s_->mu);
      for (;;) {
        if (s_->closed) return std::unexpected(net::ClosedError("read"));
        if (s_->roff < s_->rbuf.size()) break;
        if (s_->eof) return 0;
        if (s_->err) return base::Fail(base::Error("wgdev: read: " + *s_->err).With(net::ErrKind::Closed));
        if (s_->rd && base::Clock::now() >= *s_->rd) return std::unexpected(net::TimeoutError("read"));
        if (s_->rd)
          s_->cv.wait_until(l, *s_->rd);
        else
          s_->cv.wait(l);
      }
      n = std::min(buf.size(), s_->rbuf.size() - s_->roff);
      std::memcpy(buf.data(), s_->rbuf.data() + s_->roff, n);
      s_->roff += n;
      if (s_->roff == s_->rbuf.size()) {
        s_->rbuf.clear();
        s_->roff = 0;
      } else if (s_->roff > kConnBuffer) {
        s_->rbuf.erase(0, s_->roff);
        s_->roff = 0;
      }
      if (s_->owed > 0 && s_->rbuf.size() - s_->roff <= kConnBuffer) {
        give = s_->owed;
        s_->owed = 0;
      }
    }
    if (give > 0) {
      CoreLock cl;
      while (s_->pcb && give > 0) {
        u16_t g = u16_t(std::min<size_t>(give, 0xffff));
        tcp_recved(s_->pcb, g);
        give -= g;
      }
    }
    return n;
  }

  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      size_t n = 0;
      {
        std::unique_lock l(s_->mu);
        for (;;) {
          if (s_->closed) return std::unexpected(net::ClosedError("write"));
          if (s_->wrClosed) return base::Fail(base::Error("wgdev: write after close-write").With(net::ErrKind::Closed));
          if (s_->err) return base::Fail(base::Error("wgdev: write: " + *s_->err).With(net::ErrKind::Closed));
          // Wake-ups come in half-buffer steps, not per acknowledgement.
          if (s_->sbuf.size() - s_->soff <= kConnBuffer / 2) break;
          if (s_->wd && base::Clock::now() >= *s_->wd) return std::unexpected(net::TimeoutError("write"));
          if (s_->wd)
            s_->cv.wait_until(l, *s_->wd);
          else
            s_->cv.wait(l);
        }
        n = std::min(buf.size() - done, kConnBuffer - (s_->sbuf.size() - s_->soff));
        s_->sbuf.append(reinterpret_cast<const char*>(buf.data() + done), n);
      }
      done += n;
      CoreLock cl;
      Pump(s_.get());
    }
    return done;
  }

  base::Status Close() override {
    bool unread = false;
    {
      // Bytes a Write accepted still go out, as a kernel socket's would;
      // a peer that takes nothing holds the close for at most a few seconds.
      std::unique_lock l(s_->mu);
      auto until = base::Clock::now() + std::chrono::seconds(5);
      while (!s_->closed && !s_->err && s_->soff < s_->sbuf.size() && base::Clock::now() < until) {
        uint64_t gen = s_->sentGen;
        s_->cv.wait_until(l, until, [&] { return s_->sentGen != gen || s_->closed || s_->err.has_value(); });
      }
      unread = s_->roff < s_->rbuf.size() || s_->owed > 0;
    }
    {
      CoreLock cl;
      if (s_->pcb) {
        NetImpl::Detach(s_->pcb);
        // Bytes left unread reset the connection, as closing a kernel
        // socket does; otherwise the peer gets an orderly end.
        if (unread || tcp_close(s_->pcb) != ERR_OK) tcp_abort(s_->pcb);
        s_->pcb = nullptr;
      }
      if (s_->net) s_->net->Forget(s_.get());
      s_->net = nullptr;  // a second Close (the destructor's) may come after the interface is gone
    }
    std::lock_guard l(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
    return {};
  }

  base::Status CloseWrite() override {
    {
      std::lock_guard l(s_->mu);
      if (s_->closed) return std::unexpected(net::ClosedError("close-write"));
      s_->wrClosed = true;
      s_->shutdownPending = true;
    }
    CoreLock cl;
    Pump(s_.get());  // shuts the write side once the buffered bytes are out
    return {};
  }

  void SetReadDeadline(net::Deadline d) override {
    std::lock_guard l(s_->mu);
    s_->rd = d;
    s_->cv.notify_all();
  }
  void SetWriteDeadline(net::Deadline d) override {
    std::lock_guard l(s_->mu);
    s_->wd = d;
    s_->cv.notify_all();
  }
  std::string LocalAddr() const override { return s_->local.String(); }
  std::string RemoteAddr() const override { return s_->remote.String(); }

 private:
  TcpStatePtr s_;
};

// ---- listener ----

err_t OnAccept(void* arg, tcp_pcb* newpcb, err_t err) {
  auto* ls = static_cast<ListenState*>(arg);
  if (!ls || err != ERR_OK || !newpcb) return ERR_VAL;
  auto s = std::make_shared<TcpState>();
  {
    std::lock_guard l(ls->mu);
    if (ls->closed || ls->q.size() >= 128) {
      tcp_abort(newpcb);
      return ERR_ABRT;
    }
    s->connected = true;
    s->local = FromLwip(&newpcb->local_ip, newpcb->local_port);
    s->remote = FromLwip(&newpcb->remote_ip, newpcb->remote_port);
    ls->net->SetupPcb(s.get(), newpcb);
    ls->q.push_back(s);
  }
  ls->cv.notify_all();
  return ERR_OK;
}

class TunListener : public net::Listener {
 public:
  explicit TunListener(std::shared_ptr<ListenState> s) : s_(std::move(s)) {}
  ~TunListener() override { (void)Close(); }

  base::Result<net::ConnPtr> Accept() override {
    std::unique_lock l(s_->mu);
    s_->cv.wait(l, [&] { return s_->closed || !s_->q.empty(); });
    if (s_->closed) return std::unexpected(net::ClosedError("accept"));
    TcpStatePtr s = std::move(s_->q.front());
    s_->q.pop_front();
    return std::make_shared<TunConn>(std::move(s));
  }

  base::Status Close() override {
    std::deque<TcpStatePtr> pending;
    {
      CoreLock cl;
      if (s_->pcb) {
        tcp_arg(s_->pcb, nullptr);
        tcp_accept(s_->pcb, nullptr);
        tcp_close(s_->pcb);
        s_->pcb = nullptr;
      }
      if (s_->net) s_->net->listens_.erase(s_.get());
      s_->net = nullptr;  // a second Close (the destructor's) may come after the interface is gone
      std::lock_guard l(s_->mu);
      s_->closed = true;
      pending.swap(s_->q);
    }
    s_->cv.notify_all();
    for (auto& s : pending) (void)TunConn(s).Close();  // never accepted: nobody to report to
    return {};
  }

  std::string Addr() const override { return s_->local.String(); }

 private:
  std::shared_ptr<ListenState> s_;
};

// ---- UDP ----

void OnUdpRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* s = static_cast<UdpState*>(arg);
  if (!s) {
    pbuf_free(p);
    return;
  }
  {
    std::lock_guard l(s->mu);
    if (s->q.size() < 512) {
      std::string data(p->tot_len, '\0');
      pbuf_copy_partial(p, data.data(), p->tot_len, 0);
      s->q.emplace_back(FromLwip(addr, port), std::move(data));
    }
  }
  pbuf_free(p);
  s->cv.notify_all();
}

class TunUDP : public net::PacketConn {
 public:
  explicit TunUDP(std::shared_ptr<UdpState> s) : s_(std::move(s)) {}
  ~TunUDP() override { (void)Close(); }

  base::Result<size_t> ReadFrom(std::span<uint8_t> buf, net::Endpoint* from) override {
    std::unique_lock l(s_->mu);
    for (;;) {
      if (s_->closed) return std::unexpected(net::ClosedError("read"));
      if (!s_->q.empty()) break;
      if (s_->rd && base::Clock::now() >= *s_->rd) return std::unexpected(net::TimeoutError("read"));
      if (s_->rd)
        s_->cv.wait_until(l, *s_->rd);
      else
        s_->cv.wait(l);
    }
    auto [ep, data] = std::move(s_->q.front());
    s_->q.pop_front();
    size_t n = std::min(buf.size(), data.size());
    std::memcpy(buf.data(), data.data(), n);
    if (from) *from = ep;
    return n;
  }

  base::Result<size_t> WriteTo(std::span<const uint8_t> buf, const net::Endpoint& to) override {
    if (to.v6) return base::Fail("wgdev: write: no IPv6 address on this interface");
    if (buf.size() > 0xffff - 28) return base::Fail("wgdev: write: datagram too large");
    CoreLock cl;
    if (!s_->pcb) return std::unexpected(net::ClosedError("write"));
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, u16_t(buf.size()), PBUF_RAM);
    if (!p) return base::Fail("wgdev: write: out of memory");
    pbuf_take(p, buf.data(), u16_t(buf.size()));
    ip_addr_t dst = ToLwip(to);
    err_t e = udp_sendto(s_->pcb, p, &dst, to.port);
    pbuf_free(p);
    if (e != ERR_OK) return base::Fail(fmt::format("wgdev: write: {}", ErrText(e)));
    return buf.size();
  }

  base::Status Close() override {
    {
      CoreLock cl;
      if (s_->pcb) {
        udp_remove(s_->pcb);
        s_->pcb = nullptr;
      }
      if (s_->net) s_->net->udps_.erase(s_.get());
      s_->net = nullptr;  // a second Close (the destructor's) may come after the interface is gone
    }
    std::lock_guard l(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
    return {};
  }
  void SetReadDeadline(net::Deadline d) override {
    std::lock_guard l(s_->mu);
    s_->rd = d;
    s_->cv.notify_all();
  }
  void SetWriteDeadline(net::Deadline) override {}  // sends never block
  net::Endpoint LocalEndpoint() const override { return s_->local; }

 private:
  std::shared_ptr<UdpState> s_;
};

// ---- the interface ----

err_t NetifInit(struct netif* n) {
  auto* self = static_cast<NetImpl*>(n->state);
  n->name[0] = 'w';
  n->name[1] = 'g';
  n->mtu = u16_t(self->mtu_);
  n->output = NetImpl::Output4;
  n->output_ip6 = NetImpl::Output6;
  n->flags = 0;
  return ERR_OK;
}

// Whether a packet carries TCP (data segments are paced; the rest is small).
bool IsTcp(const pbuf* p) {
  if (p->len < 40) return false;
  auto* b = static_cast<const uint8_t*>(p->payload);
  return (b[0] >> 4) == 4 ? b[9] == IP_PROTO_TCP : (b[0] >> 4) == 6 && b[6] == IP_PROTO_TCP;
}

err_t NetImpl::Send(struct netif* n, struct pbuf* p) {
  auto* self = static_cast<NetImpl*>(n->state);
  // Only segments with data are worth spacing out: a bare acknowledgement
  // (40 or 52 bytes) leaves at once.
  if (self->pacer_ && p->tot_len == p->len && p->len > 128 && IsTcp(p) &&
      self->pacer_->Offer(std::span<const uint8_t>(static_cast<const uint8_t*>(p->payload), p->len))) {
    PollLater(self->pacer_);
    return ERR_OK;
  }
  std::lock_guard l(self->out_->mu);
  if (!self->out_->send) return ERR_OK;
  if (p->tot_len == p->len) {
    self->out_->send(std::span<const uint8_t>(static_cast<const uint8_t*>(p->payload), p->len), tHolding);
  } else {
    thread_local std::vector<uint8_t> tmp;
    tmp.resize(p->tot_len);
    pbuf_copy_partial(p, tmp.data(), p->tot_len, 0);
    self->out_->send(tmp, tHolding);
  }
  return ERR_OK;
}

base::Status NetImpl::Init() {
  InitStack();
  pacer_ = std::make_shared<Pacer>([out = out_](std::vector<std::vector<uint8_t>>& packets) {
    {
      std::lock_guard l(out->mu);
      if (out->send)
        for (auto& pkt : packets) out->send(pkt, true);
    }
    FlushHeld();
  });
  tick_ = std::thread([this] { TickLoop(); });
  CoreLock cl;
  ip4_addr_t a, mask, gw;
  IP4_ADDR(&a, addr_.ip[0], addr_.ip[1], addr_.ip[2], addr_.ip[3]);
  IP4_ADDR(&mask, 255, 255, 255, 255);
  IP4_ADDR(&gw, 0, 0, 0, 0);
  if (!netif_add(&nif_, &a, &mask, &gw, this, NetifInit, ip_input)) return base::Fail("wgdev: cannot add interface");
  added_ = true;
  netif_set_default(&nif_);
  netif_set_link_up(&nif_);
  netif_set_up(&nif_);
  return {};
}

void NetImpl::Deliver(std::span<const std::span<const uint8_t>> packets) {
  CoreLock cl;
  if (closed_) return;
  for (auto pkt : packets) {
    pbuf* p = pbuf_alloc(PBUF_RAW, u16_t(pkt.size()), PBUF_RAM);
    if (!p) continue;
    pbuf_take(p, pkt.data(), u16_t(pkt.size()));
    // Each acknowledgement grows the window and sends at once, so the cap on
    // what is in flight is applied before each packet, not once per batch.
    HoldWindows();
    TcpState* dup = NoteSacks(pkt);
    if (nif_.input(p, &nif_) != ERR_OK) pbuf_free(p);
    if (dup) FastRetransmitOnSacks(dup);
  }
  HoldWindows();
  AckBatch();
  RecoverLosses();
}

// The end of the first unacknowledged segment (what a fast retransmit or a
// probe resends).
u32_t HeadEnd(const tcp_pcb* pcb) {
  const tcp_seg* h = pcb->unacked;
  return h ? lwip_ntohl(h->tcphdr->seqno) + TCP_TCPLEN(h) : pcb->lastack;
}

bool Sending(const tcp_pcb* pcb) {
  return pcb->state == ESTABLISHED || pcb->state == CLOSE_WAIT || pcb->state == FIN_WAIT_1 ||
         pcb->state == CLOSING || pcb->state == LAST_ACK;
}

// Adds [left, right) to a connection's ordered, merged record of what the
// receiver holds above its cumulative acknowledgement.
void AddSacked(std::vector<std::pair<u32_t, u32_t>>& sk, u32_t left, u32_t right) {
  // A receiver reports at most four blocks an acknowledgement; a record this
  // long only comes from a peer reporting nonsense, and then it is dropped.
  constexpr size_t kMaxRanges = 256;
  auto it = sk.begin();
  while (it != sk.end() && TCP_SEQ_LT(it->second, left)) ++it;
  auto end = it;
  while (end != sk.end() && TCP_SEQ_LEQ(end->first, right)) {
    if (TCP_SEQ_LT(end->first, left)) left = end->first;
    if (TCP_SEQ_LT(right, end->second)) right = end->second;
    ++end;
  }
  it = sk.erase(it, end);
  sk.insert(it, {left, right});
  if (sk.size() > kMaxRanges) sk.clear();
}

// Drops from that record what the cumulative acknowledgement `ack` covers.
void ForgetAcked(std::vector<std::pair<u32_t, u32_t>>& sk, u32_t ack) {
  sk.erase(sk.begin(), std::find_if(sk.begin(), sk.end(), [&](const auto& r) { return TCP_SEQ_LT(ack, r.second); }));
  if (!sk.empty() && TCP_SEQ_LT(sk.front().first, ack)) sk.front().first = ack;
}

// Reads what an acknowledgement from a peer says about data it holds out of
// order (its selective acknowledgement blocks), for loss recovery to resend
// exactly the holes. Also tells lwIP's duplicate acknowledgements apart:
// lwIP counts one only when the window it advertises is unchanged, and a
// receiver that grows its buffer while it holds out-of-order data changes the
// window in every one, so the fast retransmit never came and each such loss
// waited for the retransmission timeout. A pure acknowledgement that repeats
// the cumulative one and carries selective acknowledgements is a duplicate
// whatever its window: returns the connection it is one for, if any.
TcpState* NetImpl::NoteSacks(std::span<const uint8_t> pkt) {
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4) return nullptr;
  size_t ihl = size_t(pkt[0] & 15) * 4;
  size_t total = size_t(pkt[2]) << 8 | pkt[3];
  if (pkt[9] != IP_PROTO_TCP || ihl < 20 || total > pkt.size() || total < ihl + 20) return nullptr;
  auto tcp = pkt.subspan(ihl, total - ihl);
  size_t thl = size_t(tcp[12] >> 4) * 4;
  uint8_t flags = tcp[13];
  if (thl <= 20 || thl > tcp.size()) return nullptr;  // no options
  if ((flags & (TCP_ACK | TCP_SYN | TCP_RST)) != TCP_ACK) return nullptr;
  auto be16 = [&](size_t i) { return u16_t(tcp[i] << 8 | tcp[i + 1]); };
  auto be32 = [&](size_t i) { return u32_t(be16(i)) << 16 | be16(i + 2); };
  u16_t src = be16(0), dst = be16(2);
  u32_t from, to;
  std::memcpy(&from, pkt.data() + 12, 4);
  std::memcpy(&to, pkt.data() + 16, 4);
  TcpState* s = nullptr;
  for (TcpState* c : tcps_) {
    tcp_pcb* pcb = c->pcb;
    if (pcb && pcb->local_port == dst && pcb->remote_port == src && IP_IS_V4(&pcb->remote_ip) &&
        ip4_addr_get_u32(ip_2_ip4(&pcb->remote_ip)) == from && ip4_addr_get_u32(ip_2_ip4(&pcb->local_ip)) == to) {
      s = c;
      break;
    }
  }
  if (!s || !s->pcb->unacked) return nullptr;
  tcp_pcb* pcb = s->pcb;
  u32_t ackno = be32(8);
  auto& sk = s->sacked;
  ForgetAcked(sk, pcb->lastack);
  bool above = false;
  for (size_t i = 20; i < thl;) {
    uint8_t kind = tcp[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= thl || tcp[i + 1] < 2 || i + tcp[i + 1] > thl) break;
    size_t len = tcp[i + 1];
    if (kind == 5) {
      for (size_t b = i + 2; b + 8 <= i + len; b += 8) {
        u32_t left = be32(b), right = be32(b + 4);
        // Only blocks of data actually sent and not yet acknowledged count.
        if (!TCP_SEQ_LT(ackno, right) || !TCP_SEQ_LT(left, right) || TCP_SEQ_LT(pcb->snd_nxt, right)) continue;
        if (TCP_SEQ_LT(left, ackno)) left = ackno;
        AddSacked(sk, left, right);
        above = true;
      }
    }
    i += len;
  }
  if (!above) return nullptr;
  // Within a recovery, the holes are resent from these blocks; lwIP's own
  // count would only start another fast retransmit of a segment already
  // resent (and halve the window again).
  if (s->recovering) pcb->dupacks = 0;
  bool pure = tcp.size() == thl && !(flags & TCP_FIN);
  if (!pure || ackno != pcb->lastack) return nullptr;
  if (s->sackDupAck != ackno) s->sackDups = 0;
  s->sackDupAck = ackno;
  return s;
}

void NetImpl::FastRetransmitOnSacks(TcpState* s) {
  tcp_pcb* pcb = s->pcb;
  if (!pcb || (pcb->flags & TF_INFR) || s->recovering) return;
  if (++s->sackDups < 3) return;
  tcp_rexmit_fast(pcb);
  tcp_output(pcb);
}

// lwIP acknowledges every second segment at once and leaves the odd one for
// its fast timer, up to 10 ms later. Each delivered batch is acknowledged by
// its end instead, as a receiver that coalesces what arrives together does:
// on a short path the wait would add to every round trip the sender
// measures, and an acknowledgement for a retransmission that fills a hole
// would hold the sender's loss recovery for it.
void NetImpl::AckBatch() {
  for (TcpState* s : tcps_) {
    tcp_pcb* pcb = s->pcb;
    if (!pcb || !(pcb->flags & TF_ACK_DELAY)) continue;
    tcp_ack_now(pcb);
    tcp_output(pcb);
  }
}

// lwIP repairs one lost segment per fast retransmit and leaves fast recovery
// at the first acknowledgement of new data. When a burst lost many segments
// (a busy peer's socket buffer overflowing drops dozens of them), every
// further hole then waited for a timeout, or for a round trip each. Within
// a recovery (from a fast retransmit or a tail probe until everything sent
// before it is acknowledged), the receiver's selective acknowledgements show
// every hole, and ResendHoles resends them together. A receiver that sends
// none shows one hole per partial acknowledgement, which then resends it
// (RFC 6582).
void NetImpl::RecoverLosses() {
  auto now = FlowClock::now();
  for (TcpState* s : tcps_) {
    tcp_pcb* pcb = s->pcb;
    if (!pcb) continue;
    Observe(s, now);
    if (!Sending(pcb)) continue;
    if ((pcb->flags & TF_INFR) && !s->recovering) {
      // lwIP's fast retransmit has just resent the first segment.
      s->recovering = true;
      s->recover = pcb->snd_nxt;
      s->highRxt = HeadEnd(pcb);
    }
    if (!s->recovering) continue;
    if (!pcb->unacked || !TCP_SEQ_LT(pcb->lastack, s->recover)) {
      s->recovering = false;
      continue;
    }
    if (ResendHoles(s) || (pcb->flags & TF_INFR)) continue;
    if (TCP_SEQ_LT(pcb->lastack, s->highRxt)) continue;  // resent, wait for its answer
    s->highRxt = HeadEnd(pcb);
    s->flow.OnRetransmit();
    tcp_rexmit(pcb);
    tcp_output(pcb);
  }
  UpdatePacing();
}

// Resends, in order, the segments the receiver's selective acknowledgements
// show lost (more than two segments' worth held above them, as three
// duplicate acknowledgements would), each once per recovery, while the bytes
// in flight stay within the slow-start threshold lwIP set when the recovery
// began (RFC 6675's pipe). Returns false when the receiver reports nothing
// above the cumulative acknowledgement, so only that tells where a hole is.
bool NetImpl::ResendHoles(TcpState* s) {
  tcp_pcb* pcb = s->pcb;
  auto& sk = s->sacked;
  ForgetAcked(sk, pcb->lastack);
  if (sk.empty()) return false;
  if (TCP_SEQ_LT(s->highRxt, pcb->lastack)) s->highRxt = pcb->lastack;

  // Bytes held by the receiver from range i up.
  thread_local std::vector<u32_t> above;
  above.assign(sk.size() + 1, 0);
  for (size_t i = sk.size(); i-- > 0;) above[i] = above[i + 1] + (sk[i].second - sk[i].first);
  const u32_t high = sk.back().second, lostAbove = 2u * pcb->mss;

  thread_local std::vector<tcp_seg*> holes;
  holes.clear();
  u32_t pipe = 0;
  size_t ci = 0;  // the first range that does not end at or before the segment's start
  for (tcp_seg* seg = pcb->unacked; seg; seg = seg->next) {
    u32_t a = lwip_ntohl(seg->tcphdr->seqno), len = TCP_TCPLEN(seg), b = a + len;
    while (ci < sk.size() && TCP_SEQ_LEQ(sk[ci].second, a)) ++ci;
    if (ci < sk.size() && TCP_SEQ_LEQ(sk[ci].first, a) && TCP_SEQ_LEQ(b, sk[ci].second)) continue;  // the receiver has it
    bool resent = TCP_SEQ_LEQ(b, s->highRxt);
    bool lost = false;
    if (TCP_SEQ_LT(a, high)) {
      size_t j = ci;  // bytes held above b
      while (j < sk.size() && TCP_SEQ_LEQ(sk[j].second, b)) ++j;
      u32_t held = above[j];
      if (j < sk.size() && TCP_SEQ_LT(sk[j].first, b)) held -= b - sk[j].first;
      lost = held > lostAbove || sk.size() - j >= 3;
    }
    if (!lost || resent) {
      pipe += len;
    } else {
      holes.push_back(seg);
    }
  }
  const u32_t target = std::max<u32_t>(u32_t(pcb->ssthresh), 2u * pcb->mss);
  size_t take = 0;
  for (tcp_seg* seg : holes) {
    u32_t len = TCP_TCPLEN(seg);
    if (pipe + len > target || seg->p->ref != 1) break;  // (still held by the interface)
    pipe += len;
    take++;
  }
  if (take == 0) return true;

  // Move the chosen segments from the unacknowledged queue to the head of the
  // unsent one, in order (all lie below what was never sent), and send them.
  tcp_seg** pp = &pcb->unacked;
  tcp_seg* first = nullptr;
  tcp_seg** tail = &first;
  size_t moved = 0;
  while (*pp && moved < take) {
    if (*pp == holes[moved]) {
      tcp_seg* seg = *pp;
      *pp = seg->next;
      *tail = seg;
      tail = &seg->next;
      moved++;
    } else {
      pp = &(*pp)->next;
    }
  }
  *tail = pcb->unsent;
  if (!pcb->unsent) pcb->unsent_oversize = 0;  // nothing may be appended to a resent segment
  pcb->unsent = first;
  tcp_seg* last = holes[take - 1];
  u32_t lastEnd = lwip_ntohl(last->tcphdr->seqno) + TCP_TCPLEN(last);
  s->highRxt = lastEnd;
  pcb->rttest = 0;  // no round-trip sample over a resent segment
  s->flow.OnRetransmit();
  // lwIP sends a segment only within cwnd of the cumulative acknowledgement;
  // the holes lie inside what was in flight, and new data stays behind them.
  tcpwnd_size_t cwnd = pcb->cwnd;
  if (TCP_SEQ_LT(pcb->lastack + cwnd, lastEnd)) pcb->cwnd = tcpwnd_size_t(lastEnd - pcb->lastack);
  tcp_output(pcb);
  pcb->cwnd = cwnd;
  return true;
}

void NetImpl::Observe(TcpState* s, FlowClock::time_point now) {
  tcp_pcb* pcb = s->pcb;
  if (!pcb) return;
  if (pcb->sv < kMinRtoTicks) pcb->sv = kMinRtoTicks;
  if (pcb->rto < kMinRtoTicks) pcb->rto = kMinRtoTicks;
  if (pcb->flags & TF_INFR || pcb->nrtx > 0) s->flow.OnRetransmit();
  if (pcb->lastack != s->ackSeen) {
    s->ackSeen = pcb->lastack;
    s->lastProgress = now;
    s->probed = false;
    std::optional<FlowClock::time_point> departed;
    if (s->sampleTicket && pacer_) departed = pacer_->Departed(s->sampleTicket);
    if (s->flow.OnAck(pcb->lastack, now, departed) && !(pcb->flags & TF_INFR)) {
      // Hold the window where the path's queues stay short.
      bool slowStart = pcb->cwnd < pcb->ssthresh;
      if (auto limit = s->flow.WindowLimit(pcb->cwnd, slowStart)) {
        tcpwnd_size_t w = std::max<tcpwnd_size_t>(*limit, tcpwnd_size_t(4) * pcb->mss);
        if (w < pcb->cwnd) pcb->cwnd = w;
        if (pcb->ssthresh > pcb->cwnd) pcb->ssthresh = pcb->cwnd;
      }
    }
  }
  if (int32_t(pcb->snd_nxt - s->sndSeen) > 0) {
    // A round trip starts when the segment leaves the pacer, not when it
    // joins its queue: counting the wait would make the pacer's own queue
    // look like the path's, and slow it further.
    if (s->flow.OnSend(pcb->snd_nxt, now)) s->sampleTicket = pacer_ ? pacer_->Queued() : 0;
    s->lastSend = now;
  }
  s->sndSeen = pcb->snd_nxt;
  if (pcb->unacked || pcb->unsent) ArmTick();
}

// Keeps each sender's congestion window within what its path holds beyond
// its own capacity (FlowControl::InflightLimit), outside fast recovery, where
// lwIP deflates the window itself.
void NetImpl::HoldWindows() {
  for (TcpState* s : tcps_) {
    tcp_pcb* pcb = s->pcb;
    if (!pcb || (pcb->flags & TF_INFR)) continue;
    auto cap = s->flow.InflightLimit(pcb->cwnd < pcb->ssthresh);
    if (!cap) continue;
    tcpwnd_size_t w = std::max<tcpwnd_size_t>(*cap, tcpwnd_size_t(4) * pcb->mss);
    if (pcb->cwnd > w) pcb->cwnd = w;
  }
}

// A tail lost (the last segments of a burst, or the acknowledgement of
// them) leaves no later segment to reveal it, so nothing but the
// retransmission timeout would resend it. When nothing moved for about two
// round trips, the oldest unacknowledged segment goes again: it is the hole
// if data was lost, and its acknowledgement shows the next one. The same
// holds during loss recovery, where the window is small and the one
// acknowledgement of a retransmission may be all that comes back: losing it
// (or the retransmission) would otherwise cost a timeout.
void NetImpl::ProbeTails(FlowClock::time_point now) {
  for (TcpState* s : tcps_) {
    tcp_pcb* pcb = s->pcb;
    if (!pcb || !pcb->unacked || s->probed) continue;
    if (!Sending(pcb)) continue;
    bool lone = !pcb->unacked->next && !pcb->unsent;
    if (now - std::max(s->lastProgress, s->lastSend) < s->flow.ProbeTimeout(lone)) continue;
    s->probed = true;
    if (!s->recovering) s->recover = pcb->snd_nxt;
    s->recovering = true;
    if (TCP_SEQ_LT(s->highRxt, HeadEnd(pcb))) s->highRxt = HeadEnd(pcb);
    s->flow.OnRetransmit();
    tcp_rexmit(pcb);
    tcp_output(pcb);
  }
}

// The interface sends at the sum of its busy connections' rates; a
// connection without a round-trip estimate yet leaves it unpaced.
void NetImpl::UpdatePacing() {
  if (!pacer_) return;
  double rate = 0;
  for (TcpState* s : tcps_) {
    tcp_pcb* pcb = s->pcb;
    if (!pcb || (!pcb->unacked && !pcb->unsent)) continue;
    double r = s->flow.PacingRate(std::min(pcb->cwnd, pcb->snd_wnd), pcb->cwnd < pcb->ssthresh);
    if (r <= 0) {
      rate = 0;
      break;
    }
    rate += r;
  }
  pacer_->SetRate(rate);
}

void NetImpl::ArmTick() {
  std::lock_guard l(tickMu_);
  if (tickArmed_) return;
  tickArmed_ = true;
  tickCv_.notify_all();
}

void NetImpl::TickLoop() {
  std::unique_lock l(tickMu_);
  for (;;) {
    tickCv_.wait(l, [&] { return tickStop_ || tickArmed_; });
    if (tickCv_.wait_for(l, std::chrono::milliseconds(5), [&] { return tickStop_; })) return;
    tickArmed_ = false;
    l.unlock();
    {
      CoreLock cl;
      if (!closed_) {
        auto now = FlowClock::now();
        for (TcpState* s : tcps_) Observe(s, now);
        ProbeTails(now);
        UpdatePacing();
      }
    }
    l.lock();
  }
}

base::Result<net::ConnPtr> NetImpl::Dial(const base::Context& ctx, std::string_view network, std::string_view address) {
  if (network != "tcp" && network != "tcp4")
    return base::Fail(fmt::format("wgdev: dial {}: unsupported network", network));
  auto ep = net::Endpoint::Parse(address);
  if (!ep) return base::Fail(base::Wrapf(ep.error(), "wgdev: dial tcp {}: {}", address, ep.error().Text()));
  if (ep->v6) return base::Fail(fmt::format("wgdev: dial tcp {}: no IPv6 address on this interface", address));
  auto s = std::make_shared<TcpState>();
  s->remote = *ep;
  {
    CoreLock cl;
    if (closed_) return base::Fail("wgdev: dial: interface closed");
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (!pcb) return base::Fail("wgdev: dial: out of memory");
    ip_addr_t local = ToLwip(addr_);
    if (err_t e = tcp_bind(pcb, &local, 0); e != ERR_OK) {
      tcp_abort(pcb);
      return base::Fail(fmt::format("wgdev: dial tcp {}: {}", address, ErrText(e)));
    }
    tcp_bind_netif(pcb, &nif_);
    SetupPcb(s.get(), pcb);
    s->local = FromLwip(&pcb->local_ip, pcb->local_port);
    ip_addr_t dst = ToLwip(*ep);
    if (err_t e = tcp_connect(pcb, &dst, ep->port, OnConnected); e != ERR_OK) {
      Detach(pcb);
      tcp_abort(pcb);
      s->pcb = nullptr;
      Forget(s.get());
      return base::Fail(fmt::format("wgdev: dial tcp {}: {}", address, ErrText(e)));
    }
  }
  auto conn = std::make_shared<TunConn>(s);
  uint64_t id = ctx.OnDone([s] {
    std::lock_guard l(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock l(s->mu);
  for (;;) {
    if (s->connected) break;
    if (s->err || ctx.Done()) {
      std::string why = s->err ? *s->err : ctx.Err() ? ctx.Err()->Text() : "canceled";
      bool refused = s->refused;
      bool timeout = ctx.Done() && ctx.Deadline() && base::Clock::now() >= *ctx.Deadline();
      l.unlock();
      ctx.RemoveOnDone(id);
      (void)conn->Close();
      base::Error e(fmt::format("wgdev: dial tcp {}: {}", address, why));
      if (refused) e.With(net::ErrKind::Refused);
      if (timeout) e.With(net::ErrKind::Timeout);
      return base::Fail(std::move(e));
    }
    s->cv.wait_for(l, std::chrono::milliseconds(100));
  }
  l.unlock();
  ctx.RemoveOnDone(id);
  return conn;
}

base::Result<net::ListenerPtr> NetImpl::ListenTCP(const net::Endpoint& addr) {
  if (addr.v6) return base::Fail(fmt::format("wgdev: listen tcp {}: no IPv6 address on this interface", addr.String()));
  auto ls = std::make_shared<ListenState>();
  ls->net = this;
  CoreLock cl;
  if (closed_) return base::Fail("wgdev: listen: interface closed");
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (!pcb) return base::Fail("wgdev: listen: out of memory");
  // The stack is one per process and keeps closed connections in TIME_WAIT
  // for two minutes: without address reuse, a tunnel rebuilt in that time
  // could not listen on its port again. Connections accepted here inherit
  // the option; a second live listener on the address is still refused.
  ip_set_option(pcb, SOF_REUSEADDR);
  ip_addr_t a = ToLwip(addr);
  if (err_t e = tcp_bind(pcb, &a, addr.port); e != ERR_OK) {
    tcp_abort(pcb);
    return base::Fail(fmt::format("wgdev: listen tcp {}: {}", addr.String(), ErrText(e)));
  }
  tcp_bind_netif(pcb, &nif_);
  uint16_t port = pcb->local_port;
  err_t lerr = ERR_OK;
  tcp_pcb* lpcb = tcp_listen_with_backlog_and_err(pcb, 128, &lerr);
  if (!lpcb) {
    tcp_abort(pcb);
    return base::Fail(fmt::format("wgdev: listen tcp {}: {}", addr.String(), ErrText(lerr)));
  }
  ls->pcb = lpcb;
  ls->local = addr;
  ls->local.port = port;
  tcp_arg(lpcb, ls.get());
  tcp_accept(lpcb, OnAccept);
  listens_.insert(ls.get());
  return std::make_shared<TunListener>(ls);
}

base::Result<net::PacketConnPtr> NetImpl::ListenUDP(const net::Endpoint& addr) {
  if (addr.v6) return base::Fail(fmt::format("wgdev: listen udp {}: no IPv6 address on this interface", addr.String()));
  auto us = std::make_shared<UdpState>();
  CoreLock cl;
  if (closed_) return base::Fail("wgdev: listen: interface closed");
  udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V4);
  if (!pcb) return base::Fail("wgdev: listen: out of memory");
  ip_addr_t a = ToLwip(addr);
  if (err_t e = udp_bind(pcb, &a, addr.port); e != ERR_OK) {
    udp_remove(pcb);
    return base::Fail(fmt::format("wgdev: listen udp {}: {}", addr.String(), ErrText(e)));
  }
  udp_bind_netif(pcb, &nif_);
  us->pcb = pcb;
  us->net = this;
  us->local = addr;
  us->local.port = pcb->local_port;
  udp_recv(pcb, OnUdpRecv, us.get());
  udps_.insert(us.get());
  return std::make_shared<TunUDP>(us);
}

void NetImpl::Close() {
  {
    std::lock_guard l(tickMu_);
    tickStop_ = true;
  }
  tickCv_.notify_all();
  if (tick_.joinable()) tick_.join();
  {
    CoreLock cl;
    if (closed_) return;
    closed_ = true;
    for (TcpState* s : tcps_) {
      if (s->pcb) {
        Detach(s->pcb);
        tcp_abort(s->pcb);
        s->pcb = nullptr;
      }
      s->net = nullptr;
      std::lock_guard l(s->mu);
      s->err = "interface closed";
      s->cv.notify_all();
    }
    tcps_.clear();
    for (ListenState* s : listens_) {
      if (s->pcb) {
        tcp_arg(s->pcb, nullptr);
        tcp_accept(s->pcb, nullptr);
        tcp_close(s->pcb);
        s->pcb = nullptr;
      }
      s->net = nullptr;
      std::lock_guard l(s->mu);
      s->closed = true;
      s->cv.notify_all();
    }
    listens_.clear();
    for (UdpState* s : udps_) {
      if (s->pcb) {
        udp_remove(s->pcb);
        s->pcb = nullptr;
      }
      s->net = nullptr;
      std::lock_guard l(s->mu);
      s->closed = true;
      s->cv.notify_all();
    }
    udps_.clear();
    if (added_) netif_remove(&nif_);
    added_ = false;
  }
  if (pacer_) pacer_->Stop();  // what waits still leaves
  SetSender({});
}

}  // namespace

base::Result<NetPtr> NewNet(std::string_view address, int mtu) {
  auto ep = net::Endpoint::Parse(fmt::format("{}:0", address));
  if (!ep || ep->v6)
    return base::Fail(fmt::format("wgdev: interface address {:?} is not an IPv4 address", std::string(address)));
  if (mtu < 576 || mtu > 1500) return base::Fail(fmt::format("wgdev: MTU {} out of range", mtu));
  auto n = std::make_shared<NetImpl>(*ep, mtu);
  if (auto s = n->Init(); !s) return std::unexpected(s.error());
  return n;
}

}  // namespace wgdev
