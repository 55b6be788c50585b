/*
 * Wraps OpenSSL's BLAKE2s, HMAC, ChaCha20-Poly1305 and X25519, and computes HChaCha20 by hand.
 * Aead keeps one keyed context per direction, while the one-shot functions key a temporary one;
 * both end in SealWith or OpenWith, which set only the nonce. XAeadSeal and XAeadOpen derive a
 * subkey and then use the one-shot pair. An Aead needs SetKey before its first Seal or Open.
 */
#include "platform/wgdev/crypto.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace wgdev {
namespace {

// Fetched once on first use and kept for the life of the process, since a fetch is a costly
// lookup. Initialisation of a function-local static is thread-safe.
EVP_MD* Blake2sMd() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}
EVP_MAC* MacAlg(const char* name) {
  static EVP_MAC* blake = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  static EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return std::strcmp(name, "HMAC") == 0 ? hmac : blake;
}
const EVP_CIPHER* ChaCha() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

// Four zero bytes, then the counter with its lowest byte first: 258 gives 00 00 00 00 02 01 and
// six more zero bytes.
void Nonce12(uint64_t counter, uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; i++) out[4 + i] = uint8_t(counter >> (8 * i));
}

// The context must already hold the cipher and key, and out needs room for in.size() + kTagSize
// bytes. A counter must never repeat under one key, because nonce reuse breaks ChaCha20-Poly1305.
bool SealWith(EVP_CIPHER_CTX* c, uint64_t counter, std::span<const uint8_t> in, std::span<const uint8_t> aad,
              uint8_t* out) {
  uint8_t nonce[12];
  Nonce12(counter, nonce);
  int n = 0;
  // Null cipher and key keep the ones already set, so this only loads the nonce and restarts the
  // state for a new message.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return false;
  // A null output pointer marks the input as associated data, which is authenticated but not
  // encrypted and must come before the payload.
  if (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &n, aad.data(), int(aad.size())) != 1) return false;
  if (!in.empty() && EVP_EncryptUpdate(c, out, &n, in.data(), int(in.size())) != 1) return false;
  if (EVP_EncryptFinal_ex(c, out + in.size(), &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + in.size()) == 1;
}

// When this returns false, out may already hold decrypted bytes that failed authentication, so
// callers must discard it.
bool OpenWith(EVP_CIPHER_CTX* c, uint64_t counter, std::span<const uint8_t> in, std::span<const uint8_t> aad,
              uint8_t* out) {
  if (in.size() < kTagSize) return false;
  size_t len = in.size() - kTagSize;
  uint8_t nonce[12];
  Nonce12(counter, nonce);
  int n = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &n, aad.data(), int(aad.size())) != 1) return false;
  // The tag is copied out first: in and out may overlap.
  uint8_t tag[kTagSize];
  std::memcpy(tag, in.data() + len, kTagSize);
  if (len > 0 && EVP_DecryptUpdate(c, out, &n, in.data(), int(len)) != 1) return false;
  // The tag must be set before the final call, which is where it is compared.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
  return EVP_DecryptFinal_ex(c, out + len, &n) == 1;
}

// c must be 1 to 31, since shifting a 32-bit value by 32 is undefined.
uint32_t Rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// The inputs are joined without separators or lengths, so "ab" with "c" hashes the same as "a"
// with "bc".
Hash Blake2s(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<const uint8_t> c) {
  Hash h{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, Blake2sMd(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
  if (!c.empty()) EVP_DigestUpdate(ctx, c.data(), c.size());
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx, h.data(), &n);
  EVP_MD_CTX_free(ctx);
  return h;
}

Mac Blake2sMac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Mac m{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(MacAlg("BLAKE2SMAC"));
  size_t size = m.size();
  // BLAKE2 mixes the output length into its state, so a 16-byte MAC is not the start of the
  // 32-byte one.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  size_t out = 0;
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) == 1) {
    EVP_MAC_update(ctx, data.data(), data.size());
    EVP_MAC_final(ctx, m.data(), &out, m.size());
  }
  EVP_MAC_CTX_free(ctx);
  return m;
}

Hash HmacBlake2s(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Hash h{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(MacAlg("HMAC"));
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  size_t out = 0;
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) == 1) {
    EVP_MAC_update(ctx, data.data(), data.size());
    EVP_MAC_final(ctx, h.data(), &out, h.size());
  }
  EVP_MAC_CTX_free(ctx);
  return h;
}

// Extract, then expand as in HKDF: input is condensed into prk, and each later output is an HMAC
// over the previous output plus a counter byte. t1 must be non-null when n is 2 or more, and t2
// when n is 3.
void Kdf(const Hash& key, std::span<const uint8_t> input, int n, Hash* t0, Hash* t1, Hash* t2) {
  // key and input are read only here, before any output is written, so t0 may point at key itself.
  Hash prk = HmacBlake2s(key, input);
  uint8_t one = 1;
  Hash a = HmacBlake2s(prk, std::span<const uint8_t>(&one, 1));
  *t0 = a;
  if (n >= 2) {
    uint8_t buf[33];
    std::memcpy(buf, a.data(), 32);
    buf[32] = 2;
    Hash b = HmacBlake2s(prk, buf);
    *t1 = b;
    if (n >= 3) {
      std::memcpy(buf, b.data(), 32);
      buf[32] = 3;
      *t2 = HmacBlake2s(prk, buf);
    }
    Wipe(buf);
  }
  Wipe(prk);
}

Aead::Aead() : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {}
Aead::~Aead() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}
void Aead::SetKey(std::span<const uint8_t, 32> key) {
  EVP_EncryptInit_ex(enc_, ChaCha(), nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec_, ChaCha(), nullptr, key.data(), nullptr);
}
bool Aead::Seal(uint64_t counter, std::span<const uint8_t> in, std::span<const uint8_t> aad, uint8_t* out) {
  return SealWith(enc_, counter, in, aad, out);
}
bool Aead::Open(uint64_t counter, std::span<const uint8_t> in, std::span<const uint8_t> aad, uint8_t* out) {
  return OpenWith(dec_, counter, in, aad, out);
}

bool AeadSeal(std::span<const uint8_t, 32> key, uint64_t counter, std::span<const uint8_t> in,
              std::span<const uint8_t> aad, uint8_t* out) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  bool ok = EVP_EncryptInit_ex(c, ChaCha(), nullptr, key.data(), nullptr) == 1 && SealWith(c, counter, in, aad, out);
  EVP_CIPHER_CTX_free(c);
  return ok;
}
bool AeadOpen(std::span<const uint8_t, 32> key, uint64_t counter, std::span<const uint8_t> in,
              std::span<const uint8_t> aad, uint8_t* out) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  bool ok = EVP_DecryptInit_ex(c, ChaCha(), nullptr, key.data(), nullptr) == 1 && OpenWith(c, counter, in, aad, out);
  EVP_CIPHER_CTX_free(c);
  return ok;
}

Key HChaCha20(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> nonce) {
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; i++) x[4 + i] = Le32(key.data() + 4 * i);
  for (int i = 0; i < 4; i++) x[12 + i] = Le32(nonce.data() + 4 * i);
  auto qr = [&](int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = Rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = Rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = Rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = Rotl(x[b] ^ x[c], 7);
  };
  // Ten passes make ChaCha's 20 rounds: each mixes the four columns, then the four diagonals.
  for (int i = 0; i < 10; i++) {
    qr(0, 4, 8, 12);
    qr(1, 5, 9, 13);
    qr(2, 6, 10, 14);
    qr(3, 7, 11, 15);
    qr(0, 5, 10, 15);
    qr(1, 6, 11, 12);
    qr(2, 7, 8, 13);
    qr(3, 4, 9, 14);
  }
  Key out{};
  // Unlike the ChaCha20 block function, HChaCha20 doesn't add the input state back. It returns the
  // words in the positions that held the constants and the nonce.
  const int idx[8] = {0, 1, 2, 3, 12, 13, 14, 15};
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 4; j++) out[4 * i + j] = uint8_t(x[idx[i]] >> (8 * j));
  Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(x), sizeof x));
  return out;
}

namespace {
// Reads the lowest byte first, the order in which Nonce12 writes, so the last eight nonce bytes
// reach the cipher unchanged.
uint64_t Le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}
}  // namespace

bool XAeadSeal(std::span<const uint8_t, 32> key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> in,
               std::span<const uint8_t> aad, uint8_t* out) {
  Key sub = HChaCha20(key, nonce.first<16>());
  // The 12-byte nonce is four zero bytes then the last 8 bytes of the long one,
  // which is exactly the little-endian counter form.
  bool ok = AeadSeal(sub, Le64(nonce.data() + 16), in, aad, out);
  Wipe(sub);
  return ok;
}
bool XAeadOpen(std::span<const uint8_t, 32> key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> in,
               std::span<const uint8_t> aad, uint8_t* out) {
  Key sub = HChaCha20(key, nonce.first<16>());
  bool ok = AeadOpen(sub, Le64(nonce.data() + 16), in, aad, out);
  Wipe(sub);
  return ok;
}

bool Dh(const Key& priv, const Key& pub, Key* out) {
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  bool ok = false;
  if (a && b) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(a, nullptr);
    size_t len = out->size();
    ok = c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, b) == 1 &&
         EVP_PKEY_derive(c, out->data(), &len) == 1 && len == 32;
    EVP_PKEY_CTX_free(c);
  }
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  if (ok) {
    // ORs all 32 bytes instead of stopping at the first nonzero one, so timing doesn't depend on
    // the secret. An all-zero result means a low-order public key, which would make the secret
    // predictable.
    uint8_t acc = 0;
    for (uint8_t v : *out) acc |= v;
    ok = acc != 0;
  }
  return ok;
}

bool PublicKey(const Key& priv, Key* pub) {
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  size_t len = pub->size();
  bool ok = a && EVP_PKEY_get_raw_public_key(a, pub->data(), &len) == 1;
  EVP_PKEY_free(a);
  return ok;
}

Key NewPrivateKey() {
  Key k{};
  RandomFill(k);
  // X25519 clamping clears the low three bits and bit 255 and sets bit 254: a last byte of 0xff
  // becomes 0x7f, and 0x00 becomes 0x40.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

void RandomFill(std::span<uint8_t> out) { RAND_bytes(out.data(), int(out.size())); }

// Unequal sizes return early, which reveals only the length; for equal sizes the time doesn't
// depend on where the contents differ.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Unlike a plain memset on a buffer about to go out of scope, OPENSSL_cleanse isn't optimised
// away.
void Wipe(std::span<uint8_t> b) { OPENSSL_cleanse(b.data(), b.size()); }

}  // namespace wgdev
