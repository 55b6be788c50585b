// The HTTPS interface through which downstream instances register with a
// serve-mode instance: the same path, signed request and answer fields as a
// node's, but it admits only domains whose record names this instance with
// "via=", hands out a tunnel address only (relay port 0, no expiry), signs
// every answer with the instance's identity key, and records each outcome as
// an event.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "chain/events.h"
#include "chain/registry.h"
#include "dnsid/record.h"
#include "identity/identity.h"
#include "platform/http/http.h"
#include "wg/wg.h"

namespace chain {

// The operations of the WireGuard device that admitting and revoking use.
struct PeerDevice {
  // Adds the peer, or replaces the allowed addresses of a key it has.
  std::function<base::Status(std::span<const uint8_t> key, const wg::Prefix& allowed)> AddPeer;
  std::function<base::Status(std::span<const uint8_t> key)> RemovePeer;

  // The device behind a manager, which must outlive every call.
  static PeerDevice Of(const wg::ManagerPtr& mgr);
};

// How a domain's record is looked up (dnsid::LookupRecord unless replaced).
using RecordLookup =
    std::function<base::Result<dnsid::LookupResult>(const base::Context& ctx, std::string_view domain)>;

// The registration interface of one serve-mode instance. Requests may run on
// any number of threads at once.
class Registrar {
 public:
  struct Config {
    const identity::Identity* id = nullptr;  // its keys are copied
    std::string name;                        // this instance's domain (lower-cased here)
    std::vector<std::string> domains;        // the served domains; empty admits any that names this instance
    std::string endpoint;                    // the public WireGuard endpoint, ip:port
    std::string chainIP;                     // this instance's own tunnel address
    std::shared_ptr<Registry> reg;
    std::shared_ptr<Events> ev;
    PeerDevice dev;
    std::function<base::SysTime()> now = base::Now;  // event times, verification, answer time stamps
    RecordLookup lookup;                             // empty: dnsid::LookupRecord
  };
  explicit Registrar(Config c);
  ~Registrar();  // wipes its copy of the private key
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

  // "/health" (any method: "ok\n") and "/api/v1/register"; any other path 404.
  http::HandlerPtr Handler();
  // One registration: the refusals in the order they are checked, or the
  // downstream stored, its peer on the device and the signed answer.
  void handleRegister(http::ResponseWriter& w, http::Request& r);

  // Takes off a downstream whose record the recheck found no longer vouching
  // for it, judged on `seen` (a copy of its entry from Registry::All). The
  // entry is looked at again under the registry lock: when a registration was
  // accepted since (it passed its own DNS check later), it stays. Otherwise
  // the entry goes, the peer of its key leaves the device before the lock is
  // released (so no registration can fall between), and the "revoked" event
  // is recorded. True when it was revoked.
  bool Revoke(const Entry& seen);

  static constexpr size_t kMaxBody = 16384;
  static constexpr std::chrono::seconds kLookupLimit{15};

 private:
  Config c_;
  std::set<std::string, std::less<>> domains_;
  std::string serverWGPub_;  // standard Base64
  std::string signer_;       // standard Base64 of the identity's Ed25519 key
  base::Bytes priv_;         // the identity's 64-byte Ed25519 private key
};

// A JSON reply: Content-Type application/json, the status, then the value on
// one line with its object keys in ascending order and a final newline.
void reply(http::ResponseWriter& w, int status, const base::Json& v);

// The tunnel prefix of a downstream's address: /32 for IPv4, /128 for IPv6 (a
// single address either way).
std::string HostPrefix(std::string_view ip);

}  // namespace chain
