/*
 * Builds, signs, parses and checks domain registrations. The sender's NewRegistration fills the
 * fields and signs the text Canonical makes from them; the receiver passes the body through
 * ParseRegistration and gives the result, with the record lookup, to VerifyAgainst, which rebuilds
 * the same text and checks the signature over it. Both sides must arrive at identical bytes, so
 * letter case and address spelling are evened out inside the text builders. Refusals are made by
 * Refuse and carry a VerifyError, from which a caller gets the reason and the HTTP status.
 */
#include "dnsid/registration.h"

#include <arpa/inet.h>

#include <cctype>
#include <limits>
#include <sstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"

namespace dnsid {
namespace {

// Parses the address to bytes and prints it back, so that different spellings of one address
// become equal: "2001:DB8:0:0::1" gives "2001:db8::1". The copy into a std::string supplies the
// terminating zero inet_pton needs. A host name gives nullopt.
std::optional<std::string> CanonicalAddr(std::string_view a) {
  std::string s(a);
  char buf[INET6_ADDRSTRLEN];
  unsigned char raw[16];
  if (inet_pton(AF_INET, s.c_str(), raw) == 1) {
    if (inet_ntop(AF_INET, raw, buf, sizeof buf) != nullptr) return std::string(buf);
  }
  if (inet_pton(AF_INET6, s.c_str(), raw) == 1) {
    if (inet_ntop(AF_INET6, raw, buf, sizeof buf) != nullptr) return std::string(buf);
  }
  return std::nullopt;
}

// "addr/bits" with a canonical address; the text itself otherwise.
std::string CanonicalPrefix(std::string_view p) {
  size_t slash = p.find('/');
  if (slash == std::string_view::npos) return std::string(p);
  auto addr = CanonicalAddr(p.substr(0, slash));
  std::string_view bitsText = p.substr(slash + 1);
  auto bits = base::ParseUint(bitsText, 128);
  // A length with a leading zero, such as "/08", leaves the text as given; the size test lets a
  // plain "/0" through.
  if (!addr || !bits || (bitsText.size() > 1 && bitsText[0] == '0')) return std::string(p);
  // Printed IPv6 addresses contain a colon and IPv4 ones do not. The parse above allows up to 128
  // bits, so the IPv4 limit of 32 needs its own test.
  bool v4 = addr->find(':') == std::string::npos;
  if (v4 && *bits > 32) return std::string(p);
  return *addr + "/" + std::to_string(*bits);
}

// Text and payload come from the same VerifyError, so the message and the reason a caller reads
// cannot differ.
base::Error Refuse(std::string reason, std::string detail = "") {
  VerifyError v{std::move(reason), std::move(detail)};
  return base::Error(v.Error()).With(v);
}

// A JSON number written as text, the form a number field may also take.
bool ValidNumberText(std::string_view s) {
  size_t i = 0;
  // Moves i past a run of digits and reports whether there was at least one, so "-", "1." and "1e"
  // are refused.
  auto digits = [&] {
    size_t st = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
    return i > st;
  };
  if (i < s.size() && s[i] == '-') i++;
  // A leading zero has to stand alone. For "05" the scan stops after the "0", and the final length
  // test refuses the rest.
  if (i < s.size() && s[i] == '0') {
    i++;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    i++;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (!digits()) return false;
  }
  return i == s.size();
}

// A decimal signed 64-bit integer, optional sign, nothing else.
std::optional<int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The magnitude is parsed unsigned, and a negative number may be one larger: 9223372036854775808
  // is accepted after "-" and refused without it.
  auto u = base::ParseUint(
      s, neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max()));
  if (!u) return std::nullopt;
  // The smallest value is returned directly, because its magnitude does not fit in int64_t and
  // could not be cast and then negated.
  if (neg)
    return *u == uint64_t(std::numeric_limits<int64_t>::max()) + 1 ? std::numeric_limits<int64_t>::min()
                                                                   : -static_cast<int64_t>(*u);
  return static_cast<int64_t>(*u);
}

}  // namespace

// The port is rewritten too: "[2001:DB8:0:0::1]:0443" becomes "[2001:db8::1]:443".
std::string CanonicalEndpoint(std::string_view ep) {
  auto hp = base::SplitHostPort(ep);
  if (!hp) return std::string(ep);
  auto addr = CanonicalAddr(hp->first);
  auto port = base::ParseUint(hp->second, 65535);
  if (!addr || !port) return std::string(ep);
  return base::JoinHostPort(*addr, static_cast<uint16_t>(*port));
}

// Reasons are matched by their text, so the strings here must change together with those in
// ParseRegistration. Otherwise a malformed body would be answered with 403.
int VerifyError::Status() const {
  if (Reason == "missing wg_pubkey" || Reason == "invalid wg_pubkey" ||
      Reason == "invalid domain, id_pubkey, ts or sig") {
    return 400;
  }
  return 403;
}

std::string Registration::JSON() const {
  base::Json j = base::Json::object();
  j["domain"] = Domain;
  j["wg_pubkey"] = WGPubkey;
  j["id_pubkey"] = IDPubkey;
  j["ts"] = TS;
  j["sig"] = Sig;
  if (!Version.empty()) j["version"] = Version;
  return base::JsonCompact(j);
}

// Version is not part of this text, so it can be set after signing. The keys go in unchanged
// because letter case is significant in Base64.
std::string Canonical(std::string_view domain, std::string_view wgKey, std::string_view idKey, std::string_view host,
                      int64_t ts) {
  std::string s = "lw1\n";
  s += base::ToLower(domain);
  s += '\n';
  s += wgKey;
  s += '\n';
  s += idKey;
  s += '\n';
  s += base::ToLower(host);
  s += '\n';
  s += std::to_string(ts);
  return s;
}

// The first line differs from that of Canonical, so a signature over a registration cannot match
// an answer. A change in line order or spelling here breaks agreement with a peer that still
// builds the old text.
std::string AnswerCanonical(std::string_view domain, std::string_view clientWGKey, std::string_view nodeEndpoint,
                            std::string_view serverWGKey, int64_t ts, std::string_view assignedIP,
                            std::string_view nodeName) {
  std::string s = "lw1-answer2\n";
  s += base::ToLower(domain);
  s += '\n';
  s += clientWGKey;
  s += '\n';
  s += CanonicalEndpoint(nodeEndpoint);
  s += '\n';
  s += serverWGKey;
  s += '\n';
  s += CanonicalPrefix(assignedIP);
  s += '\n';
  s += base::ToLower(nodeName);
  s += '\n';
  s += std::to_string(ts);
  return s;
}

base::Result<std::string> Sign(std::span<const uint8_t> priv64, std::string_view msg) {
  auto sig = base::Ed25519Sign(priv64, msg);
  if (!sig) return std::unexpected(base::Prefix("dnsid: sign: ", sig.error()));
  return base::Base64Encode(*sig, base::B64::Std);
}

base::Result<Registration> NewRegistration(std::string_view domain, std::string_view host,
                                           std::span<const uint8_t> idPriv, std::span<const uint8_t> idPub,
                                           std::span<const uint8_t> wgPub, base::SysTime now) {
  Registration r;
  r.Domain = base::ToLower(domain);
  r.WGPubkey = KeyString(wgPub);
  r.IDPubkey = KeyString(idPub);
  r.TS = base::UnixSeconds(now);
  // Signs the texts stored in r, which are the ones the receiver reads from the JSON. The host is
  // signed but not stored, so the receiver has to supply it.
  auto sig = Sign(idPriv, Canonical(r.Domain, r.WGPubkey, r.IDPubkey, host, r.TS));
  if (!sig) return std::unexpected(sig.error());
  r.Sig = std::move(*sig);
  return r;
}

base::Result<Registration> ParseRegistration(std::string_view body) {
  // Every fault in the shape of the body gets this reason, even when wg_pubkey is there: a numeric
  // domain is reported the same way.
  const auto missing = [] { return std::unexpected(Refuse("missing wg_pubkey")); };
  base::Json j;
  try {
    // Only the first JSON value counts; whatever follows it is ignored.
    std::istringstream in{std::string(body)};
    in >> j;
  } catch (const std::exception&) {
    return missing();
  }
  // A null body goes on with empty fields and is refused below for its empty wg_pubkey.
  if (!j.is_object() && !j.is_null()) return missing();
  Registration r;
  std::string tsText;
  if (j.is_object()) {
    for (auto [key, field] :
         {std::pair{"domain", &r.Domain}, std::pair{"wg_pubkey", &r.WGPubkey}, std::pair{"id_pubkey", &r.IDPubkey},
          std::pair{"sig", &r.Sig}, std::pair{"version", &r.Version}}) {
      // An absent key is no failure here, which is what lets version be left out; a value of the
      // wrong type is.
      auto v = base::JsonString(j, key);
      if (!v) return missing();
      *field = std::move(*v);
    }
    // The time is only reduced to text here and judged after wg_pubkey, so a bad key is reported
    // before a bad time.
    if (auto it = j.find("ts"); it != j.end() && !it->is_null()) {
      if (it->is_number_integer()) {
        // Unsigned values above the signed range stay refused below.
        tsText = it->is_number_unsigned() ? std::to_string(it->get<uint64_t>()) : std::to_string(it->get<int64_t>());
      } else if (it->is_number_float()) {
        // A marker that ParseInt64 refuses, so 5.0 and 1.5e9 end as an invalid ts and not as a
        // missing key.
        tsText = "float";
      } else if (it->is_string() && ValidNumberText(it->get<std::string>())) {
        tsText = it->get<std::string>();
      } else {
        return missing();
      }
    }
  }
  if (r.WGPubkey.empty()) return missing();
  // Base64 of 31 bytes also has 44 characters, so the length alone does not settle it and the
  // decoded size is checked too.
  if (r.WGPubkey.size() != 44 || !base64Bytes(r.WGPubkey, 32)) {
    return std::unexpected(Refuse("invalid wg_pubkey"));
  }
  // Without a ts the text is still empty and is refused here, so the field is required.
  auto ts = ParseInt64(tsText);
  if (!ts || (!tsText.empty() && tsText[0] == '+') || !ValidDomain(r.Domain) || !base64Bytes(r.IDPubkey, 32) ||
      !base64Bytes(r.Sig, 64)) {
    return std::unexpected(Refuse("invalid domain, id_pubkey, ts or sig"));
  }
  r.TS = *ts;
  r.Domain = base::ToLower(r.Domain);
  return r;
}

// The first failing check gives the reason, in the order time, lookup, presence, listing,
// signature. An old registration for a domain without a record is therefore stale_ts, not
// no_record.
base::Status VerifyAgainst(const Registration& reg, std::string_view host, base::SysTime now,
                           const base::Result<LookupResult>& lookup) {
  int64_t d = 0;
  // TS comes from the request and may be as low as INT64_MIN, where the subtraction would
  // overflow; that counts as stale. A difference of exactly 120 seconds either way still passes.
  if (__builtin_sub_overflow(base::UnixSeconds(now), reg.TS, &d) || d > 120 || d < -120) {
    return std::unexpected(Refuse("stale_ts"));
  }
  if (!lookup) {
    if (lookup.error().Is(Err::CNAME)) return std::unexpected(Refuse("cname"));
    return std::unexpected(Refuse("dns_error", lookup.error().Text()));
  }
  if (!lookup->Present) return std::unexpected(Refuse("no_record"));
  // Compares the Base64 text, not the decoded bytes.
  if (!lookup->Rec.Keys.contains(reg.IDPubkey)) return std::unexpected(Refuse("key_not_listed"));
  std::vector<uint8_t> pub, sig;
  // A key or signature that does not decode ends as bad_signature. The host goes into the text, so
  // a registration signed for another host fails here as well.
  if (base64Bytes(reg.IDPubkey, 32, &pub) && base64Bytes(reg.Sig, 64, &sig) &&
      base::Ed25519Verify(pub, Canonical(reg.Domain, reg.WGPubkey, reg.IDPubkey, host, reg.TS), sig)) {
    return {};
  }
  return std::unexpected(Refuse("bad_signature"));
}

}  // namespace dnsid
