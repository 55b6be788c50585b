/*
 * Wraps OpenSSL to make and use Ed25519, X25519 and P-256 keys, hash data, draw random bytes and
 * issue self-signed certificates. Callers pass keys as plain byte strings or as a PKey; a
 * byte-string key becomes an OpenSSL key object for the length of one call, after its length is
 * checked. Functions that can fail return a Result whose text comes from OpenSSL's per-thread
 * error queue through sslErr. Apart from that queue, state lasts between calls only in
 * SHA256Stream, which carries a running digest from Update to Final.
 */
#include "base/crypto.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>

namespace base {
namespace {

// Takes the oldest queued error for the text, then empties the queue so leftovers are not reported
// by a later, unrelated failure. With nothing queued the text is just `what`.
std::string sslErr(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256];
  if (e == 0) return what;
  ERR_error_string_n(e, buf, sizeof(buf));
  ERR_clear_error();
  return std::string(what) + ": " + buf;
}

// One deleter for several OpenSSL types: unique_ptr calls the overload that matches its pointer,
// so each early return below frees what it holds.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(X509* c) const { X509_free(c); }
  void operator()(BIO* b) const { BIO_free(b); }
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// `n` goes in as the buffer's capacity and comes back as the key's length, so any length but 32 is
// an error. Only key types with a raw form work here, such as Ed25519 and X25519; P-256 keys go
// through PEM instead.
Result<Bytes> rawPriv(EVP_PKEY* k) {
  size_t n = 32;
  Bytes out(32);
  if (EVP_PKEY_get_raw_private_key(k, out.data(), &n) != 1 || n != 32) return Fail(sslErr("crypto: raw private key"));
  return out;
}
Result<Bytes> rawPub(EVP_PKEY* k) {
  size_t n = 32;
  Bytes out(32);
  if (EVP_PKEY_get_raw_public_key(k, out.data(), &n) != 1 || n != 32) return Fail(sslErr("crypto: raw public key"));
  return out;
}

// `id` picks the key type. `k` stays null until keygen fills it, and the returned PKey then owns
// it.
Result<PKey> generate(int id) {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(id, nullptr));
  EVP_PKEY* k = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &k) != 1)
    return Fail(sslErr("crypto: key generation"));
  return PKey(k);
}

}  // namespace

void PKeyDeleter::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

Result<Bytes> RandomBytes(size_t n) {
  Bytes out(n);
  // Zero bytes is a valid request: it gives an empty result without asking the random source.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) return Fail(sslErr("crypto: random source"));
  return out;
}

Result<Ed25519KeyPair> GenerateEd25519() {
  auto k = generate(EVP_PKEY_ED25519);
  if (!k) return Fail(k.error());
  auto seed = rawPriv(k->get());
  if (!seed) return Fail(seed.error());
  auto pub = rawPub(k->get());
  if (!pub) return Fail(pub.error());
  // The private form is built as 32 seed bytes followed by 32 public bytes, 64 in all, the size
  // Ed25519Sign insists on.
  Ed25519KeyPair kp;
  kp.priv = *seed;
  kp.priv.insert(kp.priv.end(), pub->begin(), pub->end());
  kp.pub = *pub;
  return kp;
}

Result<Ed25519KeyPair> Ed25519FromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != 32) return Fail("crypto: ed25519 seed must be 32 bytes");
  PKey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!k) return Fail(sslErr("crypto: ed25519 key"));
  auto pub = rawPub(k.get());
  if (!pub) return Fail(pub.error());
  Ed25519KeyPair kp;
  kp.priv.assign(seed.begin(), seed.end());
  kp.priv.insert(kp.priv.end(), pub->begin(), pub->end());
  kp.pub = *pub;
  return kp;
}

Result<Bytes> Ed25519Sign(std::span<const uint8_t> priv64, std::span<const uint8_t> msg) {
  if (priv64.size() != 64) return Failf("crypto: ed25519 private key must be 64 bytes, not {}", priv64.size());
  // Only the first 32 bytes, the seed, go to OpenSSL, which derives the public key from them
  // itself; the second half of `priv64` is not read.
  PKey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv64.data(), 32));
  if (!k) return Fail(sslErr("crypto: ed25519 key"));
  std::unique_ptr<EVP_MD_CTX, CtxFree> md(EVP_MD_CTX_new());
  Bytes sig(64);
  size_t n = sig.size();
  // No digest is named because Ed25519 hashes internally. It also needs the whole message at once,
  // hence the one-shot EVP_DigestSign and no Update calls.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(md.get(), sig.data(), &n, msg.data(), msg.size()) != 1)
    return Fail(sslErr("crypto: ed25519 sign"));
  return sig;
}

bool Ed25519Verify(std::span<const uint8_t> pub32, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  if (pub32.size() != 32 || sig.size() != 64) return false;
  PKey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub32.data(), pub32.size()));
  if (!k) {
    // A refused key is an ordinary false here, so its queue entry is dropped; otherwise the next
    // sslErr on this thread would report it as its own. The same goes for a bad signature below.
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, CtxFree> md(EVP_MD_CTX_new());
  bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, k.get()) == 1 &&
            EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  ERR_clear_error();
  return ok;
}

Result<X25519KeyPair> GenerateX25519() {
  auto k = generate(EVP_PKEY_X25519);
  if (!k) return Fail(k.error());
  auto priv = rawPriv(k->get());
  if (!priv) return Fail(priv.error());
  auto pub = rawPub(k->get());
  if (!pub) return Fail(pub.error());
  return X25519KeyPair{*priv, *pub};
}

Result<Bytes> X25519Public(std::span<const uint8_t> priv32) {
  if (priv32.size() != 32) return Fail("crypto: x25519 private key must be 32 bytes");
  PKey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv32.data(), 32));
  if (!k) return Fail(sslErr("crypto: x25519 key"));
  return rawPub(k.get());
}

Result<Bytes> X25519(std::span<const uint8_t> priv32, std::span<const uint8_t> peer32) {
  if (priv32.size() != 32 || peer32.size() != 32) return Fail("crypto: x25519 keys must be 32 bytes");
  PKey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv32.data(), 32));
  PKey p(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer32.data(), 32));
  if (!k || !p) return Fail(sslErr("crypto: x25519 key"));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
  Bytes out(32);
  size_t n = 32;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), p.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1)
    return Fail(sslErr("crypto: x25519"));
  // ORs all 32 bytes together, so `acc` is zero only if every byte is; the loop has no early exit
  // that would depend on the secret.
  uint8_t acc = 0;
  for (auto b : out) acc |= b;
  if (acc == 0) return Fail("crypto: x25519 gave a zero secret");
  return out;
}

Digest SHA256(std::span<const uint8_t> data) {
  Digest d;
  unsigned n = 32;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

SHA256Stream::SHA256Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
SHA256Stream::~SHA256Stream() { EVP_MD_CTX_free(ctx_); }
void SHA256Stream::Update(std::span<const uint8_t> data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
// Starts a fresh digest after taking the result, so the same object can hash another message:
// Update("a"), Final(), Update("b"), Final() gives the digests of "a" and of "b".
Digest SHA256Stream::Final() {
  Digest d;
  unsigned n = 32;
  EVP_DigestFinal_ex(ctx_, d.data(), &n);
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  return d;
}

Result<PKey> GenerateP256() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) return Fail(sslErr("crypto: p256 key generation"));
  return PKey(k);
}

Result<std::string> PrivateKeyToPEM(const PKey& key) {
  std::unique_ptr<BIO, CtxFree> b(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is given, so the PEM text holds the key unencrypted and must be kept
  // as secret as the key.
  if (!b || PEM_write_bio_PrivateKey(b.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Fail(sslErr("crypto: encode key"));
  // `p` points into the BIO's own buffer, so the text is copied out before `b` frees it.
  char* p;
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, size_t(n));
}

// Accepts any private key type OpenSSL can read, not just P-256; a caller that needs P-256 must
// check. The BIO reads `pem` in place, without a copy.
Result<PKey> PrivateKeyFromPEM(std::string_view pem) {
  std::unique_ptr<BIO, CtxFree> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* k = b ? PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!k) return Fail(sslErr("crypto: decode key"));
  return PKey(k);
}

Result<Bytes> SignP256Raw(const PKey& key, std::span<const uint8_t> msg) {
  std::unique_ptr<EVP_MD_CTX, CtxFree> md(EVP_MD_CTX_new());
  // With a null output this call only reports the largest size the signature may take. The second
  // call signs and sets `n` to the real length, which can be shorter, so the parser below is given
  // `n`.
  size_t n = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &n, msg.data(), msg.size()) != 1)
    return Fail(sslErr("crypto: ecdsa sign"));
  Bytes der(n);
  if (EVP_DigestSign(md.get(), der.data(), &n, msg.data(), msg.size()) != 1) return Fail(sslErr("crypto: ecdsa sign"));
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, CtxFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n)));
  if (!sig) return Fail(sslErr("crypto: ecdsa signature"));
  Bytes out(64);
  // DER drops leading zero bytes, so r and s vary in length; each is padded on the left to 32
  // bytes. An r of 31 bytes becomes 0x00 and then those 31. A number over 32 bytes, as a larger
  // curve can give, ends in the error.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32)
    return Fail("crypto: ecdsa signature size");
  return out;
}

Result<std::string> SelfSignedCert(const PKey& key, const std::vector<std::string>& names, int days,
                                   const std::vector<CertExtension>& extra) {
  std::unique_ptr<X509, CtxFree> x(X509_new());
  if (!x) return Fail(sslErr("crypto: x509"));
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  auto serial = RandomBytes(16);
  if (!serial) return Fail(serial.error());
  (*serial)[0] &= 0x7F;
  // The serial's top bit is cleared by now (0xFF becomes 0x7F), so it fits 16 bytes in DER with no
  // sign byte in front.
  BIGNUM* bn = BN_bin2bn(serial->data(), 16, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Both times are offsets in seconds from now. The hour back tolerates peers whose clocks run
  // behind; 30 days gives 30 * 86400 = 2592000 seconds ahead.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), long(days) * 86400);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* nm = X509_get_subject_name(x.get());
  std::string cn = names.empty() ? "lanternweir" : names[0];
  X509_NAME_add_entry_by_txt(nm, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer equals subject, as a self-signed certificate requires, so the subject must be complete
  // before this.
  X509_set_issuer_name(x.get(), nm);
  if (!names.empty()) {
    std::string san;
    for (const auto& n : names) {
      unsigned char buf[16];
      bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
      if (!san.empty()) san += ",";
      san += (ip ? "IP:" : "DNS:") + n;
    }
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
    if (!ext) return Fail(sslErr("crypto: subject alt name"));
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  for (const auto& e : extra) {
    // The 1 accepts only dotted numbers, not OpenSSL's names for OIDs.
    ASN1_OBJECT* oid = OBJ_txt2obj(e.oid.c_str(), 1);
    ASN1_OCTET_STRING* val = ASN1_OCTET_STRING_new();
    X509_EXTENSION* ext = nullptr;
    if (oid && val && ASN1_OCTET_STRING_set(val, e.der.data(), int(e.der.size())) == 1)
      ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, e.critical ? 1 : 0, val);
    // The extension has its own copies of the OID and value, so both are freed on success and
    // failure alike; the free calls accept null. X509_add_ext copies too, hence the free after it.
    ASN1_OCTET_STRING_free(val);
    ASN1_OBJECT_free(oid);
    if (!ext) return Fail(sslErr("crypto: extension"));
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field and extension set above. Success
  // returns the signature's size, not 1, so only 0 means failure.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return Fail(sslErr("crypto: x509 sign"));
  std::unique_ptr<BIO, CtxFree> b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), x.get());
  char* p;
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, size_t(n));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Empty views may have null data pointers, so they are settled before the compare. CRYPTO_memcmp
  // does not stop at the first differing byte.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace base
