/*
 * Turns a YAML document into a checked Config. Decoding fills the fields that are present,
 * ApplyDefaults then supplies the blanks and resolves the folders, and ValidateConfig judges the
 * result last, so an unset port has its default before the range check. System, environment and
 * home arrive as arguments, which lets one platform's paths be worked out on another; ProcessEnv
 * reads the real environment.
 */
#include "launcher/src/core/config.h"

#include <filesystem>
#include <regex>

#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include "base/file.h"
#include "base/text.h"

extern char** environ;

namespace launcher {

// Sets neither install_dir nor data_dir, so loading it takes both from ResolvePaths. Its port also
// differs from the 59595 that ApplyDefaults gives when none is set.
const std::string_view kEmbeddedConfig = R"(# Built-in launcher configuration.
# The release key below verifies the manifest and every archive; its private
# half never leaves the release machine.
app_name: "LanternWeir"
url_scheme: "lanternweir"
ipc_host: "127.0.0.1"
ipc_port: 59596
manifest_url: "https://releases.lanternweir.net/lanternweir/manifest.json"
public_key_pem: |
  -----BEGIN PUBLIC KEY-----
  MCowBQYDK2VwAyEACPrzBvLzj3c0YYiF2l604oKw8shrC2lFQqTAZJAZUcU=
  -----END PUBLIC KEY-----
child_binary_name: "lanternweir"
deeplink_to_args:
  mode: "args_template"
  args_template: ["join", "--host={{host}}", "--token={{query.token}}"]
update_channel: "beta"
update_prompt_text: "Updating may interrupt a running session."
needs_terminal: true
)";

std::string Config::String() const {
  return fmt::format("Config{{AppName={}, Scheme={}, IPC={}:{}, Install={}, Data={}, Channel={}}}", base::Quote(AppName),
                     base::Quote(URLScheme), IPCHost, IPCPort, base::Quote(InstallDir), base::Quote(DataDir),
                     UpdateChannel);
}

namespace {

// Works on the text alone, so the path need not exist and symlinks are not followed. "a//b/../c/"
// becomes "a/c", "/" stays as it is, and an empty path becomes ".".
std::string Clean(const std::string& p) {
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

std::string Join(const std::string& a, const std::string& b) { return Clean(a + "/" + b); }

// Decodes one key into a field; yaml-cpp throws on a wrong kind, which is
// caught at the edge in LoadConfigBytes.
template <class T>
void Get(const YAML::Node& root, const char* key, T& out) {
  // A missing key or an explicit null leaves the field at the value it already had.
  if (YAML::Node n = root[key]; n && !n.IsNull()) out = n.as<T>();
}

}  // namespace

base::Result<Config> LoadConfigFile(const std::string& path, std::string_view system, const EnvMap& env,
                                    const std::string& home) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(data.error());
  return LoadConfigBytes(*data, system, env, home);
}

base::Result<Config> LoadConfigBytes(std::string_view doc, std::string_view system, const EnvMap& env,
                                     const std::string& home) {
  Config c;
  try {
    YAML::Node root = YAML::Load(std::string(doc));
    // An empty document is no error here: the fields keep their initial values and ValidateConfig
    // decides whether they suffice.
    if (root && !root.IsNull()) {
      if (!root.IsMap()) return base::Fail("yaml: configuration is not a mapping");
      Get(root, "app_name", c.AppName);
      Get(root, "url_scheme", c.URLScheme);
      Get(root, "ipc_host", c.IPCHost);
      Get(root, "ipc_port", c.IPCPort);
      Get(root, "install_dir", c.InstallDir);
      Get(root, "data_dir", c.DataDir);
      Get(root, "manifest_url", c.ManifestURL);
      Get(root, "public_key_pem", c.PublicKeyPEM);
      Get(root, "child_binary_name", c.ChildBinaryName);
      if (YAML::Node r = root["deeplink_to_args"]; r && !r.IsNull()) {
        if (!r.IsMap()) return base::Fail("yaml: deeplink_to_args is not a mapping");
        Get(r, "mode", c.DeeplinkToArgs.Mode);
        Get(r, "args_template", c.DeeplinkToArgs.ArgsTemplate);
        Get(r, "json_template", c.DeeplinkToArgs.JSONTemplate);
      }
      Get(root, "update_channel", c.UpdateChannel);
      Get(root, "update_prompt_text", c.UpdatePromptText);
      Get(root, "needs_terminal", c.NeedsTerminal);
    }
  } catch (const std::exception& e) {
    return base::Failf("yaml: {}", e.what());
  }
  ApplyDefaults(c, system, env, home);
  if (auto st = ValidateConfig(c); !st) return base::Fail(st.error());
  return c;
}

void ApplyDefaults(Config& c, std::string_view system, const EnvMap& env, const std::string& home) {
  if (base::TrimSpace(c.IPCHost).empty()) c.IPCHost = "127.0.0.1";
  // Only 0 counts as unset; a negative port is kept and then fails validation.
  if (c.IPCPort == 0) c.IPCPort = 59595;
  if (base::TrimSpace(c.UpdateChannel).empty()) {
    c.UpdateChannel = "stable";
  } else {
    c.UpdateChannel = base::ToLower(c.UpdateChannel);
  }
  // The configured folders go in as overrides and the results replace them, so applying defaults a
  // second time keeps the same paths.
  auto [inst, data] = ResolvePaths(c.AppName, c.InstallDir, c.DataDir, system, env, home);
  c.InstallDir = inst;
  c.DataDir = data;
}

// "web+app" passes; "1app" and an empty string do not.
bool IsValidScheme(std::string_view s) {
  static const std::regex re("^[A-Za-z][A-Za-z0-9+.-]*$");
  std::string t(base::TrimSpace(s));
  return std::regex_match(t, re);
}

base::Status ValidateConfig(const Config& c) {
  // Problems are collected rather than returned one at a time, so a single failure names them all,
  // joined by "; ".
  std::vector<std::string> msgs;
  auto blank = [](const std::string& s) { return base::TrimSpace(s).empty(); };
  if (blank(c.AppName)) msgs.push_back("app_name is required");
  if (!IsValidScheme(c.URLScheme)) msgs.push_back("url_scheme is required and must start with a letter (RFC 3986-ish)");
  if (blank(c.ManifestURL)) msgs.push_back("manifest_url is required");
  if (blank(c.PublicKeyPEM)) msgs.push_back("public_key_pem is required");
  if (blank(c.ChildBinaryName)) msgs.push_back("child_binary_name is required");
  if (c.IPCPort < 1 || c.IPCPort > 65535) msgs.push_back("ipc_port must be between 1 and 65535");
  if (msgs.empty()) return {};
  return base::Fail(fmt::format("{}", fmt::join(msgs, "; ")));
}

// Replaces path separators so that the name cannot add a folder level: "A/B" becomes "A-B".
std::string SafeName(std::string_view s) {
  std::string out(base::TrimSpace(s));
  for (char& ch : out) {
    if (ch == '/' || ch == '\\') ch = '-';
  }
  return out;
}

std::string GetEnv(const EnvMap& env, std::string_view name) {
  // An exact match wins; otherwise case is ignored, as Windows does for variable names, so
  // "LocalAppData" answers for "LOCALAPPDATA". Unset and set-to-empty both give "", and
  // ResolvePaths falls back in either case.
  if (auto it = env.find(std::string(name)); it != env.end()) return it->second;
  std::string lower = base::ToLower(name);
  for (const auto& [k, v] : env) {
    if (base::ToLower(k) == lower) return v;
  }
  return "";
}

// Joins with backslashes whatever the host system, which std::filesystem would not do.
// {"C:/Users/x/", "AppData"} gives "C:\Users\x\AppData"; empty parts are skipped.
std::string JoinWindows(const std::vector<std::string>& parts) {
  std::string out;
  bool first = true;
  for (std::string p : parts) {
    if (p.empty()) continue;
    for (char& ch : p) {
      if (ch == '/') ch = '\\';
    }
    // Erases one backslash of a pair until no pair is left, shrinking longer runs to one as well.
    for (size_t i; (i = p.find("\\\\")) != std::string::npos;) p.erase(i, 1);
    if (first) {
      out = p;
      first = false;
      continue;
    }
    while (!out.empty() && (out.back() == '\\' || out.back() == '/')) out.pop_back();
    // A part made only of separators still adds one backslash: "C:" followed by "\" gives "C:\".
    size_t lead = p.find_first_not_of("\\/");
    out += "\\" + (lead == std::string::npos ? std::string() : p.substr(lead));
  }
  return out;
}

// On macOS and Windows the install folder lies inside the data folder, so deleting the data takes
// the app with it. Other systems keep them apart: for home /home/u and name Demo, without XDG
// variables, they are /home/u/.local/share/Demo/app and /home/u/.local/state/Demo.
std::pair<std::string, std::string> ResolvePaths(std::string_view appName, std::string_view installOverride,
                                                 std::string_view dataOverride, std::string_view system,
                                                 const EnvMap& env, const std::string& home) {
  std::string name = SafeName(appName);
  std::string sys = base::ToLower(system);
  std::string inst, data;
  if (sys == "darwin" || sys == "macos") {
    data = Clean(home + "/Library/Application Support/" + name);
    inst = data + "/app";
  } else if (sys == "windows") {
    std::string b = GetEnv(env, "LOCALAPPDATA");
    if (b.empty()) b = JoinWindows({home, "AppData", "Local"});
    inst = JoinWindows({b, name, "app"});
    data = JoinWindows({b, name});
  } else {
    std::string dataHome = GetEnv(env, "XDG_DATA_HOME");
    if (dataHome.empty()) dataHome = Join(home, ".local/share");
    std::string stateHome = GetEnv(env, "XDG_STATE_HOME");
    if (stateHome.empty()) stateHome = Join(home, ".local/state");
    inst = Clean(dataHome + "/" + name + "/app");
    data = Join(stateHome, name);
  }
  // Each override replaces its own folder independently and is used exactly as written, without
  // Clean or trimming.
  if (!base::TrimSpace(installOverride).empty()) inst = std::string(installOverride);
  if (!base::TrimSpace(dataOverride).empty()) data = std::string(dataOverride);
  return {inst, data};
}

EnvMap EnvToMap(const std::vector<std::string>& lines) {
  EnvMap m;
  for (const auto& l : lines) {
    size_t eq = l.find('=');
    // Skips lines without a name, such as the "=C:=C:\dir" entries Windows keeps. Splitting at the
    // first "=" leaves later ones in the value: "A=b=c" gives A the value "b=c". A repeated name
    // keeps its last value.
    if (eq == std::string::npos || eq == 0) continue;
    m[l.substr(0, eq)] = l.substr(eq + 1);
  }
  return m;
}

EnvMap ProcessEnv() {
  std::vector<std::string> lines;
  // environ itself can be null, for example after clearenv, so it is tested before the first read.
  for (char** e = environ; e && *e; ++e) lines.emplace_back(*e);
  return EnvToMap(lines);
}

}  // namespace launcher
