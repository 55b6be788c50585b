// Admission of joiners on the host: the drain that sorts the hub's events,
// the check of each join request, the answer to it, the "admitted" message,
// and the lookups through which the hub opens hosted files.
#include <fmt/format.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/text.h"
#include "channel/invite.h"
#include "core/app.h"
#include "filepool/pool.h"
#include "relay/frame.h"

namespace core {

namespace {
// A name for a peer in notices: its nickname, else the short form of its key.
std::string displayName(const std::string& nickname, const std::string& keyB64) {
  return nickname.empty() ? identity::ShortKeyB64(keyB64) : nickname;
}
}  // namespace

void App::drainSignalEvents(const base::Context& ctx, api::HubPtr hub) {
  auto events = hub->Events();
  while (auto ev = events.Recv(ctx)) {
    if (!ev->JoinToken.empty()) {
      {
        std::unique_lock<std::shared_mutex> l(mu_);
        joinChecks_[ev->Conn].inFlight++;
      }
      spawn("join check", [this, e = *ev](const base::Context&) {
        if (auto req = verifyJoinRequest(e)) {
          (void)sendWork(std::move(*req));  // false: the run has ended and nobody answers
          return;
        }
        std::unique_lock<std::shared_mutex> l(mu_);
        (void)endJoinCheckLocked(e.Conn);  // dropped either way
      });
      continue;
    }
    if (!ev->ChatText.empty()) {
      // The nickname shown is the one recorded at admission: a peer cannot
      // speak as the host or as another member.
      uint16_t ch = 0;
      std::string nick;
      std::vector<api::ConnID> others;
      {
        std::shared_lock<std::shared_mutex> l(mu_);
        auto it = activePeers_.find(ev->Conn);
        if (it == activePeers_.end()) continue;  // never admitted: reaches nobody
        ch = it->second.channelID;
        nick = displayName(it->second.nickname, it->second.pubKeyB64);
        for (const auto& [conn, p] : activePeers_) {
          if (conn != ev->Conn && p.channelID == ch) others.push_back(conn);
        }
      }
      if (!sendWork(chatMsg{ch, "", nick, ev->ChatText})) return;
      const std::string msg = api::Encode(api::Chat{nick, ev->ChatText});
      for (auto c : others) hub->Send(c, msg);
      continue;
    }
    if (!ev->Transport.empty()) {
      if (!sendWork(peerTransport{ev->RemoteAddr, ev->Transport, ev->Conn})) return;
    } else if (!ev->Connected && ev->Message.empty()) {
      {
        // Marked before peerLeft is queued: a request the loop takes after
        // the mark finds its connection gone; one taken before it is cleared
        // by peerLeft.
        std::unique_lock<std::shared_mutex> l(mu_);
        if (auto it = joinChecks_.find(ev->Conn); it != joinChecks_.end()) it->second.left = true;
      }
      if (!sendWork(peerLeft{ev->RemoteAddr, ev->Conn})) return;
    }
    std::string line;
    if (!ev->Message.empty()) {
      line = fmt::format("ws msg   {}  {}", ev->RemoteAddr, ev->Message);
    } else if (ev->Connected) {
      line = fmt::format("ws open  {}  ({} active)", ev->RemoteAddr, hub->ActiveConns());
    } else {
      line = fmt::format("ws close {}  ({} active)", ev->RemoteAddr, hub->ActiveConns());
    }
    if (!sendWork(signalLine{line})) return;
  }
}

std::optional<joinRequest> App::verifyJoinRequest(const api::SignalEvent& ev) {
  // Any failed check drops the request: no answer, no event, no log line.
  IdentityPtr id;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    id = id_;
  }
  if (!id) return std::nullopt;
  auto inv = channel::VerifyInvite(id->Ed25519Public, ev.JoinToken);
  if (!inv) return std::nullopt;
  auto key = base::Base64Decode(ev.JoinPubKey);
  if (!key || key->size() != 32) return std::nullopt;
  auto sig = base::Base64Decode(ev.JoinSig);
  if (!sig) return std::nullopt;
  // The signature covers the key text exactly as it was sent.
  if (!base::Ed25519Verify(*key, ev.JoinToken + ev.JoinPubKey, *sig)) return std::nullopt;
  joinRequest req;
  req.channelID = inv->ChannelID;
  req.channelName = inv->ChannelName;
  // From here on the key is named by its one canonical text, so that every
  // later comparison (kick, members list) matches whatever form was sent.
  req.pubKeyB64 = base::Base64Encode(*key);
  req.remoteAddr = ev.RemoteAddr;
  req.nickname = ev.JoinNickname;
  req.conn = ev.Conn;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    for (const auto& ch : chStore_.All()) {
      if (ch.ID != req.channelID) continue;
      for (const auto& m : ch.Members) {
        if (m == *key) req.autoAdmit = true;
      }
      break;
    }
  }
  return req;
}

bool App::endJoinCheckLocked(api::ConnID conn) {
  auto it = joinChecks_.find(conn);
  if (it == joinChecks_.end()) return false;
  const bool left = it->second.left;
  if (--it->second.inFlight <= 0) joinChecks_.erase(it);
  return left;
}

void App::saveChannelsLocked() {
  if (chStoreKeepFile_) return;  // the unreadable file stays as it is this run
  (void)chStore_.Save(dataDir_);  // a failed save is retried by the next change
}

void App::on(const joinRequest& r) {
  api::HubPtr hub;
  std::optional<Channel> ch;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    // Its connection has gone: nobody to answer or to admit, and its peerLeft
    // may have been applied already, so what were recorded now might never
    // be cleared.
    if (endJoinCheckLocked(r.conn)) return;
    hub = apiHub_;
    if (auto* c = chStore_.FindByID(r.channelID)) ch = *c;
    joinConns_[r.remoteAddr] = r.conn;
  }
  if (!ch || ch->Inactive) {
    if (hub) hub->Send(r.conn, api::Encode(api::Denied{r.channelID}));
    return;
  }
  if (!r.autoAdmit) {
    emit(EvJoinRequest{r.channelID, r.channelName, r.pubKeyB64, r.remoteAddr, r.nickname});
    return;
  }
  if (!r.nickname.empty()) {
    if (auto key = base::Base64Decode(r.pubKeyB64)) {
      std::optional<Channel> updated;
      {
        std::unique_lock<std::shared_mutex> l(mu_);
        if (chStore_.AddMember(r.channelID, *key, r.nickname)) {
          saveChannelsLocked();
          updated = *chStore_.FindByID(r.channelID);
        }
      }
      if (updated) emit(EvMembersUpdated{*updated});
    }
  }
  // Already admitted connections come here too: a member renews its relay
  // ticket by joining again on the same connection.
  admitPeer(r.conn, r.remoteAddr, r.channelID, r.pubKeyB64, r.nickname);
}

void App::admitPeer(api::ConnID conn, const std::string& remoteAddr, uint16_t chID, const std::string& pubKeyB64,
                    const std::string& nickname) {
  api::HubPtr hub;
  TokenPtr tok;
  IdentityPtr id;
  std::optional<Channel> ch;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    auto& p = activePeers_[conn];
    p.channelID = chID;
    p.pubKeyB64 = pubKeyB64;
    p.nickname = nickname;
    p.remoteAddr = remoteAddr;
    hub = apiHub_;
    tok = tok_;
    id = id_;
    if (auto* c = chStore_.FindByID(chID)) ch = *c;
  }
  logLine("* " + displayName(nickname, pubKeyB64) + " joined", chID);
  if (!hub || !tok) return;
  api::Admitted m;
  m.ChID = chID;
  m.RelayPort = tok->RelayPort;
  m.NodePublicIP = tok->NodePublicIP();
  if (id) {
    m.HostPubKey = base::Base64Encode(id->Ed25519Public);
    m.HostNickname = id->Nickname;
    // A ticket names only its channel and its time, so two admitted in the
    // same second would hold the same bytes and revoking one would revoke
    // both: each admission gets a second of its own (at most a few seconds
    // early when many join at once).
    std::unique_lock<std::shared_mutex> l(mu_);
    const int64_t now = base::UnixSeconds(base::Now());
    auto& used = ticketSeconds_[chID];
    std::erase_if(used, [&](int64_t t) { return t < now - relay::kTicketLifetime; });
    int64_t at = now;
    while (used.contains(at)) --at;
    used.insert(at);
    base::Bytes ticket = relay::MakeTicketAt(id->Ed25519Private, chID, at);
    m.Ticket = base::Base64Encode(ticket);
    if (auto it = activePeers_.find(conn); it != activePeers_.end()) {
      it->second.tickets.emplace_back(ticket.begin(), ticket.end());
    }
  }
  if (ch) m.AllowP2P = ch->AllowP2P;
  const std::string dir = filepool::HostedDir(dataDir_, chID);
  if (auto mf = base::ReadFile(dir + "/manifest.json"); mf) {
    // A damaged manifest must not make the admission unsendable: the member
    // is admitted without the file list, and the host is told why.
    if (api::ValidEmbedded(*mf)) {
      m.Manifest = *mf;
    } else {
      logLine("* the channel's manifest.json is not valid JSON: admitted without its file list", chID);
    }
  }
  if (auto sc = joinerShortcuts(chID); sc && !sc->empty()) m.Shortcuts = filepool::EncodeShortcuts(*sc);
  hub->Admit(conn, chID, ch ? ch->AllowP2P : false, api::Encode(m));
  emit(EvPeerTransport{chID, pubKeyB64, "relay"});
}

void App::cutPeer(api::ConnID conn) {
  api::HubPtr hub;
  std::shared_ptr<relay::Mux> mux;
  IdentityPtr id;
  std::vector<std::string> tickets;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    hub = apiHub_;
    mux = relayMux_;
    id = id_;
    if (auto it = activePeers_.find(conn); it != activePeers_.end()) {
      tickets = std::move(it->second.tickets);
      activePeers_.erase(it);
    }
  }
  {
    std::lock_guard<std::mutex> l(revoked_->mu);
    for (auto& t : tickets) revoked_->set.insert(std::move(t));
  }
  if (hub) hub->Forget(conn);
  // A fresh check makes the relay drop the sources those tickets admitted.
  if (mux && !tickets.empty() && RelayTicketsDemanded()) mux->SetVerifyTicket(ticketCheck(id));
}

void App::on(const peerTransport& r) {
  std::optional<peerInfo> p;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    if (auto it = activePeers_.find(r.conn); it != activePeers_.end()) p = it->second;
  }
  if (p && p->channelID != 0) emit(EvPeerTransport{p->channelID, p->pubKeyB64, r.transport});
}

void App::on(const peerLeft& r) {
  std::optional<peerInfo> p;
  api::HubPtr hub;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    if (auto it = activePeers_.find(r.conn); it != activePeers_.end()) {
      p = std::move(it->second);
      activePeers_.erase(it);
    }
    if (auto it = joinConns_.find(r.remoteAddr); it != joinConns_.end() && it->second == r.conn) joinConns_.erase(it);
    hub = apiHub_;
  }
  if (hub) hub->Forget(r.conn);
  if (p && p->channelID != 0) {
    logLine("* " + displayName(p->nickname, p->pubKeyB64) + " left", p->channelID);
    emit(EvPeerTransport{p->channelID, p->pubKeyB64, ""});
  }
}

void App::on(const chatMsg& r) { emit(EvChannelChat{r.channelID, r.domain, r.nickname, r.text, base::Now()}); }

void App::on(const signalLine& r) { logLine(r.text); }

std::optional<std::vector<filepool::Shortcut>> App::joinerShortcuts(uint16_t chID) const {
  auto all = filepool::LoadShortcuts(filepool::HostedDir(dataDir_, chID));
  if (!all) return std::nullopt;
  std::vector<filepool::Shortcut> out;
  for (auto& s : *all) {
    if (!s.HostOnly) out.push_back(std::move(s));
  }
  return out;
}

namespace {
base::Result<api::OpenedFile> openStored(const store::Store& st, const std::string& hash) {
  const std::string path = st.Path(hash);
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return base::Fail(fmt::format("stat {}: {}", path, ec.message()));
  auto src = api::OpenFileSource(path);
  if (!src) return std::unexpected(src.error());
  return api::OpenedFile{std::move(*src), static_cast<int64_t>(size)};
}
}  // namespace

base::Result<api::OpenedFile> App::lookupHostedFile(const filepool::FileRequest& req) const {
  std::optional<Channel> ch;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    for (const auto& c : chStore_.All()) {
      if (c.ID == req.ChannelID) {
        ch = c;
        break;
      }
    }
  }
  if (!ch) return base::Fail(fmt::format("channel {} not found", req.ChannelID));
  bool member = false;
  for (const auto& m : ch->Members) member = member || m == req.Pubkey;
  if (!member) return base::Fail(fmt::format("pubkey not a member of channel {}", req.ChannelID));
  if (!fileStore_) return base::Fail("file store unavailable");
  auto hashes = hostedManifests_->Get(filepool::HostedDir(dataDir_, req.ChannelID));
  if (!hashes) return std::unexpected(base::Prefix("load manifest: ", hashes.error()));
  if ((*hashes)->contains(req.Hash)) return openStored(*fileStore_, req.Hash);
  return base::Fail(fmt::format("hash {} not in channel manifest", req.Hash));
}

base::Result<api::OpenedFile> App::lookupHostedFileByHash(uint16_t chID, const std::string& hash) const {
  // Only the manifest of the channel the asking connection is admitted to:
  // a member of one channel reaches no file of another.
  if (!fileStore_) return base::Fail("file store unavailable");
  auto hashes = hostedManifests_->Get(filepool::HostedDir(dataDir_, chID));
  if (hashes && (*hashes)->contains(hash)) return openStored(*fileStore_, hash);
  return base::Fail(fmt::format("hash {} not in channel manifest", hash));
}

}  // namespace core
