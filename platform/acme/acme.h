// Certificates from an ACME certificate authority, obtained on the first TLS
// handshake that names an allowed host, cached on disk and renewed ahead of
// expiry. Answers HTTP-01 challenges through an HTTP handler and TLS-ALPN-01
// challenges through the TLS certificate callback.
//
// Issuance runs in the manager's own tasks, one at a time per name; a
// handshake waits for it no longer than handshakeTimeout. A name whose
// issuance failed is not tried again before a back-off (kRetryFirst, doubling
// with each failure in a row, up to kRetryMax), so a failing CA sees one
// request per back-off, not one per handshake.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/http/http.h"
#include "platform/net/tls.h"

namespace acme {

// The directory of the certificate authority: LANTERNWEIR_ACME_DIRECTORY, else
// the public CA's production directory.
std::string DirectoryURL();
inline constexpr const char* kDefaultDirectoryURL = "https://acme-v02.api.letsencrypt.org/directory";

enum class Challenge { HTTP01, TLSALPN01 };

inline constexpr std::chrono::seconds kRetryFirst{60};
inline constexpr std::chrono::seconds kRetryMax{3600};

// Decides whether a certificate may be requested for a host; an error refuses.
using HostPolicy = std::function<base::Status(std::string_view host)>;
// Allows exactly the given names (compared without regard to case).
HostPolicy HostAllowList(std::vector<std::string> names);

struct Options {
  std::string cacheDir;      // account key and certificates (created 0700)
  HostPolicy hostPolicy;     // required: no policy means no certificate at all
  std::string directoryURL;  // empty: DirectoryURL()
  // Challenge types this manager can answer, in order of preference.
  std::vector<Challenge> challenges = {Challenge::TLSALPN01, Challenge::HTTP01};
  // Renew when the certificate expires within this.
  std::chrono::hours renewBefore{24 * 30};
  // Bounds one whole issuance (order, validation, finalize, download).
  std::chrono::seconds issueTimeout{180};
  // The longest a handshake waits for a certificate being obtained (the
  // issuance goes on after it gives up); TLSConfig bounds its handshakes by it.
  std::chrono::milliseconds handshakeTimeout{10000};
  // The clock of the back-off after a failure; empty: the steady clock.
  std::function<base::Clock::time_point()> now;
};

struct Stats {
  int issued = 0;         // certificates obtained from the CA
  int caRequests = 0;     // HTTP requests sent to the CA
  int registrations = 0;  // account registrations
};

class Manager {
 public:
  static base::Result<std::shared_ptr<Manager>> New(Options opts);
  // Cancels running issuances and returns once they have ended.
  virtual ~Manager() = default;

  // The TLS server's certificate callback. A client offering only
  // "acme-tls/1" gets the pending challenge certificate for its name; any
  // other gets the cached certificate, obtaining one first when there is none
  // or it has expired (waiting at most handshakeTimeout, and failing at once
  // during a back-off). Names the policy refuses get no certificate and cause
  // no request to the CA.
  virtual base::Result<net::TLSCertificatePtr> GetCertificate(const net::ClientHello& hello) = 0;
  // A TLS server configuration using GetCertificate with these protocols.
  virtual net::TLSServerConfig TLSConfig(std::vector<std::string> protocols) = 0;

  // The policy check, exposed for the port-80 handler.
  virtual base::Status HostAllowed(std::string_view host) = 0;
  // The key authorization for an HTTP-01 token of a pending challenge.
  virtual base::Result<std::string> HTTP01Response(std::string_view token) = 0;
  // Serves /.well-known/acme-challenge/<token> (403 for a host the policy
  // refuses, 404 for an unknown token) and hands every other request to
  // `fallback` (404 when none).
  virtual http::HandlerPtr HTTPHandler(http::HandlerPtr fallback) = 0;

  virtual Stats GetStats() const = 0;
};

}  // namespace acme
