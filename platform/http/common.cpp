// Headers, requests, the mux and the small helpers every server shares.
#include <cctype>
#include <ctime>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/http/html.h"
#include "platform/http/http.h"
#include "platform/http/internal.h"

namespace http {

// Gives the first field whose name matches without regard to case. A missing field and an empty
// one both give "", so callers that must tell them apart use Has.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return {};
}
std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}
bool Headers::Has(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return true;
  return false;
}
// Del drops every field of that name, whatever its case, before Add appends one. The field
// therefore moves to the end of the list, and repeated fields collapse into one.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}
void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }
void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// Searches a comma-separated list across all fields of that name, since a list may be split over
// several. For "keep-alive, Upgrade" the first item ends at 10, the next starts at 11, and its
// leading space is trimmed before the comparison, which ignores case.
bool HasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.Values(name)) {
    size_t i = 0;
    // With <= an empty last item is still looked at. The loop ends because the last j is v.size(),
    // which puts i one past it.
    while (i <= v.size()) {
      size_t j = v.find(',', i);
      if (j == std::string::npos) j = v.size();
      std::string_view t(v.data() + i, j - i);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (EqualFold(t, token)) return true;
      i = j + 1;
    }
  }
  return false;
}

base::Result<std::string> ReadAll(Body& b, size_t limit) {
  std::string out;
  uint8_t buf[16 * 1024];
  for (;;) {
    auto n = b.Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    // Checked before appending, so `out` never grows past the limit and a body of exactly `limit`
    // bytes passes. With a limit of 20000, reads of 16384 and 4000 bytes fail on the second.
    if (out.size() + *n > limit) return base::Fail("http: body too large");
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

base::Result<std::string> PathUnescape(std::string_view s) {
  // The base:: qualifier matters: without it this function would call itself.
  auto r = base::PathUnescape(s);
  if (!r) return base::Fail("http: invalid URL escape");
  return std::move(*r);
}
base::Result<std::string> QueryUnescape(std::string_view s) {
  auto r = base::QueryUnescape(s);
  if (!r) return base::Fail("http: invalid URL escape");
  return std::move(*r);
}

namespace {
// Calls fn(key, value) for each "k=v" of a query, decoded; stops when fn returns true.
template <class F>
void eachQuery(std::string_view q, F fn) {
  size_t i = 0;
  while (i <= q.size() && !q.empty()) {
    size_t j = q.find('&', i);
    if (j == std::string::npos) j = q.size();
    std::string_view part = q.substr(i, j - i);
    // Empty parts are skipped, so "a=1&&b" yields (a, 1) and (b, ""). Only the first '=' splits a
    // part: "a=b=c" has the value "b=c".
    if (!part.empty()) {
      size_t eq = part.find('=');
      auto k = QueryUnescape(part.substr(0, eq));
      auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
      // A pair whose key or value has a bad escape is passed over, and the scan goes on with the
      // next one.
      if (k && v && fn(*k, *v)) return;
    }
    i = j + 1;
  }
}
}  // namespace

// The first pair with this key wins. An absent key and an empty value both give "", and HasQuery
// tells them apart.
std::string Request::QueryValue(std::string_view key) const {
  std::string out;
  eachQuery(raw_query, [&](const std::string& k, const std::string& v) {
    if (k != key) return false;
    out = v;
    return true;
  });
  return out;
}
bool Request::HasQuery(std::string_view key) const {
  bool found = false;
  // The assignment both records the match and stops the scan, so a later pair cannot set `found`
  // back to false.
  eachQuery(raw_query, [&](const std::string& k, const std::string&) { return found = (k == key); });
  return found;
}

// Looks through each Cookie field in order and returns the first match. Names compare exactly,
// case included, and the value is returned without any unescaping.
std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& line : header.Values("Cookie")) {
    size_t i = 0;
    while (i < line.size()) {
      size_t j = line.find(';', i);
      if (j == std::string::npos) j = line.size();
      std::string_view part(line.data() + i, j - i);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      size_t eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == name) {
        std::string_view v = part.substr(eq + 1);
        // One pair of surrounding quotes is removed. The size check keeps a value that is a single
        // quote from counting as both ends.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
      }
      i = j + 1;
    }
  }
  return std::nullopt;
}

namespace {
class FuncHandler : public Handler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  HandlerFunc fn_;
};
}  // namespace

HandlerPtr MakeHandler(HandlerFunc fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

// Registering a pattern again replaces its handler in place. Neither this nor ServeHTTP takes a
// lock, so routes should be complete before requests are served.
void Mux::Handle(std::string pattern, HandlerPtr h) {
  for (auto& r : routes_) {
    if (r.first == pattern) {
      r.second = std::move(h);
      return;
    }
  }
  routes_.emplace_back(std::move(pattern), std::move(h));
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) {
  const HandlerPtr* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [p, h] : routes_) {
    // A pattern ending in '/' matches every path below it, any other only the identical path. With
    // "/" and "/api/" registered, "/api/x" matches both and goes to "/api/" (5 characters against
    // 1), while "/api" goes to "/".
    bool match = !p.empty() && p.back() == '/' ? r.path.starts_with(p) : r.path == p;
    if (match && (best == nullptr || p.size() > bestLen)) {
      best = &h;
      bestLen = p.size();
    }
  }
  if (!best) {
    Error(w, "404 page not found", 404);
    return;
  }
  (*best)->ServeHTTP(w, r);
}

void Error(ResponseWriter& w, std::string_view text, int code) {
  // A length the handler set was for the body it meant to send, not for this text. Headers are
  // changed before WriteHeader because they may go out from then on.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  w.Header().Set("Location", url);
  // Only GET gets the small HTML body. HEAD gets the same headers without it, and other methods
  // get just the status and Location.
  if (r.method == "GET" || r.method == "HEAD") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(code);
    if (r.method == "GET")
      (void)w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", EscapeURLAttr(url), StatusText(code)));
    return;
  }
  w.WriteHeader(code);
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

namespace internal {

// The text changes once a second, so it is formatted once and shared by all threads. The lock
// covers the check, the update and the copy that is returned.
std::string HTTPDate() {
  static std::mutex mu;
  static time_t cachedAt = 0;
  static std::string cached;
  time_t now = ::time(nullptr);
  std::lock_guard l(mu);
  if (now != cachedAt) {
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cachedAt = now;
  }
  return cached;
}

// Fills raw_query and path from a request target. The split comes before decoding, so an escaped
// '?' stays in the path, and the query is left encoded for eachQuery to decode pair by pair. False
// means a bad escape in the path; raw_query is already set by then.
bool SplitTarget(std::string_view target, Request* r) {
  size_t q = target.find('?');
  std::string_view p = target.substr(0, q);
  r->raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  // Absolute form ("http://host/path") from proxies' clients.
  if (p.starts_with("http://") || p.starts_with("https://")) {
    size_t s = p.find('/', p.find("//") + 2);
    p = s == std::string_view::npos ? std::string_view("/") : p.substr(s);
  }
  auto dec = PathUnescape(p);
  if (!dec) return false;
  r->path = std::move(*dec);
  if (r->path.empty()) r->path = "/";
  return true;
}

}  // namespace internal
// Rethrowing is the way to get at the exception's type and message; anything not derived from
// std::exception keeps the general text. `e` must hold an exception.
void internal::ReportHandlerFault(const ServerOptions& o, const Request& r, std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
  }
  std::string line = "http: handler for " + r.method + " " + base::SafeText(r.path) + " threw: " + what;
  if (o.error_log) {
    o.error_log(line);
  } else {
    base::Logger().Print(line);
  }
}

}  // namespace http
