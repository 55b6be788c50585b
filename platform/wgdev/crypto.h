// The primitives of the WireGuard protocol on OpenSSL 3: BLAKE2s (plain, keyed,
// HMAC), the KDF chain, ChaCha20-Poly1305 with reusable contexts, and
// XChaCha20-Poly1305 built from HChaCha20.
#pragma once

#include <array>
#include <cstdint>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace wgdev {

using Key = std::array<uint8_t, 32>;
using Hash = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, 16>;

constexpr size_t kTagSize = 16;

// BLAKE2s-256 of the concatenation of up to three inputs.
Hash Blake2s(std::span<const uint8_t> a, std::span<const uint8_t> b = {}, std::span<const uint8_t> c = {});
// Keyed BLAKE2s with a 16-byte output (the mac1/mac2/cookie MAC).
Mac Blake2sMac(std::span<const uint8_t> key, std::span<const uint8_t> data);
// HMAC-BLAKE2s.
Hash HmacBlake2s(std::span<const uint8_t> key, std::span<const uint8_t> data);
// KDF_n(key, input): writes n (1..3) outputs.
void Kdf(const Hash& key, std::span<const uint8_t> input, int n, Hash* t0, Hash* t1 = nullptr, Hash* t2 = nullptr);

// ChaCha20-Poly1305 with a 64-bit little-endian counter nonce; a context keeps
// its key, so a packet only sets the nonce. One context per thread at a time.
class Aead {
 public:
  Aead();
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  void SetKey(std::span<const uint8_t, 32> key);
  // out gets in.size() + 16 bytes (ciphertext then tag); in and out may be equal.
  bool Seal(uint64_t counter, std::span<const uint8_t> in, std::span<const uint8_t> aad, uint8_t* out);
  // in holds ciphertext and tag; out gets in.size() - 16 bytes.
  bool Open(uint64_t counter, std::span<const uint8_t> in, std::span<const uint8_t> aad, uint8_t* out);

 private:
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
};

// One-shot forms for the handshake (fresh key each time).
bool AeadSeal(std::span<const uint8_t, 32> key, uint64_t counter, std::span<const uint8_t> in,
              std::span<const uint8_t> aad, uint8_t* out);
bool AeadOpen(std::span<const uint8_t, 32> key, uint64_t counter, std::span<const uint8_t> in,
              std::span<const uint8_t> aad, uint8_t* out);

// XChaCha20-Poly1305 (24-byte nonce): HChaCha20 subkey, then ChaCha20-Poly1305
// with the nonce's last 8 bytes.
bool XAeadSeal(std::span<const uint8_t, 32> key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> in,
               std::span<const uint8_t> aad, uint8_t* out);
bool XAeadOpen(std::span<const uint8_t, 32> key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> in,
               std::span<const uint8_t> aad, uint8_t* out);
// Exposed for its test vector.
Key HChaCha20(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> nonce);

// X25519; false for a low-order result (all zero).
bool Dh(const Key& priv, const Key& pub, Key* out);
bool PublicKey(const Key& priv, Key* pub);
// A fresh clamped private key.
Key NewPrivateKey();
void RandomFill(std::span<uint8_t> out);
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);
void Wipe(std::span<uint8_t> b);

}  // namespace wgdev
