#include "api/hub.h"

#include <utility>

#include "api/hub_internal.h"
#include "api/pages.h"
#include "base/crypto.h"
#include "base/url.h"
#include "platform/http/proxy.h"

namespace api {

base::Result<std::shared_ptr<Hub>> Hub::New(std::string_view publicURL, std::string uiToken, HubOptions opts) {
  std::shared_ptr<Hub> h(new Hub(std::move(uiToken), std::move(opts)));
  auto api = webrtc::API::New();
  if (!api) return base::Fail(api.error());
  h->rtcAPI_ = *api;
  if (!publicURL.empty() && base::ParseURL(publicURL)) {
    auto p = http::NewReverseProxy(publicURL);
    if (p) {
      h->publicHTTPS_ = *p;
      h->publicHTTPSTarget_ = std::string(publicURL);
    }
  }
  h->routes();
  return h;
}

Hub::Hub(std::string uiToken, HubOptions opts) : uiToken_(std::move(uiToken)), opts_(std::move(opts)) {}

Hub::~Hub() { Close(); }

void Hub::routes() {
  auto bind = [this](void (Hub::*fn)(http::ResponseWriter&, http::Request&)) {
    return [this, fn](http::ResponseWriter& w, http::Request& r) { (this->*fn)(w, r); };
  };
  mux_.HandleFunc("/lanternweir/health", bind(&Hub::serveHealth));
  mux_.HandleFunc("/lanternweir/signal", bind(&Hub::serveSignal));
  mux_.HandleFunc("/lanternweir/api/relay-check", bind(&Hub::serveRelayCheck));
  mux_.HandleFunc("/lanternweir/api/relay-probe-udp", bind(&Hub::serveProbeUDP));
  mux_.HandleFunc("/lanternweir/files/", bind(&Hub::serveFile));
  mux_.HandleFunc("/lanternweir/j/", bind(&Hub::serveInvite));
  mux_.HandleFunc("/lanternweir/", bind(&Hub::serveOwnerPage));
  mux_.HandleFunc("/", bind(&Hub::servePublic));
}

void Hub::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  {
    std::lock_guard l(mu_);
    if (closed_) {
      http::Error(w, "hub closed", 503);
      return;
    }
  }
  mux_.ServeHTTP(w, r);
}

int Hub::ActiveConns() const {
  std::lock_guard l(mu_);
  return static_cast<int>(conns_.size());
}

// An empty token authorises nobody: the owner's pages fail closed.
bool Hub::uiAuthorized(const http::Request& r) const {
  if (uiToken_.empty()) return false;
  std::string q = r.QueryValue("token");
  if (!q.empty() && base::ConstantTimeEqual(q, uiToken_)) return true;
  auto cookie = r.Cookie("lw_ui");
  return cookie && base::ConstantTimeEqual(*cookie, uiToken_);
}

bool Hub::ownerRequest(const http::Request& r) const {
  if (uiToken_.empty() || !uiAuthorized(r)) return false;
  if (!r.header.Has("Origin")) return true;
  return r.header.Get("Origin") == "https://" + r.host;
}

std::optional<Hub::Admission> Hub::admittedChannel(ConnID conn) const {
  std::lock_guard l(mu_);
  auto it = admitted_.find(conn);
  if (it == admitted_.end()) return std::nullopt;
  return it->second;
}

bool Hub::hostBusy() const {
  BusyCheck f;
  {
    std::shared_lock l(relayMu_);
    f = busyCheck_;
  }
  return f && f();
}

void Hub::send(SignalEvent ev) { (void)events_.TrySend(std::move(ev)); }  // a full queue drops the event

void Hub::serveOwnerPage(http::ResponseWriter& w, http::Request& r) {
  if (!uiAuthorized(r)) {
    http::Error(w, "unauthorized", 401);
    return;
  }
  if (!r.QueryValue("token").empty()) {
    // Trade the token in the address bar for a cookie, so it does not stay
    // in the history or leak through a Referer.
    w.Header().Add("Set-Cookie", "lw_ui=" + uiToken_ + "; Path=/lanternweir/; Max-Age=" +
                                     std::to_string(kUICookieMaxAge) + "; HttpOnly; Secure; SameSite=Strict");
    http::Redirect(w, r, "/lanternweir/", 302);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(OwnerPageHTML(opts_.stun_servers));  // a client gone mid-page has nothing left to read
}

void Hub::SetInviteKey(std::vector<uint8_t> key) { inviteKey_ = std::move(key); }

void Hub::SetRelayInfo(RelayInfo info) {
  std::unique_lock l(relayMu_);
  relayInfo_ = std::move(info);
}
void Hub::SetProbeUDP(ProbeUDPFunc f) {
  std::unique_lock l(relayMu_);
  probeUDP_ = std::move(f);
}
void Hub::SetRelayStats(RelayStatsFunc f) {
  std::unique_lock l(relayMu_);
  relayStats_ = std::move(f);
}
void Hub::SetRouteFunc(RouteFunc f) {
  std::unique_lock l(relayMu_);
  routeFunc_ = std::move(f);
}
void Hub::SetFileLookup(FileLookup f) {
  std::unique_lock l(relayMu_);
  fileLookup_ = std::move(f);
}
void Hub::SetFileByHashLookup(FileByHashLookup f) {
  std::unique_lock l(relayMu_);
  fileByHashLookup_ = std::move(f);
}
void Hub::SetBusyCheck(BusyCheck f) {
  std::unique_lock l(relayMu_);
  busyCheck_ = std::move(f);
}

// ---- signalling: placeholders until the signalling connection lands ----

void Hub::serveSignal(http::ResponseWriter& w, http::Request&) { http::Error(w, "not available yet", 501); }

base::Status Hub::sendAnswer(const ConnPtr&, std::string) { return base::Fail("connection closed"); }

void Hub::Admit(ConnID, uint16_t, bool, std::string) {}
void Hub::Forget(ConnID) {}
void Hub::Send(ConnID, std::string) {}

void Hub::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  tasks_.Close();
}

}  // namespace api
