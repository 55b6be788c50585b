// The interface served over SSH: every attaching session runs its own
// interface program, with its own model and its own subscription to the
// core's events, all driving the one App of the process.
#pragma once

#include <functional>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/ssh/server.h"
#include "tui/app_api.h"
#include "tui/serve_dash.h"

namespace lwmain {

using SSHLog = std::function<void(const std::string&)>;

// RunSSHSession runs one interface program on the session and returns when
// it has ended (the user quit, the client left, or the session closed).
void RunSSHSession(ssh::Session& s, const tui::AppPtr& app);

// ServeSSH serves the interface at `listen` until ctx ends, for the keys in
// <dataDir>/ssh/authorized_keys (which must exist); the host key is
// <dataDir>/ssh/host_ed25519. A session idle for 24 hours is closed.
base::Status ServeSSH(const base::Context& ctx, const std::string& listen, const tui::AppPtr& app,
                      const std::string& dataDir, const SSHLog& log);

// RunServeDash runs the serve-mode dashboard of `src` on the session until
// the user closes it or the session ends.
void RunServeDash(ssh::Session& s, const tui::ChainSourcePtr& src);

// ServeChainSSH serves the serve-mode dashboard at `listen` until ctx ends,
// one per session, with the same keys and host key as ServeSSH.
base::Status ServeChainSSH(const base::Context& ctx, const std::string& listen, const std::string& dataDir,
                           const SSHLog& log, const tui::ChainSourcePtr& src);

// ServerSource is a serve-mode instance as the dashboard's source, until
// Close: after it every call answers empty and nothing reaches the instance,
// so the instance may go away while sessions still wind down.
class ServerSource : public tui::ChainSource {
 public:
  explicit ServerSource(chain::Server& s) : s_(&s) {}
  // Waits for calls under way (a recheck ends with its context).
  void Close();
  chain::Info Info() override;
  std::vector<chain::PeerView> Peers() override;
  std::vector<chain::Event> Recent() override;
  void RecheckOnce(const base::Context& ctx) override;
  chain::Subscription Subscribe() override;

 private:
  std::shared_mutex mu_;
  chain::Server* s_;  // null once closed
};

}  // namespace lwmain
