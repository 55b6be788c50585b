/*
 * Admits a downstream in one pass through handleRegister: checks on method, body and served domain
 * come first, then the DNS lookup and the verification against it, then the registry entry with
 * its device peer, and last the signed answer. A step that fails replies and returns, so later
 * steps build on the earlier ones. Revoke takes an admission back through the same registry, which
 * keeps entry and peer in step. Names and keys are prepared in the constructor, and requests only
 * read them.
 */
#include "chain/register_api.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/encoding.h"
#include "dnsid/registration.h"

namespace chain {
namespace {

// The same value with every object's keys in ascending byte order.
base::Json sortedKeys(const base::Json& v) {
  // Arrays keep their element order but are still walked, since an element may itself be an
  // object.
  if (v.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& e : v) out.push_back(sortedKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  base::Json out = base::Json::object();
  for (const auto& k : keys) out[k] = sortedKeys(v.at(k));
  return out;
}

// Up to `limit` bytes of the body; a read error ends it with what came so far.
std::string readUpTo(http::Body& b, size_t limit) {
  std::string out;
  uint8_t buf[4096];
  while (out.size() < limit) {
    // The last read is capped so the result never exceeds limit: with kMaxBody at 16384, that is
    // four full buffers. A longer body is cut without an error here and is left for the parser to
    // reject.
    size_t want = std::min(sizeof buf, limit - out.size());
    auto n = b.Read(std::span<uint8_t>(buf, want));
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

constexpr const char* kRevokedDetail = "its record no longer lists the key, or names another via=";

}  // namespace

PeerDevice PeerDevice::Of(const wg::ManagerPtr& mgr) {
  return PeerDevice{
      [mgr](std::span<const uint8_t> key, const wg::Prefix& allowed) { return mgr->AddPeer(key, allowed); },
      [mgr](std::span<const uint8_t> key) { return mgr->RemovePeer(key); }};
}

std::string HostPrefix(std::string_view ip) {
  return std::string(ip) + (ip.find(':') == std::string_view::npos ? "/32" : "/128");
}

void reply(http::ResponseWriter& w, int status, const base::Json& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(base::JsonCompact(sortedKeys(v)) + "\n");  // a client that left gets nothing more
}

Registrar::Registrar(Config c) : c_(std::move(c)) {
  // Lower-casing here lets a configured "Up.Example" match a record's via=up.example, because
  // handleRegister compares the two exactly.
  c_.name = base::ToLower(c_.name);
  for (const auto& d : c_.domains) domains_.insert(base::ToLower(d));
  if (!c_.lookup) c_.lookup = dnsid::LookupRecord;
  if (!c_.now) c_.now = base::Now;
  if (c_.id != nullptr) {
    serverWGPub_ = base::Base64Encode(c_.id->WGPublic);
    signer_ = base::Base64Encode(c_.id->Ed25519Public);
    priv_ = c_.id->Ed25519Private;
  }
  c_.id = nullptr;  // not kept: the caller's identity may go
}

// A plain memset just before the memory is freed could be optimized away; OPENSSL_cleanse is not.
Registrar::~Registrar() { OPENSSL_cleanse(priv_.data(), priv_.size()); }

http::HandlerPtr Registrar::Handler() {
  auto mux = std::make_shared<http::Mux>();
  mux->HandleFunc("/health", [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    (void)w.Write(std::string_view("ok\n"));  // a client that left gets nothing more
  });
  // The handler captures this, so the Registrar must outlive the mux and any request still running
  // on it.
  mux->HandleFunc("/api/v1/register", [this](http::ResponseWriter& w, http::Request& r) { handleRegister(w, r); });
  return mux;
}

void Registrar::handleRegister(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    w.WriteHeader(405);
    return;
  }
  std::string body = readUpTo(*r.body, kMaxBody);
  auto parsed = dnsid::ParseRegistration(body);
  if (!parsed) {
    const auto* ve = parsed.error().As<dnsid::VerifyError>();
    reply(w, 400, {{"error", ve ? ve->Reason : parsed.error().Text()}});
    return;
  }
  const dnsid::Registration& reg = *parsed;
  // Checked before the lookup, so a domain outside the configured list costs no DNS query.
  if (!domains_.empty() && !domains_.contains(reg.Domain)) {
    reply(w, 403, {{"error", "domain_not_served"}, {"domain", reg.Domain}});
    return;
  }

  // No lock is held across the lookup; its deadline ends with the request.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kLookupLimit);
  auto lookup = c_.lookup(ctx, reg.Domain);
  cancel();
  std::string recordName = dnsid::RecordName(reg.Domain);
  // A failed lookup or an absent record skips this check and is left to VerifyAgainst, which
  // receives the lookup result as it is. Coming first, a wrong via= is reported even when the time
  // stamp is stale too.
  if (lookup && lookup->Present && lookup->Rec.Via != c_.name) {
    c_.ev->emit(c_.now(), kRefused, reg.Domain, "not_chained_here: the record names via=" + lookup->Rec.Via);
    reply(w, 403,
          {{"error", "not_chained_here"},
           {"detail", "the record names via=" + lookup->Rec.Via},
           {"record", recordName},
           {"value", "v=lw1 via=" + c_.name}});
    return;
  }
  if (auto ok = dnsid::VerifyAgainst(reg, dnsid::HostName(r.host), c_.now(), lookup); !ok) {
    const auto* ve = ok.error().As<dnsid::VerifyError>();
    // An error of another type still gets a reply in the same form, with its text as the reason
    // and an empty detail.
    dnsid::VerifyError v = ve ? *ve : dnsid::VerifyError{ok.error().Text(), ""};
    c_.ev->emit(c_.now(), kRefused, reg.Domain, v.Reason);
    reply(w, 403,
          {{"error", v.Reason}, {"detail", v.Detail}, {"record", recordName}, {"value", "v=lw1 k=" + reg.IDPubkey}});
    return;
  }

  // The peer changes on the device under the registry lock, so a revocation
  // of the same domain sees the entry and its peer together.
  base::Status peer;
  // The callback reports device trouble through peer, separately from Upsert's own result, so both
  // have to be checked afterwards. When only the peer fails, the entry stays stored and a retry
  // adds the peer again.
  auto up = c_.reg->Upsert(reg.Domain, reg.IDPubkey, reg.WGPubkey, reg.TS, [&](const Upserted& u) {
    // A previous key means a handoff: the old key's peer goes before the new key is given the
    // tunnel address.
    if (!u.previousWGPubkey.empty()) {
      if (auto old = base::Base64Decode(u.previousWGPubkey)) {
        (void)c_.dev.RemovePeer(*old);  // an old key the device never had is no reason to refuse
      }
    }
    auto key = base::Base64Decode(u.entry.WGPubkey);
    if (!key) {
      peer = base::Fail(key.error());
      return;
    }
    auto allowed = wg::Prefix::Parse(HostPrefix(u.entry.IP));
    if (!allowed) {
      peer = base::Fail(allowed.error());
      return;
    }
    peer = c_.dev.AddPeer(*key, *allowed);
  });
  if (!up) {
    // The replay case is recognized by the registry's exact error text, so changing that wording
    // would turn this 403 into a 503.
    if (up.error().Text() == "replayed") {
      reply(w, 403, {{"error", "replayed"}});
    } else {
      reply(w, 503, {{"error", up.error().Text()}});
    }
    return;
  }
  if (!peer) {
    reply(w, 503, {{"error", "peer: " + peer.error().Text()}});
    return;
  }
  const Entry& e = up->entry;
  // Recorded only once the peer is on the device, so a registry or device failure leaves no event.
  c_.ev->emit(c_.now(), up->previousWGPubkey.empty() ? kAdmitted : kHandoff, reg.Domain,
              e.IP + "  id " + keyFingerprint(reg.IDPubkey));

  std::string endpoint = dnsid::CanonicalEndpoint(c_.endpoint);
  std::string assigned = HostPrefix(e.IP);
  int64_t ts = base::UnixSeconds(c_.now());
  auto sig = dnsid::Sign(priv_, dnsid::AnswerCanonical(reg.Domain, reg.WGPubkey, endpoint, serverWGPub_, ts, assigned,
                                                       c_.name));
  if (!sig) {
    reply(w, 503, {{"error", sig.error().Text()}});
    return;
  }
  reply(w, 200,
        {{"assigned_ip", assigned},
         {"expires_at", 0},
         {"node", c_.name},
         {"node_endpoint", endpoint},
         {"node_wg_ip", c_.chainIP},
         {"relay_port", 0},
         {"server_wg_pub", serverWGPub_},
         {"sig", *sig},
         {"signer", signer_},
         {"ts", ts}});
}

bool Registrar::Revoke(const Entry& seen) {
  // Equality of the whole entry shows whether anything changed since the copy was taken: after a
  // handoff the WireGuard key differs, so the entry stays.
  auto gone = c_.reg->RemoveIf(
      seen.Domain, [&](const Entry& now) { return now == seen; },
      [&](const Entry& e) {
        if (auto key = base::Base64Decode(e.WGPubkey)) {
          (void)c_.dev.RemovePeer(*key);  // a device error leaves nothing to undo: the entry is gone
        }
      });
  // Also reached when the entry is already gone, so a second call with the same copy returns false
  // and records no second event.
  if (!gone) return false;
  c_.ev->emit(c_.now(), kRevoked, seen.Domain, kRevokedDetail);
  return true;
}

}  // namespace chain
