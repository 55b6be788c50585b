// Hosted channels, their members and chat: the commands of the host's user.
#include "base/encoding.h"
#include "channel/invite.h"
#include "core/app.h"
#include "filepool/pool.h"
#include "public/public.h"

namespace core {

// Picks the ID, adds and saves in one hold of mu_, so the store cannot change between NextID and
// Add. Folder, routes and event follow after the lock is released.
void App::on(const CmdAddChannel& c) {
  Channel ch;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    if (!tok_) {
      // Released by hand because the return still lies inside the lock's scope: log lines and
      // events in these handlers go out without mu_.
      l.unlock();
      logLine("* hosting needs a registered domain — set yours on the Dashboard first");
      return;
    }
    ch.ID = chStore_.NextID();
    ch.Name = c.Name;
    ch.LocalAddr = c.LocalAddr;
    ch.AllowP2P = c.AllowP2P;
    if (!chStore_.Add(ch)) return;
    saveChannelsLocked();
  }
  // Stays false both when no fork was asked for and when the fork failed, so either way the
  // channel still gets a plain folder.
  bool made = false;
  if (!c.SourceDir.empty() && fileStore_) {
    if (auto f = filepool::ForkHosted(dataDir_, ch.ID, c.SourceDir, *fileStore_); f) {
      made = true;
    } else {
      logLine("* fork failed: " + f.error().Text(), ch.ID);
    }
  }
  if (!made) (void)filepool::InitHosted(dataDir_, ch.ID);  // a missing folder shows at the first publish
  applyRelayRoutes();
  emit(EvChannelAdded{ch});
}

void App::on(const CmdRemoveChannel& c) {
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    chStore_.Remove(c.ID);
    saveChannelsLocked();
  }
  applyRelayRoutes();
  emit(EvChannelRemoved{c.ID});
}

// Pausing and resuming share this path up to the event; only a pause goes on to tell and cut the
// peers gathered under the lock.
void App::on(const CmdToggleChannel& c) {
  Channel now;
  std::vector<api::ConnID> peers;
  api::HubPtr hub;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    auto* ch = chStore_.FindByID(c.ID);
    if (!ch) return;
    ch->Inactive = !ch->Inactive;
    // A copy, as the pointer into the store is not to be used once mu_ is released.
    now = *ch;
    saveChannelsLocked();
    hub = apiHub_;
    if (now.Inactive) {
      for (const auto& [conn, p] : activePeers_) {
        if (p.channelID == c.ID) peers.push_back(conn);
      }
    }
  }
  applyRelayRoutes();
  emit(EvChannelUpdated{now});
  if (!now.Inactive) return;
  // A paused channel keeps nobody inside: each peer is told, then cut off.
  const std::string msg = api::Encode(api::ChannelDeactivated{c.ID});
  for (auto conn : peers) {
    // The notice goes before the cut, which would leave no connection to send it on. The cut
    // happens even without a hub.
    if (hub) hub->Send(conn, msg);
    cutPeer(conn);
  }
}

// A target that does not parse, or is empty, changes nothing: the stored channel is announced
// again, so whoever shows the typed value gets the one in force back. An unknown ID gets no event.
void App::on(const CmdSetChannelTarget& c) {
  auto target = public_::NormalizeTarget(c.LocalAddr);
  if (!target || target->empty()) {
    std::optional<Channel> ch;
    {
      std::shared_lock<std::shared_mutex> l(mu_);
      for (const auto& x : chStore_.All()) {
        if (x.ID == c.ID) {
          ch = x;
          break;
        }
      }
    }
    if (ch) emit(EvChannelUpdated{*ch});
    return;
  }
  Channel now;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    // The dereference below relies on this check: SetAddr has accepted the ID, and mu_ is held
    // from here to the copy.
    if (!chStore_.SetAddr(c.ID, *target)) return;
    now = *chStore_.FindByID(c.ID);
    saveChannelsLocked();
  }
  applyRelayRoutes();
  emit(EvChannelUpdated{now});
  logLine("* target is now " + *target, c.ID);
}

// Takes identity, token and channel as one consistent snapshot, then issues the invite in a task
// of its own that works on the copies and needs no lock.
void App::on(const CmdGenerateInvite& c) {
  IdentityPtr id;
  TokenPtr tok;
  std::optional<Channel> ch;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    id = id_;
    tok = tok_;
    for (const auto& x : chStore_.All()) {
      if (x.ID == c.ChannelID) {
        ch = x;
        break;
      }
    }
  }
  if (!id || !tok || !ch) return;
  spawn("invite", [this, id, tok, ch = *ch](const base::Context&) {
    auto t = channel::IssueInvite(id->Ed25519Private, tok->Domain, ch);
    if (t) emit(EvInviteToken{ch.ID, *t});
  });
}

// Stores the membership first and looks for the waiting connection second, so an approval counts
// even if the joiner has gone. A key that does not decode is dropped before anything changes.
void App::on(const CmdAdmitJoiner& c) {
  auto key = base::Base64Decode(c.PubKeyB64);
  if (!key) return;
  const std::string canon = base::Base64Encode(*key);
  std::optional<Channel> updated;
  api::ConnID conn = 0;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    // When this returns false nothing is saved or announced, yet a waiting connection is still
    // admitted below.
    if (chStore_.AddMember(c.ChannelID, *key, c.Nickname)) {
      saveChannelsLocked();
      updated = *chStore_.FindByID(c.ChannelID);
    }
    // Joiners are found by remote address; conn stays 0 when there is none, which the check below
    // takes as "gone".
    if (auto it = joinConns_.find(c.RemoteAddr); it != joinConns_.end()) conn = it->second;
  }
  if (updated) emit(EvMembersUpdated{*updated});
  if (conn == 0) {
    // The connection left before the answer: the member is kept, nobody is
    // there to be admitted.
    logLine("* " + (c.Nickname.empty() ? identity::ShortKeyB64(canon) : c.Nickname) + " joined",
            c.ChannelID);
    return;
  }
  admitPeer(conn, c.RemoteAddr, c.ChannelID, canon, c.Nickname);
}

// Only sends the answer: a denial leaves no trace in the store, and the connection is not closed
// here.
void App::on(const CmdDenyJoiner& c) {
  api::HubPtr hub;
  api::ConnID conn = 0;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    hub = apiHub_;
    if (auto it = joinConns_.find(c.RemoteAddr); it != joinConns_.end()) conn = it->second;
  }
  if (hub && conn != 0) hub->Send(conn, api::Encode(api::Denied{c.ChannelID}));
}

// Unlike CmdRemoveMember, a kick tells the peer before cutting it and writes a log line.
void App::on(const CmdKickMember& c) {
  auto key = base::Base64Decode(c.PubKeyB64);
  if (!key) return;
  // Keys are compared as bytes: the member is found whatever Base64 form
  // either side used.
  const std::string canon = base::Base64Encode(*key);
  std::optional<Channel> updated;
  std::vector<std::pair<api::ConnID, std::string>> found;
  api::HubPtr hub;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    chStore_.RemoveMember(c.ChannelID, *key);
    saveChannelsLocked();
    if (auto* ch = chStore_.FindByID(c.ChannelID)) updated = *ch;
    for (const auto& [conn, p] : activePeers_) {
      if (p.channelID == c.ChannelID && p.pubKeyB64 == canon) found.emplace_back(conn, p.nickname);
    }
    hub = apiHub_;
  }
  if (updated) emit(EvMembersUpdated{*updated});
  const std::string msg = api::Encode(api::Kicked{c.ChannelID});
  // Every connection of the key goes: a member joined twice keeps neither.
  for (const auto& [conn, nick] : found) {
    if (hub) hub->Send(conn, msg);
    cutPeer(conn);
  }
  emit(EvPeerTransport{c.ChannelID, c.PubKeyB64, ""});
  // The nickname comes from the first connection found; a member who is offline or has none is
  // shown by a shortened key. The empty() test must come first, as it guards front().
  std::string name = found.empty() || found.front().second.empty() ? identity::ShortKeyB64(c.PubKeyB64)
                                                                    : found.front().second;
  logLine("* " + name + " was kicked", c.ChannelID);
}

void App::on(const CmdRemoveMember& c) {
  std::optional<Channel> updated;
  std::vector<api::ConnID> found;
  // This command carries the key as raw bytes, while peers are recorded by Base64 text, so it is
  // encoded once for the comparison.
  const std::string canon = base::Base64Encode(c.PubKey);
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    chStore_.RemoveMember(c.ChannelID, c.PubKey);
    saveChannelsLocked();
    if (auto* ch = chStore_.FindByID(c.ChannelID)) updated = *ch;
    for (const auto& [conn, p] : activePeers_) {
      if (p.channelID == c.ChannelID && p.pubKeyB64 == canon) found.push_back(conn);
    }
  }
  if (updated) emit(EvMembersUpdated{*updated});
  // A removed member keeps no open connection to the channel.
  for (auto conn : found) cutPeer(conn);
}

// Serves both sides of a chat: a joined session under this ID takes the line and ends the handler;
// otherwise it goes to the peers of the hosted channel.
void App::on(const CmdSendChat& c) {
  std::string nick;
  std::optional<base::Chan<std::string>> joined;
  std::vector<api::ConnID> peers;
  api::HubPtr hub;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    if (id_) nick = id_->Nickname;
    // Copied out under the lock, since joinLeft may erase the entry as soon as it is released.
    if (auto it = chatConns_.find(c.ChannelID); it != chatConns_.end()) joined = it->second;
    for (const auto& [conn, p] : activePeers_) {
      if (p.channelID == c.ChannelID) peers.push_back(conn);
    }
    hub = apiHub_;
  }
  if (joined) {
    (void)joined->TrySend(c.Text);  // a full queue drops the line
    return;
  }
  if (!hub) return;
  // Encoded once with the host's own nickname; each peer gets the same message.
  const std::string msg = api::Encode(api::Chat{nick, c.Text});
  for (auto conn : peers) hub->Send(conn, msg);
}

}  // namespace core
