// Starting the installed app: its path, the child process, the wait for its
// IPC port, and the hand-off of a pending deep link.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "launcher/src/core/config.h"

namespace launcher {

inline constexpr int kRestartExitCode = 42;

// <install>/current/bin/<name>; ".exe" appended on "windows".
std::string ChildExePath(const std::string& installDir, const std::string& name, std::string_view system);

// A started child. Wait returns its exit status, or -1 when a signal ended it.
struct Child {
  pid_t pid = -1;
  std::optional<int> status;  // set once it has been reaped
  int Wait();
  // Reaps the child if it has ended, without waiting; true then.
  bool Ended();
  void Kill();
};

// Starts `exe` with `args`; `overlay` adds name=value variables to the
// launcher's environment; an empty `dir` means the executable's folder;
// `inherit` gives the child the launcher's standard streams, else /dev/null.
base::Result<Child> StartChild(const std::string& exe, const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& overlay, const std::string& dir,
                               bool inherit);
// StartChild, then waits for `addr` to answer; if the context ends first the
// child is killed and reaped and the context's error returned. With
// `childListens` the child is the one that will listen, so its end stops the
// wait: the Child comes back with its `status` set.
base::Result<Child> LaunchAndWaitTCP(const base::Context& ctx, const std::string& exe,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::pair<std::string, std::string>>& overlay,
                                     const std::string& dir, const std::string& addr,
                                     std::chrono::milliseconds interval, bool inherit, bool childListens = false);

struct LaunchOptions {
  std::string system;                 // names the executable (ChildExePath)
  std::optional<std::string> identity;  // fingerprint for "--identity"
  std::string addr;                   // the app's IPC address
  std::string deeplink;
  bool hasTerminal = false;
  std::chrono::milliseconds portWait{15000};
};

// Starts the app and hands it the link. With a terminal it waits and returns
// the app's status (-1 for a signal); without one it releases the app and
// returns 0. Failures carry the fatal step's name in `step`.
struct LaunchFailure {
  std::string step;  // "find terminal" or "launch/wait"
};
base::Result<int> LaunchApp(const Config& cfg, const LaunchOptions& o);

}  // namespace launcher
