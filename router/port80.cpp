// Port 80: ACME HTTP-01 challenges, and HTTPS for everything else.
#include "base/text.h"
#include "router/internal.h"

namespace router::internal {
namespace {

constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

// The Host without its port, for the domain allow-list.
std::string hostOnly(std::string_view host) {
  if (auto hp = base::SplitHostPort(host)) return hp->first;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

}  // namespace

std::string HTTPSHost(std::string_view host) {
  if (auto hp = base::SplitHostPort(host)) return base::JoinHostPort(hp->first, "443");
  return std::string(host);
}

http::HandlerPtr Port80(const std::shared_ptr<acme::Manager>& m) {
  http::HandlerPtr challenges = m->HTTPHandler(nullptr);
  return http::MakeHandler([challenges](http::ResponseWriter& w, http::Request& r) {
    if (r.path.starts_with(kChallengePrefix)) {
      // The CA names the port it validates at; the allow-list holds names.
      r.host = hostOnly(r.host);
      return challenges->ServeHTTP(w, r);
    }
    if (r.method == "GET" || r.method == "HEAD") {
      std::string target = r.target.starts_with("/") ? r.target : "/";
      return http::Redirect(w, r, "https://" + HTTPSHost(r.host) + target, 302);
    }
    http::Error(w, "Use HTTPS", 400);
  });
}

}  // namespace router::internal
