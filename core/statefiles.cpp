/*
 * Reads and writes the core's small state files and turns forward lists and the upstream address
 * from text into checked values. NormalizeForwards is the shared gate: maps from ParseForwards and
 * from loadForwards both pass through it, so what they return has ports 1-65535 and non-empty
 * targets. saveForwards writes its map as given, without that check. The functions keep no state
 * between calls; those that work on files take the folder as an argument.
 */
#include "core/statefiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <unistd.h>

#include <arpa/inet.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "dnsid/record.h"
#include "public/public.h"
#include "wg/token.h"

namespace core {

// ---- domain.json ----

std::pair<std::string, std::string> loadDomain(const std::string& dir) {
  // The file counts only when both texts read well and the domain is not empty, and then the pair
  // is taken whole. Otherwise both values are dropped, so an upstream stored beside an empty
  // domain is not combined with the token's domain.
  if (auto text = base::ReadFile(dir + "/domain.json")) {
    if (auto j = base::ParseJson(*text); j && j->is_object()) {
      auto d = base::JsonString(*j, "domain");
      auto u = base::JsonString(*j, "upstream");
      if (d && u && !d->empty()) return {*d, *u};
    }
  }
  if (auto tok = wg::LoadToken(dir); tok && *tok) return {(*tok)->Domain, ""};
  return {"", ""};
}

base::Status saveDomain(const std::string& dir, std::string_view domain, std::string_view upstream) {
  base::Json j = base::Json::object();
  j["domain"] = std::string(domain);
  if (!upstream.empty()) j["upstream"] = std::string(upstream);
  std::string path = dir + "/domain.json";
  return base::AtomicWrite(path, base::JsonIndent(j), 0600, path + ".tmp");
}

// ---- forwards.json ----

std::optional<Forwards> loadForwards(const std::string& dir) {
  auto text = base::ReadFile(dir + "/forwards.json");
  if (!text) return std::nullopt;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  Forwards raw;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (!it.value().is_string()) return std::nullopt;  // not a map of texts: unparsable
    auto port = base::ParseInt(it.key());
    // The bounds come before the cast to int: 4294967321, which is 2^32 + 25, would otherwise turn
    // into port 25. Such a key is skipped, while 70000 fits an int, stays in the map and makes
    // NormalizeForwards refuse the whole file.
    if (!port || *port < INT32_MIN || *port > INT32_MAX) continue;
    raw[int(*port)] = it.value().get<std::string>();
  }
  auto norm = NormalizeForwards(raw);
  if (!norm) return std::nullopt;
  return *norm;
}

base::Status saveForwards(const std::string& dir, const Forwards& fw) {
  std::string path = dir + "/forwards.json";
  if (fw.empty()) {
    // A file that is already missing counts as success, so clearing twice is fine. Later loads
    // then give nullopt, whereas a file holding {} gives an empty map.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Failf("remove {}: {}", path, std::strerror(errno));
    }
    return {};
  }
  // JSON object keys are texts, so they go out in text order ("25" < "443" < "80").
  std::map<std::string, std::string> byText;
  for (const auto& [port, target] : fw) byText[std::to_string(port)] = target;
  base::Json j = base::Json::object();
  for (const auto& [k, v] : byText) j[k] = v;
  return base::AtomicWrite(path, base::JsonIndent(j), 0600, path + ".tmp");
}

// ---- joined-history.json ----

std::string encodeJoinHistory(const std::vector<JoinHistoryEntry>& h) {
  if (h.empty()) return "null";
  base::Json arr = base::Json::array();
  for (const auto& e : h) {
    base::Json o = base::Json::object();
    o["ch_name"] = e.ChannelName;
    o["domain"] = e.Domain;
    o["ch_id"] = e.ChannelID;
    o["token"] = e.InviteToken;
    o["last_joined"] = base::FormatRFC3339(e.LastJoinedAt);
    // Both keys are left out at their defaults, false and 0, which is what loadJoinHistory gets
    // back for an absent key.
    if (e.WasActive) o["was_active"] = true;
    if (e.LocalPort != 0) o["local_port"] = e.LocalPort;
    arr.push_back(std::move(o));
  }
  return base::JsonCompact(arr);
}

std::vector<JoinHistoryEntry> loadJoinHistory(const std::string& dir) {
  auto text = base::ReadFile(dir + "/joined-history.json");
  if (!text) return {};
  auto j = base::ParseJson(*text);
  if (!j || !j->is_array()) return {};  // null (an empty history) included
  std::vector<JoinHistoryEntry> out;
  for (const auto& o : *j) {
    // One bad entry discards the whole history, including the entries already read into out.
    if (!o.is_object()) return {};
    JoinHistoryEntry e;
    auto name = base::JsonString(o, "ch_name");
    auto domain = base::JsonString(o, "domain");
    auto id = base::JsonUint(o, "ch_id", 0xFFFF);
    auto tok = base::JsonString(o, "token");
    auto at = base::JsonString(o, "last_joined");
    auto active = base::JsonBool(o, "was_active");
    auto port = base::JsonUint(o, "local_port", 0xFFFF);
    if (!name || !domain || !id || !tok || !at || !active || !port) return {};
    e.ChannelName = *name;
    e.Domain = *domain;
    e.ChannelID = uint16_t(*id);
    e.InviteToken = *tok;
    // An empty time text is accepted and leaves LastJoinedAt at its default; any other text must
    // parse.
    if (!at->empty()) {
      auto t = base::ParseRFC3339(*at);
      if (!t) return {};
      e.LastJoinedAt = *t;
    }
    e.WasActive = *active;
    e.LocalPort = uint16_t(*port);
    out.push_back(std::move(e));
  }
  return out;
}

// Replaces the whole file, so h must be the full history. Nothing here sorts it or cuts it to
// kJoinHistoryMax; newest-first order and the limit are up to the caller.
void saveJoinHistory(const std::string& dir, const std::vector<JoinHistoryEntry>& h) {
  (void)base::WriteInPlace(dir + "/joined-history.json", encodeJoinHistory(h), 0600);
}

// ---- ui-token ----

base::Result<std::string> loadOrCreateUIToken(const std::string& dir) {
  std::string path = dir + "/ui-token";
  // A longer file is cut, so a line end after the token does no harm; a shorter one is treated as
  // absent and overwritten below.
  if (auto text = base::ReadFile(path); text && text->size() >= 32) return text->substr(0, 32);
  auto rnd = base::RandomBytes(16);
  if (!rnd) return base::Fail(rnd.error());
  std::string tok = base::HexEncode(*rnd);
  (void)base::WriteInPlace(path, tok, 0600);
  return tok;
}

// ---- forward lists ----

base::Result<Forwards> ParseForwards(std::string_view text) {
  Forwards raw;
  size_t start = 0;
  // The <= allows a last pass with start equal to the size, where substr is still valid and gives
  // an empty item. For "25=80," start becomes 6, the item is empty, and start moves to 7, which
  // ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = base::TrimSpace(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return base::Failf("forward {}: want port=host:port", base::Quote(item));
    auto port = base::ParseInt(base::TrimSpace(item.substr(0, eq)));
    if (!port || *port < INT32_MIN || *port > INT32_MAX) {
      return base::Failf("forward {}: port must be a number", base::Quote(item));
    }
    // Assigning into the map would silently keep only the last target, so a repeated port is
    // refused first.
    if (raw.contains(int(*port))) return base::Failf("forward {}: port {} given twice", base::Quote(item), *port);
    raw[int(*port)] = std::string(base::TrimSpace(item.substr(eq + 1)));
  }
  return NormalizeForwards(raw);
}

base::Result<Forwards> NormalizeForwards(const Forwards& fw) {
  Forwards out;
  for (const auto& [port, target] : fw) {
    if (port < 1 || port > 65535) return base::Failf("forward port {}: must be 1-65535", port);
    auto norm = public_::NormalizeTarget(target);
    if (!norm) return base::Fail(base::Wrapf(norm.error(), "forward :{}: {}", port, norm.error().Text()));
    if (norm->empty()) return base::Failf("forward :{}: no target", port);
    out[port] = *norm;
  }
  return out;
}

std::string DescribeForwards(const Forwards& fw) {
  if (fw.empty()) return "none";
  std::string out;
  for (const auto& [port, target] : fw) {  // std::map: ascending ports
    if (!out.empty()) out += ' ';
    out += fmt::format("{}\u2192{}", port, target);
  }
  return out;
}

bool SameForwards(const Forwards& a, const Forwards& b) {
  // With equal sizes, finding each entry of a in b is enough; without this check {1} would match
  // {1, 2}.
  if (a.size() != b.size()) return false;
  for (const auto& [port, target] : a) {
    auto it = b.find(port);
    if (it == b.end() || it->second != target) return false;
  }
  return true;
}

base::Result<std::string> NormalizeUpstream(std::string_view text) {
  std::string s = base::ToLower(base::TrimSpace(text));
  if (s.empty()) return std::string();
  auto hp = base::SplitHostPort(s);
  if (!hp) return base::Failf("upstream {}: want host:port", base::Quote(s));
  auto port = base::ParseUint(hp->second, 65535);
  if (!port || *port == 0) return base::Failf("upstream {}: port must be 1-65535", base::Quote(s));
  const std::string& host = hp->first;
  if (host.empty()) return base::Failf("upstream {}: missing host", base::Quote(s));
  unsigned char buf[16];
  // The 16 bytes of buf hold an IPv6 address, the larger of the two forms. Testing for addresses
  // here means their refusal does not rest on how ValidDomain treats digits and dots.
  bool isIP = ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
  if (isIP || !dnsid::ValidDomain(host)) {
    return base::Failf("upstream {}: host must be a domain name (its answers are checked against _lanternweir.<host>)",
                       base::Quote(s));
  }
  return host + ":" + hp->second;
}

}  // namespace core
