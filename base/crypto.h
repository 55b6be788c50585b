// OpenSSL wrappers for the keys and digests the system uses.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace base {

Result<Bytes> RandomBytes(size_t n);

// Whether two texts are equal, in time that depends only on their lengths
// (for secrets a caller compares against what a client sent).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Ed25519: private keys in the 64-byte form (seed, then public key).
struct Ed25519KeyPair {
  Bytes priv;  // 64
  Bytes pub;   // 32
};
Result<Ed25519KeyPair> GenerateEd25519();
// From a 32-byte seed.
Result<Ed25519KeyPair> Ed25519FromSeed(std::span<const uint8_t> seed);
// Refuses a private key that is not 64 bytes.
Result<Bytes> Ed25519Sign(std::span<const uint8_t> priv64, std::span<const uint8_t> msg);
inline Result<Bytes> Ed25519Sign(std::span<const uint8_t> priv64, std::string_view msg) {
  return Ed25519Sign(priv64, AsBytes(msg));
}
// False for a bad signature and for keys or signatures of the wrong length.
bool Ed25519Verify(std::span<const uint8_t> pub32, std::span<const uint8_t> msg, std::span<const uint8_t> sig);
inline bool Ed25519Verify(std::span<const uint8_t> pub32, std::string_view msg, std::span<const uint8_t> sig) {
  return Ed25519Verify(pub32, AsBytes(msg), sig);
}

// X25519 (the WireGuard key type).
struct X25519KeyPair {
  Bytes priv;  // 32
  Bytes pub;   // 32
};
Result<X25519KeyPair> GenerateX25519();
Result<Bytes> X25519Public(std::span<const uint8_t> priv32);
// The shared secret; an all-zero result (a low-order peer key) is an error.
Result<Bytes> X25519(std::span<const uint8_t> priv32, std::span<const uint8_t> peerPub32);

// SHA-256.
using Digest = std::array<uint8_t, 32>;
Digest SHA256(std::span<const uint8_t> data);
inline Digest SHA256(std::string_view data) { return SHA256(AsBytes(data)); }

class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;
  void Update(std::span<const uint8_t> data);
  void Update(std::string_view data) { Update(AsBytes(data)); }
  Digest Final();

 private:
  EVP_MD_CTX* ctx_;
};

// ECDSA P-256 keys (ACME accounts, TLS certificates).
struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const;
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

Result<PKey> GenerateP256();
Result<std::string> PrivateKeyToPEM(const PKey& key);
Result<PKey> PrivateKeyFromPEM(std::string_view pem);
// Signature as the fixed-size r||s form (64 bytes) over SHA-256 of msg.
Result<Bytes> SignP256Raw(const PKey& key, std::span<const uint8_t> msg);

// An extra X.509 extension: its OID in dotted form and its DER-encoded value.
struct CertExtension {
  std::string oid;
  bool critical = false;
  Bytes der;
};

// A self-signed certificate for `names` (DNS names or IP addresses), valid
// from one hour ago for `days`, as PEM.
Result<std::string> SelfSignedCert(const PKey& key, const std::vector<std::string>& names, int days,
                                   const std::vector<CertExtension>& extra = {});

}  // namespace base
