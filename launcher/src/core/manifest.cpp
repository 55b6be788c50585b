/*
 * Fetches a release list and its detached signature over HTTP, decodes the list strictly and
 * decides which release the launcher should install. FetchManifest hands out a Manifest only after
 * the JSON decoded and the signature matched the raw bytes. Plan then works on such a Manifest
 * without any I/O: it settles the channel, picks the newest release there with SemverCompare and
 * looks for the artifact of the platform. Failures travel as base::Result or base::Status errors,
 * and no state is kept between calls.
 */
#include "launcher/src/core/manifest.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "base/url.h"
#include "platform/http/client.h"

namespace launcher {

namespace {

constexpr const char* kUserAgent = "LanternWeir-Launcher/1";

// True only for failures of the exchange itself. An error that carries no ClientError, or one of
// another kind, counts as not network.
bool IsNetwork(const base::Error& e) {
  const http::ClientError* ce = e.As<http::ClientError>();
  if (!ce) return false;
  return ce->kind == http::ErrorKind::Transport || ce->kind == http::ErrorKind::Timeout ||
         ce->kind == http::ErrorKind::Stalled;
}

// Strict record decoding: keys match ignoring case; any other key fails.
using Json = base::Json;

// Looks at key names only; the value types are checked later by Str and the decoders. Each decoder
// runs it first, because Field expects an object.
base::Status CheckKeys(const Json& obj, std::initializer_list<std::string_view> known, std::string_view record) {
  if (!obj.is_object()) return base::Failf("json: cannot unmarshal {} into {}", obj.type_name(), record);
  for (const auto& [k, v] : obj.items()) {
    bool ok = false;
    for (auto n : known) ok = ok || base::EqualFold(k, n);
    if (!ok) return base::Failf("json: unknown field {}", base::Quote(k));
  }
  return {};
}

// Returns a pointer into obj, valid only while obj lives, or null if the key is absent. "Version"
// and "version" in one record both pass CheckKeys, so a choice between them has to be made here.
const Json* Field(const Json& obj, std::string_view key) {
  // An exact match wins over a case-folded one.
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (const auto& [k, v] : obj.items()) {
    if (base::EqualFold(k, key)) return &v;
  }
  return nullptr;
}

// An absent or null value succeeds and leaves out untouched, so the field keeps its default. Only
// a value of another type is an error.
base::Status Str(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Field(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return base::Failf("json: cannot unmarshal {} into field {} of type string", v->type_name(), key);
  out = v->get<std::string>();
  return {};
}

base::Result<Artifact> DecodeArtifact(const Json& j) {
  if (auto st = CheckKeys(j, {"os", "arch", "url", "sha256", "signature", "format"}, "Artifact"); !st)
    return base::Fail(st.error());
  Artifact a;
  // Pairs each key with the address of the member it fills. None is required: a record without
  // "format" just leaves Format empty.
  for (auto [k, p] : {std::pair{"os", &a.OS}, {"arch", &a.Arch}, {"url", &a.URL}, {"sha256", &a.SHA256},
                      {"signature", &a.Signature}, {"format", &a.Format}}) {
    if (auto st = Str(j, k, *p); !st) return base::Fail(st.error());
  }
  return a;
}

base::Result<Version> DecodeVersion(const Json& j) {
  if (auto st = CheckKeys(j, {"version", "channel", "created_at", "notes", "artifacts"}, "Version"); !st)
    return base::Fail(st.error());
  Version v;
  for (auto [k, p] : {std::pair{"version", &v.Version_}, {"channel", &v.Channel}, {"notes", &v.Notes}}) {
    if (auto st = Str(j, k, *p); !st) return base::Fail(st.error());
  }
  std::string created;
  if (auto st = Str(j, "created_at", created); !st) return base::Fail(st.error());
  // Str has already refused a value that is not a string. Without this check a missing date would
  // reach the parser as empty text; instead it leaves CreatedAt at its default.
  if (const Json* c = Field(j, "created_at"); c && !c->is_null()) {
    auto t = base::ParseRFC3339(created);
    if (!t) return base::Failf("json: created_at: {}", t.error().Text());
    v.CreatedAt = *t;
  }
  if (const Json* arts = Field(j, "artifacts"); arts && !arts->is_null()) {
    if (!arts->is_array()) return base::Failf("json: cannot unmarshal {} into field artifacts", arts->type_name());
    for (const auto& a : *arts) {
      // One bad artifact fails its version and with it the whole manifest; entries are not
      // skipped.
      auto d = DecodeArtifact(a);
      if (!d) return base::Fail(d.error());
      v.Artifacts.push_back(std::move(*d));
    }
  }
  return v;
}

}  // namespace

base::Result<Manifest> ParseManifest(std::string_view data) {
  auto j = base::ParseJson(data);
  if (!j) return base::Fail(j.error());
  if (auto st = CheckKeys(*j, {"manifest_version", "versions"}, "Manifest"); !st) return base::Fail(st.error());
  Manifest m;
  if (const Json* mv = Field(*j, "manifest_version"); mv && !mv->is_null()) {
    // The string "1" is refused rather than converted.
    if (!mv->is_number_integer()) return base::Fail("json: cannot unmarshal manifest_version into an integer");
    m.ManifestVersion = mv->get<int64_t>();
  }
  // A document without versions still decodes. FetchManifest and Plan each turn the empty list
  // into an error of their own.
  if (const Json* vs = Field(*j, "versions"); vs && !vs->is_null()) {
    if (!vs->is_array()) return base::Failf("json: cannot unmarshal {} into field versions", vs->type_name());
    for (const auto& v : *vs) {
      auto d = DecodeVersion(v);
      if (!d) return base::Fail(d.error());
      m.Versions.push_back(std::move(*d));
    }
  }
  return m;
}

base::Result<std::string> FetchURL(const std::string& url) {
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(10);
  o.maxRedirects = 10;
  http::Client c(o);
  auto r = c.Get(base::Context::Background(), url, {{"User-Agent", kUserAgent}});
  if (!r) {
    base::Error e = r.error();
    // Keeps the error text and adds the NetworkError payload, so a caller can tell an unreachable
    // server from a bad answer without reading the text.
    if (IsNetwork(e)) e = base::Error::Wrap(e.Text(), e).With(NetworkError{});
    return base::Fail(e);
  }
  if (r->status == 200) return std::move(r->body);
  if (r->status == 403 || r->status == 404) return base::Fail(base::Error(url + ": not found").With(NotFound{}));
  // Other statuses, such as 500, carry neither NotFound nor NetworkError.
  return base::Failf("{}: status {}", url, r->status);
}

// Only an ending of exactly ".json" is replaced: "a/list.json" gives "a/list.sig.b64", while
// "a/list" gets the suffix appended and gives the same.
std::string SignatureURL(const std::string& u) {
  constexpr std::string_view ext = ".json";
  if (u.size() >= ext.size() && u.compare(u.size() - ext.size(), ext.size(), ext) == 0)
    return u.substr(0, u.size() - ext.size()) + ".sig.b64";
  return u + ".sig.b64";
}

base::Result<Manifest> FetchManifest(const std::string& url, const std::string& publicKeyPEM,
                                     const FetchOptions& opts) {
  // The listing decides what code is fetched, so it travels only over TLS;
  // tests may reach a loopback server in the clear.
  auto parsed = base::ParseURL(url);
  bool loopback = parsed && (parsed->host.starts_with("127.") || parsed->host.starts_with("localhost") ||
                             parsed->host.starts_with("[::1]"));
  if (!parsed || !(parsed->scheme == "https" || (opts.allowLoopbackHTTP && parsed->scheme == "http" && loopback)))
    return base::Failf("manifest: {} is not an https address", base::Quote(url));

  // Both files are fetched at once: every start waits for this check, and
  // the two round trips are independent. The thread ends before we return.
  base::Result<std::string> sig = base::Fail("manifest signature: not fetched");
  // The thread writes sig by reference, so sig may not be read before the join. No return may be
  // put between here and the join either: destroying a joinable std::thread ends the program.
  std::thread sigFetch([&] { sig = FetchURL(SignatureURL(url)); });
  auto body = FetchURL(url);
  sigFetch.join();
  // The errors of the manifest itself come first, so if both fetches fail the caller sees the
  // "manifest: " one.
  if (!body) return base::Fail(base::Prefix("manifest: ", body.error()));
  auto m = ParseManifest(*body);
  if (!m) return base::Fail(base::Prefix("manifest parse: ", m.error()));
  if (m->Versions.empty()) return base::Fail("manifest: no versions");
  // A missing signature refuses the manifest like a wrong one: without it an
  // attacker who can serve files could pick which signed release we install.
  if (!sig) return base::Fail(base::Prefix("manifest signature: ", sig.error()));
  auto key = ParseEd25519PublicKeyPEM(publicKeyPEM);
  if (!key) return base::Fail(base::Prefix("manifest signature: ", key.error()));
  // The signature covers the bytes as served, so the check takes *body and not anything rebuilt
  // from m. Trimming allows for a newline at the end of the signature file.
  if (auto st = VerifyEd25519B64(*key, base::AsBytes(*body), base::TrimSpace(*sig)); !st)
    return base::Fail(base::Prefix("manifest signature: ", st.error()));
  return m;
}

base::Result<base::Bytes> ParseEd25519PublicKeyPEM(std::string_view pem) {
  // The BIO reads straight from the caller's memory without a copy, so pem must stay alive until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  if (!bio) return base::Fail("verify: out of memory");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  if (!ok) return base::Fail("verify: invalid PEM");
  // d2i_PUBKEY moves the pointer it is given. It gets the copy p, so that data still holds the
  // start of the buffer for OPENSSL_free.
  const unsigned char* p = data;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!key) return base::Fail("verify: x509: malformed public key");
  base::Bytes out(32);
  // In and out value: the room in the buffer before the call, the bytes written after it.
  size_t n = out.size();
  bool ed = EVP_PKEY_id(key) == EVP_PKEY_ED25519 && EVP_PKEY_get_raw_public_key(key, out.data(), &n) == 1 && n == 32;
  EVP_PKEY_free(key);
  if (!ed) return base::Fail("verify: not an Ed25519 public key");
  return out;
}

base::Status VerifyEd25519B64(std::span<const uint8_t> pub, std::span<const uint8_t> data, std::string_view sigB64) {
  auto sig = base::Base64Decode(sigB64, base::B64::Std);
  if (!sig) return base::Fail(sig.error());
  // Ed25519 signatures are always 64 bytes; another length gets its own error before any
  // verification is tried.
  if (sig->size() != 64) return base::Fail("verify: wrong signature size");
  if (!base::Ed25519Verify(pub, data, *sig)) return base::Fail("verify: ed25519 verification failed");
  return {};
}

namespace {

// The dotted numbers, and the parts after the first dash. An empty pre marks a full release.
struct Semver {
  int64_t n[3] = {0, 0, 0};
  std::vector<std::string> pre;
};

// Has no failure result: a number that is missing or unreadable stays 0. "1.0.0-rc.5" gives 1, 0,
// 0 and the parts "rc" and "5"; "1.2" gives 1, 2, 0.
Semver ParseSemver(std::string_view v) {
  Semver s;
  size_t dash = v.find('-');
  std::string_view core = v.substr(0, dash);
  for (int i = 0; i < 3; ++i) {
    size_t dot = core.find('.');
    std::string_view piece = core.substr(0, dot);
    // The sign test makes "+1" read as 0, not 1.
    if (auto x = base::ParseInt(piece); x && !piece.empty() && piece[0] != '+' && piece[0] != '-') s.n[i] = *x;
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  if (dash != std::string_view::npos) {
    std::string cur;
    // Every character that is not a letter or digit separates parts, and empty parts are dropped,
    // so "a-b" and "a.b" both give "a", "b".
    for (char ch : v.substr(dash + 1)) {
      if (std::isalnum(static_cast<unsigned char>(ch))) {
        cur += ch;
      } else if (!cur.empty()) {
        s.pre.push_back(std::move(cur));
        cur.clear();
      }
    }
    if (!cur.empty()) s.pre.push_back(std::move(cur));
  }
  return s;
}

// The value of a part made of digits only. Nothing comes back for other text or for a number too
// large for int64, and SemverCompare then treats the part as a word.
std::optional<int64_t> Num(const std::string& s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return base::ParseInt(s);
}

}  // namespace

// Returns -1, 0 or 1. The numbers decide first, then the pre-release parts from left to right.
int SemverCompare(std::string_view a, std::string_view b) {
  Semver x = ParseSemver(a), y = ParseSemver(b);
  for (int i = 0; i < 3; ++i) {
    if (x.n[i] != y.n[i]) return x.n[i] < y.n[i] ? -1 : 1;
  }
  if (x.pre.empty() && y.pre.empty()) return 0;
  // With equal numbers the full release ranks above its pre-releases: 1.0.0 is newer than
  // 1.0.0-rc.5.
  if (x.pre.empty()) return 1;
  if (y.pre.empty()) return -1;
  for (size_t i = 0; i < std::min(x.pre.size(), y.pre.size()); ++i) {
    const std::string &p = x.pre[i], &q = y.pre[i];
    if (p == q) continue;
    auto np = Num(p), nq = Num(q);
    // Numeric parts compare by value, so alpha.10 is above alpha.9, which text order would
    // reverse.
    if (np && nq) {
      if (*np != *nq) return *np < *nq ? -1 : 1;
      return p < q ? -1 : 1;  // leading zeros: order by text, consistently
    }
    // A number ranks below a word: rc.2 comes before rc.x.
    if (np) return -1;
    if (nq) return 1;
    return p < q ? -1 : 1;
  }
  // All shared parts are equal, so the longer list is newer: rc comes before rc.1.
  if (x.pre.size() == y.pre.size()) return 0;
  return x.pre.size() < y.pre.size() ? -1 : 1;
}

// Beta users also get stable releases. Any other name, a misspelt one included, reads as stable.
std::vector<std::string> ChannelsFor(std::string_view channel) {
  if (base::ToLower(base::TrimSpace(channel)) == "beta") return {"beta", "stable"};
  return {"stable"};
}

// An installed version with a dash stays on beta whatever is desired, so a pre-release keeps
// receiving updates.
std::string DetermineChannel(std::string_view installedVersion, std::string_view desired) {
  if (installedVersion.find('-') != std::string_view::npos) return "beta";
  if (!desired.empty()) return base::ToLower(desired);
  return "stable";
}

// Leaves out unchanged when it returns false. Equal versions are settled by the later CreatedAt;
// if that is equal too, the earlier entry stays.
bool PickLatestForChannels(const Manifest& m, const std::vector<std::string>& channels, Version& out) {
  std::set<std::string> set;
  for (const auto& c : channels) set.insert(base::ToLower(base::TrimSpace(c)));
  bool found = false;
  for (const auto& v : m.Versions) {
    if (!set.contains(base::ToLower(v.Channel))) continue;
    int c = found ? SemverCompare(v.Version_, out.Version_) : 1;
    if (!found || c > 0 || (c == 0 && v.CreatedAt > out.CreatedAt)) {
      out = v;
      found = true;
    }
  }
  return found;
}

namespace {
// The date leads here and the version only breaks ties, the reverse of PickLatestForChannels.
bool PickLatestAny(const Manifest& m, Version& out) {
  bool found = false;
  for (const auto& v : m.Versions) {
    if (!found || v.CreatedAt > out.CreatedAt ||
        (v.CreatedAt == out.CreatedAt && SemverCompare(v.Version_, out.Version_) > 0)) {
      out = v;
      found = true;
    }
  }
  return found;
}
}  // namespace

base::Result<PlanOutcome> Plan(const PlanInput& in) {
  if (in.Manifest_.Versions.empty()) return base::Fail(std::string(kErrEmptyManifest));
  PlanOutcome out;
  out.Channel = DetermineChannel(in.Installed.Version, in.DesiredChannel);
  Version best;
  if (!PickLatestForChannels(in.Manifest_, ChannelsFor(out.Channel), best)) {
    // Without the fallback an empty channel is an error. With it, Channel still names the channel
    // asked for, and only Reason tells of the switch.
    if (!in.FallbackToAnyChannel) return base::Fail(std::string(kErrNoVersionInChannel));
    if (!PickLatestAny(in.Manifest_, best)) return base::Fail(std::string(kErrEmptyManifest));
    out.Reason = "no release in desired channel; fell back to newest available";
  }
  const Artifact* art = nullptr;
  for (const auto& a : best.Artifacts) {
    if (a.OS == in.GOOS && a.Arch == in.GOARCH) {
      art = &a;
      break;
    }
  }
  // An older release that does have a matching artifact is not tried.
  if (!art) return base::Fail(std::string(kErrNoArtifactForTarget));
  out.Target = best;
  out.Artifact_ = *art;
  bool none = base::TrimSpace(in.Installed.Version).empty();
  // Only a strictly newer version installs, so a manifest that lists just 0.9.0 never downgrades
  // 1.0.0. Target is filled in either way.
  out.NeedInstall = none || SemverCompare(best.Version_, in.Installed.Version) == 1;
  if (out.NeedInstall && out.Reason.empty()) out.Reason = none ? "not installed" : "newer version available";
  return out;
}

}  // namespace launcher
