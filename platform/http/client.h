// The HTTP client every outgoing HTTP and HTTPS request of the system uses.
//
// One Client value holds only settings; each request gets its own transfer,
// so a Client may be shared by any number of threads at once.
//
// Certificates are verified against the system's trust store plus, when set,
// one extra CA bundle (LANTERNWEIR_EXTRA_CA, a PEM file). Every HTTPS client
// of the system, this one and the TLS client over net::Conn, honours it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

typedef struct x509_store_st X509_STORE;

namespace http {

// Keep-alive connections for a run of requests to the same hosts, such as
// a sync fetching thousands of small files: a transfer that uses the pool
// takes an idle connection cache (with its open connections) instead of
// dialling and shaking hands again, and gives it back when it ends. TLS
// sessions and name lookups are shared across the pool. Safe for any number
// of threads; each transfer has its connections to itself while it runs.
// The pool must outlive every transfer that uses it.
class ConnectionPool {
 public:
  // At most `maxIdle` idle connection caches are kept; more are closed.
  explicit ConnectionPool(size_t maxIdle = 4);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Connections dialled by transfers of this pool so far (a reused one
  // counts once).
  uint64_t Dialled() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend struct PoolAccess;
};

// Header fields in the order they were given or received. Names keep their
// spelling; lookups ignore case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;  // sent when not empty, or always for POST/PUT/PATCH
};

struct ClientResponse {
  int status = 0;
  HeaderList headers;  // of the final answer (after any redirect followed)
  std::string body;    // empty for a streamed request
  std::string url;     // the address that gave the final answer
  // With ClientOptions::recordTLSVerification: whether the server's chain
  // and host name verified (the answer is returned either way).
  bool tlsVerified = false;

  // The first header of that name (case-insensitive), or empty text.
  std::string Header(std::string_view name) const;
};

// What went wrong, carried as the payload of a request's error.
enum class ErrorKind {
  Canceled,   // the caller's context ended (the context's error is the cause)
  Timeout,    // the whole-request or connect limit passed
  Stalled,    // a streamed request received nothing for the stall limit
  TooLarge,   // the answer is larger than the cap
  Refused,    // the request itself was refused before sending (bad URL, header)
  Transport,  // resolve, connect, TLS, protocol
  Callback,   // a caller's stream callback returned an error (it is the cause)
  HeadLate,   // a streamed answer's head was not complete within its limit
};
struct ClientError {
  ErrorKind kind;
  bool operator==(const ClientError&) const = default;
};

struct ClientOptions {
  // The whole request, reading the answer included. Zero means no limit.
  std::chrono::milliseconds timeout{30000};
  // Establishing the connection (TCP and TLS). Zero means curl's default.
  std::chrono::milliseconds connectTimeout{10000};
  // Largest answer body kept; a larger one fails with ErrorKind::TooLarge.
  size_t maxBodyBytes = 16u << 20;
  // Redirects are followed only when this is above zero, at most this many.
  int maxRedirects = 0;
  // Certificate and host name verification. Turn off only for a peer whose
  // answer is authenticated some other way.
  bool verifyTLS = true;
  // With verifyTLS off: still verify the server's chain and host name, but
  // only report the outcome in ClientResponse::tlsVerified, so a caller can
  // trust an answer either through its certificate or through a signature.
  bool recordTLSVerification = false;
};

struct StreamOptions {
  std::chrono::milliseconds connectTimeout{10000};
  // The transfer fails with ErrorKind::Stalled when no byte moves for this
  // long. There is no limit on the whole transfer: the context bounds it.
  std::chrono::milliseconds stallTimeout{30000};
  // Largest body passed to the callback; zero means no cap.
  uint64_t maxBodyBytes = 0;
  int maxRedirects = 0;
  bool verifyTLS = true;
  // As ClientOptions::recordTLSVerification.
  bool recordTLSVerification = false;
  // Connect straight to the server, ignoring any proxy the environment names.
  bool direct = false;
  // The answer's head (status line and header fields) must be complete
  // within this long of the start, however it trickles in; then the stall
  // limit alone applies. Zero means no such limit. Fails with
  // ErrorKind::HeadLate.
  std::chrono::milliseconds headTimeout{0};
  // Connections are taken from and returned to this pool when set.
  ConnectionPool* pool = nullptr;
};

// Called once with the final answer's status and headers (body empty) before
// any chunk; an error ends the transfer (e.g. to refuse a non-200 answer).
using HeadFunc = std::function<base::Status(const ClientResponse& head)>;
// Called for every chunk of the body in order; an error ends the transfer.
using ChunkFunc = std::function<base::Status(std::span<const uint8_t> chunk)>;

class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions opts) : opts_(opts) {}

  const ClientOptions& Options() const { return opts_; }

  // Do sends the request and reads the whole answer. Any HTTP status is an
  // answer, not an error. Errors begin "http: " and carry a ClientError.
  base::Result<ClientResponse> Do(const base::Context& ctx, const ClientRequest& req) const;
  base::Result<ClientResponse> Get(const base::Context& ctx, std::string url, HeaderList headers = {}) const;
  base::Result<ClientResponse> Post(const base::Context& ctx, std::string url, std::string body,
                                    HeaderList headers = {}) const;

 private:
  ClientOptions opts_;
};

// Stream sends the request and hands the answer's body to `onChunk` as it
// arrives, for large downloads. `onHead` may be empty. The returned ClientResponse
// holds status, headers and final URL; its body is empty.
base::Result<ClientResponse> Stream(const base::Context& ctx, const ClientRequest& req, const StreamOptions& opts,
                                    const HeadFunc& onHead, const ChunkFunc& onChunk);

// The extra trusted CA bundle: the path set with SetExtraCAFile, else the
// environment variable LANTERNWEIR_EXTRA_CA (read on every call), else empty.
std::string ExtraCAFile();
// Sets (or, with empty text, clears) the programmatic override. Tests use it.
void SetExtraCAFile(std::string path);
// Adds every certificate of the extra CA bundle to `store`; does nothing when
// no bundle is set. For TLS clients built directly on OpenSSL.
base::Status AddExtraCA(X509_STORE* store);

}  // namespace http
