/*
 * Registers a domain with its node or through an upstream and turns the answer into an InfraToken.
 * Register and RegisterVia both lead to registerWith, which posts a signed request, parses a 200
 * answer with parseRegisterResponse and hands a signed one to checkAnswer, which compares it with
 * DNS. An unsigned node answer is judged by the certificate and the domain's record instead. Other
 * statuses become a RegisterError inside the returned error. The client version and the notice
 * callback are shared by the whole process, each behind its own mutex, and a version set later
 * affects only later requests.
 */
#include "wg/register.h"

#include <atomic>
#include <mutex>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "dnsid/record.h"
#include "dnsid/registration.h"
#include "platform/http/client.h"
#include "platform/net/net.h"
#include "wg/nodehttp.h"

namespace wg {

using base::Fail;
using base::Failf;

namespace {

std::mutex gVersionMu;
std::string gVersion = "dev";

// Trimmed and lower-cased, as domains and node names are compared.
std::string lower(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

// "ip/len" with the address in canonical form.
std::optional<std::string> canonicalPrefix(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string ip(s.substr(0, slash));
  // The endpoint parser expects a port, so a dummy 0 is added and dropped again below.
  auto e = net::Endpoint::Parse(base::JoinHostPort(ip, "0"));
  auto bits = base::ParseUint(s.substr(slash + 1), 128);
  if (!e || !bits || *bits > (e->v6 ? 128u : 32u)) return std::nullopt;
  return e->IP() + "/" + std::to_string(*bits);
}

constexpr size_t kMaxAnswer = 65536;
// In seconds, and applied in both directions.
constexpr int64_t kMaxSkew = 120;

}  // namespace

const std::string& ClientVersion() {
  std::lock_guard<std::mutex> l(gVersionMu);
  return gVersion;
}

void SetClientVersion(std::string v) {
  std::lock_guard<std::mutex> l(gVersionMu);
  gVersion = std::move(v);
}

// A DNS record to publish takes precedence over the other wordings. The update message needs
// MinVersion as well: "client_too_old" without it falls through to the plain status line.
std::string RegisterError::Error() const {
  if (!Record.empty()) return fmt::format("register: {} (publish {} TXT {})", Reason, Record, base::Quote(Value));
  if (Reason == "client_too_old" && !MinVersion.empty())
    return fmt::format("register: update required: the node needs v{} or newer", MinVersion);
  return fmt::format("register: server returned {}: {}", Status, Reason);
}

base::Result<InfraToken> Register(std::string_view domain, const identity::Identity* id) {
  std::string d = lower(domain);
  // Caught here because nodeAddr would turn an empty name into ":8443".
  if (d.empty()) return Fail("register: no domain");
  return registerWith(nodeAddr(d), d, id, false);
}

base::Result<InfraToken> RegisterVia(std::string_view upstream, std::string_view domain, const identity::Identity* id) {
  auto t = registerWith(upstream, domain, id, true);
  if (!t) return t;
  // Set only once the exchange has succeeded; errors pass through unchanged.
  t->Via = std::string(upstream);
  return t;
}

base::Result<ParsedAnswer> parseRegisterResponse(std::string_view domain, std::string_view body) {
  auto j = base::ParseJson(body);
  if (!j || !j->is_object())
    return Failf("register: parse response: {}", j ? std::string("not a JSON object") : j.error().Text());
  auto str = [&](const char* k) { return base::JsonString(*j, k); };
  // Checks the string fields up front, which is what allows *str(...) below to dereference without
  // a test of its own.
  for (const char* k : {"node_endpoint", "node_wg_ip", "server_wg_pub", "assigned_ip", "status", "min_version",
                        "latest_version", "pay_url", "price", "node", "signer", "sig"}) {
    if (auto s = str(k); !s) return Fail(base::Prefix("register: parse response: ", s.error()));
  }
  // The limit of 65535 keeps the cast to uint16_t below lossless.
  auto relay = base::JsonUint(*j, "relay_port", 65535);
  auto expires = base::JsonInt(*j, "expires_at");
  auto paid = base::JsonInt(*j, "paid_at");
  auto ts = base::JsonInt(*j, "ts");
  for (auto* r : {&expires, &paid, &ts})
    if (!*r) return Fail(base::Prefix("register: parse response: ", r->error()));
  if (!relay) return Fail(base::Prefix("register: parse response: ", relay.error()));

  std::string endpoint = *str("node_endpoint");
  auto ep = net::Endpoint::Parse(endpoint);
  // An IPv6 zone, as in fe80::1%eth0, has meaning only on the machine that names it, so it is
  // refused even where the parser takes it.
  if (!ep || endpoint.find('%') != std::string::npos)
    return Failf("register: node_endpoint {} is not ip:port", base::Quote(endpoint));
  std::string wgip = *str("node_wg_ip");
  // An empty node_wg_ip is allowed and stays empty in the token.
  if (!wgip.empty() && !net::Endpoint::Parse(base::JoinHostPort(wgip, "0")))
    return Failf("register: node_wg_ip {} is not an address", base::Quote(wgip));
  auto key = base::Base64Decode(*str("server_wg_pub"), base::B64::Std);
  if (!key || key->size() != 32) return Fail("register: server_wg_pub is not a 32-byte key");
  std::string assigned = *str("assigned_ip");
  auto canon = canonicalPrefix(assigned);
  if (!canon) return Failf("register: assigned_ip {} is not an address with a prefix", base::Quote(assigned));

  ParsedAnswer a;
  // Taken from the caller, not the answer. It goes into the signed text later, so a signature made
  // for another domain does not match.
  a.token.Domain = std::string(domain);
  a.token.NodeEndpoint = ep->String();
  a.token.NodeWGIP = wgip;
  a.token.ServerWGPub = *key;
  a.token.AssignedIP = *canon;
  a.token.RelayPort = uint16_t(*relay);
  a.token.ExpiresAt = *expires;
  a.token.Status = *str("status");
  a.token.MinVersion = *str("min_version");
  a.token.LatestVersion = *str("latest_version");
  a.token.PayURL = *str("pay_url");
  a.token.Price = *str("price");
  a.token.PaidAt = *paid;
  a.node = *str("node");
  a.signer = *str("signer");
  a.sig = *str("sig");
  a.ts = *ts;
  // The signature covers the texts as sent; the token keeps them canonical
  // (an IPv4-mapped endpoint unmapped, say), which may differ.
  a.endpointText = endpoint;
  a.serverWGPubText = *str("server_wg_pub");
  a.assignedText = assigned;
  return a;
}

// Form and age are checked before the DNS lookup, so a malformed or old answer costs no network
// traffic. The last two tests belong together: the record must list the signer, and the signer's
// key must have signed these very values. One without the other proves nothing about the answer.
base::Status checkAnswer(std::string_view upstreamHost, std::string_view clientWGKey, const ParsedAnswer& a) {
  const std::string &node = a.node, &signer = a.signer, &sig = a.sig;
  const int64_t ts = a.ts;
  if (signer.empty() || sig.empty()) return Fail("register: the answer is not signed");
  std::string nodeName = lower(node);
  if (nodeName.empty()) return Fail("register: the answer names no node");
  if (!dnsid::ValidDomain(nodeName))
    return Failf("register: the answer's node name {} is not a domain", base::Quote(node));
  int64_t d = base::UnixSeconds(base::Now()) - ts;
  // With the local clock at 1000, a ts from 880 to 1120 passes; the negative bound refuses answers
  // dated too far ahead.
  if (d > kMaxSkew || d < -kMaxSkew) return Fail("register: the upstream's answer is stale");
  auto signerKey = base::Base64Decode(signer, base::B64::Std);
  if (!signerKey || signerKey->size() != 32) return Fail("register: the upstream's signer is not a key");
  auto sigBytes = base::Base64Decode(sig, base::B64::Std);
  if (!sigBytes || sigBytes->size() != 64) return Fail("register: the upstream's signature is malformed");

  bool upstream = !upstreamHost.empty();
  // An upstream is looked up under the host that was contacted, so its answer cannot choose the
  // record it is measured against.
  std::string name = upstream ? lower(upstreamHost) : nodeName;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto rec = dnsid::LookupRecord(ctx, name);
  cancel();
  if (!rec)
    return Fail(
        base::Error::Wrap(fmt::format("register: cannot check {}'s key: {}", name, rec.error().Text()), rec.error()));
  // Keys are compared as the texts the record lists, never re-encoded.
  const auto& listed = upstream ? rec->Rec.Keys : rec->Rec.Nodes;
  // A missing record is refused just like a record without this key.
  if (!rec->Present || !listed.contains(std::string(signer)))
    return Failf("register: the answer is signed by a {} {} does not list", upstream ? "key" : "node key",
                 dnsid::RecordName(name));
  // The client's own WireGuard key is part of the text, so an answer signed for another client
  // does not verify. The node name enters trimmed and lower-cased, the address and key texts as
  // received.
  std::string canonical = dnsid::AnswerCanonical(a.token.Domain, clientWGKey, a.endpointText, a.serverWGPubText, ts,
                                                 a.assignedText, nodeName);
  if (!base::Ed25519Verify(*signerKey, canonical, *sigBytes))
    return Fail("register: the signature does not match the answer");
  return {};
}

namespace {
std::mutex gNoticeMu;
std::function<void(const std::string&)> gNotice;
std::atomic<bool> gNoticed{false};

void noticeOnce(const std::string& text) {
  // exchange sets the flag and returns its old value in one step, so when several threads arrive
  // together only one goes on.
  if (gNoticed.exchange(true)) return;
  std::function<void(const std::string&)> f;
  {
    std::lock_guard lk(gNoticeMu);
    // Copied under the lock and called outside it, so a callback may itself call SetRegisterNotice
    // without deadlock.
    f = gNotice;
  }
  if (f) {
    f(text);
  } else {
    base::Logger().Print(text);
  }
}
}  // namespace

void SetRegisterNotice(std::function<void(const std::string&)> f) {
  std::lock_guard lk(gNoticeMu);
  gNotice = std::move(f);
  gNoticed = false;
}

// With check set, the answer must carry a valid signature from the contacted host. Without it, a
// signature is checked if the answer shows any sign of one, and otherwise the certificate decides.
base::Result<InfraToken> registerWith(std::string_view endpoint, std::string_view domainIn,
                                      const identity::Identity* id, bool check) {
  if (id == nullptr) return Fail("register: no identity");
  std::string domain = lower(domainIn);
  if (!dnsid::ValidDomain(domain)) return Failf("register: not a domain: {}", base::Quote(domain));
  auto hp = base::SplitHostPort(endpoint);
  if (!hp)
    return Fail(base::Error::Wrap(fmt::format("register: endpoint {}: {}", base::Quote(endpoint), hp.error().Text()),
                                  hp.error()));
  auto reg = dnsid::NewRegistration(domain, domain, id->Ed25519Private, id->Ed25519Public, id->WGPublic, base::Now());
  if (!reg) return Fail(base::Prefix("register: ", reg.error()));
  reg->Version = ClientVersion();

  // An upstream shows a self-signed certificate and a node answers under the
  // user's own name: answers are trusted through their signature. The
  // certificate is still checked, and its outcome decides about a node's
  // unsigned answer below.
  http::ClientRequest req;
  req.method = "POST";
  req.url = "https://" + std::string(endpoint) + "/api/v1/register";
  // Host names the domain being registered, even when the endpoint is an upstream's address.
  req.headers = {{"Content-Type", "application/json"}, {"Host", domain}};
  req.body = reg->JSON();
  auto ans = nodeExchange(base::Context::Background(), req, kMaxAnswer, std::chrono::seconds(15));
  if (!ans) return Fail(base::Prefix("register: ", ans.error()));
  int status = ans->status;
  bool tlsVerified = ans->tlsVerified;
  const std::string& body = ans->body;

  if (status == 200) {
    auto a = parseRegisterResponse(domain, body);
    if (!a) return Fail(a.error());
    // Encoded as text because the signature covers the base64 form, not the raw bytes.
    std::string clientKey = base::Base64Encode(id->WGPublic);
    if (check) {
      if (auto st = checkAnswer(hp->first, clientKey, *a); !st) return Fail(st.error());
    } else if (!a->node.empty() || !a->signer.empty() || !a->sig.empty()) {
      // Any one of the three fields demands the full check, so an answer that lost only its
      // signature fails instead of passing as unsigned.
      if (auto st = checkAnswer("", clientKey, *a); !st) return Fail(st.error());
    } else if (!tlsVerified) {
      // Unsigned and over a connection whose certificate did not verify for
      // the node's name: anyone on the path could have written it. A domain
      // whose record names node keys expects its node to sign, so that is
      // refused; a node that neither signs nor holds a certificate for the
      // domain is otherwise the only way to register, and is accepted with a
      // notice.
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
      auto rec = dnsid::LookupRecord(ctx, domain);
      cancel();
      // A failed lookup is refused too, since it leaves open whether the record names node keys.
      if (!rec || (rec->Present && !rec->Rec.Nodes.empty())) return Fail("register: the answer is not signed");
      noticeOnce("register: the node's answer for " + domain +
                 " is neither signed nor sent over a verified certificate; it could not be authenticated");
    }
    // Copied after the checks, in the answer's own spelling; it stays empty for an unsigned
    // answer.
    a->token.Node = a->node;
    return a->token;
  }
  RegisterError re;
  re.Status = status;
  // Fields that cannot be read as strings become empty, so a badly formed refusal still produces
  // an error.
  if (auto j = base::ParseJson(body); j && j->is_object()) {
    re.Reason = base::JsonString(*j, "error").value_or("");
    re.Record = base::JsonString(*j, "record").value_or("");
    re.Value = base::JsonString(*j, "value").value_or("");
    re.MinVersion = base::JsonString(*j, "min_version").value_or("");
    re.LatestVersion = base::JsonString(*j, "latest_version").value_or("");
  }
  // A plain body "busy" with status 503 ends up as "register: server returned 503: busy".
  if (re.Reason.empty()) re.Reason = std::string(base::TrimSpace(body));
  // The error carries both the readable text and the struct, so callers can branch on the fields
  // without parsing the message.
  return Fail(base::Error(re.Error()).With(re));
}

}  // namespace wg
