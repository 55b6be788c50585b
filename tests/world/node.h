// A stand-in for the service's regional node, for the world on one machine:
// the registration interface and the account queries on HTTPS port 8443, a
// WireGuard endpoint that admits every registered host with an address of its
// own, a relay port per host forwarded into the tunnel (UDP and TCP), and the
// public ports 80 and 443 forwarded to the host registered for the name the
// client asks for (Host header or TLS server name).
//
// It is a test fixture built from the system's modules, not part of the
// product: what a real node checks and stores beyond the registration's
// signature and record is its own business.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/taskgroup.h"
#include "identity/identity.h"
#include "platform/http/http.h"
#include "platform/net/net.h"
#include "wg/wg.h"

namespace world {

struct NodeOptions {
  std::string dir;                      // keeps identity.json and reads settings.json
  std::string name;                     // the node's own domain (signs answers as it)
  std::string publicIP;                 // where hosts and clients reach it
  std::string certFile, keyFile;        // the HTTPS certificate of port 8443
  std::string tunnel = "10.77.0.1/16";  // the node's tunnel address and the hosts' network
  int wgPort = 51820;
  int apiPort = 8443;
  int httpPort = 80, httpsPort = 443;
  uint16_t relayBase = 40000;  // the first host's relay port; the next gets one more
};

// One registered host.
struct HostEntry {
  std::string Domain, WGPubkey, IDPubkey, AssignedIP;  // AssignedIP without prefix
  uint16_t RelayPort = 0;
  int64_t RegisteredAt = 0;
  int Registrations = 0;  // accepted registrations of the domain, by any key
};

// The answer's signature part is left out for the domains listed under
// "unsigned" in <dir>/settings.json (read at every registration), so the
// client's path for a node that only a verified certificate vouches for is
// covered too.
class Node {
 public:
  static base::Result<std::unique_ptr<Node>> Start(NodeOptions opts);
  ~Node();  // Stop
  void Stop();

  const identity::Identity& Identity() const { return id_; }
  std::vector<HostEntry> Hosts() const;
  // The prefix length of the hosts' network.
  int PrefixBits() const { return bits_; }

  // The HTTP interface (exposed for tests that serve it themselves).
  http::HandlerPtr Handler();

 private:
  explicit Node(NodeOptions o) : o_(std::move(o)) {}
  struct Relay;
  void handleRegister(http::ResponseWriter& w, http::Request& r);
  void handleMe(http::ResponseWriter& w, http::Request& r);
  void handlePay(http::ResponseWriter& w, http::Request& r);
  void handleHosts(http::ResponseWriter& w, http::Request& r);
  base::Result<HostEntry> admit(const std::string& domain, const std::string& wgKey, const std::string& idKey);
  base::Status startRelay(const HostEntry& h);
  void servePublic(net::ListenerPtr ln, bool tls);
  void forwardPublic(net::ConnPtr c, bool tls);
  bool unsignedFor(const std::string& domain) const;
  std::string tunnelIP() const;

  NodeOptions o_;
  identity::Identity id_;
  int bits_ = 16;
  wg::ManagerPtr wg_;
  std::unique_ptr<http::Server> api_;
  std::vector<net::ListenerPtr> listeners_;
  base::TaskGroup tasks_;

  mutable std::mutex mu_;
  std::map<std::string, HostEntry> hosts_;  // by domain
  std::map<std::string, std::shared_ptr<Relay>> relays_;
  uint32_t nextHost_ = 2;
  uint16_t nextRelay_ = 0;
  bool stopped_ = false;
};

// The server name of a TLS ClientHello at the start of `b`: "" when it has
// none; false while more bytes are needed; an error when it is not one.
struct SNIResult {
  bool complete = false;
  std::string name;
};
base::Result<SNIResult> ParseSNI(std::string_view b);
// The host (no port, lower case) of the Host header of the request head at the
// start of `b`; complete=false while the head has not ended.
base::Result<SNIResult> ParseHostHeader(std::string_view b);

}  // namespace world
