// The join session: App::doJoin and what it is made of.
//
// Tasks of one session: the session task (signing in, then the reader, then
// the end), a writer task of its own (started after admission, joined at the
// end) and the WebRTC stack's handlers. Nothing of a session outlives it: the
// end closes the writer, the peer connection and the WebSocket, and hands the
// joiner proxy back to the loop, which stops it.
#include "core/join_session.h"

#include <condition_variable>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "api/messages.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "channel/invite.h"
#include "core/app.h"
#include "dnsid/record.h"
#include "relay/frame.h"
#include "relay/webrtc_transport.h"

namespace core {

std::string DefaultSignalURL(const std::string& domain) { return "wss://" + domain + "/lanternweir/signal"; }

base::Result<std::string> JoinMessage(const identity::Identity& id, std::string_view token) {
  const std::string key = base::Base64Encode(id.Ed25519Public);
  auto sig = base::Ed25519Sign(id.Ed25519Private, std::string(token) + key);
  if (!sig) return base::Fail(sig.error());
  return api::Encode(api::Join{std::string(token), key, base::Base64Encode(*sig), id.Nickname});
}

int64_t TicketRenewAt(int64_t expiryUnix, std::chrono::seconds margin, int64_t nowUnix) {
  // At most one renewal a second, whatever the host's clock says.
  return std::max(expiryUnix - int64_t(margin.count()), nowUnix + 1);
}

namespace {

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Why an admitted session ended.
enum class EndReason { Dropped, Kicked, Deactivated };

// What the session's tasks share once it is admitted.
struct Session {
  uint16_t ch = 0;
  std::string domain;
  http::WebSocketPtr ws;
  std::shared_ptr<relay::JoinerProxy> proxy;
  webrtc::PeerConnPtr pc;
  JoinTimings t;
  std::string joinMsg;  // sent again to renew the relay ticket
  std::string nickname;  // ours, on the chat lines we send
  // The joiner's chat lines from the core (texts), and the session's own
  // messages (the offer, renewals), which go first.
  base::Chan<std::string> chat{32};
  base::Chan<std::string> own{4};
  base::Chan<bool> end{1};

  std::mutex mu;
  int64_t renewAt = 0;  // Unix seconds; 0 while the relay has no ticket of ours

  // Installs a relay ticket (standard Base64, as "admitted" carries it) and
  // plans its renewal. A ticket that does not decode is dropped.
  bool installTicket(const std::optional<std::string>& b64) {
    if (!b64) return false;
    auto ticket = base::Base64Decode(*b64);
    if (!ticket || ticket->size() != relay::kTicketLen) return false;
    proxy->SetTicket(*ticket);
    std::lock_guard l(mu);
    renewAt = TicketRenewAt(relay::TicketExpiry(*ticket), t.renewMargin, unixNow());
    return true;
  }
};

// Writes the session's messages and, when a ticket is due, the renewal
// "join", until the end signal; a failed write closes the WebSocket, which
// ends the reader. Pings go out through the WebSocket's own keep-alive.
void runWriter(Session& s, const base::Context& ctx) {
  for (;;) {
    int64_t due;
    {
      std::lock_guard l(s.mu);
      due = s.renewAt;
    }
    auto until = base::Clock::now() + std::chrono::hours(24);
    if (due > 0) until = base::Clock::now() + std::chrono::seconds(std::max<int64_t>(0, due - unixNow()));
    auto [wctx, cancel] = base::Context::WithDeadline(ctx, until);
    bool stop = false;
    std::optional<std::string> msg;
    int fired = base::Select(wctx, {
                                       base::OnRecv(s.end, [&](std::optional<bool>) { stop = true; }),
                                       base::OnRecv(s.own, [&](std::optional<std::string> m) { msg = std::move(m); }),
                                       base::OnRecv(s.chat, [&](std::optional<std::string> m) {
                                         if (m) msg = api::Encode(api::Chat{s.nickname, *m});
                                       }),
                                   });
    cancel();
    if (stop || ctx.Done()) return;
    if (fired < 0) {
      // The renewal is due: ask again; the host answers with a fresh ticket.
      {
        std::lock_guard l(s.mu);
        if (s.renewAt != due) continue;
        s.renewAt = unixNow() + s.t.renewRetry.count();
      }
      msg = s.joinMsg;
    }
    if (!msg) continue;
    if (!s.ws->WriteText(*msg)) {
      (void)s.ws->Conn()->Close();  // the reader fails and ends the session
      return;
    }
  }
}

// Waits up to `limit` for a data channel to open; false when it closed or
// the time ran out.
bool waitOpen(const webrtc::DataChanPtr& dc, std::chrono::milliseconds limit) {
  struct Open {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto o = std::make_shared<Open>();
  dc->OnOpen([o] {
    std::lock_guard l(o->mu);
    o->open = true;
    o->cv.notify_all();
  });
  // The close handler belongs to whoever carries the channel's data, so a
  // close is noticed by a short look now and then.
  auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock l(o->mu);
  while (!o->open && !dc->IsClosed() && std::chrono::steady_clock::now() < until) {
    o->cv.wait_for(l, std::chrono::milliseconds(50));
  }
  return o->open;
}

// A local TCP connection's data channel, closed once the proxy lets go of
// it (the connection ended), so the host's side of it ends too.
class ConnChannel final : public relay::DCTransport {
 public:
  explicit ConnChannel(webrtc::DataChanPtr dc) : dc_(dc), inner_(relay::AsDCTransport(std::move(dc))) {}
  ~ConnChannel() override { dc_->Close(); }
  void OnClose(std::function<void()> h) override { inner_->OnClose(std::move(h)); }
  void OnMessage(std::function<void(std::span<const uint8_t>)> h) override { inner_->OnMessage(std::move(h)); }
  base::Status Send(std::span<const uint8_t> data) override { return inner_->Send(data); }
  base::Status CloseWrite() override { return inner_->CloseWrite(); }

 private:
  webrtc::DataChanPtr dc_;
  relay::DCTransportPtr inner_;
};

// The data channel for one local TCP connection, once open.
base::Result<relay::DCTransportPtr> dialTCPChannel(const std::weak_ptr<webrtc::PeerConn>& weak, uint16_t ch,
                                                   std::chrono::milliseconds limit) {
  auto pc = weak.lock();
  if (!pc) return base::Fail("tcp DC: the peer connection is gone");
  auto dc = pc->CreateDataChannel(api::TCPLabel(ch));
  if (!dc) return base::Fail(dc.error());
  if (!waitOpen(*dc, limit)) {
    (*dc)->Close();
    return base::Fail("tcp DC open timeout");
  }
  return std::make_shared<ConnChannel>(*dc);
}

// The peer-to-peer path: a peer connection with the channel's UDP data
// channel, its offer queued as the first message to the host, and new local
// TCP connections on data channels of their own while the connection holds.
// Any failure closes what was made and leaves the relay path alone in use.
// `transport` hears "p2p" when the channel's traffic moves to the data
// channel and "relay" when the connection is lost; it runs on the stack's
// threads until the connection is closed.
webrtc::PeerConnPtr offerPeer(Session& s, const webrtc::APIPtr& api, std::function<void(const char*)> transport) {
  webrtc::PeerConfig cfg;
  cfg.stun_servers = webrtc::StunServers();
  auto made = api->NewPeerConn(cfg);
  if (!made) return nullptr;
  webrtc::PeerConnPtr pc = *made;
  auto dc = pc->CreateDataChannel(api::UDPLabel(s.ch));
  if (!dc) {
    pc->Close();
    return nullptr;
  }
  std::weak_ptr<relay::JoinerProxy> proxy = s.proxy;
  (*dc)->OnOpen([proxy, d = *dc, transport] {
    if (auto p = proxy.lock()) {
      p->UseDC(relay::AsDCTransport(d));
      transport("p2p");
    }
  });
  auto sdp = pc->Offer(s.t.gathering);
  if (!sdp) {
    pc->Close();
    return nullptr;
  }
  (void)s.own.TrySend(api::Encode(api::Offer{*sdp}));  // the queue is empty: the writer has not started
  std::weak_ptr<webrtc::PeerConn> weak = pc;
  s.proxy->SetTCPDCDialer([weak, ch = s.ch, limit = s.t.tcpChannelOpen] { return dialTCPChannel(weak, ch, limit); });
  pc->OnStateChange([proxy, transport](webrtc::PeerState st) {
    if (st != webrtc::PeerState::kDisconnected && st != webrtc::PeerState::kFailed && st != webrtc::PeerState::kClosed)
      return;
    if (auto p = proxy.lock()) p->SetTCPDCDialer({});  // new local TCP connections take the relay
    transport("relay");
  });
  return pc;
}

}  // namespace

base::Result<webrtc::APIPtr> App::joinRTC() {
  std::lock_guard l(rtcMu_);
  if (!rtcAPI_) {
    auto api = webrtc::API::New();
    if (!api) return base::Fail(api.error());
    rtcAPI_ = *api;
  }
  return rtcAPI_;
}

void App::doJoin(const base::Context& ctx, std::string token, uint16_t localPort) {
  auto fail = [&](base::Error e) {
    joinDone r;
    r.token = token;
    r.err = std::move(e);
    (void)sendWork(std::move(r));  // false once the loop has ended: nobody is left to tell
  };

  // Signing in. The domain is the one part of the token that is not signed
  // by anyone we know yet, and it becomes a URL: it must be a plain domain
  // name before anything is dialled.
  const std::string domain = channel::InviteDomain(token);
  if (domain.empty()) return fail(base::Error("cannot parse domain from token"));
  if (!dnsid::ValidDomain(domain)) return fail(base::Error("not a domain name in token: " + base::Quote(domain)));
  IdentityPtr id;
  JoinTimings t;
  SignalURLFunc signalURL;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    id = id_;
    t = joinTimings_;
    signalURL = signalURL_;
  }
  if (!id) return fail(base::Error("no identity"));
  auto joinMsg = JoinMessage(*id, token);
  if (!joinMsg) return fail(joinMsg.error());

  // A leave during sign-in marks the channel; the session then ends at its
  // admission instead of running on unseen.
  const auto early = channel::ParseInvite(token);
  const uint16_t tokenCh = early ? early->ChannelID : 0;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    joining_.insert(tokenCh);
  }
  auto notJoining = [&] {
    std::unique_lock<std::shared_mutex> l(mu_);
    if (auto it = joining_.find(tokenCh); it != joining_.end()) joining_.erase(it);
  };

  http::WSDialOptions dopt;
  dopt.handshake_timeout = t.handshake;
  dopt.ws.ping_interval = t.ping;
  dopt.ws.read_timeout = t.silence;
  dopt.ws.write_timeout = t.writeLimit;
  dopt.ws.max_message = 16 * 1024 * 1024;  // manifests travel inside messages
  auto dialed = http::DialWebSocket(ctx, signalURL(domain), dopt);
  if (!dialed) {
    notJoining();
    return fail(base::Wrapf(dialed.error(), "dial {}: {}", domain, dialed.error().Text()));
  }
  http::WebSocketPtr ws = *dialed;
  // The App's end closes the connection, which ends any read below.
  const uint64_t onDone = ctx.OnDone([ws] { (void)ws->Conn()->Close(); });
  auto failOpen = [&](base::Error e) {
    ctx.RemoveOnDone(onDone);
    (void)ws->Conn()->Close();  // the session is over; nothing more goes either way
    notJoining();
    fail(std::move(e));
  };

  if (auto st = ws->WriteText(*joinMsg); !st) return failOpen(base::Wrapf(st.error(), "send join: {}", st.error().Text()));
  ws->SetReadDeadline(base::Clock::now() + t.admission);
  std::optional<api::Admitted> adm;
  while (!adm) {
    auto m = ws->ReadMessage();
    if (!m) return failOpen(base::Wrapf(m.error(), "read response: {}", m.error().Text()));
    if (m->first != http::WSMessageType::Text) continue;
    auto msg = api::DecodeFromHost(m->second);
    if (!msg) continue;
    if (std::holds_alternative<api::Denied>(*msg)) return failOpen(base::Error(kDeniedByHost));
    if (auto* a = std::get_if<api::Admitted>(&*msg)) adm = *a;
  }
  auto inv = channel::ParseInvite(token);
  if (!inv) return failOpen(base::Wrapf(inv.error(), "parse token: {}", inv.error().Text()));

  JoinedSession js;
  js.Domain = domain;
  js.ChannelID = inv->ChannelID;
  js.ChannelName = inv->ChannelName;
  js.InviteToken = token;
  js.RelayPort = adm->RelayPort;
  js.NodePublicIP = adm->NodePublicIP;
  if (adm->HostPubKey) {
    if (auto k = base::Base64Decode(*adm->HostPubKey)) js.HostPubKey = *k;
  }
  js.HostNickname = adm->HostNickname.value_or("");
  js.AllowP2P = adm->AllowP2P.value_or(false);

  auto s = std::make_shared<Session>();
  s->ch = js.ChannelID;
  s->domain = domain;
  s->ws = ws;
  s->t = t;
  s->joinMsg = *joinMsg;
  s->nickname = id->Nickname;

  // The relay address brackets an IPv6 node address.
  auto proxy = relay::JoinerProxy::NewJoinerDual(js.ChannelID, base::JoinHostPort(js.NodePublicIP, js.RelayPort),
                                                 localPort);
  if (!proxy) return failOpen(base::Wrapf(proxy.error(), "local port: {}", proxy.error().Text()));
  s->proxy = *proxy;
  js.LocalPort = s->proxy->LocalPort();
  (void)s->installTicket(adm->Ticket);  // a ticket that does not decode is dropped: relay without one

  const std::string pcKey = domain + "/" + std::to_string(js.ChannelID);
  // The interface shows the session's path by the host's key, as it does a
  // member's on the host's side.
  const std::string hostKey = base::Base64Encode(js.HostPubKey);
  if (js.AllowP2P) {
    auto transport = [this, ch = js.ChannelID, hostKey](const char* t) { emit(EvPeerTransport{ch, hostKey, t}); };
    if (auto api = joinRTC()) s->pc = offerPeer(*s, *api, transport);  // without a stack the relay carries everything
  }

  bool leftEarly = false;
  http::WebSocketPtr replacedWS;  // an earlier session's of the same channel ID
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    if (auto it = joining_.find(tokenCh); it != joining_.end()) joining_.erase(it);
    if (voluntaryLeave_.erase(js.ChannelID) > 0) {
      leftEarly = true;
    } else {
      auto& slot = leaveConns_[js.ChannelID];
      if (slot && slot != ws) replacedWS = slot;
      slot = ws;
      if (s->pc) joinedPCs_[pcKey] = s->pc;
    }
  }
  // The session this one replaces loses its proxy once this one is in, and
  // its WebSocket now: its reader sees the end, and it ends without a word,
  // as it is no longer in leaveConns_.
  if (replacedWS) (void)replacedWS->Conn()->Close();  // the earlier session closes it again on its way out
  if (leftEarly) {
    ctx.RemoveOnDone(onDone);
    if (s->pc) s->pc->Close();
    (void)ws->Conn()->Close();  // left by the user: the host sees the connection end
    s->proxy->Stop();
    logLine("* left before the join completed", js.ChannelID, domain);
    return;
  }

  {
    joinDone r;
    r.session = js;
    r.proxy = s->proxy;
    r.chatCh = s->chat;
    r.token = token;
    r.manifestData = adm->Manifest;
    r.shortcutsData = adm->Shortcuts;
    if (!sendWork(std::move(r))) {
      // The loop has ended: the proxy never reached it, so it stops here.
      s->proxy->Stop();
    }
  }

  ws->SetReadDeadline(std::nullopt);  // from now on, silence is what ends it
  base::TaskGroup writer(ctx);
  if (auto st = writer.Go([s](const base::Context& c) { runWriter(*s, c); }); !st) {
    logLine("join writer: " + st.error().Text(), js.ChannelID, domain);
    (void)ws->Conn()->Close();  // without a writer the session cannot last: end it now
  }

  EndReason reason = EndReason::Dropped;
  bool ended = false;
  while (!ended) {
    auto m = ws->ReadMessage();
    if (!m) break;
    if (m->first != http::WSMessageType::Text) continue;
    auto msg = api::DecodeFromHost(m->second);
    if (!msg) continue;
    std::visit(
        [&](const auto& k) {
          using K = std::remove_cvref_t<decltype(k)>;
          if constexpr (std::is_same_v<K, api::Chat>) {
            (void)sendWork(chatMsg{js.ChannelID, domain, k.Nickname, k.Text});  // false once the loop ended
          } else if constexpr (std::is_same_v<K, api::Answer>) {
            if (s->pc && !k.SDP.empty()) (void)s->pc->SetAnswer(k.SDP);  // a bad answer leaves the relay in use
          } else if constexpr (std::is_same_v<K, api::Kicked>) {
            reason = EndReason::Kicked;
            ended = true;
          } else if constexpr (std::is_same_v<K, api::ChannelDeactivated>) {
            reason = EndReason::Deactivated;
            ended = true;
          } else if constexpr (std::is_same_v<K, api::ManifestUpdated>) {
            if (!k.Manifest.empty()) (void)sendWork(manifestSave{js.ChannelID, domain, k.Manifest});  // as above
          } else if constexpr (std::is_same_v<K, api::ShortcutsUpdated>) {
            if (!k.Shortcuts.empty()) (void)sendWork(shortcutsSave{js.ChannelID, domain, k.Shortcuts});  // as above
          } else if constexpr (std::is_same_v<K, api::Admitted>) {
            // The answer to a renewal: only the relay ticket changes.
            if (s->installTicket(k.Ticket)) logLine("* relay ticket renewed", js.ChannelID, domain);
          }
        },
        *msg);
  }
  if (reason == EndReason::Kicked) emit(EvKicked{js.ChannelID, domain});
  if (reason == EndReason::Deactivated) emit(EvChannelDeactivated{js.ChannelID, domain});

  // The end: writer, peer connection, WebSocket, the App's entries.
  s->end.Close();
  writer.Close();
  ctx.RemoveOnDone(onDone);
  if (s->pc) {
    s->pc->Close();  // its data channels close; the proxy's UDP goes back to the relay
    emit(EvPeerTransport{js.ChannelID, hostKey, ""});
  }
  (void)ws->Conn()->Close();  // already closed on most ways out; the host sees the end
  bool left = false, replaced = false;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    auto it = leaveConns_.find(js.ChannelID);
    if (it != leaveConns_.end() && it->second == ws) {
      leaveConns_.erase(it);
      left = voluntaryLeave_.erase(js.ChannelID) > 0;
    } else {
      // A later session of the channel ID took the slot: the leave mark, if
      // any, is that session's to read.
      replaced = true;
    }
    if (auto pit = joinedPCs_.find(pcKey); pit != joinedPCs_.end() && s->pc && pit->second == s->pc) joinedPCs_.erase(pit);
  }
  if (reason == EndReason::Dropped && !left && !replaced) emit(EvHostDisconnected{js.ChannelID, domain});
  if (!sendWork(joinLeft{js.ChannelID, s->proxy, s->chat})) s->proxy->Stop();
}

}  // namespace core
