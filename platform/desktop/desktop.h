// What the desktop offers a program: the system opener, and starting a
// program detached from the app.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace desktop {

// The payload of an error for a target that Open refuses to pass on.
struct Refused {
  bool operator==(const Refused&) const = default;
};

// The program that opens a path or address with the user's preferred
// application: LANTERNWEIR_OPENER when set and not empty, else "open" on
// macOS and "xdg-open" elsewhere. Looked up on the search path when it holds
// no "/".
inline constexpr const char* kOpenerEnv = "LANTERNWEIR_OPENER";
std::string DefaultOpener();

// Starts `program` with `target` as its single argument, standard input and
// output on /dev/null, and returns at once; a background thread collects the
// child when it ends. The target often comes from another party, so a text
// beginning with "-" (which the opener would read as an option) and an empty
// text are refused (errors carrying Refused). A failure to start the program is returned.
base::Status Open(std::string_view target, const std::string& program = DefaultOpener());

// A program to start: its path (looked up on the search path when it holds
// no "/"), its arguments after the program name, the folder it starts in
// (the app's own when empty), and where its output goes.
struct Program {
  std::string path;
  std::vector<std::string> args;
  std::string dir;
  // Standard output and error both go to this descriptor; -1 sends them to
  // /dev/null. Standard input is always /dev/null.
  int outFd = -1;
  // A session of its own: no controlling terminal and no process group
  // shared with the app, so the app's terminal signals never reach it.
  bool newSession = true;
};

// Starts the program and returns its process ID at once. The caller must
// collect it with Wait. Fails when the program cannot be started (missing,
// not executable, or the folder cannot be entered).
base::Result<int> Start(const Program& p);
// Waits for the process to end; its wait status (-1 when it is not a child).
int Wait(int pid);
// Collects the process when it has ended: its wait status, else none.
std::optional<int> TryWait(int pid);

}  // namespace desktop
