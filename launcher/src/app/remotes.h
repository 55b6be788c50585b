// Remotes: machines that serve the app's interface over SSH, kept in
// remotes.json of the launcher's data folder and opened with `ssh`.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "launcher/src/core/desktop.h"

namespace launcher {

struct Remote {
  std::string Name;
  std::string Host;  // [user@]host
  int Port = 22;

  std::string HostOnly() const;
  // The TCP address of the SSH port (a host holding ':' in brackets).
  std::string Addr() const;
  // The host, with ":port" when the port is not 22.
  std::string Display() const;
  bool operator==(const Remote&) const = default;
};

// [user@]host[:port]; a host part holding '[' is taken whole, port 22.
base::Result<Remote> ParseRemote(std::string_view text);
// Sorted by name (stable); a missing file is an empty list.
base::Result<std::vector<Remote>> LoadRemotes(const std::string& dataDir);
// Written through a temp file and a rename (0600).
base::Status SaveRemotes(const std::string& dataDir, const std::vector<Remote>& list);
// `ssh -t -p <port> <host>` with ssh found on PATH.
base::Result<Command> SSHCommand(const Remote& r);
// Attached: ssh runs on this terminal and is waited for (its own status is
// not a failure); otherwise it is started in a new terminal window.
base::Status OpenRemote(const Remote& r, bool attached);

}  // namespace launcher
