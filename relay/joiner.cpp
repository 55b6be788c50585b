#include "relay/joiner.h"

#include <cstring>

#include "base/chan.h"
#include "base/text.h"
#include "relay/batch.h"
#include "relay/frame.h"
#include "relay/splice.h"

namespace relay {

namespace {
constexpr size_t kDCChunk = 16384;
constexpr size_t kBatch = 16;
constexpr auto kDialTimeout = std::chrono::seconds(10);
}  // namespace

JoinerProxy::JoinerProxy(uint16_t channelID, std::string relayAddr, JoinerOptions opt)
    : channelID_(channelID), relayAddr_(std::move(relayAddr)), opt_(std::move(opt)) {}

JoinerProxy::~JoinerProxy() { Stop(); }

base::Result<std::shared_ptr<JoinerProxy>> JoinerProxy::NewJoinerDual(uint16_t channelID, std::string relayAddr,
                                                                      uint16_t localPort, JoinerOptions opt) {
  if (!opt.dialUDP) opt.dialUDP = [](std::string_view a) { return net::DialUDP(a); };
  // One port number for both. With port 0 the UDP socket picks it, and that
  // number may already be taken for TCP: then pick again.
  base::Result<net::UDPConnPtr> u = base::Fail("unreachable");
  base::Result<net::ListenerPtr> t = base::Fail("unreachable");
  uint16_t port = 0;
  for (int attempt = 0; attempt < (localPort == 0 ? 16 : 1); ++attempt) {
    u = net::ListenUDP(base::JoinHostPort("127.0.0.1", localPort));
    if (!u) return base::Fail(u.error());
    port = (*u)->LocalEndpoint().port;
    t = net::ListenTCP(base::JoinHostPort("127.0.0.1", port));
    if (t) break;
    (void)(*u)->Close();
  }
  if (!t) return base::Fail(t.error());
  auto p = std::shared_ptr<JoinerProxy>(new JoinerProxy(channelID, std::move(relayAddr), std::move(opt)));
  p->localPort_ = port;
  p->udpLocal_ = std::move(*u);
  p->tcpLocal_ = std::move(*t);
  // Tasks reach the proxy through a plain pointer: Stop (also run by the
  // destructor) waits for all of them, so none outlives it.
  JoinerProxy* raw = p.get();
  for (auto task : {&JoinerProxy::runUDP, &JoinerProxy::runTCP, &JoinerProxy::resendTicket}) {
    if (auto st = raw->tasks_.Go([raw, task] { (raw->*task)(); }); !st) {
      p->Stop();
      return base::Fail(st.error());
    }
  }
  return p;
}

void JoinerProxy::Stop() {
  tasks_.Cancel();  // refuses new tasks and ends the ticket resends and dials
  if (udpLocal_) (void)udpLocal_->Close();
  if (tcpLocal_) (void)tcpLocal_->Close();
  net::UDPConnPtr rc;
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    rc = std::move(relayConn_);
    relayConn_ = nullptr;
    path_.relay = nullptr;
    pathVersion_.fetch_add(1, std::memory_order_release);
  }
  if (rc) (void)rc->Close();
  conns_.CloseAll();
  tasks_.Wait();
}

void JoinerProxy::SetTicket(std::span<const uint8_t> ticket) {
  net::UDPConnPtr rc;
  base::Bytes t(ticket.begin(), ticket.end());
  {
    std::lock_guard l(mu_);
    ticket_ = t;
    rc = relayConn_;
  }
  if (rc && !t.empty()) sendTicket(rc, t);
}

void JoinerProxy::SetTCPDCDialer(TCPDCDialer dialer) {
  std::lock_guard l(mu_);
  tcpDCDial_ = std::move(dialer);
}

void JoinerProxy::sendTicket(const net::UDPConnPtr& conn, const base::Bytes& ticket) {
  (void)conn->Write(TicketDatagram(channelID_, ticket));
}

std::optional<net::Endpoint> JoinerProxy::client() {
  std::lock_guard l(mu_);
  return lastClient_;
}

// ---- UDP ----

// Makes `conn` the relay path unless the proxy stopped or (for a reconnection)
// the data channel it replaces is no longer the current path. Sends the
// ticket on the new connection. False means `conn` was closed unused.
bool JoinerProxy::installRelay(const net::UDPConnPtr& conn, const DCTransportPtr& replacing) {
  base::Bytes ticket;
  {
    std::lock_guard l(mu_);
    if (stopped_ || path_.dc != replacing) {
      (void)conn->Close();
      return false;
    }
    relayConn_ = conn;
    path_ = Path{conn, nullptr};
    pathVersion_.fetch_add(1, std::memory_order_release);
    ticket = ticket_;
  }
  if (!ticket.empty()) sendTicket(conn, ticket);
  return true;
}

void JoinerProxy::runUDP() {
  auto c = opt_.dialUDP(relayAddr_);
  if (!c) {
    // No relay: the channel has no UDP, TCP still works.
    (void)udpLocal_->Close();
    return;
  }
  // A data channel taken up before the dial finished keeps the path.
  bool installed = installRelay(*c, nullptr);
  if (!tasks_.Go([this] { runLocal(); })) {
    (void)udpLocal_->Close();  // stopping: the local port serves no more
    return;
  }
  if (installed) readRelay(*c);
}

// Local datagrams are read straight behind a frame header written once per
// slot, so the relay path sends them without a copy.
void JoinerProxy::runLocal() {
  detail::BatchReader reader(*udpLocal_, kBatch, kHeaderLen, false);
  for (size_t i = 0; i < reader.Slots(); i++) PutHeader(reader.Slot(i), channelID_);
  net::Endpoint last{};
  bool haveLast = false;
  Path path;
  std::unique_ptr<detail::BatchWriter> writer;
  uint64_t pathSeen = ~uint64_t(0);
  for (;;) {
    auto n = reader.Read();
    if (!n) return;
    for (size_t i = 0; i < *n; i++) {
      const net::Endpoint& from = reader.From(i);
      if (!haveLast || !(from == last)) {
        std::lock_guard l(mu_);
        lastClient_ = from;
        clientVersion_.fetch_add(1, std::memory_order_release);
        last = from;
        haveLast = true;
      }
    }
    if (pathVersion_.load(std::memory_order_acquire) != pathSeen) {
      std::lock_guard l(mu_);
      path = path_;
      pathSeen = pathVersion_.load(std::memory_order_relaxed);
      writer = path.relay ? std::make_unique<detail::BatchWriter>(*path.relay, kBatch, true) : nullptr;
    }
    if (writer) {
      for (size_t i = 0; i < *n; i++) {
        writer->Add(std::span<const uint8_t>(reader.Slot(i), kHeaderLen + reader.Payload(i).size()), last);
      }
      writer->Flush();
    } else if (path.dc) {
      for (size_t i = 0; i < *n; i++) (void)path.dc->Send(reader.Payload(i));
    }
  }
}

// Replies from the relay go to the local client that sent last. The channel
// ID in them is not compared with ours.
void JoinerProxy::readRelay(const net::UDPConnPtr& conn) {
  detail::BatchReader reader(*conn, kBatch, 0, true);
  detail::BatchWriter writer(*udpLocal_, kBatch, false);
  std::optional<net::Endpoint> to;
  uint64_t seen = ~uint64_t(0);
  for (;;) {
    auto n = reader.Read();
    if (!n) return;
    if (clientVersion_.load(std::memory_order_acquire) != seen) {
      std::lock_guard l(mu_);
      to = lastClient_;
      seen = clientVersion_.load(std::memory_order_relaxed);
    }
    if (!to) continue;
    for (size_t i = 0; i < *n; i++) {
      auto d = reader.Payload(i);
      if (IsRelayReply(d)) writer.Add(d.subspan(kHeaderLen), *to);
    }
    writer.Flush();
  }
}

void JoinerProxy::UseDC(DCTransportPtr dc) {
  net::UDPConnPtr old;
  {
    std::lock_guard l(mu_);
    old = std::move(relayConn_);
    relayConn_ = nullptr;
    path_ = Path{nullptr, dc};
    pathVersion_.fetch_add(1, std::memory_order_release);
  }
  if (old) (void)old->Close();
  std::weak_ptr<JoinerProxy> weak = weak_from_this();
  dc->OnMessage([weak](std::span<const uint8_t> m) {
    auto self = weak.lock();
    if (!self) return;
    if (auto to = self->client()) (void)self->udpLocal_->WriteTo(m, *to);
  });
  std::weak_ptr<DCTransport> weakDC = dc;
  dc->OnClose([weak, weakDC] {
    auto self = weak.lock();
    auto d = weakDC.lock();
    if (!self || !d) return;
    // Refused once the proxy stops: there is nothing to reconnect then.
    (void)self->tasks_.Go([p = self.get(), d] { p->reconnectRelay(d); });
  });
}

void JoinerProxy::reconnectRelay(const DCTransportPtr& closed) {
  {
    std::lock_guard l(mu_);
    if (stopped_ || path_.dc != closed) return;
  }
  auto c = opt_.dialUDP(relayAddr_);
  if (!c) return;
  if (!installRelay(*c, closed)) return;
  readRelay(*c);
}

void JoinerProxy::resendTicket() {
  const auto& ctx = tasks_.Ctx();
  while (!ctx.WaitUntil(base::Clock::now() + opt_.ticketResend)) {
    net::UDPConnPtr rc;
    base::Bytes t;
    {
      std::lock_guard l(mu_);
      rc = relayConn_;
      t = ticket_;
    }
    if (rc && !t.empty()) sendTicket(rc, t);
  }
}

// ---- TCP ----

void JoinerProxy::runTCP() {
  for (;;) {
    auto a = tcpLocal_->Accept();
    if (!a) return;
    net::ConnPtr c = *a;
    if (!conns_.Add(c)) continue;
    auto task = [this, c] {
      handleTCP(c);
      conns_.Remove(c);
    };
    if (!tasks_.Go(task)) conns_.Remove(c);
  }
}

namespace {

// One local TCP connection over its own data channel. The bridge never closes
// the data channel: the transport offers no close.
//
// The local client's half-close (a request written, then shutdown for
// writing) travels as the transport's CloseWrite, and the connection stays
// open for the reply: it ends when the host closes the channel, when a local
// write fails, or when the proxy stops (`ctx`). A read error ends it at once.
void bridgeTCPLocalToDC(const net::ConnPtr& c, const DCTransportPtr& d, const base::Context& ctx) {
  base::Chan<bool> finished(1);  // closed once, by whichever end comes first
  d->OnMessage([c, finished](std::span<const uint8_t> m) {
    if (!c->Write(m)) {
      finished.Close();
      (void)c->Close();
    }
  });
  d->OnClose([c, finished] {
    finished.Close();
    (void)c->Close();
  });
  std::vector<uint8_t> buf(kDCChunk);
  for (;;) {
    auto n = c->Read(buf);
    if (!n) break;
    if (*n == 0) {
      if (d->CloseWrite()) (void)finished.Recv(ctx);  // the reply may still come
      break;
    }
    if (!d->Send(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  (void)c->Close();
}

}  // namespace

void JoinerProxy::handleTCP(const net::ConnPtr& c) {
  TCPDCDialer dial;
  {
    std::lock_guard l(mu_);
    dial = tcpDCDial_;
  }
  if (dial) {
    if (auto d = dial(); d && *d) {
      bridgeTCPLocalToDC(c, *d, tasks_.Ctx());
      return;
    }
  }
  handleTCPViaRelay(c);
}

base::Result<net::ConnPtr> JoinerProxy::dialRelayTCP() {
  if (opt_.dialTCP) return opt_.dialTCP(relayAddr_);
  auto [ctx, cancel] = base::Context::WithTimeout(tasks_.Ctx(), kDialTimeout);
  auto c = net::DialTCP(ctx, relayAddr_);
  cancel();
  return c;
}

void JoinerProxy::handleTCPViaRelay(const net::ConnPtr& c) {
  auto r = dialRelayTCP();
  if (!r) return;
  auto relay = *r;
  if (!conns_.Add(relay)) return;
  base::Bytes ticket;
  {
    std::lock_guard l(mu_);
    ticket = ticket_;
  }
  if (relay->Write(std::span<const uint8_t>(Preamble(channelID_, ticket)))) detail::Splice(c, relay);
  conns_.Remove(relay);
}

// ---- DCReader ----

struct DCReader::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<base::Bytes> q;
  base::Bytes cur;
  size_t off = 0;
  bool closed = false;

  void close() {
    {
      std::lock_guard l(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

std::shared_ptr<DCReader> NewDCReader(const DCTransportPtr& dc) {
  auto s = std::make_shared<DCReader::State>();
  // The handler waits for room so a slow reader holds the channel back; a
  // close while it waits drops the message and never fails the delivery.
  dc->OnMessage([s](std::span<const uint8_t> m) {
    if (m.empty()) return;  // would read as end of stream
    std::unique_lock l(s->mu);
    s->cv.wait(l, [&] { return s->closed || s->q.size() < kDCReaderQueue; });
    if (s->closed) return;
    s->q.emplace_back(m.begin(), m.end());
    l.unlock();
    s->cv.notify_all();
  });
  dc->OnClose([s] { s->close(); });
  return std::make_shared<DCReader>(s);
}

base::Result<size_t> DCReader::Read(std::span<uint8_t> buf) {
  auto& s = *s_;
  std::unique_lock l(s.mu);
  if (s.off >= s.cur.size()) {
    s.cv.wait(l, [&] { return s.closed || !s.q.empty(); });
    if (s.q.empty()) return size_t(0);
    s.cur = std::move(s.q.front());
    s.q.pop_front();
    s.off = 0;
    l.unlock();
    s.cv.notify_all();
    l.lock();
  }
  size_t n = std::min(buf.size(), s.cur.size() - s.off);
  if (n > 0) std::memcpy(buf.data(), s.cur.data() + s.off, n);
  s.off += n;
  return n;
}

base::Status DCReader::Close() {
  s_->close();
  return {};
}

DCReader::~DCReader() { s_->close(); }

}  // namespace relay
