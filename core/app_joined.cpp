// Joined channels: joining, leaving and the join history; the results a join
// session sends while it runs.
#include "base/file.h"
#include "channel/invite.h"
#include "core/app.h"
#include "core/statefiles.h"
#include "filepool/pool.h"

namespace core {

void App::on(const CmdJoinChannel& c) { notAvailable(c); }
void App::on(const CmdLeaveSession& c) { notAvailable(c); }
void App::on(const CmdClearActiveSession& c) { notAvailable(c); }
void App::on(const CmdForgetHistory& c) { notAvailable(c); }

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
  std::shared_ptr<relay::JoinerProxy> proxy;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    chatConns_.erase(r.channelID);
    if (auto it = joinerProxies_.find(r.channelID); it != joinerProxies_.end()) {
      proxy = std::move(it->second);
      joinerProxies_.erase(it);
    }
  }
  if (proxy) proxy->Stop();
}

// No join session sends these yet: a result that arrives anyway is ignored.
void App::on(const manifestSave&) {}
void App::on(const shortcutsSave&) {}

}  // namespace core
