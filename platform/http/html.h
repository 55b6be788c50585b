// Contextual escaping for the few HTML pages the system serves: each helper
// makes outside text safe for one place in a page.
#pragma once

#include <string>
#include <string_view>

namespace http {

// Text between tags: & < > " ' become entities; NUL becomes U+FFFD.
std::string EscapeHTML(std::string_view s);
// A quoted attribute value (the quotes are the page's): same rules as text.
inline std::string EscapeAttr(std::string_view s) { return EscapeHTML(s); }
// A URL inside an attribute (href, src). Only http, https and mailto URLs, and
// relative ones, pass; anything else (javascript:, data:, ...) becomes
// "#ZgotmplZ". Characters not allowed in URLs are percent-encoded, existing
// escapes are kept, and the result is attribute-escaped.
std::string EscapeURLAttr(std::string_view url);
// Like EscapeURLAttr without the scheme filter, for URLs the system made
// itself (its own app scheme links).
std::string EscapeTrustedURLAttr(std::string_view url);
// JSON text placed inside <script>: < > & U+2028 U+2029 become \u escapes,
// so the text can neither end the script element nor break the JavaScript.
std::string EscapeJSONForScript(std::string_view json);
// A query key or value: everything but unreserved characters is encoded,
// spaces as "+".
std::string QueryEscape(std::string_view s);

}  // namespace http
