// Placeholder endpoints until the real ones land.
#include "api/hub.h"

namespace api {

void Hub::serveHealth(http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); }
void Hub::serveInvite(http::ResponseWriter& w, http::Request&) { http::Error(w, "404 page not found", 404); }
void Hub::serveFile(http::ResponseWriter& w, http::Request&) { http::Error(w, "404 page not found", 404); }
void Hub::serveRelayCheck(http::ResponseWriter& w, http::Request&) { http::Error(w, "404 page not found", 404); }
void Hub::serveProbeUDP(http::ResponseWriter& w, http::Request&) { http::Error(w, "404 page not found", 404); }
void Hub::servePublic(http::ResponseWriter& w, http::Request&) { http::Error(w, "404 page not found", 404); }
void Hub::SetPublicHTTPS(std::string target) {
  std::unique_lock l(publicMu_);
  publicHTTPSTarget_ = std::move(target);
}

}  // namespace api
