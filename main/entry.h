// What the entry settles before the App is built: the data directories, the
// version, the release channel; and the small checks of the serve mode.
#pragma once

#include <string>

#include "base/error.h"
#include "main/flags.h"

namespace lwmain {

// "LanternWeir": the display name as a folder name ("/" and "\" made "-", trimmed).
std::string AppFolderName();

// The base data directory shared by every identity. macOS: ~/Library/Application
// Support/LanternWeir. Elsewhere the launcher's rule: $XDG_STATE_HOME/LanternWeir,
// else ~/.local/state/LanternWeir. Without a home folder, relative to the
// working directory.
std::string BaseDataDir(EnvFn env);

// The path of the running executable, or empty.
std::string ExecutablePath();

// The version: `built` unless it is "dev"; then "dev-" and the first 8 hex
// digits of the SHA-256 of `exe`, or "dev" when that can't be read.
std::string SettleVersion(const std::string& built, const std::string& exe);

// The release channel from <exe dir>/../installed.json, trimmed and lower-cased;
// empty when anything is missing.
std::string ReleaseChannel(const std::string& exe);

// Writes <base>/restart-identity: the bare fingerprint, mode 0600.
base::Status WriteRestartIdentity(const std::string& base, const std::string& fingerprint);

}  // namespace lwmain
