/*
 * Turns a registration result into the JSON text of token.json and back. Save writes what
 * EncodeToken makes, and LoadToken passes the file's text to DecodeToken, so the two must agree on
 * every key. Decoding checks JSON types and number ranges but not whether addresses or the key's
 * length make sense; Start in wg.cpp looks at those when it builds the tunnel.
 */
#include "wg/token.h"

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"

namespace wg {

// The first eight keys are written even when empty; the others only when set. A key left out
// decodes to the same default, so a token survives the round trip unchanged.
std::string EncodeToken(const InfraToken& t) {
  base::Json j = base::Json::object();
  j["token"] = t.Token;
  j["domain"] = t.Domain;
  j["node_endpoint"] = t.NodeEndpoint;
  j["node_wg_ip"] = t.NodeWGIP;
  j["server_wg_pub"] = base::Base64Encode(t.ServerWGPub);
  j["assigned_ip"] = t.AssignedIP;
  j["relay_port"] = t.RelayPort;
  j["expires_at"] = t.ExpiresAt;
  if (!t.Via.empty()) j["via"] = t.Via;
  if (!t.Node.empty()) j["node"] = t.Node;
  if (!t.Status.empty()) j["status"] = t.Status;
  if (!t.MinVersion.empty()) j["min_version"] = t.MinVersion;
  if (!t.LatestVersion.empty()) j["latest_version"] = t.LatestVersion;
  if (!t.PayURL.empty()) j["pay_url"] = t.PayURL;
  if (!t.Price.empty()) j["price"] = t.Price;
  if (t.PaidAt != 0) j["paid_at"] = t.PaidAt;
  return base::JsonIndent(j);
}

base::Result<InfraToken> DecodeToken(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return base::Fail("token: not a JSON object");
  InfraToken t;
  // A missing or null key leaves the field at its default and is no error; a value that isn't a
  // string is.
  auto str = [&](const char* key, std::string* out) -> base::Status {
    if (!j->contains(key) || (*j)[key].is_null()) return {};
    auto v = base::JsonString(*j, key);
    if (!v) return std::unexpected(v.error());
    *out = *v;
    return {};
  };
  // The first entry spells out the pair type and the others take theirs from it.
  for (auto [key, out] : {std::pair{"token", &t.Token},
                          {"domain", &t.Domain},
                          {"node_endpoint", &t.NodeEndpoint},
                          {"node_wg_ip", &t.NodeWGIP},
                          {"assigned_ip", &t.AssignedIP},
                          {"via", &t.Via},
                          {"node", &t.Node},
                          {"status", &t.Status},
                          {"min_version", &t.MinVersion},
                          {"latest_version", &t.LatestVersion},
                          {"pay_url", &t.PayURL},
                          {"price", &t.Price}}) {
    if (auto s = str(key, out); !s) return std::unexpected(s.error());
  }
  std::string pub;
  if (auto s = str("server_wg_pub", &pub); !s) return std::unexpected(s.error());
  // An empty key stays an empty ServerWGPub, for which Start sets up no peer.
  if (!pub.empty()) {
    auto b = base::Base64Decode(pub);
    if (!b) return std::unexpected(base::Prefix("token: server_wg_pub", b.error()));
    t.ServerWGPub = *b;
  }
  // The limit is the largest uint16_t, so the cast below can't cut the value.
  if (j->contains("relay_port") && !(*j)["relay_port"].is_null()) {
    auto v = base::JsonUint(*j, "relay_port", 65535);
    if (!v) return std::unexpected(v.error());
    t.RelayPort = uint16_t(*v);
  }
  for (auto [key, out] : {std::pair{"expires_at", &t.ExpiresAt}, {"paid_at", &t.PaidAt}}) {
    if (!j->contains(key) || (*j)[key].is_null()) continue;
    auto v = base::JsonInt(*j, key);
    if (!v) return std::unexpected(v.error());
    *out = *v;
  }
  return t;
}

base::Status InfraToken::Save(const std::string& dir) const {
  // A temp file and a rename: a crash mid-write leaves the old token, not a torn one.
  return base::AtomicWrite(dir + "/token.json", EncodeToken(*this), 0600);
}

// There are three outcomes: a token, an empty optional when the file doesn't exist, and an error
// when it can't be read or decoded. Callers can thus tell "not registered yet" from a damaged
// file.
base::Result<std::optional<InfraToken>> LoadToken(const std::string& dir) {
  auto text = base::ReadFile(dir + "/token.json");
  if (!text) {
    if (text.error().Is(base::FileNotFound{})) return std::optional<InfraToken>();
    return std::unexpected(text.error());
  }
  auto t = DecodeToken(*text);
  if (!t) return std::unexpected(t.error());
  return std::optional<InfraToken>(std::move(*t));
}

// For example, "[2001:db8::1]:51820" gives "2001:db8::1".
std::string InfraToken::NodePublicIP() const {
  auto hp = base::SplitHostPort(NodeEndpoint);
  if (!hp) return NodeEndpoint;
  return hp->first;
}

}  // namespace wg
