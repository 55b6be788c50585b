/*
 * Looks up a domain's published record over DNS-over-HTTPS and checks the names and keys it is
 * built from. LookupRecord builds the record name, has query ask each entry of Resolvers, and
 * returns a result only if the answers are equal. Within query, parseRecord reads one TXT answer
 * at a time and Merge gathers the valid ones into a single LookupResult. Both Base64 checks,
 * Is32ByteKey and base64Bytes, go through DecodePaddedStd. The only state kept between calls is
 * the shared HTTP client; environment settings are read afresh on each call.
 */
#include "dnsid/record.h"

#include <cctype>
#include <chrono>
#include <cstdlib>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/http/client.h"

namespace dnsid {
namespace {

// An unset variable and a blank one both come back empty, so callers need just one test before
// using their default.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(base::TrimSpace(v));
}

int B64Val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Padded standard Base64 as keys travel in records and registrations. Unused
// trailing bits are not checked, so every text that peers accept decodes.
bool DecodePaddedStd(std::string_view s, std::vector<uint8_t>& out) {
  out.clear();
  if (s.size() % 4 != 0) return false;
  // Only the last two places may hold padding. A "=" anywhere earlier fails the alphabet check
  // below, so the -1 of B64Val never reaches the shifts.
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') pad++;
  if (s.size() >= 2 && s[s.size() - 2] == '=') pad++;
  for (size_t i = 0; i < s.size() - pad; i++) {
    if (B64Val(s[i]) < 0) return false;
  }
  // Each group of four characters fills 24 bits from the top, at shifts 18, 12, 6 and 0. "TWFu"
  // gives 19, 22, 5, 46 and so the bytes of "Man"; a last group with one "=" yields two bytes,
  // with two "=" one byte.
  for (size_t i = 0; i < s.size(); i += 4) {
    uint32_t v = 0;
    int chars = 0;
    for (size_t k = 0; k < 4; k++) {
      char c = s[i + k];
      if (c == '=') break;
      v |= static_cast<uint32_t>(B64Val(c)) << (18 - 6 * k);
      chars++;
    }
    if (chars < 4 && i + 4 != s.size()) return false;
    if (chars < 2) return false;
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (chars >= 3) out.push_back(static_cast<uint8_t>(v >> 8));
    if (chars == 4) out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

bool Is32ByteKey(std::string_view v) {
  std::vector<uint8_t> b;
  // Empty text decodes successfully to no bytes, so the size test is what rejects it. A 32-byte
  // key is 44 characters: ten full groups and one that ends in a single "=".
  return DecodePaddedStd(v, b) && b.size() == 32;
}

// Keys and nodes add up over several records, while for Via and Fallback the last non-empty value
// wins.
void Merge(LookupResult& into, const ParsedRecord& r) {
  into.Present = true;
  into.Rec.Keys.insert(r.Keys.begin(), r.Keys.end());
  into.Rec.Nodes.insert(r.Nodes.begin(), r.Nodes.end());
  if (!r.Via.empty()) into.Rec.Via = r.Via;
  if (!r.Fallback.empty()) into.Rec.Fallback = r.Fallback;
}

bool SameRecord(const LookupResult& a, const LookupResult& b) {
  // Present is compared too, so a valid record without any fields differs from no record at all.
  return a.Present == b.Present && a.Rec.Keys == b.Rec.Keys && a.Rec.Nodes == b.Rec.Nodes && a.Rec.Via == b.Rec.Via &&
         a.Rec.Fallback == b.Rec.Fallback;
}

// One client for every lookup: a whole request, answer included, in 6 s.
const http::Client& DoHClient() {
  static const http::Client c([] {
    http::ClientOptions o;
    o.timeout = std::chrono::seconds(6);
    o.connectTimeout = std::chrono::seconds(6);
    o.maxBodyBytes = 1u << 20;
    return o;
  }());
  return c;
}

}  // namespace

base::Error ErrCNAME() { return base::Error("dnsid: record name is a CNAME; refusing").With(Err::CNAME); }
base::Error ErrResolversDisagree() { return base::Error("dnsid: resolvers disagree").With(Err::ResolversDisagree); }

bool ValidDomain(std::string_view name) {
  std::string s = base::ToLower(name);
  if (s.size() < 3 || s.size() > 253) return false;
  int labels = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view label =
        std::string_view(s).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // The empty-label test also turns away a leading dot, a doubled dot and a trailing dot, as in
    // "example.com.".
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    labels++;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

std::string Cluster() {
  std::string v = base::ToLower(Env("LANTERNWEIR_CLUSTER"));
  return v.empty() ? std::string(kDefaultCluster) : v;
}

std::string HostName(std::string_view hostport) {
  std::string_view s = base::TrimSpace(hostport);
  std::string host(s);
  // Text that does not split into host and port is kept whole, so a bare host name passes through.
  if (auto hp = base::SplitHostPort(s)) host = hp->first;
  std::string_view h = host;
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  return base::ToLower(h);
}

std::string RecordName(std::string_view domain) { return "_lanternweir." + base::ToLower(domain); }
std::string KeyString(std::span<const uint8_t> key) { return base::Base64Encode(key, base::B64::Std); }
std::string RecordValue(std::span<const uint8_t> key) { return "v=lw1 k=" + KeyString(key); }

bool base64Bytes(std::string_view text, size_t n, std::vector<uint8_t>* out) {
  // Bounds the work before decoding: for n = 32, text over 128 characters is refused unread.
  if (text.empty() || text.size() > 4 * n) return false;
  for (char c : text) {
    if (B64Val(c) < 0 && c != '=') return false;
  }
  std::vector<uint8_t> b;
  if (!DecodePaddedStd(text, b) || b.size() != n) return false;
  // The caller's vector is written only on success and keeps its old content otherwise.
  if (out != nullptr) *out = std::move(b);
  return true;
}

ParsedRecord parseRecord(std::string_view data) {
  // Join the character strings DNS split the record into, then drop the
  // outer quotes.
  std::string s;
  s.reserve(data.size());
  for (size_t i = 0; i < data.size();) {
    // The three characters quote, space, quote mark a split, so "abc" "def" becomes "abcdef" and a
    // key cut in two is whole again.
    if (data.substr(i, 3) == "\" \"") {
      i += 3;
      continue;
    }
    s.push_back(data[i++]);
  }
  std::string_view t = s;
  if (t.starts_with('"')) t.remove_prefix(1);
  if (t.ends_with('"')) t.remove_suffix(1);

  ParsedRecord r;
  std::string version;
  size_t i = 0;
  auto isSep = [](char c) { return c == ' ' || c == '\t' || c == ';'; };
  while (i < t.size()) {
    while (i < t.size() && isSep(t[i])) i++;
    size_t start = i;
    while (i < t.size() && !isSep(t[i])) i++;
    std::string_view field = t.substr(start, i - start);
    if (field.empty()) continue;
    // Splits at the first "=" only, so the padding at the end of a key stays in its value.
    size_t eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
    if (key == "v") {
      version = std::string(value);
    } else if (key == "k") {
      // A malformed key is dropped by itself; the rest of the record still counts.
      if (Is32ByteKey(value)) r.Keys.insert(std::string(value));
    } else if (key == "node") {
      if (Is32ByteKey(value)) r.Nodes.insert(std::string(value));
    } else if (key == "via") {
      std::string v = base::ToLower(value);
      if (ValidDomain(v)) r.Via = v;
    } else if (key == "fallback") {
      r.Fallback = base::ToLower(value);
    }
  }
  // The version may stand anywhere among the fields, and the last "v" decides. Without "lw1"
  // everything gathered is thrown away.
  r.Valid = version == "lw1";
  if (!r.Valid) return ParsedRecord{};
  return r;
}

std::vector<Resolver> Resolvers() {
  std::string primary = Env("LANTERNWEIR_DOH_PRIMARY");
  std::string secondary = Env("LANTERNWEIR_DOH_SECONDARY");
  if (primary.empty()) primary = kDefaultDoHPrimary;
  if (secondary.empty()) secondary = kDefaultDoHSecondary;
  return {
      {"cloudflare", "https://" + primary + "/dns-query?type=TXT&name="},
      {"google", "https://" + secondary + "/resolve?type=TXT&name="},
  };
}

base::Result<LookupResult> query(const base::Context& ctx, const std::string& label, const std::string& prefix,
                                 const std::string& name) {
  auto resp = DoHClient().Get(ctx, prefix + base::QueryEscape(name), {{"Accept", "application/dns-json"}});
  if (!resp) return std::unexpected(base::Wrapf(resp.error(), "{}: {}", label, resp.error().Text()));
  if (resp->status != 200) return base::Failf("{}: status {}", label, resp->status);
  auto j = base::ParseJson(resp->body);
  if (!j) return std::unexpected(base::Wrapf(j.error(), "{}: {}", label, j.error().Text()));
  if (!j->is_object()) return base::Failf("{}: json: answer is not an object", label);
  auto status = base::JsonInt(*j, "Status");
  if (!status) return std::unexpected(base::Wrapf(status.error(), "{}: {}", label, status.error().Text()));
  // DNS status 3 means that the name does not exist. That is an ordinary outcome, not a failure,
  // and normally ends below with Present false.
  if (*status != 0 && *status != 3) return base::Failf("{}: dns status {}", label, *status);

  LookupResult out;
  auto it = j->find("Answer");
  if (it == j->end() || it->is_null()) return out;
  if (!it->is_array()) return base::Failf("{}: json: Answer is not a list", label);
  for (const auto& a : *it) {
    // All three fields are read before the type is looked at, so one malformed entry of any type
    // fails the whole answer.
    auto aname = base::JsonString(a, "name");
    auto atype = base::JsonInt(a, "type");
    auto adata = base::JsonString(a, "data");
    for (const base::Error* e :
         {aname ? nullptr : &aname.error(), atype ? nullptr : &atype.error(), adata ? nullptr : &adata.error()}) {
      if (e != nullptr) return std::unexpected(base::Wrapf(*e, "{}: {}", label, e->Text()));
    }
    // Type 5 is a CNAME. It ends the query whatever name it carries, even if TXT answers before it
    // were already merged.
    if (*atype == 5) return std::unexpected(ErrCNAME());
    if (*atype != 16) continue;
    std::string n = base::ToLower(*aname);
    // Answers may spell the name fully qualified, with a final dot. The comparison needs `name` in
    // lower case without that dot, as RecordName gives it for a domain without one.
    if (n.ends_with('.')) n.pop_back();
    if (n != name) continue;
    ParsedRecord r = parseRecord(*adata);
    if (r.Valid) Merge(out, r);
  }
  return out;
}

base::Result<LookupResult> LookupRecord(const base::Context& ctx, std::string_view domain) {
  std::string name = RecordName(domain);
  std::vector<LookupResult> results;
  for (const auto& r : Resolvers()) {
    auto res = query(ctx, r.Label, r.Prefix, name);
    if (!res) return std::unexpected(res.error());
    results.push_back(std::move(*res));
  }
  for (size_t i = 1; i < results.size(); i++) {
    // Keys are compared as text, so two spellings of the same bytes count as disagreement. If both
    // resolvers find nothing they agree, and the caller gets a success with Present false.
    if (!SameRecord(results[0], results[i])) return std::unexpected(ErrResolversDisagree());
  }
  return results[0];
}

}  // namespace dnsid
