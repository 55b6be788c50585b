// The serve-mode instance: a WireGuard network of its own that downstream
// instances join after registering over HTTPS, public ports passed to one of
// them, a SOCKS5 egress inside the tunnel, and the snapshots and events its
// dashboard reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "base/text.h"
#include "chain/egress.h"
#include "chain/events.h"
#include "chain/pass.h"
#include "chain/prefix.h"
#include "chain/register_api.h"
#include "chain/registry.h"
#include "identity/identity.h"
#include "platform/http/http.h"
#include "platform/net/net.h"
#include "wg/wg.h"

namespace chain {

class Server;

// Where the instance's log lines go, one whole line (with its time prefix and
// line end) per call.
using LogSink = std::function<void(std::string_view line)>;

// The settings of Run.
struct RunConfig {
  std::string DataDir;               // holds identity.json and chain/peers.json
  std::string Name;                  // this instance's own domain
  std::vector<std::string> Domains;  // served domains; empty admits any that names this instance
  std::string Endpoint;              // public WireGuard endpoint "ip:port" handed to downstreams
  int ListenPort = 51820;            // UDP port of the device; 0 lets it choose
  Prefix Net = *Prefix::Parse(kDefaultChainNet);
  std::string APIListen = ":8443";
  std::vector<PassRule> Pass;
  std::chrono::nanoseconds RecheckEvery{0};  // 0 means 10 minutes
  LogSink Log;                               // standard error when unset
  bool Egress = false;
  // Called once on Run's own task when everything runs; must return.
  std::function<void(Server&)> OnReady;
};

inline constexpr std::chrono::minutes kDefaultRecheck{10};
// A downstream is live while its latest handshake is at most this old.
inline constexpr std::chrono::seconds kLiveHandshake{180};

// Runs the instance until `ctx` ends; an error when it could not start. Every
// server, listener and task it started has ended when it returns.
base::Status Run(const base::Context& ctx, RunConfig cfg);

// The registration interface's certificate: ECDSA P-256, self-signed, for
// `name` as given, valid from an hour ago for 3650 days. PEM certificate and
// PEM key.
struct SelfSignedPair {
  std::string certPEM, keyPEM;
};
base::Result<SelfSignedPair> selfSigned(const std::string& name);

// The instance's snapshot for the dashboard.
struct Info {
  std::string Name;      // lower case
  std::string Endpoint;  // as configured
  std::string ChainIP;
  int ListenPort = 0;
  std::string APIListen;
  std::vector<std::string> Domains;  // lower case, sorted; empty = any domain naming this instance
  std::string Fingerprint;           // of the Ed25519 public key
  std::string Record;                // the TXT value to publish
  std::string RecordName;            // "_lanternweir." and the name
  std::string Palette;
  base::SysTime Started{};
  std::vector<PassCount> Pass;  // in rule order
  EgressCount Egress;
};

// One downstream as the dashboard shows it.
struct PeerView : Entry {
  std::string Fingerprint;  // keyFingerprint of IDPubkey
  std::chrono::nanoseconds Handshake{0};
  bool HasHandshake = false;
  bool Live = false;  // handshake at most kLiveHandshake old
};

class Server {
 public:
  // `name` and `domains` are kept lower-cased.
  Server(identity::Identity id, wg::ManagerPtr mgr, std::shared_ptr<Registry> reg, std::string endpoint, std::string ip,
         const std::string& name, const std::vector<std::string>& domains, Prefix chainNet);
  // The same with a clock of its own for event times, verification and
  // answer time stamps.
  Server(identity::Identity id, wg::ManagerPtr mgr, std::shared_ptr<Registry> reg, std::string endpoint, std::string ip,
         const std::string& name, const std::vector<std::string>& domains, Prefix chainNet,
         std::function<base::SysTime()> now);
  // Stop.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Puts every registered downstream back on the device; entries whose key
  // or address can't be read are skipped.
  base::Status Restore();
  // Records the settings Info shows and makes the counters of every rule's
  // port; before any passed port accepts.
  void describe(int listenPort, std::string apiListen, std::vector<PassRule> pass);

  // ---- the dashboard's source ----
  chain::Info Info() const;
  std::vector<PeerView> Peers() const;
  // The domain's entry when its downstream had a handshake within 180 s.
  std::optional<Entry> Live(const std::string& domain) const;
  // Looks every downstream's record up once and revokes those whose record
  // no longer lists its key or names another instance; lookup errors change
  // nothing.
  void RecheckOnce(const base::Context& ctx);
  // RecheckOnce every `period` until `ctx` ends; the first after one period.
  void Recheck(const base::Context& ctx, std::chrono::nanoseconds period);
  Subscription Subscribe();
  std::vector<Event> Recent() const;

  // ---- passed ports (chain/pass.cpp) ----
  // Serves `ln` for `rule` until it fails or closes, or `ctx` ends.
  void ServePass(const base::Context& ctx, const PassRule& rule, const net::ListenerPtr& ln, const std::string& domain);
  // A connection through the tunnel to `port` of the domain's live downstream.
  base::Result<net::ConnPtr> dial(const base::Context& ctx, const std::string& domain, int port);
  // One connection of a "proxy+tempfail" port; closes `client` on every way out.
  void proxyOrTempfail(const base::Context& ctx, const net::ConnPtr& client, const std::string& domain, int port);
  // The HTTP handler of "acme" mode.
  http::HandlerPtr acmeHandler(const std::string& domain);
  // The counters of a port; a fresh, unkept record for a port without any.
  passCounters& counter(int port);

  // ---- parts for Run and tests ----
  const std::string& ChainIP() const { return ip_; }
  const std::string& Name() const { return name_; }
  const identity::Identity& ID() const { return id_; }
  const wg::ManagerPtr& Device() const { return mgr_; }
  const std::shared_ptr<Registry>& Reg() const { return reg_; }
  Events& Ev() { return *ev_; }
  chain::Egress& EgressPart() { return egress_; }
  // The registration interface's handler.
  http::HandlerPtr RegistrationHandler();

  // How a domain's record is looked up; tests stand in a resolver of their own.
  RecordLookup lookup = [](const base::Context& ctx, std::string_view d) { return dnsid::LookupRecord(ctx, d); };
  // The device's handshake age for a key; tests stand in a clock of their own.
  std::function<std::pair<std::chrono::nanoseconds, bool>(std::span<const uint8_t>)> handshakeAge;
  // How long a "proxy+tempfail" dial may take, and the wait for a challenge
  // answer.
  std::chrono::milliseconds dialLimit{3000};
  std::chrono::milliseconds acmeResponseLimit{10000};

  // Closes every passed connection and waits for the tasks of the passed
  // ports; later ServePass calls return at once.
  void Stop();

 private:
  void track(const net::ConnPtr& c);
  void untrack(const net::ConnPtr& c);

  identity::Identity id_;
  wg::ManagerPtr mgr_;
  std::shared_ptr<Registry> reg_;
  std::string endpoint_;
  std::string ip_;
  std::string name_;
  std::set<std::string> domains_;
  std::shared_ptr<Events> ev_ = std::make_shared<Events>();
  base::SysTime started_;
  int listenPort_ = 0;
  std::string apiListen_;
  std::vector<PassRule> pass_;
  std::map<int, std::unique_ptr<passCounters>> counts_;
  chain::Egress egress_;
  std::unique_ptr<Registrar> registrar_;

  std::mutex mu_;  // guards what follows
  std::unordered_set<net::ConnPtr> conns_;
  bool stopped_ = false;
  base::TaskGroup tasks_;  // one per passed connection
};

}  // namespace chain
