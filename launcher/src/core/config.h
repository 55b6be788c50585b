// The launcher's configuration: the record, how a YAML document becomes a
// valid one, the built-in document, and the rules that name the install and
// data folders on each system.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace launcher {

// How a deep link is turned into what the app receives ("args_template",
// "json_template", anything else sends the raw link).
struct DeeplinkRule {
  std::string Mode;
  std::vector<std::string> ArgsTemplate;
  std::string JSONTemplate;
};

struct Config {
  std::string AppName;
  std::string URLScheme;
  std::string IPCHost;
  int64_t IPCPort = 0;
  std::string InstallDir;
  std::string DataDir;
  std::string ManifestURL;
  std::string PublicKeyPEM;
  std::string ChildBinaryName;
  DeeplinkRule DeeplinkToArgs;
  std::string UpdateChannel;
  std::string UpdatePromptText;
  bool NeedsTerminal = false;

  std::string String() const;
};

using EnvMap = std::map<std::string, std::string>;

// The document used when no config.yaml lies beside the executable.
extern const std::string_view kEmbeddedConfig;

// Reads the file and returns LoadConfigBytes of it.
base::Result<Config> LoadConfigFile(const std::string& path, std::string_view system, const EnvMap& env,
                                    const std::string& home);
// Decodes, fills defaults, validates. Keys the record does not declare are ignored.
base::Result<Config> LoadConfigBytes(std::string_view doc, std::string_view system, const EnvMap& env,
                                     const std::string& home);
void ApplyDefaults(Config& c, std::string_view system, const EnvMap& env, const std::string& home);
// Every failed rule, joined with "; ".
base::Status ValidateConfig(const Config& c);
bool IsValidScheme(std::string_view s);

// (install folder, data folder): an override that is not blank is returned as
// passed; otherwise the system's rule. "darwin"/"macos": ~/Library/Application
// Support/<name>[/app]; "windows": %LOCALAPPDATA%\<name>[\app]; else XDG data
// home /<name>/app and XDG state home /<name> (the app's own base folder rule).
std::pair<std::string, std::string> ResolvePaths(std::string_view appName, std::string_view installOverride,
                                                 std::string_view dataOverride, std::string_view system,
                                                 const EnvMap& env, const std::string& home);
std::string SafeName(std::string_view s);
// Exact name first, then a name equal when both are lower-cased.
std::string GetEnv(const EnvMap& env, std::string_view name);
std::string JoinWindows(const std::vector<std::string>& parts);
// name=value lines; a line without "=" or starting with "=" is skipped.
EnvMap EnvToMap(const std::vector<std::string>& lines);
// The process environment as a map.
EnvMap ProcessEnv();

}  // namespace launcher
