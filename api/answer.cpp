// The host's side of peer-to-peer transport: answering a joiner's offer, and
// serving the data channels the joiner then opens by their labels.
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/hub_internal.h"

namespace api {
namespace {

// The text of a failed answer: which step failed and the stack's own words.
base::Error answerError(const base::Error& e) {
  const webrtc::Step* step = e.As<webrtc::Step>();
  if (!step) return e;
  const std::string cause = e.Cause() ? e.Cause()->Text() : e.Text();
  switch (*step) {
    case webrtc::Step::kSetRemote: return base::Error::Wrap("set remote description: " + cause, e);
    case webrtc::Step::kCreate: return base::Error::Wrap("create answer: " + cause, e);
    case webrtc::Step::kSetLocal: return base::Error::Wrap("set local description: " + cause, e);
    case webrtc::Step::kGathering: return base::Error::Wrap("ICE gathering timeout", e);
  }
  return e;
}

// A hash as log lines show it: its first 12 characters.
std::string shortHash(const std::string& h) { return h.substr(0, 12); }

// Closes the channel as soon as it opens, so the joiner sees it open and
// then close (and falls back to the relay for channel traffic).
void closeOnOpen(const webrtc::DataChanPtr& dc) {
  dc->OnOpen([dc] { dc->Close(); });
}

}  // namespace

base::Result<webrtc::PeerConnPtr> Hub::handleOffer(const ConnPtr& c, const std::string& sdp) {
  webrtc::PeerConfig cfg;
  cfg.stun_servers = opts_.stun_servers;
  auto made = rtcAPI_->NewPeerConn(cfg);
  if (!made) return base::Fail(made.error());
  webrtc::PeerConnPtr pc = *made;

  const ConnID id = c->id;
  const std::string remote = c->remote;
  pc->OnDataChannel([this, id, remote](webrtc::DataChanPtr dc) { serveDataChannel(id, remote, dc); });

  // Current from now on, so that Forget, Close or the connection's end
  // closes it even while it is still being answered.
  bool ended;
  {
    std::lock_guard l(c->pcMu);
    ended = c->pcEnded;
    if (!ended) c->pc = pc;
  }
  auto fail = [&](base::Error e) -> base::Result<webrtc::PeerConnPtr> {
    {
      std::lock_guard l(c->pcMu);
      if (c->pc == pc) c->pc = nullptr;
    }
    pc->Close();
    return base::Fail(std::move(e));
  };
  if (ended) return fail(base::Error("connection closed"));

  auto answer = pc->Answer(sdp, opts_.gathering_limit);
  if (!answer) return fail(answerError(answer.error()));
  if (auto st = sendAnswer(c, Encode(Answer{*answer})); !st) return fail(base::Prefix("send answer: ", st.error()));
  SignalEvent ev = connEvent(id, remote);
  ev.Message = "answer sent";
  send(std::move(ev));
  return pc;
}

void Hub::serveDataChannel(ConnID conn, const std::string& remote, const webrtc::DataChanPtr& dc) {
  const std::string label = dc->Label();
  // Read once: a later Admit or Forget does not change a channel already
  // served (Forget closes the whole peer connection instead).
  const std::optional<Admission> adm = admittedChannel(conn);
  auto log = [this, conn, remote](std::string line, std::string transport = {}) {
    SignalEvent ev = connEvent(conn, remote);
    ev.Message = std::move(line);
    ev.Transport = std::move(transport);
    send(std::move(ev));
  };
  auto refuse = [&](std::string_view why) {
    log(fmt::format("dc refused [{}]: {}", label, why));
    closeOnOpen(dc);
  };

  auto parsed = ParseLabel(label);
  if (!parsed) {
    refuse("malformed label");
    return;
  }
  RouteFunc route;
  FileByHashLookup lookup;
  {
    std::shared_lock l(relayMu_);
    route = routeFunc_;
    lookup = fileByHashLookup_;
  }

  switch (parsed->Kind) {
    case LabelKind::UDP:
    case LabelKind::TCP: {
      const bool udp = parsed->Kind == LabelKind::UDP;
      const uint16_t n = parsed->ChID;
      if (!adm || adm->chID != n) {
        refuse("not admitted to it");
        return;
      }
      // Without a target the joiner must keep its traffic on the relay: a
      // channel that stays open would swallow it.
      std::optional<std::string> target = route ? route(n) : std::nullopt;
      if (!target) {
        refuse("no route");
        return;
      }
      const std::string tag = fmt::format("{}{}", udp ? "ch:" : "tcp:", n);
      log(fmt::format("dc p2p   [{}] → {}", tag, *target), udp ? "p2p" : "");
      auto bridgeLog = [log, tag](const std::string& line) { log(fmt::format("dc p2p   [{}] {}", tag, line)); };
      if (udp) {
        bridgeDCtoUDP(dc, *target, bridgeLog);
      } else {
        bridgeDCtoTCP(dc, *target, bridgeLog);
      }
      return;
    }
    case LabelKind::File: {
      const std::string& hash = parsed->Hash;
      if (!adm) {
        refuse("not admitted");
        return;
      }
      if (hostBusy()) {
        log(fmt::format("dc p2p   [file:{}] DENIED: host_busy", shortHash(hash)));
        closeOnOpen(dc);
        return;
      }
      if (!lookup) {
        refuse("no file lookup");
        return;
      }
      auto file = lookup(adm->chID, hash);
      if (!file) {
        log(fmt::format("dc p2p   [file:{}] DENIED: {}", shortHash(hash), file.error().Text()));
        closeOnOpen(dc);
        return;
      }
      log(fmt::format("dc p2p   [file:{}] {} bytes", shortHash(hash), file->size));
      streamFileToDC(dc, std::move(file->stream));
      return;
    }
    case LabelKind::Other: break;
  }

  // A channel for tests (the owner's page opens "lanternweir"): its text
  // messages are logged; binary payloads never are, message by message.
  log(fmt::format("dc open  [{}]", label));
  dc->OnMessage([log, label](std::span<const uint8_t> data, bool binary) {
    if (!binary)
      log(fmt::format("dc[{}] {}", label, std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
  });
  dc->OnClose([log, label] { log(fmt::format("dc close [{}]", label)); });
}

}  // namespace api
