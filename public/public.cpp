/*
 * Loads, saves and checks the three local targets for public traffic. Load turns an old port-only
 * key into a loopback address when the matching target is empty, and Save writes target keys only,
 * so loading and then saving moves a file to the newer form. NormalizeTarget works on text alone;
 * Load and Save do not call it, so targets pass through them unchecked.
 */
#include "public/public.h"

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"

namespace public_ {

using base::Fail;

namespace {
std::string loopback(uint64_t port) { return "127.0.0.1:" + std::to_string(port); }
}  // namespace

base::Result<Config> Load(const std::string& dir) {
  auto data = base::ReadFile(dir + "/public.json");
  if (!data) {
    if (data.error().As<base::FileNotFound>()) return Config{};
    return Fail(data.error());
  }
  auto j = base::ParseJson(*data);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("json: cannot unmarshal into public config");
  Config c;
  struct Kind {
    const char* target;
    const char* legacy;
    std::string* field;
  };
  // Each row ties a target key and its legacy key to the field they fill, so all three follow the
  // same rules.
  for (const Kind& k : {Kind{"https_target", "https_port", &c.HTTPSTarget},
                        Kind{"tcp_target", "tcp_port", &c.TCPTarget}, Kind{"udp_target", "udp_port", &c.UDPTarget}}) {
    auto t = base::JsonString(*j, k.target);
    if (!t) return Fail(t.error());
    // The legacy port is checked even when a target is set, so a bad one fails the whole load.
    auto p = base::JsonUint(*j, k.legacy, 65535);
    if (!p) return Fail(p.error());
    *k.field = *t;
    if (k.field->empty() && *p != 0) *k.field = loopback(*p);
  }
  return c;
}

base::Status Save(const Config& c, const std::string& dir) {
  if (auto st = base::MkdirAll(dir, 0755); !st) return st;
  base::Json j = base::Json::object();
  j["https_target"] = c.HTTPSTarget;
  j["tcp_target"] = c.TCPTarget;
  j["udp_target"] = c.UDPTarget;
  std::string path = dir + "/public.json";
  return base::AtomicWrite(path, base::JsonIndent(j), 0644, path + ".tmp");
}

base::Result<std::string> NormalizeTarget(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::string();
  if (auto n = base::ParseUint(t, 65535)) {
    if (*n == 0) return std::string();
    return loopback(*n);
  }
  std::string q = base::Quote(t);
  auto hp = base::SplitHostPort(t);
  if (!hp) return base::Failf("target {}: want host:port or a bare port", q);
  auto& [host, port] = *hp;
  if (host.empty()) return base::Failf("target {}: missing host", q);
  auto p = base::ParseUint(port, 65535);
  if (!p || *p == 0) return base::Failf("target {}: port must be 1-65535", q);
  // The port text goes back as given, so "025" keeps its zero.
  return base::JoinHostPort(host, port);
}

}  // namespace public_
