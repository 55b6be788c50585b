// The ACME protocol client under the manager: signed requests, nonces,
// account, orders, challenges, finalization.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "platform/acme/acme.h"
#include "platform/http/client.h"

namespace acme {

// JSON Web Key of a P-256 key, its thumbprint, and flattened JWS bodies.
base::Json jwk(const base::PKey& key);
std::string thumbprint(const base::PKey& key);
base::Result<std::string> signJWS(const base::PKey& key, const base::Json& protectedHeader, std::string_view payload);

// A problem document from the CA, kept as the error's payload.
struct Problem {
  std::string type;
  std::string detail;
  int status = 0;
  bool operator==(const Problem&) const = default;
};

class Client {
 public:
  Client(std::string directoryURL, base::PKey accountKey, std::atomic<int>* requests);

  // Registers (or finds) the account with the terms of service agreed.
  base::Status Register(const base::Context& ctx);
  const std::string& AccountURL() const { return kid_; }

  struct Answer {
    int status = 0;
    std::string location;
    base::Json body;
    std::string raw;
  };
  // POST of a JWS; payload "" is POST-as-GET. Retries badNonce.
  base::Result<Answer> Post(const base::Context& ctx, const std::string& url, const std::string& payload,
                            bool useJWK = false, const std::string& accept = "");
  base::Result<std::string> NewOrderURL(const base::Context& ctx);
  const base::PKey& Key() const { return key_; }

 private:
  base::Status loadDirectory(const base::Context& ctx);
  base::Result<std::string> nonce(const base::Context& ctx);

  std::string dirURL_;
  base::PKey key_;
  std::atomic<int>* requests_;
  http::Client http_;
  std::mutex mu_;
  base::Json dir_;
  std::vector<std::string> nonces_;
  std::string kid_;
};

// Certificate for a TLS-ALPN-01 challenge: self-signed for `name`, with the
// critical acmeIdentifier extension holding SHA-256 of the key authorization.
base::Result<net::TLSCertificatePtr> tlsALPNCert(const std::string& name, const std::string& keyAuth);

// A CSR in DER for one DNS name.
base::Result<base::Bytes> makeCSR(const base::PKey& key, const std::string& name);

// The leaf's notAfter as Unix seconds, from a PEM chain.
base::Result<int64_t> notAfter(std::string_view chainPEM);

}  // namespace acme
