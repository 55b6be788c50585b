#include "api/hub.h"

#include <optional>
#include <shared_mutex>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "api/hub_internal.h"
#include "api/pages.h"
#include "base/crypto.h"
#include "base/url.h"
#include "platform/http/proxy.h"

namespace api {

namespace {
// Shared by every hub of the process: see ConnID.
ConnID nextConnID() {
  static std::atomic<ConnID> next{1};
  return next++;
}
}  // namespace

namespace {

// Peers stuck at once beyond this many wait for a writer to come free.
constexpr size_t kMaxWriters = 64;
// A shared writer with nothing to write for this long ends.
constexpr auto kWriterIdle = std::chrono::seconds(2);

}  // namespace

base::Result<std::shared_ptr<Hub>> Hub::New(std::string_view publicURL, std::string uiToken, HubOptions opts) {
  std::shared_ptr<Hub> h(new Hub(std::move(uiToken), std::move(opts)));
  auto api = webrtc::API::New();
  if (!api) return base::Fail(api.error());
  h->rtcAPI_ = *api;
  if (!publicURL.empty() && base::ParseURL(publicURL)) {
    if (auto p = quietProxy(std::string(publicURL))) {
      h->publicHTTPS_ = p;
      h->publicHTTPSTarget_ = std::string(publicURL);
    }
  }
  h->routes();
  return h;
}

Hub::Hub(std::string uiToken, HubOptions opts) : uiToken_(std::move(uiToken)), opts_(std::move(opts)) {}

Hub::~Hub() { Close(); }

void Hub::routes() {
  auto bind = [this](void (Hub::*fn)(http::ResponseWriter&, http::Request&)) {
    return [this, fn](http::ResponseWriter& w, http::Request& r) { (this->*fn)(w, r); };
  };
  mux_.HandleFunc("/lanternweir/health", bind(&Hub::serveHealth));
  mux_.HandleFunc("/lanternweir/signal", bind(&Hub::serveSignal));
  mux_.HandleFunc("/lanternweir/api/relay-check", bind(&Hub::serveRelayCheck));
  mux_.HandleFunc("/lanternweir/api/relay-probe-udp", bind(&Hub::serveProbeUDP));
  mux_.HandleFunc("/lanternweir/files/", bind(&Hub::serveFile));
  mux_.HandleFunc("/lanternweir/j/", bind(&Hub::serveInvite));
  mux_.HandleFunc("/lanternweir/", bind(&Hub::serveOwnerPage));
  mux_.HandleFunc("/", bind(&Hub::servePublic));
}

void Hub::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  {
    std::lock_guard l(mu_);
    if (closed_) {
      http::Error(w, "hub closed", 503);
      return;
    }
  }
  mux_.ServeHTTP(w, r);
}

int Hub::ActiveConns() const {
  std::lock_guard l(mu_);
  return static_cast<int>(conns_.size());
}

// An empty token authorises nobody: the owner's pages fail closed.
bool Hub::uiAuthorized(const http::Request& r) const {
  if (uiToken_.empty()) return false;
  std::string q = r.QueryValue("token");
  if (!q.empty() && base::ConstantTimeEqual(q, uiToken_)) return true;
  auto cookie = r.Cookie("lw_ui");
  return cookie && base::ConstantTimeEqual(*cookie, uiToken_);
}

bool Hub::ownerRequest(const http::Request& r) const {
  if (uiToken_.empty() || !uiAuthorized(r)) return false;
  if (!r.header.Has("Origin")) return true;
  return r.header.Get("Origin") == "https://" + r.host;
}

std::optional<Hub::Admission> Hub::admittedChannel(ConnID conn) const {
  std::lock_guard l(mu_);
  auto it = admitted_.find(conn);
  if (it == admitted_.end()) return std::nullopt;
  return it->second;
}

bool Hub::hostBusy() const {
  BusyCheck f;
  {
    std::shared_lock l(relayMu_);
    f = busyCheck_;
  }
  return f && f();
}

void Hub::send(SignalEvent ev) { (void)events_.TrySend(std::move(ev)); }  // a full queue drops the event

void Hub::serveOwnerPage(http::ResponseWriter& w, http::Request& r) {
  if (!uiAuthorized(r)) {
    http::Error(w, "unauthorized", 401);
    return;
  }
  if (!r.QueryValue("token").empty()) {
    // Trade the token in the address bar for a cookie, so it does not stay
    // in the history or leak through a Referer.
    w.Header().Add("Set-Cookie", "lw_ui=" + uiToken_ + "; Path=/lanternweir/; Max-Age=" +
                                     std::to_string(kUICookieMaxAge) + "; HttpOnly; Secure; SameSite=Strict");
    http::Redirect(w, r, "/lanternweir/", 302);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(OwnerPageHTML(opts_.stun_servers));  // a client gone mid-page has nothing left to read
}

void Hub::SetInviteKey(std::vector<uint8_t> key) { inviteKey_ = std::move(key); }

namespace {
// Replaces one of the hub's relay values or hooks under the write lock.
template <class T>
void replaceLocked(std::shared_mutex& mu, T& field, T value) {
  std::unique_lock l(mu);
  field = std::move(value);
}
}  // namespace

void Hub::SetRelayInfo(RelayInfo info) { replaceLocked(relayMu_, relayInfo_, std::move(info)); }
void Hub::SetProbeUDP(ProbeUDPFunc f) { replaceLocked(relayMu_, probeUDP_, std::move(f)); }
void Hub::SetRelayStats(RelayStatsFunc f) { replaceLocked(relayMu_, relayStats_, std::move(f)); }
void Hub::SetRouteFunc(RouteFunc f) { replaceLocked(relayMu_, routeFunc_, std::move(f)); }
void Hub::SetFileLookup(FileLookup f) { replaceLocked(relayMu_, fileLookup_, std::move(f)); }
void Hub::SetFileByHashLookup(FileByHashLookup f) { replaceLocked(relayMu_, fileByHashLookup_, std::move(f)); }
void Hub::SetBusyCheck(BusyCheck f) { replaceLocked(relayMu_, busyCheck_, std::move(f)); }

// ---- signalling ----

void Hub::serveSignal(http::ResponseWriter& w, http::Request& r) {
  const bool owner = ownerRequest(r);
  http::WSOptions wo;
  wo.max_message = kMaxJoinerMessage;
  wo.ping_interval = opts_.ping_interval;
  wo.write_timeout = opts_.write_timeout;
  // A live peer answers our pings: one that lets three go unanswered (and
  // sends nothing else) is gone. Without pings, silence proves nothing.
  wo.read_timeout =
      opts_.ping_interval.count() > 0 ? 3 * opts_.ping_interval + opts_.write_timeout : std::chrono::milliseconds(0);
  // The reader mostly waits, for minutes or hours: before each wait it gives
  // back what an offer's answer or a long message left on its thread.
  wo.lean_wait = true;
  auto ws = http::Upgrade(w, r, wo);
  if (!ws) return;  // the upgrade answered the request itself

  auto c = std::make_shared<Conn>();
  c->id = nextConnID();
  c->remote = r.remote_addr;
  c->owner = owner;
  c->ws = *ws;
  std::tie(c->end, c->endNow) = base::Context::WithCancel(tasks_.Ctx());
  bool registered = false;
  {
    std::lock_guard l(mu_);
    if (!closed_) {
      conns_.emplace(c->id, c);
      readers_++;
      registered = true;
    }
  }
  if (!registered) {
    (void)c->ws->Close(http::kCloseGoingAway);  // the hub closed meanwhile; nobody to report to
    return;
  }
  SignalEvent up = connEvent(c->id, c->remote);
  up.Connected = true;
  send(std::move(up));
  // A joiner that never asks to join is closed; the owner's page never
  // joins.
  if (!owner) c->ws->SetReadDeadline(base::Clock::now() + opts_.join_wait);
  readSignal(c, owner, /*accepting=*/true);
}

void Hub::readSignal(const ConnPtr& c, bool joined, bool accepting) {
  while (true) {
    // Once joined, the connection may stay open for hours, mostly idle:
    // its reading moves to a fresh task of the hub's and the thread that
    // accepted it ends, and with it what the TLS handshake and the request
    // left there (the allocator's per-thread cache, OpenSSL's per-thread
    // state, touched stack). The join itself is read here, so admission
    // never waits for a thread to start. The server goes on counting the
    // connection until the WebSocket closes.
    if (accepting && joined) {
      if (tasks_.Go([this, c] { readSignal(c, true, false); })) return;
      accepting = false;  // no thread (the hub is closing): go on reading here
    }
    auto m = c->ws->ReadMessage();
    if (!m) break;
    auto msg = DecodeFromJoiner(m->second);
    if (!msg) continue;  // not a message: ignored, the connection stays
    dispatch(c, *msg, joined);
  }
  // The peer went, the network failed, the hub or Forget closed the
  // WebSocket, or no writer could be started.
  depart(c);
}

void Hub::dispatch(const ConnPtr& c, const signalMsg& msg, bool& joined) {
  SignalEvent ev = connEvent(c->id, c->remote);
  if (const auto* j = std::get_if<Join>(&msg)) {
    if (!joined) {
      joined = true;
      c->ws->SetReadDeadline(std::nullopt);
    }
    ev.JoinToken = j->Token;
    ev.JoinPubKey = j->PubKey;
    ev.JoinSig = j->Sig;
    ev.JoinNickname = j->Nickname;
    send(std::move(ev));
  } else if (const auto* ch = std::get_if<Chat>(&msg)) {
    ev.ChatNickname = ch->Nickname;
    ev.ChatText = ch->Text;
    send(std::move(ev));
  } else if (const auto* ice = std::get_if<Ice>(&msg)) {
    if (!ice->Candidate) return;
    webrtc::PeerConnPtr pc;
    {
      std::lock_guard l(c->pcMu);
      pc = c->pc;
    }
    if (!pc) return;  // no offer yet: nothing to add it to
    const IceCandidate& k = *ice->Candidate;
    webrtc::CandidateInit init{k.Candidate, k.SdpMid, std::nullopt, k.UsernameFragment};
    if (k.SdpMLineIndex) init.sdpMLineIndex = *k.SdpMLineIndex;
    (void)pc->AddCandidate(init);  // a candidate the stack refuses only loses that path
  } else if (const auto* o = std::get_if<Offer>(&msg)) {
    bool allowed = c->owner;
    if (!allowed) {
      auto a = admittedChannel(c->id);
      allowed = a && a->allowP2P;
    }
    if (!allowed) {
      ev.Message = "offer refused: not admitted";
      send(std::move(ev));
      return;
    }
    webrtc::PeerConnPtr old;
    {
      std::lock_guard l(c->pcMu);
      old = std::move(c->pc);
    }
    if (old) old->Close();
    // The reader waits here (gathering is bounded); the new peer connection
    // becomes the current one inside.
    auto pc = handleOffer(c, o->SDP);
    if (!pc) {
      ev.Message = "offer error: " + pc.error().Text();
      send(std::move(ev));
    }
  } else if (const auto* u = std::get_if<Unknown>(&msg)) {
    ev.Message = u->Text;
    send(std::move(ev));
  }
  // Empty ("join" without a token, "chat" without text): no event, since an
  // event with no content reads as a departure.
}

void Hub::writeLoop(const ConnPtr& c) {
  for (;;) {
    auto m = c->out.TryRecv();
    if (!m) {
      std::lock_guard l(c->writerMu);
      m = c->out.TryRecv();  // again, now that nobody can count on this writer
      if (!m && !c->out.Closed()) {
        c->writing = false;  // all written: the next message starts a writer
        return;
      }
      if (!m) break;  // closed and all written (Forget, departure, Close)
    }
    if (int64_t by = c->flushBy.load()) {
      c->ws->SetWriteDeadline(base::Clock::time_point(base::Clock::duration(by)));
    }
    if (!c->ws->WriteText(*m)) break;  // the WebSocket closed itself; the reader sees it
  }
  // Either way this connection is over.
  endWriting(c);
}

void Hub::wakeWriter(const ConnPtr& c) {
  {
    std::lock_guard l(c->writerMu);
    if (c->writing) return;
    c->writing = true;
  }
  {
    std::lock_guard l(wrMu_);
    wrReady_.push_back(c);
    if (wrIdle_ >= wrReady_.size() || wrThreads_ >= kMaxWriters) {
      wrCv_.notify_one();
      return;
    }
    wrThreads_++;
    if (tasks_.Go([this] { writerTask(); })) return;
    wrThreads_--;
    if (wrThreads_ > 0) return;  // a running writer takes it
    wrReady_.pop_back();
  }
  // No thread for a writer, or the hub is closing: nothing can be written
  // to this connection any more.
  endWriting(c);
}

void Hub::writerTask() {
  std::unique_lock l(wrMu_);
  for (;;) {
    if (wrReady_.empty()) {
      if (wrStop_) break;
      wrIdle_++;
      bool woke = wrCv_.wait_for(l, kWriterIdle, [&] { return wrStop_ || !wrReady_.empty(); });
      wrIdle_--;
      if (!woke) break;
      continue;
    }
    ConnPtr c = std::move(wrReady_.front());
    wrReady_.pop_front();
    l.unlock();
    writeLoop(c);
    c.reset();  // the connection's last holder may be this writer
    l.lock();
  }
  wrThreads_--;
}

void Hub::endWriting(const ConnPtr& c) {
  c->out.Close();
  (void)c->ws->Close();  // already closed after a failed write or a departure
  c->endNow();
}

base::Status Hub::sendAnswer(const ConnPtr& c, std::string message) {
  if (!c->end.Done() && c->out.Send(c->end, std::move(message))) {
    wakeWriter(c);
    return {};
  }
  return base::Fail("connection closed");
}

void Hub::endPeerConn(const ConnPtr& c) {
  webrtc::PeerConnPtr pc;
  {
    std::lock_guard l(c->pcMu);
    c->pcEnded = true;
    pc = std::move(c->pc);
  }
  if (pc) pc->Close();
}

void Hub::depart(const ConnPtr& c) {
  endPeerConn(c);
  (void)c->ws->Close();  // the read already failed; this only makes sure
  {
    std::lock_guard l(mu_);
    conns_.erase(c->id);
    admitted_.erase(c->id);
  }
  send(connEvent(c->id, c->remote));
  c->out.Close();
  c->endNow();
  {
    std::lock_guard l(mu_);
    readers_--;
  }
  readersCv_.notify_all();
}

void Hub::Admit(ConnID conn, uint16_t chID, bool allowP2P, std::string message) {
  ConnPtr c;
  {
    std::lock_guard l(mu_);
    auto it = conns_.find(conn);
    if (it == conns_.end() || it->second->forgotten) return;
    c = it->second;
    admitted_[conn] = Admission{chID, allowP2P};
  }
  if (c->out.TrySend(std::move(message))) wakeWriter(c);  // a full queue drops it, as Send does
}

void Hub::Forget(ConnID conn) {
  ConnPtr c;
  {
    std::lock_guard l(mu_);
    admitted_.erase(conn);
    auto it = conns_.find(conn);
    if (it == conns_.end()) return;
    c = it->second;
    c->forgotten = true;
  }
  endPeerConn(c);
  // The writer writes what is queued (the "kicked" the core sent just
  // before) within the write timeout, then closes the WebSocket, which ends
  // the reader.
  c->flushBy = (base::Clock::now() + opts_.write_timeout).time_since_epoch().count();
  c->out.Close();
  wakeWriter(c);
}

void Hub::Send(ConnID conn, std::string message) {
  ConnPtr c;
  {
    std::lock_guard l(mu_);
    auto it = conns_.find(conn);
    if (it == conns_.end()) return;
    c = it->second;
  }
  if (c->out.TrySend(std::move(message))) wakeWriter(c);  // dropped when the queue is full or closed
}

void Hub::Close() {
  std::vector<ConnPtr> open;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    for (auto& [id, c] : conns_) open.push_back(c);
  }
  for (auto& c : open) {
    endPeerConn(c);
    // Before the queue closes, or the writer would close it first, as
    // after a Forget.
    (void)c->ws->Close(http::kCloseGoingAway);  // ends the reader; a dead peer only fails the close frame
    c->out.Close();
    c->endNow();
  }
  {
    std::unique_lock l(mu_);
    readersCv_.wait(l, [&] { return readers_ == 0; });
  }
  {
    std::lock_guard l(wrMu_);
    wrStop_ = true;  // the writers finish what is handed to them, then end
  }
  wrCv_.notify_all();
  tasks_.Close();
}

}  // namespace api
