// The interface served over SSH: every attaching session runs its own
// interface program, with its own model and its own subscription to the
// core's events, all driving the one App of the process.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/ssh/server.h"
#include "tui/app_api.h"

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

}  // namespace lwmain
