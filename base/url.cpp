/*
 * Escapes and decodes URL text and cuts a URL into its pieces. ParseURL works on views of the
 * input, taking the fragment off first, then scheme, query and authority, and what remains is the
 * path; each cut relies on the earlier ones. The query stays raw in the URL and is split and
 * decoded on each Query call, while SplitAuthority separates a host and port that ParseURL leaves
 * joined.
 */
#include "base/url.h"

#include "base/text.h"

#include <cctype>

namespace base {
namespace {

bool IsUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 fails it, while "%41" passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned bytes keep c >> 4 within 0 to 15; a negative char would index outside the table. Byte
  // 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::vector<std::pair<std::string, std::string>> URL::Query() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Pairs are split before decoding, so an escaped "%26" or "%3B" stays part of a value.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    // Only the first "=" separates: "a=b=c" gives "a" and "b=c", and a bare "a" gets an empty
    // value.
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    auto dk = QueryUnescape(k);
    auto dv = QueryUnescape(v);
    if (!dk || !dv) continue;
    out.emplace_back(std::move(*dk), std::move(*dv));
  }
  return out;
}

std::string URL::QueryValue(std::string_view key) const {
  // Parses the whole query again on each call; a missing key and an empty value look the same to
  // the caller.
  for (auto& [k, v] : Query()) {
    if (k == key) return v;
  }
  return "";
}

std::optional<URL> ParseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  URL u;
  std::string_view rest = text;
  // Cut first, so that a "?" or ":" inside the fragment is not taken for a separator.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto f = PathUnescape(rest.substr(hash + 1));
    if (!f) return std::nullopt;
    u.fragment = std::move(*f);
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-", "."; then ":".
  for (size_t i = 0; i < rest.size(); i++) {
    unsigned char c = rest[i];
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      // A leading digit or sign means there is no scheme; the text is then read as a path.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      // A host without a scheme is caught here too: "example.com:80" gives scheme "example.com"
      // and, below, opaque "80".
      u.scheme = ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // Removed before the authority is read, so a "/" or "@" in the query cannot move the host's
  // bounds.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // The opaque part is stored undecoded, so a bad "%" escape in it does not fail the parse.
  if (!u.scheme.empty() && !rest.starts_with("/")) {
    u.opaque = std::string(rest);
    return u;
  }
  if (!u.scheme.empty() && rest.starts_with("//")) {
    std::string_view auth = rest.substr(2);
    size_t slash = auth.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    auth = auth.substr(0, slash);
    // The last "@" counts: "a@b@h" gives user "a@b" and host "h".
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
      u.user = std::string(auth.substr(0, at));
      auth = auth.substr(at + 1);
    }
    // An optional port after the host (or after "]" of an IPv6 literal) is digits only.
    std::string_view afterHost = auth;
    // Colons inside the brackets belong to the address, so the port is looked for only after "]".
    if (auth.starts_with("[")) {
      size_t close = auth.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      afterHost = auth.substr(close + 1);
      if (!afterHost.empty() && afterHost[0] != ':') return std::nullopt;
    } else if (size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
      afterHost = auth.substr(colon);
    } else {
      afterHost = {};
    }
    if (!afterHost.empty()) {
      // Skips the colon itself; an empty port, as in "h:", passes.
      for (char c : afterHost.substr(1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      }
    }
    // Decoded only to reject bad escapes; the host is stored as written.
    auto h = PathUnescape(auth);
    if (!h) return std::nullopt;
    u.host = std::string(auth);
  }
  auto p = PathUnescape(rest);
  if (!p) return std::nullopt;
  u.path = std::move(*p);
  return u;
}

std::optional<std::pair<std::string, std::string>> SplitAuthority(std::string_view hostport,
                                                                  std::string_view defaultPort) {
  if (auto hp = SplitHostPort(hostport)) return *hp;
  if (hostport.starts_with("[") && hostport.ends_with("]"))
    return std::pair<std::string, std::string>(std::string(hostport.substr(1, hostport.size() - 2)),
                                               std::string(defaultPort));
  // A colon still here means the port is unclear, as in "::1" or "[::1]443", so no default is
  // added.
  if (hostport.find(':') != std::string_view::npos) return std::nullopt;
  return std::pair<std::string, std::string>(std::string(hostport), std::string(defaultPort));
}

}  // namespace base
