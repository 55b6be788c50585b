// For tests and benchmarks of channel files: a joined session's peer
// connection made the way a joiner makes it, against a real hub, and a hub
// file lookup over a store.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <fmt/format.h>

#include "api/hub.h"
#include "api/messages.h"
#include "platform/http/testing.h"
#include "platform/http/websocket.h"
#include "platform/webrtc/webrtc.h"
#include "store/store.h"

namespace core::files::testing {

// Our own peer connection, admitted by a real hub over its WebSocket, as a
// joined session holds it.
struct DCJoin {
  api::HubPtr hub;
  std::unique_ptr<http::testing::LiveServer> srv;
  http::WebSocketPtr ws;
  webrtc::PeerConnPtr pc;
  webrtc::DataChanPtr control;

  base::Status Connect(uint16_t channelID, api::FileByHashLookup files) {
    api::HubOptions o;
    o.stun_servers = {};
    auto h = api::Hub::New("", "ui-token-for-tests-000000000000", o);
    if (!h) return base::Fail(h.error());
    hub = *h;
    hub->SetFileByHashLookup(std::move(files));
    srv = std::make_unique<http::testing::LiveServer>(hub);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(15));
    auto w = http::DialWebSocket(ctx, fmt::format("ws://127.0.0.1:{}/lanternweir/signal", srv->port));
    cancel();
    if (!w) return base::Fail(w.error());
    ws = *w;
    if (auto s = ws->WriteText(api::Encode(api::Join{"invite", "pk", "sig", "ann"})); !s) return s;
    // The hub hands the join to its owner; this test admits it directly.
    auto evs = hub->Events();
    std::optional<api::SignalEvent> join;
    auto [ectx, ecancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    while (auto ev = evs.Recv(ectx)) {
      if (!ev->JoinToken.empty()) {
        join = *ev;
        break;
      }
    }
    ecancel();
    if (!join) return base::Fail("no join event");
    hub->Admit(join->Conn, channelID, true, fmt::format("{{\"type\":\"admitted\",\"ch_id\":{}}}\n", channelID));
    if (auto m = ws->ReadMessage(); !m) return base::Fail(m.error());
    auto api = webrtc::API::New();
    if (!api) return base::Fail(api.error());
    auto p = (*api)->NewPeerConn(webrtc::PeerConfig{});
    if (!p) return base::Fail(p.error());
    pc = *p;
    auto c = pc->CreateDataChannel("lanternweir");
    if (!c) return base::Fail(c.error());
    control = *c;
    auto offer = pc->Offer(std::chrono::seconds(10));
    if (!offer) return base::Fail(offer.error());
    if (auto s = ws->WriteText(api::Encode(api::Offer{*offer})); !s) return s;
    for (;;) {
      auto m = ws->ReadMessage();
      if (!m) return base::Fail(m.error());
      auto msg = api::DecodeFromHost(m->second);
      if (!msg) continue;
      if (auto* a = std::get_if<api::Answer>(&*msg)) return pc->SetAnswer(a->SDP);
    }
  }
  ~DCJoin() {
    if (pc) pc->Close();
    if (ws) (void)ws->Close();  // the test is over either way
    if (hub) hub->Close();
    srv.reset();
  }
};

// Objects of the store served by hash, each for one channel.
inline api::FileByHashLookup StoreLookup(const store::Store& st, uint16_t channelID, std::set<std::string> hashes) {
  return [st, channelID, hashes](uint16_t ch, const std::string& hash) -> base::Result<api::OpenedFile> {
    if (ch != channelID || !hashes.contains(hash)) return base::Failf("hash {} not in channel {}", hash, ch);
    auto src = api::OpenFileSource(st.Path(hash));
    if (!src) return base::Fail(src.error());
    return api::OpenedFile{std::move(*src), int64_t(std::filesystem::file_size(st.Path(hash)))};
  };
}

}  // namespace core::files::testing
