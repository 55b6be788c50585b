/*
 * Queries the node behind a domain with HTTPS GET requests. Both fetchers normalise the domain, go
 * through nodeGet, which escapes the query and caps the answer's size, and accept only status 200.
 * FetchMe signs a canonical text first and returns the JSON as text, while FetchPayInfo decodes it
 * into a struct.
 */
#include "wg/account.h"

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "dnsid/record.h"
#include "dnsid/registration.h"
#include "wg/nodehttp.h"

namespace wg {

using base::Fail;
using base::Failf;

namespace {
std::string lowerTrim(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }
constexpr size_t kMaxNodeAnswer = 262144;

// The answer's "error", else its whole text trimmed.
std::string errorText(const std::string& body) {
  // A body that is not a JSON object, or whose "error" is unusable or empty, falls through to the
  // raw text, so a plain-text answer still reaches the error message.
  if (auto j = base::ParseJson(body); j && j->is_object()) {
    if (auto e = base::JsonString(*j, "error"); e && !e->empty()) return *e;
  }
  return std::string(base::TrimSpace(body));
}
}  // namespace

// Only the domain is lower-cased here, so the host must arrive normalised. Domain "A.org", key
// text "K", host "a.org" and time 5 give "lw1-me\na.org\nK\na.org\n5", with no newline at the end.
std::string MeCanonical(std::string_view domain, std::string_view keyText, std::string_view host, int64_t unix) {
  return fmt::format("lw1-me\n{}\n{}\n{}\n{}", base::ToLower(domain), keyText, host, unix);
}

base::Result<NodeGetAnswer> nodeGet(const base::Context& ctx, std::string_view domainIn, std::string_view path,
                                    const std::map<std::string, std::string>& query) {
  std::string domain = lowerTrim(domainIn);
  if (!dnsid::ValidDomain(domain)) return Failf("not a domain: {}", base::Quote(domain));
  std::string url = "https://" + nodeAddr(domain) + std::string(path);
  if (!query.empty()) {
    std::string q;
    for (const auto& [k, v] : query) {  // std::map: keys in sorted order
      if (!q.empty()) q += '&';
      // Base64 values can contain "+", which a query would otherwise deliver as a space.
      q += base::QueryEscape(k) + "=" + base::QueryEscape(v);
    }
    url += "?" + q;
  }
  http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  // The URL may hold the override from nodeAddr, so the domain is named here separately, without a
  // port.
  req.headers = {{"Host", domain}};
  auto a = nodeExchange(ctx, req, kMaxNodeAnswer, std::chrono::seconds(10));
  if (!a) return Fail(a.error());
  return NodeGetAnswer{a->body, a->status};
}

base::Result<std::string> FetchMe(const base::Context& ctx, std::string_view domainIn, const identity::Identity* id) {
  if (id == nullptr) return Fail("me: no identity");
  std::string domain = lowerTrim(domainIn);
  // One clock reading serves both the signed text and "ts"; two readings could differ and spoil
  // the signature.
  int64_t now = base::UnixSeconds(base::Now());
  std::string key = base::Base64Encode(id->Ed25519Public);
  auto sig = dnsid::Sign(id->Ed25519Private, MeCanonical(domain, key, domain, now));
  if (!sig) return Fail(base::Prefix("me: ", sig.error()));
  auto r = nodeGet(ctx, domain, "/api/v1/me",
                   {{"domain", domain}, {"id_pubkey", key}, {"ts", std::to_string(now)}, {"sig", *sig}});
  if (!r) return Fail(base::Prefix("me: ", r.error()));
  if (r->status != 200) return Failf("me: the node answered {}: {}", r->status, errorText(r->body));
  // Parsed only as a check; a JSON object cut short at the size cap fails here.
  auto j = base::ParseJson(r->body);
  if (!j) return Fail("me: the node's answer is not JSON");
  return r->body;
}

base::Result<PayInfo> FetchPayInfo(const base::Context& ctx, std::string_view domainIn) {
  std::string domain = lowerTrim(domainIn);
  auto r = nodeGet(ctx, domain, "/api/v1/pay", {{"domain", domain}});
  if (!r) return Fail(base::Prefix("pay: ", r.error()));
  if (r->status != 200) return Failf("pay: the node answered {}", r->status);
  auto j = base::ParseJson(r->body);
  if (!j) return Fail(base::Prefix("pay: ", j.error()));
  if (!j->is_object()) return Fail("pay: json: cannot unmarshal into PayInfo");
  PayInfo p;
  auto s = [&](const char* k, std::string* out) -> base::Status {
    auto v = base::JsonString(*j, k);
    if (!v) return Fail(v.error());
    *out = *v;
    return {};
  };
  auto n = [&](const char* k, int64_t* out) -> base::Status {
    auto v = base::JsonInt(*j, k);
    if (!v) return Fail(v.error());
    *out = *v;
    return {};
  };
  // The fields are all read before the loop starts, which then reports the first failure in this
  // order.
  for (auto st : {s("domain", &p.Domain), s("pay_url", &p.PayURL), s("price", &p.Price), n("paid_until", &p.PaidUntil),
                  n("paid_at", &p.PaidAt), s("status", &p.Status)}) {
    if (!st) return Fail(base::Prefix("pay: ", st.error()));
  }
  return p;
}

}  // namespace wg
