// Launching a channel's shortcuts, commands and folders on the member's own
// machine: the launch variables, the placeholder substitution, and the rules
// that keep what another party wrote from reaching outside its channel.
//
// A joined channel's shortcuts and commands come from its host. Their
// programs and folders are confined to the channel's files/ folder (an
// absolute path elsewhere, or a path that climbs out, is refused), and only
// http and https addresses are handed to the opener, for every channel.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace core::files {

using LaunchVars = std::map<std::string, std::string>;

// Every "{key}" whose key the map holds, replaced by its value in one pass:
// a value is never searched for placeholders itself. Unknown keys stay.
std::string SubstituteVars(std::string_view text, const LaunchVars& vars);

// ASCII letters, digits, ".", "_" and "-" kept, "_" for every other code
// point (and for every byte of an invalid UTF-8 sequence); "shortcut" when
// that leaves nothing.
std::string SanitizeFilename(std::string_view text);

// The port of "host:port"; the whole text when it does not split.
std::string PortOnly(const std::string& hostPort);

// A program's or folder's path after substitution: a relative path is taken
// under filesDir. With `confined`, the result must be filesDir itself or lie
// inside it, also once symbolic links are resolved; anything else is refused.
base::Result<std::string> LaunchPath(const std::string& filesDir, const std::string& path, bool confined);

// An address the opener may receive: "http://" or "https://" (any case)
// followed by something.
base::Status CheckURL(std::string_view url);

}  // namespace core::files
