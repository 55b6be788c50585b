// Test rig: an App stand-in that records the commands it is sent, plays
// events through its queue and answers State from a script.
#pragma once

#include <mutex>
#include <vector>

#include "channel/invite.h"
#include "identity/identity.h"
#include "tui/model.h"

namespace tui::testing {

class FakeApp : public AppApi {
 public:
  core::State state;
  base::Chan<core::EventPtr> events{64};

  void Dispatch(core::Command c) override {
    std::lock_guard l(mu_);
    cmds_.push_back(std::move(c));
  }
  base::Chan<core::EventPtr> Events() const override { return events; }
  std::pair<base::Chan<core::EventPtr>, std::function<void()>> Subscribe() override {
    base::Chan<core::EventPtr> ch(64);
    return {ch, [ch] { ch.Close(); }};
  }
  core::State State() const override { return state; }
  // The relay counters (received, forwarded) a test sets.
  std::pair<uint64_t, uint64_t> relay{0, 0};
  std::pair<uint64_t, uint64_t> RelayStats() const override { return relay; }
  std::string DataDir() const override { return "/nonexistent"; }
  // Whether Close closes the event queue, as the App does when its loop ends.
  bool closeQueue = true;
  void Close() override {
    std::lock_guard l(mu_);
    closes_++;
    if (closeQueue) events.Close();
  }

  std::vector<core::Command> Commands() {
    std::lock_guard l(mu_);
    return cmds_;
  }
  void ClearCommands() {
    std::lock_guard l(mu_);
    cmds_.clear();
  }
  int Closes() {
    std::lock_guard l(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  std::vector<core::Command> cmds_;
  int closes_ = 0;
};

// An invite token for a channel of `domain`, signed by a fresh key.
inline std::string Invite(const std::string& domain, uint16_t id, const std::string& name,
                          base::SysTime now = base::Now()) {
  static const identity::Identity host = *identity::Generate();
  core::Channel ch;
  ch.ID = id;
  ch.Name = name;
  return *channel::IssueInvite(host.Ed25519Private, domain, ch, now);
}

inline core::EventPtr Ev(core::Event e) { return std::make_shared<const core::Event>(std::move(e)); }

inline core::Channel Chan(uint16_t id, std::string name, bool inactive = false) {
  core::Channel c;
  c.ID = id;
  c.Name = std::move(name);
  c.LocalAddr = "127.0.0.1:2" + std::to_string(id);
  c.Inactive = inactive;
  return c;
}

inline core::JoinedSession Session(std::string domain, uint16_t id, std::string name, std::string token = "") {
  core::JoinedSession s;
  s.Domain = std::move(domain);
  s.ChannelID = id;
  s.ChannelName = std::move(name);
  s.InviteToken = std::move(token);
  return s;
}

}  // namespace tui::testing
