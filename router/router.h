// The host's TLS front inside the tunnel. On the host's tunnel address it
// answers ACME HTTP-01 challenges and sends everything else to HTTPS on port
// 80, terminates TLS on port 443 with certificates for the host's domain
// (obtained and renewed through an ACME certificate authority) and serves the
// given handler there, and for each route terminates TLS on another port and
// splices the plain bytes to a local address. Every connection accepted on a
// TLS port is reported as a ConnEvent.
//
// Each port also takes an optional PROXY protocol version 2 header at the very
// start of a connection, which is how an upstream passing its public ports on
// tells who the client is: the header is removed, and the client it names is
// the one reported in the ConnEvent and seen as the request's remote address.
// A connection without one is served as it came; a malformed one is closed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "platform/acme/acme.h"
#include "platform/http/http.h"
#include "platform/net/net.h"
#include "wg/wg.h"

namespace router {
namespace internal {
class Workers;
}

// An extra TLS port whose plain bytes go to LocalAddr ("host:port") over the
// host machine's own network.
struct Route {
  int Port = 0;
  std::string LocalAddr;
};

// One connection accepted on a TLS port: the client's address as text and
// the port that accepted it. It is reported once the client is known: when
// the connection's first bytes have come (a TLS client sends its hello at
// once), or after internal::kHeaderWait of silence.
struct ConnEvent {
  std::string RemoteAddr;
  int Port = 0;
  bool operator==(const ConnEvent&) const = default;
};
using EventQueue = base::Chan<ConnEvent>;
// Room in the events queue the core makes; an event that finds it full is
// dropped (the connection is served all the same).
inline constexpr size_t kEventQueue = 64;

// Makes the router's listeners.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // `address` is "ip:port".
  virtual base::Result<net::ListenerPtr> Listen(std::string_view address) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;
// Every listener inside the tunnel.
DialerPtr TunnelDialer(wg::ManagerPtr m);

// The protocols offered on the TLS ports, in order of preference; the last
// lets the certificate manager answer TLS-ALPN-01 challenges.
inline const std::vector<std::string> kProtocols = {"h2", "http/1.1", "acme-tls/1"};
// The certificate cache inside the data directory (0700; its files 0600, as
// it holds the account key and the certificates' private keys).
inline constexpr const char* kCacheFolder = "certs";

// Settings with defaults; tests point them at a local certificate authority.
struct Options {
  std::string acmeDirectory;  // empty: acme::DirectoryURL()
  std::vector<acme::Challenge> challenges = {acme::Challenge::TLSALPN01, acme::Challenge::HTTP01};
  std::chrono::milliseconds handshakeTimeout{10000};  // includes waiting for a certificate
};

class Router {
 public:
  // `ip` is the host's tunnel address without a prefix length; `dataDir`
  // holds the certificate cache.
  static std::shared_ptr<Router> New(std::string domain, std::string ip, std::string dataDir,
                                     std::vector<Route> routes, DialerPtr dialer, EventQueue events, Options opts = {});
  ~Router();  // Stop
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Starts the certificate manager and the listeners: port 80, port 443
  // (serving `handler`), then the routes. Fails with "listen :80: <cause>"
  // (nothing started) or "listen :443: <cause>" (port 80 keeps running until
  // Stop); a route whose port cannot be had is skipped.
  base::Status Start(http::HandlerPtr handler);
  // Stops everything Start started, in the order it started, and closes the
  // events queue; returns once every task has ended. Later calls do nothing.
  void Stop();
  // The receiving side of the events queue; it closes with Stop.
  EventQueue Events() const { return events_; }

  // The certificate manager once Start made it (for tests and diagnostics).
  std::shared_ptr<acme::Manager> CertManager() const;

 private:
  Router(std::string domain, std::string ip, std::string dataDir, std::vector<Route> routes, DialerPtr dialer,
         EventQueue events, Options opts);
  void addStop(std::function<void()> f);
  // Serves HTTP with `handler` on `ln` until Stop, each connection on a
  // worker, and registers the stop.
  base::Status serve(net::ListenerPtr ln, http::HandlerPtr handler);
  base::Status startRoutes(const std::shared_ptr<net::TLSServer>& tls);

  const std::string domain_, ip_, dataDir_;
  const std::vector<Route> routes_;
  const DialerPtr dialer_;
  const Options opts_;
  EventQueue events_;
  std::shared_ptr<acme::Manager> manager_;
  base::TaskGroup tasks_;
  std::unique_ptr<internal::Workers> workers_;  // threads of tasks_

  mutable std::mutex mu_;  // guards stops_ and manager_
  std::vector<std::function<void()>> stops_;
  bool stopped_ = false;
};

}  // namespace router
