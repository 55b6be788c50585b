// Joined channels: joining, leaving and the join history; the results a join
// session sends while it runs.
#include "base/file.h"
#include "channel/invite.h"
#include "core/app.h"
#include "core/statefiles.h"
#include "filepool/pool.h"

namespace core {

void App::on(const CmdJoinChannel& c) {
  if (auto inv = channel::ParseInvite(c.Token)) {
    logLine("joining  " + inv->ChannelName + " @ " + inv->Domain);
  } else {
    logLine("joining channel");
  }
  spawn("join", [this, token = c.Token, port = c.LocalPort](const base::Context& ctx) { doJoin(ctx, token, port); });
}

void App::on(const CmdLeaveSession& c) {
  http::WebSocketPtr ws;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    auto it = leaveConns_.find(c.ChannelID);
    // Only a session that runs or signs in takes the mark: a mark left for
    // no session would silence the next session's loss.
    if (it == leaveConns_.end() && !joining_.contains(c.ChannelID)) return;
    voluntaryLeave_.insert(c.ChannelID);
    if (it != leaveConns_.end()) ws = it->second;
  }
  // The session's reader sees its connection end and ends the session.
  if (ws) (void)ws->Conn()->Close();  // closing twice is harmless; the session closes it again
}

void App::on(const CmdClearActiveSession& c) {
  std::vector<JoinHistoryEntry> hist;
  bool matched = false;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    for (auto& h : joinHistory_) {
      if (h.Domain == c.Domain && h.ChannelID == c.ChannelID) {
        h.WasActive = false;
        matched = true;
      }
    }
    hist = joinHistory_;
  }
  if (matched) saveJoinHistory(dataDir_, hist);
}

void App::on(const CmdForgetHistory& c) {
  std::vector<JoinHistoryEntry> hist;
  size_t removed = 0;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    removed = std::erase_if(joinHistory_,
                            [&](const JoinHistoryEntry& h) { return h.Domain == c.Domain && h.ChannelID == c.ChannelID; });
    hist = joinHistory_;
  }
  if (removed > 0) saveJoinHistory(dataDir_, hist);
}

void App::on(const joinDone& r) {
  if (r.err) {
    auto inv = channel::ParseInvite(r.token);
    emit(EvJoinDenied{channel::InviteDomain(r.token), inv ? inv->ChannelID : uint16_t(0), r.err});
    return;
  }
  const JoinedSession& s = r.session;
  JoinHistoryEntry e{s.ChannelName, s.Domain, s.ChannelID, r.token, base::Now(), true, s.LocalPort};
  std::vector<JoinHistoryEntry> hist;
  std::shared_ptr<relay::JoinerProxy> replaced;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    if (r.chatCh) chatConns_.insert_or_assign(s.ChannelID, *r.chatCh);
    if (r.proxy) {
      auto& slot = joinerProxies_[s.ChannelID];
      if (slot != r.proxy) replaced = std::exchange(slot, r.proxy);
    }
    hist.push_back(e);
    for (const auto& h : joinHistory_) {
      if (h.Domain == s.Domain && h.ChannelID == s.ChannelID) continue;
      if (hist.size() >= kJoinHistoryMax) break;
      hist.push_back(h);
    }
    joinHistory_ = hist;
  }
  // An earlier session under the same channel ID loses its proxy here
  // rather than keep serving its local port unseen.
  if (replaced) replaced->Stop();
  saveJoinHistory(dataDir_, hist);
  if (auto dir = filepool::InitJoined(dataDir_, s.Domain, s.ChannelID)) {
    const std::string folder = filepool::JoinedDir(dataDir_, s.Domain, s.ChannelID);
    if (!r.manifestData.empty()) (void)base::AtomicWrite(folder + "/manifest.json", r.manifestData, 0600);  // kept as sent; a failed write keeps the older file
    if (!r.shortcutsData.empty()) {
      (void)base::AtomicWrite(folder + "/shortcuts.json", r.shortcutsData, 0600);  // as above
      emit(EvShortcutsUpdated{s.ChannelID, s.Domain});
    }
  }
  emit(EvJoinedChannel{s});
}

void App::on(const joinLeft& r) {
  std::shared_ptr<relay::JoinerProxy> proxy = r.proxy;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    // A later session of the same channel ID may have replaced the entries:
    // those stay theirs.
    if (auto it = chatConns_.find(r.channelID); it != chatConns_.end() && (!r.chatCh || it->second == *r.chatCh)) {
      chatConns_.erase(it);
    }
    if (auto it = joinerProxies_.find(r.channelID); it != joinerProxies_.end() && (!r.proxy || it->second == r.proxy)) {
      proxy = std::move(it->second);
      joinerProxies_.erase(it);
    }
  }
  if (proxy) proxy->Stop();
}

namespace {

// Writes a file the host sent into the joined channel's folder; a failure
// keeps the older file, as the host sends the next version anyway.
void saveJoinedFile(const std::string& dataDir, const std::string& domain, uint16_t ch, const std::string& name,
                    const std::string& data) {
  if (!filepool::InitJoined(dataDir, domain, ch)) return;
  (void)base::AtomicWrite(filepool::JoinedDir(dataDir, domain, ch) + "/" + name, data, 0600);  // see above
}

}  // namespace

void App::on(const manifestSave& r) {
  saveJoinedFile(dataDir_, r.domain, r.channelID, "manifest.json", r.data);
  logLine("* manifest updated by host", r.channelID, r.domain);
}

void App::on(const shortcutsSave& r) {
  saveJoinedFile(dataDir_, r.domain, r.channelID, "shortcuts.json", r.data);
  logLine("* shortcuts updated by host", r.channelID, r.domain);
  emit(EvShortcutsUpdated{r.channelID, r.domain});
}

}  // namespace core
