// What the desktop offers the launcher: a link scheme that starts it, and a
// terminal window for a command line. Both the macOS and the Linux variants
// are compiled everywhere; every outside program is a parameter so tests can
// put recording stubs in its place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace launcher {

// Single-quoted for the shell; a ' inside becomes '"'"'.
std::string ShQuote(std::string_view s);
// XML text with &, <, >, ", ' escaped.
std::string XMLEscape(std::string_view s);
// "<prefix>." + the name lower-cased with blanks, "/" and "\" made "-".
std::string BundleIdentifier(std::string_view appName);

struct Command {
  std::string program;
  std::vector<std::string> args;
};

// macOS: osascript asking Terminal to run the quoted command line.
Command WrapInTerminalDarwin(const std::string& exe, const std::vector<std::string>& args);
// Linux: `terminal -e /bin/sh -c "unset LANTERNWEIR_HAS_TERMINAL; exec <line>"`;
// fails when `terminal` is empty (no emulator found).
base::Result<Command> WrapInTerminalLinux(const std::string& terminal, const std::string& exe,
                                          const std::vector<std::string>& args);
// The variant of this system; on Linux x-terminal-emulator from PATH.
base::Result<Command> WrapInTerminal(const std::string& exe, const std::vector<std::string>& args);

struct SchemeTarget {
  std::string launcherPath{};  // the program the system starts with the link
  std::string home{};          // the user's home folder
  std::string registrar{};     // lsregister on macOS, xdg-mime on Linux
  std::string dataHome{};      // Linux: $XDG_DATA_HOME, empty for ~/.local/share
  std::string updateDatabase = "update-desktop-database";  // Linux; its failure is ignored
};

// The macOS bundle ~/Applications/<N>.app: a wrapper script that runs the
// launcher with every argument, and Info.plist declaring the scheme; then
// `<registrar> -f <bundle>` ("lsregister: ..." on failure, after both files).
base::Status RegisterURLSchemeDarwin(const SchemeTarget& t, std::string_view scheme, std::string_view appName);
// Linux: <dataHome>/applications/<id>.desktop with x-scheme-handler/<scheme>,
// then `<registrar> default <id>.desktop x-scheme-handler/<scheme>`.
base::Status RegisterURLSchemeLinux(const SchemeTarget& t, std::string_view scheme, std::string_view appName);
// This system's variant with the launcher's own path and the real programs.
base::Status RegisterURLScheme(std::string_view scheme, std::string_view appName);

// The launcher's own absolute path, or empty.
std::string SelfPath();
// The first executable `name` on PATH, or empty.
std::string FindOnPath(const std::string& name);
// The text of a .desktop file for the scheme.
std::string DesktopEntry(const std::string& launcherPath, std::string_view scheme, std::string_view appName);

}  // namespace launcher
