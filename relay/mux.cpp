#include "relay/mux.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "relay/batch.h"
#include "relay/frame.h"
#include "relay/splice.h"

namespace relay {

namespace {
int64_t nowNs() { return base::Clock::now().time_since_epoch().count(); }
constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr size_t kLoopBatch = 16;
constexpr size_t kReplyBatch = 8;
// Session slot buckets besides the channels (0-0xFFFF).
constexpr uint32_t kRawBucket = 0x10000;      // unframed UDP and TCP
constexpr uint32_t kPendingBucket = 0x10001;  // TCP before its first bytes: overall cap only
constexpr size_t kDefaultMaxSessions = 2048;
constexpr size_t kDescriptorsPerSession = 4;  // a TCP pair, each socket with its wake-up descriptor
}  // namespace

size_t DefaultMaxSessions() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kDefaultMaxSessions;
  size_t quarter = static_cast<size_t>(rl.rlim_cur) / 4 / kDescriptorsPerSession;
  return std::clamp<size_t>(quarter, 16, kDefaultMaxSessions);
}

struct Mux::Session {
  net::UDPConnPtr local;  // connected to the target; set before the session is published
  net::Endpoint src;      // where replies go on the relay port
  uint16_t channel = 0;
  uint32_t bucket = 0;  // its session slot
  std::string target;   // the address `local` was dialled to
  std::atomic<int64_t> lastSeen{0};
  // Used by the UDP loop alone: datagrams of one read batch go out together.
  std::unique_ptr<detail::BatchWriter> out;
  bool pending = false;
};

namespace {
size_t orDefault(size_t v, size_t def) { return v ? v : def; }
}  // namespace

Mux::Mux(net::PacketConnPtr udp, net::ListenerPtr tcp, MuxOptions opt)
    : udp_(std::move(udp)),
      tcp_(std::move(tcp)),
      opt_(std::move(opt)),
      maxSessions_(orDefault(opt_.maxSessions, DefaultMaxSessions())),
      maxChannel_(orDefault(opt_.maxChannelSessions, std::max<size_t>(1, maxSessions_ / 2))),
      // Admissions cost a few bytes each and are kept without a session
      // until idle: bounded apart from the sessions.
      maxAdmissions_(4 * maxSessions_) {}

Mux::~Mux() = default;

std::shared_ptr<Mux> Mux::New(net::PacketConnPtr udp, net::ListenerPtr tcp, const std::vector<Route>& routes,
                              MuxOptions opt) {
  if (!opt.unixNow) opt.unixNow = UnixNow;
  if (!opt.dialUDP) opt.dialUDP = [](std::string_view a) { return net::DialUDP(a); };
  if (opt.maxTicketAddrs == 0) opt.maxTicketAddrs = 1;
  auto m = std::shared_ptr<Mux>(new Mux(std::move(udp), std::move(tcp), std::move(opt)));
  m->cfg_.routes = buildTable(routes);
  return m;
}

std::shared_ptr<const Mux::RouteTable> Mux::buildTable(const std::vector<Route>& routes) {
  auto t = std::make_shared<RouteTable>();
  for (const auto& r : routes) (*t)[r.ChannelID] = r.LocalAddr;
  return t;
}

void Mux::publish(const std::function<void(Config&)>& change) {
  std::lock_guard l(cfgMu_);
  change(cfg_);
  cfgVersion_.fetch_add(1, std::memory_order_release);
}

void Mux::SetRoutes(const std::vector<Route>& routes) {
  auto t = buildTable(routes);
  publish([&](Config& c) { c.routes = std::move(t); });
}
void Mux::SetRawUDP(std::string addr) {
  publish([&](Config& c) { c.rawUDP = std::move(addr); });
}
void Mux::SetRawTCP(std::string addr) {
  std::lock_guard l(cfgMu_);
  rawTCP_ = std::move(addr);
}
void Mux::SetVerifyTicket(VerifyTicketFunc check) {
  auto f = check ? std::make_shared<const VerifyTicketFunc>(std::move(check)) : nullptr;
  publish([&](Config& c) { c.verify = f; });
  if (f) closeRefusedTCP(*f);
}

void Mux::closeRefusedTCP(const VerifyTicketFunc& check) {
  // A connection registers before it reads the check, and the new check is
  // published before this snapshot: each connection meets the new check
  // either here or at its own preamble.
  std::vector<std::pair<net::ConnPtr, TicketedConn>> open;
  {
    std::lock_guard l(tcpTicketMu_);
    open.assign(tcpTicketed_.begin(), tcpTicketed_.end());
  }
  for (const auto& [c, t] : open) {
    // Closing the joiner's side ends the splice, which closes the target.
    if (!check(t.channel, base::AsBytes(t.ticket))) (void)c->Close();
  }
}

MuxStats Mux::Stats() const {
  MuxStats s;
  s.udpRecv = udpRecv_.load(std::memory_order_relaxed);
  s.udpFwd = udpFwd_.load(std::memory_order_relaxed);
  s.sessions = sessionCount_.load(std::memory_order_relaxed);
  s.refused = refused_.load(std::memory_order_relaxed);
  s.ticketRefused = ticketRefused_.load(std::memory_order_relaxed);
  return s;
}

void Mux::Start() {
  {
    std::lock_guard l(runMu_);
    if (stopped_.load()) return;
    running_ = true;
  }
  if (tcp_ && !tasks_.Go([this] { acceptTCP(); })) shutdown();
  udpLoop();
  // The loop ends only when the socket is gone: the mux is done either way.
  shutdown();
  closeAllSessions();
  tasks_.Wait();
  {
    std::lock_guard l(runMu_);
    running_ = false;
  }
  runCv_.notify_all();
}

void Mux::shutdown() {
  if (stopped_.exchange(true)) return;
  tasks_.Cancel();  // ends dials in progress, refuses new tasks
  (void)udp_->Close();
  if (tcp_) (void)tcp_->Close();
  conns_.CloseAll();
}

void Mux::Stop() {
  shutdown();
  std::unique_lock l(runMu_);
  runCv_.wait(l, [&] { return !running_; });
}

// ---- Session slots ----

bool Mux::takeSlot(uint32_t bucket) {
  std::lock_guard l(slotMu_);
  size_t& n = slots_[bucket];
  if (sessionCount_.load(std::memory_order_relaxed) >= maxSessions_ || (bucket != kPendingBucket && n >= maxChannel_)) {
    if (n == 0) slots_.erase(bucket);
    refused_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  n++;
  sessionCount_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool Mux::moveSlot(uint32_t from, uint32_t to) {
  std::lock_guard l(slotMu_);
  size_t& n = slots_[to];
  if (n >= maxChannel_) {
    if (n == 0) slots_.erase(to);
    refused_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  n++;
  if (--slots_[from] == 0) slots_.erase(from);
  return true;
}

void Mux::releaseSlot(uint32_t bucket) {
  std::lock_guard l(slotMu_);
  if (--slots_[bucket] == 0) slots_.erase(bucket);
  sessionCount_.fetch_sub(1, std::memory_order_relaxed);
}

// ---- UDP ----

template <class Map>
typename Map::iterator Mux::dropSession(Map& m, typename Map::iterator it) {
  (void)it->second->local->Close();  // ends the session's reader
  releaseSlot(it->second->bucket);
  return m.erase(it);
}

void Mux::refreshConfig() {
  uint64_t v = cfgVersion_.load(std::memory_order_acquire);
  if (v == loopVersion_) return;
  std::shared_ptr<const RouteTable> old = loopCfg_.routes;
  std::shared_ptr<const VerifyTicketFunc> oldVerify = loopCfg_.verify;
  {
    std::lock_guard l(cfgMu_);
    loopCfg_ = cfg_;
    loopVersion_ = cfgVersion_.load(std::memory_order_relaxed);
  }
  if (loopCfg_.verify && loopCfg_.verify != oldVerify) {
    // A new check may refuse tickets the old one took (a member was sent
    // away): their sources lose their admission and their sessions now.
    for (auto it = ticketed_.begin(); it != ticketed_.end();) {
      auto cur = it++;
      const auto& tk = cur->second.ticket;
      if ((*loopCfg_.verify)(cur->first.channel, base::AsBytes(tk))) continue;
      if (auto s = sessions_.find(cur->first); s != sessions_.end()) dropSession(sessions_, s);
      dropAdmission(cur);
    }
  }
  if (loopCfg_.routes == old) return;
  // A session keeps the address it was dialled to; when its channel now
  // routes elsewhere it is closed so that the joiner's next datagram reaches
  // the new service instead of a stale one.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto r = loopCfg_.routes->find(it->first.channel);
    if (r == loopCfg_.routes->end() || r->second != it->second->target) {
      it = dropSession(sessions_, it);
    } else {
      ++it;
    }
  }
}

void Mux::udpLoop() {
  detail::BatchReader reader(*udp_, kLoopBatch, 0, false);
  const int64_t every = opt_.cleanupEvery.count();
  int64_t nextCleanup = nowNs() + every;
  udp_->SetReadDeadline(base::Clock::now() + opt_.cleanupEvery);
  for (;;) {
    auto r = reader.Read();
    int64_t now = nowNs();
    if (!r) {
      if (stopped_.load(std::memory_order_acquire) || !net::IsTimeout(r.error())) return;
    } else {
      for (size_t i = 0; i < *r; i++) handleDatagram(reader.Payload(i), reader.From(i), now);
      // The payloads point into the reader's slots: send before the next read.
      for (auto& s : pending_) {
        s->out->Flush();
        s->pending = false;
      }
      pending_.clear();
    }
    if (now >= nextCleanup) {
      cleanup(now);
      nextCleanup = now + every;
      udp_->SetReadDeadline(base::Clock::now() + opt_.cleanupEvery);
    }
  }
}

void Mux::handleDatagram(std::span<const uint8_t> d, const net::Endpoint& from, int64_t now) {
  uint16_t ch = 0;
  switch (ClassifyDatagram(d, &ch)) {
    case DatagramKind::Unframed:
      refreshConfig();
      forwardRawUDP(from, d, now);
      return;
    case DatagramKind::Drop:
      if (d.size() >= kHeaderLen) udpRecv_.fetch_add(1, std::memory_order_relaxed);
      return;
    case DatagramKind::Probe:
      udpRecv_.fetch_add(1, std::memory_order_relaxed);
      (void)udp_->WriteTo(d, from);
      return;
    case DatagramKind::Ticket:
      udpRecv_.fetch_add(1, std::memory_order_relaxed);
      refreshConfig();
      if (loopCfg_.verify) admitTicket(FlowKey{from, TicketDatagramChannel(d)}, TicketDatagramTicket(d), now);
      return;
    case DatagramKind::Framed: {
      udpRecv_.fetch_add(1, std::memory_order_relaxed);
      refreshConfig();
      auto route = loopCfg_.routes->find(ch);
      if (route == loopCfg_.routes->end()) return;
      FlowKey key{from, ch};
      if (loopCfg_.verify && !admitted(key, now)) return;
      udpFwd_.fetch_add(1, std::memory_order_relaxed);
      forwardUDP(key, route->second, d.subspan(kHeaderLen), now);
      return;
    }
  }
}

// A ticket admits a bounded number of sources at once; a source already
// admitted is never pushed out by a newcomer, which waits until an admitted
// source goes idle or its ticket expires.
void Mux::admitTicket(const FlowKey& key, std::span<const uint8_t> ticket, int64_t now) {
  std::string tk(ticket.begin(), ticket.end());
  auto it = ticketed_.find(key);
  if (it != ticketed_.end() && it->second.ticket == tk) {
    it->second.lastSeen = now;  // a resend: already counted and checked
    return;
  }
  // Full before the costly check: a flood that replays one ticket from new
  // ports costs a lookup per datagram.
  auto use = ticketUse_.find(tk);
  if ((use != ticketUse_.end() && use->second >= opt_.maxTicketAddrs) ||
      (it == ticketed_.end() && ticketed_.size() >= maxAdmissions_)) {
    ticketRefused_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!(*loopCfg_.verify)(key.channel, ticket)) return;
  if (it != ticketed_.end()) dropAdmission(it);  // the source moved to a newer ticket
  ticketUse_[tk]++;
  ticketed_[key] = Admission{std::move(tk), TicketExpiry(ticket), now};
}

bool Mux::admitted(const FlowKey& key, int64_t now) {
  auto t = ticketed_.find(key);
  if (t == ticketed_.end()) return false;
  if (t->second.expiry < opt_.unixNow()) {
    dropAdmission(t);
    return false;
  }
  t->second.lastSeen = now;
  return true;
}

void Mux::dropAdmission(std::unordered_map<FlowKey, Admission, FlowKeyHash>::iterator it) {
  auto use = ticketUse_.find(it->second.ticket);
  if (use != ticketUse_.end() && --use->second == 0) ticketUse_.erase(use);
  ticketed_.erase(it);
}

void Mux::queue(const std::shared_ptr<Session>& s, std::span<const uint8_t> d) {
  s->out->Add(d, s->src);
  if (!s->pending) {
    s->pending = true;
    pending_.push_back(s);
  }
}

// A new session takes a slot, a socket to its target and a reader task; at a
// cap, or when any of them fails, nothing is created and the datagram is
// dropped (the next one tries again).
std::shared_ptr<Mux::Session> Mux::newSession(const std::string& addr, const net::Endpoint& src, uint16_t channel,
                                              uint32_t bucket, bool framed) {
  if (!takeSlot(bucket)) return nullptr;
  auto c = opt_.dialUDP(addr);
  if (!c) {
    releaseSlot(bucket);
    return nullptr;
  }
  auto s = std::make_shared<Session>();
  s->local = std::move(*c);
  s->src = src;
  s->channel = channel;
  s->bucket = bucket;
  s->target = addr;
  s->out = std::make_unique<detail::BatchWriter>(*s->local, kLoopBatch, true);
  if (!tasks_.Go([this, s, framed] { readResponses(s, framed); })) {
    (void)s->local->Close();
    releaseSlot(bucket);
    return nullptr;
  }
  return s;
}

void Mux::forwardUDP(const FlowKey& key, const std::string& addr, std::span<const uint8_t> payload, int64_t now) {
  auto it = sessions_.find(key);
  std::shared_ptr<Session> s;
  if (it != sessions_.end()) {
    s = it->second;
  } else {
    s = newSession(addr, key.src, key.channel, key.channel, true);
    if (!s) return;
    sessions_.emplace(key, s);
  }
  s->lastSeen.store(now, std::memory_order_relaxed);
  queue(s, payload);
}

void Mux::forwardRawUDP(const net::Endpoint& src, std::span<const uint8_t> d, int64_t now) {
  auto it = rawSessions_.find(src);
  std::shared_ptr<Session> s;
  if (it != rawSessions_.end()) {
    s = it->second;
  } else {
    if (loopCfg_.rawUDP.empty()) return;
    s = newSession(loopCfg_.rawUDP, src, 0, kRawBucket, false);
    if (!s) return;
    rawSessions_.emplace(src, s);
  }
  s->lastSeen.store(now, std::memory_order_relaxed);
  queue(s, d);
}

// One per session: the service's replies go back to the joiner, framed with
// the session's channel (or as they are, for a raw session). Replies are read
// straight behind room for the header, which is written into a slot only when
// the slot is used: a session that sees one reply at a time touches one
// slot's pages, not all of them.
void Mux::readResponses(std::shared_ptr<Session> s, bool framed) {
  const size_t off = framed ? kHeaderLen : 0;
  detail::BatchReader reader(*s->local, kReplyBatch, off, true);
  detail::BatchWriter writer(*udp_, kReplyBatch, false);
  for (;;) {
    auto n = reader.Read();
    if (!n) return;
    for (size_t i = 0; i < *n; i++) {
      if (framed) PutHeader(reader.Slot(i), s->channel);
      writer.Add(std::span<const uint8_t>(reader.Slot(i), off + reader.Payload(i).size()), s->src);
    }
    writer.Flush();
    s->lastSeen.store(nowNs(), std::memory_order_relaxed);
  }
}

void Mux::cleanup(int64_t now) {
  const int64_t limit = now - opt_.idleAfter.count();
  auto sweep = [&](auto& m) {
    for (auto it = m.begin(); it != m.end();) {
      if (it->second->lastSeen.load(std::memory_order_relaxed) < limit) {
        it = dropSession(m, it);
      } else {
        ++it;
      }
    }
  };
  sweep(sessions_);
  sweep(rawSessions_);
  // An admission ends with its ticket, or once neither it nor a session of
  // its source has seen traffic for the idle time: that frees its place in
  // the ticket's quota for the joiner's next address.
  const int64_t unix = opt_.unixNow();
  for (auto it = ticketed_.begin(); it != ticketed_.end();) {
    auto cur = it++;
    if (cur->second.expiry < unix || (cur->second.lastSeen < limit && !sessions_.contains(cur->first))) {
      dropAdmission(cur);
    }
  }
}

void Mux::closeAllSessions() {
  for (auto it = sessions_.begin(); it != sessions_.end();) it = dropSession(sessions_, it);
  for (auto it = rawSessions_.begin(); it != rawSessions_.end();) it = dropSession(rawSessions_, it);
}

// ---- TCP ----

base::Result<net::ConnPtr> Mux::dialTarget(const std::string& addr) {
  if (opt_.dialTCP) return opt_.dialTCP(addr);
  auto [ctx, cancel] = base::Context::WithTimeout(tasks_.Ctx(), kDialTimeout);
  auto c = net::DialTCP(ctx, addr);
  cancel();
  return c;
}

void Mux::acceptTCP() {
  for (;;) {
    auto a = tcp_->Accept();
    if (!a) return;
    net::ConnPtr c = *a;
    // Over the cap the connection is closed before anything is read.
    if (!takeSlot(kPendingBucket)) {
      (void)c->Close();
      continue;
    }
    if (!conns_.Add(c)) {
      releaseSlot(kPendingBucket);
      continue;
    }
    auto task = [this, c] {
      uint32_t bucket = kPendingBucket;
      handleTCP(c, &bucket);
      conns_.Remove(c);
      releaseSlot(bucket);
    };
    if (!tasks_.Go(task)) {
      conns_.Remove(c);
      releaseSlot(kPendingBucket);
    }
  }
}

void Mux::handleTCP(const net::ConnPtr& c, uint32_t* bucket) {
  struct Unregister {
    Mux* m;
    const net::ConnPtr& c;
    ~Unregister() {
      std::lock_guard l(m->tcpTicketMu_);
      m->tcpTicketed_.erase(c);
    }
  } unregister{this, c};
  c->SetReadDeadline(base::Clock::now() + opt_.preambleTimeout);
  std::array<uint8_t, kHeaderLen> head{};
  if (!net::ReadFull(*c, head)) return;
  net::ConnPtr target;
  if (HasMagic(head)) {
    std::array<uint8_t, 2> lb{};
    if (!net::ReadFull(*c, lb)) return;
    size_t len = GetU16(lb.data());
    if (len > kMaxPreambleTicket) return;
    std::array<uint8_t, kMaxPreambleTicket> ticket{};
    if (len > 0 && !net::ReadFull(*c, std::span<uint8_t>(ticket.data(), len))) return;
    c->SetReadDeadline(std::nullopt);
    uint16_t ch = GetU16(head.data() + 4);
    {
      std::lock_guard l(tcpTicketMu_);
      tcpTicketed_[c] = TicketedConn{ch, std::string(reinterpret_cast<const char*>(ticket.data()), len)};
    }
    std::shared_ptr<const VerifyTicketFunc> verify;
    std::shared_ptr<const RouteTable> routes;
    {
      std::lock_guard l(cfgMu_);
      verify = cfg_.verify;
      routes = cfg_.routes;
    }
    if (verify && !(*verify)(ch, std::span<const uint8_t>(ticket.data(), len))) return;
    auto r = routes->find(ch);
    if (r == routes->end()) return;
    if (!moveSlot(*bucket, ch)) return;
    *bucket = ch;
    auto t = dialTarget(r->second);
    if (!t) return;
    target = std::move(*t);
    if (!conns_.Add(target)) return;
  } else {
    c->SetReadDeadline(std::nullopt);
    std::string raw;
    {
      std::lock_guard l(cfgMu_);
      raw = rawTCP_;
    }
    if (raw.empty()) return;
    if (!moveSlot(*bucket, kRawBucket)) return;
    *bucket = kRawBucket;
    auto t = dialTarget(raw);
    if (!t) return;
    target = std::move(*t);
    if (!conns_.Add(target)) return;
    // The six bytes read to sort the connection belong to the stream.
    if (!target->Write(std::span<const uint8_t>(head))) {
      conns_.Remove(target);
      return;
    }
  }
  detail::Splice(c, target, opt_.tcpIdle);
  conns_.Remove(target);
}

// ---- Probe ----

base::Result<ProbeResult> Probe(std::string_view addr, std::chrono::milliseconds timeout) {
  auto ep = net::Endpoint::Parse(addr);
  if (!ep) {
    // A name: let the resolver pick the address.
    auto c = net::DialUDP(addr);
    if (!c) return base::Fail(base::Prefix("relay probe: ", c.error()));
    ep = (*c)->RemoteEndpoint();
    (void)(*c)->Close();
  }
  // Replies are taken from any source: the node may answer from another address.
  auto s = net::ListenUDP(ep->v6 ? "[::]:0" : "0.0.0.0:0");
  if (!s) return base::Fail(base::Prefix("relay probe: ", s.error()));
  auto sock = *s;
  struct Closer {
    net::UDPConnPtr s;
    ~Closer() { (void)s->Close(); }
  } closer{sock};
  auto start = base::Clock::now();
  sock->SetReadDeadline(start + timeout);
  sock->SetWriteDeadline(start + timeout);
  auto probe = ProbeDatagram();
  if (auto w = sock->WriteTo(probe, *ep); !w) return base::Fail(base::Prefix("relay probe: ", w.error()));
  std::array<uint8_t, 32> reply{};
  auto n = sock->ReadFrom(reply, nullptr);
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count();
  if (!n) return ProbeResult{false, ms};
  return ProbeResult{IsProbeReply(std::span<const uint8_t>(reply.data(), *n)), ms};
}

}  // namespace relay
