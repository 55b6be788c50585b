// TLS (OpenSSL) over any Conn: a server that picks its certificate per
// handshake from the name and protocols the client asks for, and a client that
// verifies the server against the system roots plus the extra CA bundle. Both
// ends are Conns themselves; the handshake runs on the first Read or Write, or
// on an explicit Handshake().
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/net.h"

namespace net {

// A certificate chain (leaf first) with its private key, parsed once and shared.
class TLSCertificate {
 public:
  // `chain_pem` holds one or more certificates, leaf first; `key_pem` the key.
  static base::Result<std::shared_ptr<const TLSCertificate>> FromPEM(std::string_view chain_pem,
                                                                     std::string_view key_pem);
  static base::Result<std::shared_ptr<const TLSCertificate>> Load(const std::string& chain_file,
                                                                  const std::string& key_file);
  ~TLSCertificate();
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit TLSCertificate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
using TLSCertificatePtr = std::shared_ptr<const TLSCertificate>;

// What the client asked for, as the certificate callback sees it.
struct ClientHello {
  std::string server_name;             // SNI, lower-case; "" when none was sent
  std::vector<std::string> protocols;  // ALPN offered, in the client's order
  std::string remote_addr;
};

// The state of a finished handshake.
struct TLSState {
  std::string server_name;     // SNI (server side: what the client sent)
  std::string protocol;        // ALPN chosen; "" when none
  std::string version;         // "TLSv1.3", ...
  bool peer_verified = false;  // client side: the server's chain and name checked
};

struct TLSServerConfig {
  // Chooses the certificate for one handshake; an error aborts the handshake.
  // It may answer a TLS-ALPN-01 challenge: when `protocols` is exactly
  // {"acme-tls/1"}, return the challenge certificate.
  std::function<base::Result<TLSCertificatePtr>(const ClientHello&)> get_certificate;
  // Protocols offered in the server's order of preference; the first that the
  // client also offers wins. A client offering none of them gets no ALPN.
  std::vector<std::string> protocols;
  // Bounds the handshake when it runs (0 = no bound of its own).
  std::chrono::milliseconds handshake_timeout{10000};
};

struct TLSClientConfig {
  std::string server_name;             // sent as SNI (not for IP addresses) and verified
  std::vector<std::string> protocols;  // ALPN offered, in this order
  // Extra PEM bundle for this client only; the system roots and
  // base::ExtraCAFile() are always trusted as well.
  std::string ca_file;
  bool insecure_skip_verify = false;  // tests only
  std::chrono::milliseconds handshake_timeout{15000};
};

class TLSConn : public Conn {
 public:
  // Runs the handshake if it has not run yet; later calls return its result.
  virtual base::Status Handshake() = 0;
  // Valid after a successful handshake.
  virtual TLSState State() const = 0;
  virtual ConnPtr Underlying() const = 0;
};
using TLSConnPtr = std::shared_ptr<TLSConn>;

// A server context made once from a config and used for every connection.
class TLSServer {
 public:
  static base::Result<std::shared_ptr<TLSServer>> New(TLSServerConfig cfg);
  virtual ~TLSServer() = default;
  virtual TLSConnPtr Server(ConnPtr raw) = 0;
  // Wraps a listener: Accept returns TLS connections whose handshake runs on
  // first use, so a slow client never holds up the accept loop.
  virtual ListenerPtr Listen(ListenerPtr inner) = 0;
};

class TLSClient {
 public:
  static base::Result<std::shared_ptr<TLSClient>> New(TLSClientConfig cfg);
  virtual ~TLSClient() = default;
  // `server_name` overrides the config's when non-empty.
  virtual TLSConnPtr Client(ConnPtr raw, std::string server_name = {}) = 0;
};

// Dials TCP and runs the client handshake (server name from `addr` when the
// config leaves it empty), all bounded by the context.
base::Result<TLSConnPtr> DialTLS(const base::Context& ctx, std::string_view addr, TLSClientConfig cfg);

// Frees what OpenSSL keeps for the calling thread (its error queue, its
// random generators: some 5 KiB), made again when the thread next needs
// them. For a thread about to wait a long time, such as a connection's
// reader between messages.
void ReleaseThreadState();

}  // namespace net
