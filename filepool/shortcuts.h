// Shortcuts, commands and their parameters, as a channel folder holds them.
//
// shortcuts.json (a list of Shortcut) and shortcuts.local.json (shortcut name
// to ShortcutOverride) allow "//" line comments; commands.json allows none.
// Parameter defaults and override values are raw JSON, kept as written.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace filepool {

using ShortcutType = std::string;  // "folder", "url" or "binary"
using ParamType = std::string;     // "string", "int", "bool" or "enum"
using CommandType = ShortcutType;

struct Platform {
  std::string Path;
  bool operator==(const Platform&) const = default;
};

struct Param {
  std::string Key;
  ParamType Type;
  std::string Label;
  std::string Default;  // raw JSON text, empty when absent
  std::optional<double> Min;
  std::optional<double> Max;
  std::vector<std::string> Options;
  bool operator==(const Param&) const = default;
};

struct Shortcut {
  std::string Name;
  ShortcutType Type;
  std::string Path;
  std::string URL;
  std::map<std::string, Platform> Platforms;  // system name ("darwin", "linux", "windows")
  std::vector<std::string> Args;
  std::vector<Param> Params;
  bool BlocksSharing = false;
  bool HostOnly = false;
  bool operator==(const Shortcut&) const = default;
};

struct Command {
  std::string Name;
  CommandType Type;
  std::string Path;
  std::string URL;
  std::vector<std::string> Args;
  bool BlocksSharing = false;
  bool HostOnly = false;
  bool operator==(const Command&) const = default;
};

struct ShortcutOverride {
  std::map<std::string, std::string> Params;  // key to raw JSON text
  bool operator==(const ShortcutOverride&) const = default;
};

// The files of a channel folder. A missing file gives an empty result and no
// error; a file holding null reads as empty; read and JSON errors are passed
// through and give no list (also for commands.json).
base::Result<std::vector<Shortcut>> LoadShortcuts(const std::string& channelDir);
base::Result<std::map<std::string, ShortcutOverride>> LoadShortcutOverrides(const std::string& channelDir);
base::Result<std::vector<Command>> LoadCommands(const std::string& channelDir);

// Parameter values as text: the member's override where it names the key
// (even as null), else the default. Undeclared override keys are ignored.
std::map<std::string, std::string> ResolveParams(const Shortcut& s, const ShortcutOverride& o = {});

// Every problem of the list, in order; empty when the list is valid.
std::vector<std::string> ValidateShortcuts(const std::vector<Shortcut>& list);

// The program of a "binary" shortcut on the running system, if any.
std::optional<std::string> PickPlatform(const Shortcut& s);
// The system name PickPlatform looks up.
std::string_view PlatformName();

// Compact JSON of a shortcut list (the form sent to joiners and kept in a
// joined channel's shortcuts.json): fields in order, empty ones left out,
// defaults and override values written exactly as they were read.
std::string EncodeShortcuts(const std::vector<Shortcut>& list);
std::string EncodeCommands(const std::vector<Command>& list);
// Decoders of the files' texts.
base::Result<std::vector<Shortcut>> DecodeShortcuts(std::string_view text);  // comments allowed
base::Result<std::vector<Command>> DecodeCommands(std::string_view text);    // no comments

// ---- pieces, exposed for tests ----
std::string stripJSONComments(std::string_view text);
std::string rawToString(std::string_view raw);
std::vector<std::string> extractParamRefs(std::string_view text);

}  // namespace filepool
