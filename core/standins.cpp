/*
 * Turns token.json in a folder into a shared, read-only InfraToken. The outcome has three forms: a
 * filled record, a null pointer inside a successful result when the file is missing, and an error
 * for another read failure, bad JSON or a field that does not read. A caller must therefore test
 * both the result and the pointer.
 */
#include "core/standins.h"

#include "base/file.h"
#include "base/json.h"

namespace core {

base::Result<std::shared_ptr<const InfraToken>> LoadTokenStandIn(const std::string& dir) {
  auto text = base::ReadFile(dir + "/token.json");
  if (!text) {
    if (text.error().Is(base::FileNotFound{})) return std::shared_ptr<const InfraToken>();
    return base::Fail(text.error());
  }
  auto j = base::ParseJson(*text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("wg: token.json: not an object");
  auto tok = std::make_shared<InfraToken>();
  auto str = [&](const char* key, std::string& out) -> base::Status {
    auto v = base::JsonString(*j, key);
    if (!v) return base::Fail(v.error());
    out = *v;
    return {};
  };
  for (auto [k, f] : {std::pair{"token", &tok->Token}, {"domain", &tok->Domain}, {"node_endpoint", &tok->NodeEndpoint},
                      {"node_wg_ip", &tok->NodeWGIP}, {"assigned_ip", &tok->AssignedIP}, {"via", &tok->Via},
                      {"node", &tok->Node}, {"status", &tok->Status}, {"min_version", &tok->MinVersion},
                      {"latest_version", &tok->LatestVersion}, {"pay_url", &tok->PayURL}, {"price", &tok->Price}}) {
    if (auto s = str(k, *f); !s) return base::Fail(s.error());
  }
  // The 0xFFFF limit keeps the value within 16 bits, so the cast below loses nothing.
  auto relay = base::JsonUint(*j, "relay_port", 0xFFFF);
  if (!relay) return base::Fail(relay.error());
  tok->RelayPort = uint16_t(*relay);
  return std::shared_ptr<const InfraToken>(std::move(tok));
}

}  // namespace core
