// Deep links: the mapping of a link by the configured rule, the one-line JSON
// message the app's IPC listener reads, and the small TCP steps that probe,
// wait for and write to the app's port.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "base/url.h"
#include "launcher/src/core/config.h"

namespace launcher {

struct TemplateData {
  std::string Full, Scheme, Host, Path, Fragment;
  std::map<std::string, std::string> Query;
  std::map<std::string, std::vector<std::string>> QueryAll;
};

struct MappedDeeplink {
  std::string Mode;  // "args", "json" or "raw_url"
  std::vector<std::string> Args;
  std::string JSON;
  std::string URL;
  bool Empty() const { return Mode.empty() && Args.empty() && JSON.empty() && URL.empty(); }
};

struct DeeplinkMessage {
  std::string Type = "deeplink";
  std::string URL;
  std::optional<MappedDeeplink> Mapped;
  std::string From;
  base::SysTime At{};
};

TemplateData BuildTemplateData(const base::URL& u);
base::Result<MappedDeeplink> RenderDeeplink(const DeeplinkRule& rule, std::string_view raw);
DeeplinkMessage BuildDeeplinkMessage(std::string_view raw, const MappedDeeplink& m, std::string_view from, bool withTime);
// Compact JSON and one line feed; a value whose JSON holds a line break fails.
base::Result<std::string> EncodeNDJSON(const DeeplinkMessage& m);

base::Status SendLineTCP(const base::Context& ctx, const std::string& addr, std::string line);
bool IsTCPListening(const std::string& addr, std::chrono::milliseconds limit);
base::Status WaitForTCP(const base::Context& ctx, const std::string& addr, std::chrono::milliseconds interval);
// WaitForTCP that also stops, with false, once `giveUp` says so (asked
// between attempts).
base::Result<bool> WaitForTCPUnless(const base::Context& ctx, const std::string& addr,
                                    std::chrono::milliseconds interval, const std::function<bool()>& giveUp);
// Maps the link and sends it to the app at `addr` (1 s); a link of another
// scheme is refused and never sent.
base::Status ForwardOnce(const std::string& addr, const Config& cfg, std::string_view raw);

}  // namespace launcher
