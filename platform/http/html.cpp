/*
 * Escapes strings for the places they land in a page: HTML text and quoted attributes, URL
 * attributes, and JSON inside a script element. For URLs, characters are percent-encoded first and
 * the result is then HTML-escaped; one of the two URL functions also checks the scheme beforehand
 * and returns a fixed placeholder if it is refused. No state is kept between calls.
 */
#include "platform/http/html.h"

#include "base/text.h"
#include "base/url.h"

#include <cctype>

#include <fmt/format.h>

namespace http {

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // NUL becomes U+FFFD, written as its three UTF-8 bytes.
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Percent-encodes what may not stand in a URL; keeps reserved characters and
// well-formed escapes so the URL means the same.
std::string normalizeURL(std::string_view u) {
  static constexpr std::string_view kKeep = "-._~:/?#[]@!$&'()*+,;=";
  std::string out;
  for (size_t i = 0; i < u.size(); i++) {
    unsigned char c = static_cast<unsigned char>(u[i]);
    // Only the '%' is copied here; the two digits follow as ordinary characters. "%2F" stays
    // unchanged, while the '%' ending "100%" becomes "%25".
    if (c == '%' && i + 2 < u.size() && isHex(u[i + 1]) && isHex(u[i + 2])) {
      out.push_back('%');
      continue;
    }
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

bool safeScheme(std::string_view u) {
  size_t colon = u.find(':');
  if (colon == std::string_view::npos) return true;
  // A ':' after a '/', '?' or '#' belongs to a relative URL's path or query.
  size_t delim = u.find_first_of("/?#");
  if (delim != std::string_view::npos && delim < colon) return true;
  std::string scheme = base::ToLower(u.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace

std::string EscapeURLAttr(std::string_view url) {
  if (!safeScheme(url)) return "#ZgotmplZ";
  // Order matters: normalizeURL keeps '&' and the single quote, which EscapeHTML then turns into
  // entities.
  return EscapeHTML(normalizeURL(url));
}

std::string EscapeTrustedURLAttr(std::string_view url) { return EscapeHTML(normalizeURL(url)); }

std::string EscapeJSONForScript(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); i++) {
    char c = json[i];
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
             (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Passes the sequence's last two bytes; the loop's i++ passes the first.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return base::QueryEscape(s); }

}  // namespace http
