// URL pieces: query escaping and a parser for the absolute URLs that users
// paste (links with a scheme, an optional authority, path, query, fragment).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// QueryEscape: text as a URL query value; letters, digits and "-_.~" stay,
// a blank becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view s);
// QueryUnescape: the reverse ("+" is a blank); nothing on a bad "%" escape.
std::optional<std::string> QueryUnescape(std::string_view s);
// PathUnescape: "%XX" decoding only ("+" stays).
std::optional<std::string> PathUnescape(std::string_view s);

struct URL {
  std::string scheme;    // lower case; empty when the text has none
  std::string opaque;    // the rest of "scheme:rest" when rest does not begin with "/"
  std::string user;      // userinfo before "@", as written
  std::string host;      // host with any ":port", as written
  std::string path;      // decoded
  std::string rawQuery;  // after "?", before "#", as written
  std::string fragment;  // decoded

  // Query pairs in order, decoded; malformed pairs (bad escapes, ";") are skipped.
  std::vector<std::pair<std::string, std::string>> Query() const;
  // The first value of `key` in the query, or empty text.
  std::string QueryValue(std::string_view key) const;
};

// ParseURL: nothing when the text is not a URL (control characters, a bad
// "%" escape, a colon before any scheme letter, an invalid port).
std::optional<URL> ParseURL(std::string_view text);

// The host (without brackets) and port of a URL's "host[:port]" part, with
// `defaultPort` when it names none; nothing for an unbracketed address with
// colons that does not split.
std::optional<std::pair<std::string, std::string>> SplitAuthority(std::string_view hostport,
                                                                  std::string_view defaultPort);

}  // namespace base
