#include "router/router.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "base/text.h"
#include "router/internal.h"

namespace router {
namespace {

class tunnelDialer final : public Dialer {
 public:
  explicit tunnelDialer(wg::ManagerPtr m) : m_(std::move(m)) {}
  base::Result<net::ListenerPtr> Listen(std::string_view address) override { return m_->Listen(address); }

 private:
  wg::ManagerPtr m_;
};

// Neither server reports its errors: a client that fails a handshake or
// hangs up is none of the host's concern.
http::ServerOptions serverOptions() {
  http::ServerOptions o;
  o.error_log = [](std::string_view) {};
  return o;
}

// The cache holds private keys: the folder only its owner may enter, each
// file only its owner may read, also when an older run left them looser.
base::Status privateCache(const std::string& dir) {
  if (auto st = base::MkdirAll(dir, 0700); !st) return st;
  if (::chmod(dir.c_str(), 0700) != 0) return base::Failf("chmod {}: {}", dir, std::strerror(errno));
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    std::string p = e.path().string();
    if (::chmod(p.c_str(), 0600) != 0) return base::Failf("chmod {}: {}", p, std::strerror(errno));
  }
  if (ec) return base::Failf("read {}: {}", dir, ec.message());
  return {};
}

// The listener of a TLS port: each connection's client is reported on the
// events queue once known, without waiting (dropped when the queue is full
// or closed, so nothing reaches it after Stop).
net::ListenerPtr tracking(net::ListenerPtr ln, int port, EventQueue events) {
  return std::make_shared<internal::ProxiedListener>(
      std::move(ln), [port, events](const std::string& client) { (void)events.TrySend(ConnEvent{client, port}); });
}

// The connections of one route being spliced, closed all at once by its stop.
class ConnSet {
 public:
  // False when the set was closed already (the connection was closed too).
  bool Add(const net::ConnPtr& c) {
    std::lock_guard l(mu_);
    if (closed_) {
      (void)c->Close();  // the route is stopping
      return false;
    }
    conns_.push_back(c);
    return true;
  }
  void Remove(const net::ConnPtr& c) {
    std::lock_guard l(mu_);
    std::erase(conns_, c);
  }
  void CloseAll() {
    std::vector<net::ConnPtr> cs;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      cs.swap(conns_);
    }
    for (auto& c : cs) (void)c->Close();  // ends its splice; nothing to do about a failing close
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::vector<net::ConnPtr> conns_;
};

// Threads kept waiting for the next connection once theirs ended.
constexpr size_t kIdleWorkers = 32;

}  // namespace

DialerPtr TunnelDialer(wg::ManagerPtr m) { return std::make_shared<tunnelDialer>(std::move(m)); }

std::shared_ptr<Router> Router::New(std::string domain, std::string ip, std::string dataDir, std::vector<Route> routes,
                                    DialerPtr dialer, EventQueue events, Options opts) {
  return std::shared_ptr<Router>(new Router(std::move(domain), std::move(ip), std::move(dataDir), std::move(routes),
                                            std::move(dialer), std::move(events), std::move(opts)));
}

Router::Router(std::string domain, std::string ip, std::string dataDir, std::vector<Route> routes, DialerPtr dialer,
               EventQueue events, Options opts)
    : domain_(std::move(domain)),
      ip_(std::move(ip)),
      dataDir_(std::move(dataDir)),
      routes_(std::move(routes)),
      dialer_(std::move(dialer)),
      opts_(std::move(opts)),
      events_(std::move(events)),
      workers_(std::make_unique<internal::Workers>(tasks_, kIdleWorkers)) {}

Router::~Router() { Stop(); }

void Router::addStop(std::function<void()> f) {
  std::lock_guard l(mu_);
  stops_.push_back(std::move(f));
}

std::shared_ptr<acme::Manager> Router::CertManager() const {
  std::lock_guard l(mu_);
  return manager_;
}

base::Status Router::Start(http::HandlerPtr handler) {
  std::string cache = dataDir_ + "/" + kCacheFolder;
  if (auto st = privateCache(cache); !st) return base::Fail(base::Prefix("router: certificate cache: ", st.error()));
  acme::Options ao;
  ao.cacheDir = cache;
  ao.hostPolicy = acme::HostAllowList({domain_});
  ao.directoryURL = opts_.acmeDirectory;
  ao.challenges = opts_.challenges;
  ao.handshakeTimeout = opts_.handshakeTimeout;
  auto m = acme::Manager::New(ao);
  if (!m) return base::Fail(base::Prefix("router: ", m.error()));
  {
    std::lock_guard l(mu_);
    manager_ = *m;
  }
  auto tlsCfg = (*m)->TLSConfig(kProtocols);
  tlsCfg.handshake_timeout = opts_.handshakeTimeout;
  auto tls = net::TLSServer::New(tlsCfg);
  if (!tls) return base::Fail(base::Prefix("router: ", tls.error()));

  auto ln80 = dialer_->Listen(base::JoinHostPort(ip_, 80));
  if (!ln80) return base::Fail(base::Wrapf(ln80.error(), "listen :80: {}", ln80.error().Text()));
  net::ListenerPtr p80 = std::make_shared<internal::ProxiedListener>(*ln80, nullptr);
  if (auto st = serve(p80, internal::Port80(*m)); !st) return st;

  auto ln443 = dialer_->Listen(base::JoinHostPort(ip_, 443));
  if (!ln443) return base::Fail(base::Wrapf(ln443.error(), "listen :443: {}", ln443.error().Text()));
  if (auto st = serve((*tls)->Listen(tracking(*ln443, 443, events_)), std::move(handler)); !st) return st;
  return startRoutes(*tls);
}

base::Status Router::serve(net::ListenerPtr ln, http::HandlerPtr handler) {
  auto srv = std::make_shared<http::Server>(std::move(handler), serverOptions());
  auto st = tasks_.Go([this, ln, srv] {
    for (;;) {
      auto c = ln->Accept();
      if (!c) return;
      // The server closes a connection past its cap, or once it is closed.
      if (!workers_->Run([srv, c = *c] { srv->ServeConn(c); })) (void)(*c)->Close();  // stopping
    }
  });
  if (!st) {
    (void)ln->Close();  // never served
    return base::Fail(base::Prefix("router: ", st.error()));
  }
  addStop([srv, ln] {
    (void)ln->Close();  // ends the accept task; a failing close leaves nothing to do
    srv->Close();
  });
  return {};
}

base::Status Router::startRoutes(const std::shared_ptr<net::TLSServer>& tls) {
  for (const auto& rt : routes_) {
    auto ln = dialer_->Listen(base::JoinHostPort(ip_, uint16_t(rt.Port)));
    if (!ln) continue;  // a route whose port cannot be had is left out
    auto tracked = tracking(*ln, rt.Port, events_);
    auto conns = std::make_shared<ConnSet>();
    auto accept = [this, tracked, conns, tls, local = rt.LocalAddr](const base::Context& ctx) {
      for (;;) {
        auto c = tracked->Accept();
        if (!c) return;
        net::ConnPtr raw = *c;
        if (!conns->Add(raw)) return;
        auto st = workers_->Run([raw, conns, tls, local, ctx] {
          // The client is known (and reported) before the local side is
          // tried, so a route whose service is down still shows who came.
          auto* pc = static_cast<internal::ProxiedConn*>(raw.get());
          if (pc->Detect()) {
            auto [dctx, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(10));
            auto lc = net::DialTCP(dctx, local);
            cancel();
            if (lc) {
              // The handshake runs on the first read, inside the copy.
              internal::Splice(tls->Server(raw), *lc, [pc] { return pc->Buffered(); });
            }
          }
          (void)raw->Close();  // done with, spliced or not
          conns->Remove(raw);
        });
        if (!st) {
          (void)raw->Close();  // no task to serve it: the router is stopping
          conns->Remove(raw);
        }
      }
    };
    if (auto st = tasks_.Go(accept); !st) {
      (void)(*ln)->Close();  // never served
      return base::Fail(base::Prefix("router: ", st.error()));
    }
    addStop([tracked, conns] {
      (void)tracked->Close();  // ends the accept task
      conns->CloseAll();
    });
  }
  return {};
}

void Router::Stop() {
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& f : stops_) f();
    stops_.clear();
    events_.Close();
  }
  workers_->Close();
  tasks_.Close();
}

}  // namespace router
