// Passed ports: the rules, the accept loop, the splice or temporary failure,
// and the ACME pass-through.
#include "chain/pass.h"

#include <set>

#include "base/text.h"
#include "chain/server.h"
#include "forward/forward.h"
#include "platform/http/proxy.h"

namespace chain {

base::Result<std::vector<PassRule>> ParsePass(std::string_view text) {
  std::vector<PassRule> out;
  std::set<int> seen;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find(',', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view item = base::TrimSpace(text.substr(i, j - i));
    i = j + 1;
    if (item.empty()) continue;
    auto colon = item.find(':');
    if (colon == std::string_view::npos) return base::Failf("pass {}: want port:mode", base::Quote(item));
    auto port = base::ParseInt(base::TrimSpace(item.substr(0, colon)));
    if (!port || *port < 1 || *port > 65535) return base::Failf("pass {}: port must be 1-65535", base::Quote(item));
    std::string_view mode = base::TrimSpace(item.substr(colon + 1));
    if (mode != kModeProxyTempfail && mode != kModeACME)
      return base::Failf("pass {}: mode must be proxy+tempfail or acme", base::Quote(item));
    if (!seen.insert(int(*port)).second) return base::Failf("pass {}: port {} given twice", base::Quote(item), *port);
    out.push_back(PassRule{int(*port), std::string(mode)});
  }
  return out;
}

passCounters& Server::counter(int port) {
  if (auto it = counts_.find(port); it != counts_.end()) return *it->second;
  // Counts of a port without a rule are dropped: a fresh record per call.
  thread_local passCounters scratch;
  scratch.proxied = scratch.tempfailed = scratch.passed = scratch.redirected = 0;
  return scratch;
}

base::Result<net::ConnPtr> Server::dial(const base::Context& ctx, const std::string& domain, int port) {
  auto e = Live(domain);
  if (!e) return base::Failf("{}: downstream not connected", domain);
  auto [dctx, cancel] = base::Context::WithTimeout(ctx, dialLimit);
  auto c = mgr_->Dial(dctx, "tcp", base::JoinHostPort(e->IP, uint16_t(port)));
  cancel();
  return c;
}

void Server::track(const net::ConnPtr& c) {
  std::lock_guard l(mu_);
  conns_.insert(c);
}

void Server::untrack(const net::ConnPtr& c) {
  std::lock_guard l(mu_);
  conns_.erase(c);
}

void Server::proxyOrTempfail(const base::Context& ctx, const net::ConnPtr& client, const std::string& domain,
                             int port) {
  auto up = dial(ctx, domain, port);
  if (!up) {
    counter(port).tempfailed++;
    client->SetWriteDeadline(base::Clock::now() + std::chrono::seconds(5));
    (void)client->Write(kTempfailLine);  // the client may be gone already; it is closed either way
    (void)client->Close();               // nothing more to say
    return;
  }
  counter(port).proxied++;
  track(*up);
  // A failed header write has closed both ends already; nothing to report to
  // a client that only sees its connection end.
  (void)forward::ProxyTo(client, *up);
  untrack(*up);
}

void Server::ServePass(const base::Context& ctx, const PassRule& rule, const net::ListenerPtr& ln,
                       const std::string& domain) {
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
  }
  if (rule.Mode == kModeACME) {
    http::ServerOptions o;
    o.read_header_timeout = std::chrono::seconds(10);
    o.error_log = [](std::string_view) {};  // nothing the internet sends is worth a log line here
    http::Server srv(acmeHandler(domain), o);
    uint64_t id = ctx.OnDone([&srv] { srv.Close(); });
    (void)srv.Serve(ln);  // ends when the server closes or the listener fails
    ctx.RemoveOnDone(id);
    srv.Close();
    return;
  }
  for (;;) {
    auto c = ln->Accept();
    if (!c) return;  // closed at the end of the run
    net::ConnPtr client = *c;
    track(client);
    auto st = tasks_.Go([this, ctx, client, domain, port = rule.Port] {
      proxyOrTempfail(ctx, client, domain, port);
      untrack(client);
    });
    if (!st) {
      untrack(client);
      (void)client->Close();  // the server is stopping
    }
  }
}

namespace {

// The request's origin as a PROXY header: the client and the address it reached.
forward::Header originOf(const http::Request& r) {
  return forward::Header{forward::ParseAddrPort(r.remote_addr), forward::ParseAddrPort(r.local_addr)};
}

class acmeHandlerImpl : public http::Handler {
 public:
  acmeHandlerImpl(Server& s, std::string domain) : s_(s), domain_(std::move(domain)) {
    http::ProxyOptions o;
    o.io_timeout = s.acmeResponseLimit;
    o.on_error = [](http::ResponseWriter& w, http::Request&, const base::Error&) { w.WriteHeader(503); };
    o.dial = [this](const base::Context& ctx, http::Request& r) -> base::Result<net::ConnPtr> {
      auto c = s_.dial(ctx, domain_, 80);
      if (!c) return c;
      forward::Header h = originOf(r);
      if (!h.Src || !h.Dst) h = {};  // the form without addresses
      if (auto st = forward::WriteV2(**c, h.Src, h.Dst); !st) {
        (void)(*c)->Close();  // useless without its header
        return base::Fail(st.error());
      }
      return c;
    };
    proxy_ = *http::NewReverseProxy("http://downstream:80", std::move(o));
  }

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (r.path.starts_with(kChallengePrefix)) {
      s_.counter(80).passed++;
      // The proxy opens a connection per request (keep-alive off), so each
      // forwarded request carries a header of its own.
      proxy_->ServeHTTP(w, r);
      return;
    }
    s_.counter(80).redirected++;
    std::string host = r.host;
    if (auto hp = base::SplitHostPort(host))
      host = hp->first;
    else if (host.starts_with('[') && host.ends_with(']'))
      host = host.substr(1, host.size() - 2);
    std::string hostText = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    http::Redirect(w, r, "https://" + hostText + r.target, 301);
  }

 private:
  Server& s_;
  std::string domain_;
  http::HandlerPtr proxy_;
};

}  // namespace

http::HandlerPtr Server::acmeHandler(const std::string& domain) {
  return std::make_shared<acmeHandlerImpl>(*this, domain);
}

}  // namespace chain
