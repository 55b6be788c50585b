/*
 * Speaks the ACME protocol over HTTP and builds the key and certificate material that goes with
 * it. A signed request runs through Post, which makes sure the directory is loaded, takes a nonce,
 * signs with the account key and keeps the nonce the answer brings for a later request. Until
 * Register has stored an account URL, requests carry the whole public key instead. The directory,
 * the nonce pool and the account URL are shared under mu_, which is released before network calls.
 * The free functions at the end need no client.
 */
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <thread>

#include "base/encoding.h"
#include "platform/acme/internal.h"

namespace acme {

using base::B64;
using base::Fail;
using base::Json;

namespace {

std::string b64u(std::span<const uint8_t> b) { return base::Base64Encode(b, B64::RawURL); }
std::string b64u(std::string_view s) { return base::Base64Encode(base::AsBytes(s), B64::RawURL); }

// A body that isn't a JSON object leaves type and detail empty, so the status still gets through.
// The Problem travels as the error's payload, which lets callers branch on its type instead of
// parsing the text.
base::Error problemError(const std::string& what, int status, const std::string& body) {
  Problem p;
  p.status = status;
  if (auto j = base::ParseJson(body); j && j->is_object()) {
    p.type = base::JsonString(*j, "type").value_or("");
    p.detail = base::JsonString(*j, "detail").value_or("");
  }
  return base::Error(fmt::format("acme: {}: {} {}: {}", what, status, p.type, p.detail)).With(p);
}

}  // namespace

Json jwk(const base::PKey& key) {
  BIGNUM *x = nullptr, *y = nullptr;
  EVP_PKEY_get_bn_param(key.get(), "qx", &x);
  EVP_PKEY_get_bn_param(key.get(), "qy", &y);
  // Coordinates are left-padded to the full 32 bytes. An x that fits in 31 bytes gets one leading
  // zero; without it the encoded key and its thumbprint would differ from what the CA computes.
  base::Bytes xb(32), yb(32);
  BN_bn2binpad(x, xb.data(), 32);
  BN_bn2binpad(y, yb.data(), 32);
  BN_free(x);
  BN_free(y);
  // Members in lexicographic order: the thumbprint hashes this exact text.
  Json j = Json::object();
  j["crv"] = "P-256";
  j["kty"] = "EC";
  j["x"] = b64u(xb);
  j["y"] = b64u(yb);
  return j;
}

std::string thumbprint(const base::PKey& key) {
  auto d = base::SHA256(jwk(key).dump());
  return b64u(d);
}

base::Result<std::string> signJWS(const base::PKey& key, const Json& protectedHeader, std::string_view payload) {
  std::string prot = b64u(protectedHeader.dump());
  // An empty payload stays an empty string, while "{}" becomes "e30"; the CA tells a read from a
  // challenge response by this.
  std::string pay = payload.empty() ? "" : b64u(payload);
  // The signature covers the encoded text, so the body must carry these same two strings.
  std::string input = prot + "." + pay;
  auto sig = base::SignP256Raw(key, base::AsBytes(input));
  if (!sig) return Fail(sig.error());
  Json body = Json::object();
  body["protected"] = prot;
  body["payload"] = pay;
  body["signature"] = b64u(*sig);
  return body.dump();
}

// The counter is borrowed: it must outlive the client, which increments it before each request.
Client::Client(std::string directoryURL, base::PKey accountKey, std::atomic<int>* requests)
    : dirURL_(std::move(directoryURL)), key_(std::move(accountKey)), requests_(requests) {
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(30);
  o.maxBodyBytes = 1 << 20;
  http_ = http::Client(o);
}

base::Status Client::loadDirectory(const base::Context& ctx) {
  {
    // The lock isn't held during the fetch, so two first callers may both download the directory
    // and the later one wins. A failure leaves dir_ null, and the next call tries again.
    std::lock_guard<std::mutex> l(mu_);
    if (!dir_.is_null()) return {};
  }
  ++*requests_;
  auto r = http_.Get(ctx, dirURL_);
  if (!r) return Fail(base::Prefix("acme: directory: ", r.error()));
  if (r->status != 200) return Fail(problemError("directory", r->status, r->body));
  auto j = base::ParseJson(r->body);
  // These entries are indexed later without a presence check, so a directory lacking one is
  // refused here.
  if (!j || !j->is_object() || !j->contains("newNonce") || !j->contains("newAccount") || !j->contains("newOrder"))
    return base::Failf("acme: directory at {} is not an ACME directory", dirURL_);
  std::lock_guard<std::mutex> l(mu_);
  dir_ = *j;
  return {};
}

// Popping a pooled nonce ensures it is handed out once. With the pool empty, a HEAD request gets
// one, which goes straight to the caller. The directory must already be loaded.
base::Result<std::string> Client::nonce(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!nonces_.empty()) {
      std::string n = nonces_.back();
      nonces_.pop_back();
      return n;
    }
  }
  std::string url;
  {
    std::lock_guard<std::mutex> l(mu_);
    url = dir_["newNonce"].get<std::string>();
  }
  ++*requests_;
  http::ClientRequest req;
  req.method = "HEAD";
  req.url = url;
  auto r = http_.Do(ctx, req);
  if (!r) return Fail(base::Prefix("acme: nonce: ", r.error()));
  std::string n = r->Header("Replay-Nonce");
  if (n.empty()) return Fail("acme: nonce: no Replay-Nonce in the answer");
  return n;
}

base::Result<Client::Answer> Client::Post(const base::Context& ctx, const std::string& url, const std::string& payload,
                                          bool useJWK, const std::string& accept) {
  if (auto st = loadDirectory(ctx); !st) return Fail(st.error());
  // The nonce is part of the signed header, so a retry has to sign again. Attempts 0 to 4 may
  // retry on badNonce, which makes six sends at most.
  for (int attempt = 0;; ++attempt) {
    auto n = nonce(ctx);
    if (!n) return Fail(n.error());
    Json prot = Json::object();
    prot["alg"] = "ES256";
    std::string kid;
    {
      std::lock_guard<std::mutex> l(mu_);
      kid = kid_;
    }
    if (useJWK || kid.empty()) {
      prot["jwk"] = jwk(key_);
    } else {
      prot["kid"] = kid;
    }
    prot["nonce"] = *n;
    prot["url"] = url;
    auto body = signJWS(key_, prot, payload);
    if (!body) return Fail(body.error());
    ++*requests_;
    http::HeaderList hs = {{"Content-Type", "application/jose+json"}};
    if (!accept.empty()) hs.emplace_back("Accept", accept);
    auto r = http_.Post(ctx, url, *body, hs);
    if (!r) return Fail(base::Prefix("acme: ", r.error()));
    // Stored before the status check, so that a badNonce answer can supply the nonce for its own
    // retry.
    if (std::string rn = r->Header("Replay-Nonce"); !rn.empty()) {
      std::lock_guard<std::mutex> l(mu_);
      nonces_.push_back(rn);
    }
    if (r->status >= 400) {
      auto err = problemError("request", r->status, r->body);
      const Problem* p = err.As<Problem>();
      if (p && p->type == "urn:ietf:params:acme:error:badNonce" && attempt < 5) continue;
      return Fail(err);
    }
    Answer a;
    a.status = r->status;
    a.location = r->Header("Location");
    a.raw = r->body;
    a.body = Json::object();
    // With an Accept type given, the answer may not be JSON (a PEM chain, for example): body stays
    // an empty object and the caller reads raw.
    if (accept.empty() && !r->body.empty()) {
      auto j = base::ParseJson(r->body);
      if (!j || !j->is_object()) return base::Failf("acme: answer from {} is not a JSON object", url);
      a.body = *j;
    }
    return a;
  }
}

base::Status Client::Register(const base::Context& ctx) {
  if (auto st = loadDirectory(ctx); !st) return st;
  std::string url;
  {
    std::lock_guard<std::mutex> l(mu_);
    url = dir_["newAccount"].get<std::string>();
    // Cleared first, so a failed registration leaves no account URL and the manager registers
    // again on its next use.
    kid_.clear();
  }
  Json p = Json::object();
  p["termsOfServiceAgreed"] = true;
  // mu_ must be free here, because Post locks it too and std::mutex isn't recursive.
  auto a = Post(ctx, url, p.dump(), true);
  if (!a) return Fail(base::Prefix("acme: register: ", a.error()));
  if (a->location.empty()) return Fail("acme: register: no account URL in the answer");
  std::lock_guard<std::mutex> l(mu_);
  kid_ = a->location;
  return {};
}

base::Result<std::string> Client::NewOrderURL(const base::Context& ctx) {
  if (auto st = loadDirectory(ctx); !st) return Fail(st.error());
  std::lock_guard<std::mutex> l(mu_);
  return dir_["newOrder"].get<std::string>();
}

// ---- certificates ----

namespace {
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
  void operator()(X509_REQ* x) const { X509_REQ_free(x); }
  void operator()(BIO* b) const { BIO_free(b); }
};
}  // namespace

base::Result<net::TLSCertificatePtr> tlsALPNCert(const std::string& name, const std::string& keyAuth) {
  auto key = base::GenerateP256();
  if (!key) return Fail(key.error());
  // id-pe-acmeIdentifier, critical, holding OCTET STRING(SHA-256(keyAuth)).
  auto digest = base::SHA256(keyAuth);
  // DER by hand: tag 0x04, length 0x20, then the 32 digest bytes, 34 in all. One length byte is
  // enough below 128.
  base::CertExtension acmeID{"1.3.6.1.5.5.7.1.31", true, base::Bytes(2 + digest.size())};
  acmeID.der[0] = 0x04;
  acmeID.der[1] = uint8_t(digest.size());
  std::copy(digest.begin(), digest.end(), acmeID.der.begin() + 2);
  auto certPEM = base::SelfSignedCert(*key, {name}, 7, {acmeID});
  if (!certPEM) return Fail(base::Prefix("acme: challenge certificate: ", certPEM.error()));
  auto keyPEM = base::PrivateKeyToPEM(*key);
  if (!keyPEM) return Fail(keyPEM.error());
  return net::TLSCertificate::FromPEM(*certPEM, *keyPEM);
}

base::Result<base::Bytes> makeCSR(const base::PKey& key, const std::string& name) {
  std::unique_ptr<X509_REQ, X509Free> req(X509_REQ_new());
  X509_REQ_set_version(req.get(), 0);
  X509_NAME* nm = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_txt(nm, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), key.get());
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  std::string san = "DNS:" + name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  if (!ext) {
    // The stack is still empty here, so freeing the stack alone is enough; after the push,
    // pop_free releases the extension too.
    sk_X509_EXTENSION_free(exts);
    return Fail("acme: csr name");
  }
  sk_X509_EXTENSION_push(exts, ext);
  X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // Signing comes last because the signature covers the subject, key and extensions set above.
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) == 0) return Fail("acme: csr signature");
  // The first call only measures. The second advances the pointer it is given, hence the separate
  // p.
  int n = i2d_X509_REQ(req.get(), nullptr);
  base::Bytes out(size_t(n > 0 ? n : 0));
  unsigned char* p = out.data();
  i2d_X509_REQ(req.get(), &p);
  return out;
}

base::Result<int64_t> notAfter(std::string_view chainPEM) {
  // The BIO reads chainPEM in place, and one PEM read yields the first certificate, the leaf.
  std::unique_ptr<BIO, X509Free> b(BIO_new_mem_buf(chainPEM.data(), int(chainPEM.size())));
  std::unique_ptr<X509, X509Free> x(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!x) return Fail("acme: no certificate in the chain");
  struct tm t {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x.get()), &t) != 1) return Fail("acme: bad notAfter");
  // timegm reads the fields as UTC, whatever the local zone: 1970-01-02 00:00:00 gives 86400.
  return int64_t(timegm(&t));
}

}  // namespace acme
