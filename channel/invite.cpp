/*
 * Builds signed invite tokens, checks and decodes them, and turns them into links and back. Every
 * reader first goes through Split, which separates the two parts and decodes the payload;
 * DecodePayload then converts the JSON into typed fields. VerifyInvite puts the signature check
 * between those two steps and the expiry check after them, while the other readers trust nothing
 * but the form. TokenFromInput works on raw text before any of this, so its result still has to go
 * through a reader. The functions share no state.
 */
#include "channel/invite.h"

#include <cctype>

#include "base/crypto.h"
#include "base/json.h"
#include "base/url.h"

namespace channel {
namespace {

struct Parts {
  // Both views point into the caller's token, so a Parts must not outlive that text. The payload
  // stays in its encoded form because that text, not the decoded JSON, is what the signature
  // covers.
  std::string_view payload, sig;
  base::Bytes json;
};

// Steps shared by every reader: split at the first "." and decode the payload.
base::Result<Parts> Split(std::string_view token) {
  // Base64url has no dot, so the first one ends the payload. For "a.b.c" the signature part is
  // "b.c", which fails later when it is decoded, and only in a reader that looks at the signature.
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return base::Fail("invite: malformed token");
  Parts p{token.substr(0, dot), token.substr(dot + 1), {}};
  auto json = base::Base64Decode(p.payload, base::B64::RawURL);
  if (!json) return std::unexpected(base::Wrapf(json.error(), "invite: decode payload: {}", json.error().Text()));
  p.json = std::move(*json);
  return p;
}

// Errors from parsing, field types and the nonce leave through one helper, so callers see the same
// prefix whichever field was bad.
base::Result<InvitePayload> DecodePayload(const base::Bytes& json) {
  auto fail = [](const base::Error& e) {
    return std::unexpected(base::Wrapf(e, "invite: decode payload json: {}", e.Text()));
  };
  auto j = base::ParseJson(base::AsText(json));
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail(base::Error("json: payload is not an object"));
  InvitePayload p;
  auto dom = base::JsonString(*j, "dom");
  if (!dom) return fail(dom.error());
  // The limit makes the later cast to 16 bits lossless: 70000 is refused here instead of wrapping
  // to 4464.
  auto id = base::JsonUint(*j, "ch_id", 65535);
  if (!id) return fail(id.error());
  auto name = base::JsonString(*j, "ch_name");
  if (!name) return fail(name.error());
  auto exp = base::JsonInt(*j, "exp");
  if (!exp) return fail(exp.error());
  auto n = base::JsonString(*j, "n");
  if (!n) return fail(n.error());
  p.Domain = std::move(*dom);
  p.ChannelID = static_cast<uint16_t>(*id);
  p.ChannelName = std::move(*name);
  p.Exp = *exp;
  // A payload with an empty nonce still decodes, leaving Nonce empty.
  if (!n->empty()) {
    auto nonce = base::Base64Decode(*n, base::B64::Std);
    if (!nonce) return fail(nonce.error());
    p.Nonce = std::move(*nonce);
  }
  return p;
}

// The length of the white-space character at the start of `s` (ASCII and
// the Unicode spaces, in UTF-8), or 0.
size_t SpaceAt(std::string_view s) {
  // Reads the first byte unconditionally, so the text must not be empty; the loop in
  // TokenFromInput guarantees that.
  unsigned char c = s[0];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Gives 0 past the end, so a multi-byte space cut off by the end of the text matches nothing.
  auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && at(1) == 0x80) {
    unsigned char d = at(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

base::Result<std::string> IssueInvite(std::span<const uint8_t> hostPriv, std::string_view domain, const Channel& ch,
                                      base::SysTime now) {
  auto nonce = base::RandomBytes(12);
  if (!nonce) return std::unexpected(base::Wrapf(nonce.error(), "invite: nonce: {}", nonce.error().Text()));
  base::Json j = base::Json::object();
  j["dom"] = std::string(domain);
  // The order of these assignments is the order of the keys in the signed text.
  j["ch_id"] = ch.ID;
  j["ch_name"] = ch.Name;
  j["exp"] = base::UnixSeconds(now) + kInviteLifetimeSeconds;
  j["n"] = base::Base64Encode(*nonce, base::B64::Std);
  std::string payload = base::Base64Encode(base::JsonCompact(j), base::B64::RawURL);
  // Signs the encoded text, so a verifier never has to rebuild the JSON byte for byte.
  auto sig = base::Ed25519Sign(hostPriv, payload);
  if (!sig) return std::unexpected(base::Wrapf(sig.error(), "invite: sign: {}", sig.error().Text()));
  return payload + "." + base::Base64Encode(*sig, base::B64::RawURL);
}

base::Result<InvitePayload> VerifyInvite(std::span<const uint8_t> hostPub, std::string_view token, base::SysTime now) {
  auto parts = Split(token);
  if (!parts) return std::unexpected(parts.error());
  auto sig = base::Base64Decode(parts->sig, base::B64::RawURL);
  if (!sig) return std::unexpected(base::Wrapf(sig.error(), "invite: decode sig: {}", sig.error().Text()));
  // Ed25519Verify refuses keys and signatures of the wrong length.
  if (!base::Ed25519Verify(hostPub, parts->payload, *sig)) return base::Fail("invite: invalid signature");
  // Reached only once the signature holds, so fields from an unsigned payload are never
  // interpreted here.
  auto p = DecodePayload(parts->json);
  if (!p) return std::unexpected(p.error());
  if (p->Exp < base::UnixSeconds(now)) return base::Fail("invite: token expired");
  return p;
}

base::Result<InvitePayload> ParseInvite(std::string_view token) {
  auto parts = Split(token);
  if (!parts) return std::unexpected(parts.error());
  return DecodePayload(parts->json);
}

std::string InviteDomain(std::string_view token) {
  auto parts = Split(token);
  if (!parts) return "";
  // Reads the one field itself instead of calling DecodePayload, so a bad channel ID or nonce does
  // not hide the domain.
  auto j = base::ParseJson(base::AsText(parts->json));
  if (!j || !j->is_object()) return "";
  auto dom = base::JsonString(*j, "dom");
  return dom ? *dom : "";
}

std::string InviteDeeplink(std::string_view token) {
  // Needs the channel ID as well as the domain, so a payload that InviteURL accepts can still give
  // empty text here.
  auto p = ParseInvite(token);
  if (!p) return "";
  return fmt::format("lanternweir://{}?ch={}&t={}", p->Domain, p->ChannelID, base::QueryEscape(token));
}

std::string InviteURL(std::string_view token) {
  std::string dom = InviteDomain(token);
  if (dom.empty()) return "";
  return "https://" + dom + "/lanternweir/j/" + std::string(token);
}

std::string TokenFromInput(std::string_view input) {
  std::string s;
  s.reserve(input.size());
  for (size_t i = 0; i < input.size();) {
    size_t n = SpaceAt(input.substr(i));
    if (n > 0) {
      i += n;
      continue;
    }
    s.push_back(input[i++]);
  }
  // Runs after the spaces are gone, so "invite   abc" has become "inviteabc". An issued token
  // starts with "eyJ", the encoding of its opening brace and quote, and so is not cut.
  if (s.starts_with("invite")) s.erase(0, 6);
  auto u = base::ParseURL(s);
  // A bare token has no scheme and leaves here unchanged, as does text that is not a URL.
  if (!u || u->scheme.empty()) return s;
  if (u->scheme == "lanternweir") {
    if (std::string t = u->QueryValue("t"); !t.empty()) return t;
    if (std::string t = u->QueryValue("token"); !t.empty()) return t;
    return s;
  }
  if (u->scheme == "http" || u->scheme == "https") {
    const std::string_view marker = "/lanternweir/j/";
    // Searches the path alone, which keeps a query or fragment out of the token.
    size_t at = u->path.find(marker);
    if (at == std::string::npos) return s;
    std::string_view rest = std::string_view(u->path).substr(at + marker.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // Copies the text, because the view points into the parsed URL, which ends with this function.
    return std::string(rest);
  }
  return s;
}

}  // namespace channel
