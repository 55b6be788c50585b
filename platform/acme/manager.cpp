#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "platform/acme/internal.h"

namespace acme {

using base::Fail;
using base::Json;

std::string DirectoryURL() {
  const char* v = std::getenv("LANTERNWEIR_ACME_DIRECTORY");
  if (v && *v) return std::string(base::TrimSpace(v));
  return kDefaultDirectoryURL;
}

namespace {

// A name usable as a file name: a DNS name has no "/" and no leading ".".
bool safeName(const std::string& n) {
  if (n.empty() || n.size() > 253 || n[0] == '.') return false;
  return std::all_of(n.begin(), n.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; });
}

struct Cached {
  net::TLSCertificatePtr cert;
  int64_t notAfter = 0;
};

// Per name: the current certificate, the one issuance that may be running
// for it, and the back-off after a failed one.
struct NameState {
  std::mutex mu;               // guards the fields below
  std::condition_variable cv;  // an issuance ended, or the manager closes
  std::optional<Cached> cur;
  bool issuing = false;
  uint64_t ended = 0;  // issuances ended so far
  std::optional<base::Error> lastErr;
  int failures = 0;  // in a row
  base::Clock::time_point retryAt{};
};

// The back-off after `failures` failed issuances in a row.
std::chrono::seconds backoff(int failures) {
  auto d = kRetryFirst;
  for (int i = 1; i < failures && d < kRetryMax; i++) d *= 2;
  return std::min<std::chrono::seconds>(d, kRetryMax);
}

// The manager's state and work. The Manager handed out owns it and ends its
// tasks when it goes; the tasks and the TLS callbacks hold it, not the Manager.
class Core final : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(Options o) : opts_(std::move(o)) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  base::Status Init() {
    if (opts_.cacheDir.empty()) return Fail("acme: no cache folder");
    if (!opts_.hostPolicy) return Fail("acme: no host policy");
    if (opts_.directoryURL.empty()) opts_.directoryURL = DirectoryURL();
    if (!opts_.now) opts_.now = [] { return base::Clock::now(); };
    if (auto st = base::MkdirAll(opts_.cacheDir, 0700); !st) return Fail(base::Prefix("acme: ", st.error()));
    return {};
  }

  // Cancels the issuances, wakes every waiting handshake and returns once
  // every task has ended.
  void Close() {
    cancel_();
    {
      std::lock_guard<std::mutex> l(taskMu_);
      closing_ = true;
    }
    {
      std::lock_guard<std::mutex> l(statesMu_);
      closed_ = true;
      for (auto& [_, ns] : states_) {
        std::lock_guard<std::mutex> l2(ns->mu);
        ns->cv.notify_all();
      }
    }
    tasks_.Wait();
  }

  base::Result<net::TLSCertificatePtr> GetCertificate(const net::ClientHello& hello) {
    std::string name = base::ToLower(hello.server_name);
    if (hello.protocols.size() == 1 && hello.protocols[0] == "acme-tls/1") {
      std::lock_guard<std::mutex> l(chMu_);
      auto it = alpnCerts_.find(name);
      if (it == alpnCerts_.end())
        return base::Failf("acme: no TLS-ALPN-01 challenge pending for {}", base::Quote(name));
      return it->second;
    }
    if (name.empty()) return Fail("acme: missing server name");
    if (auto st = HostAllowed(name); !st) return Fail(st.error());
    if (!safeName(name)) return base::Failf("acme: server name {} is not a DNS name", base::Quote(name));
    auto ns = state(name);
    if (!ns) return Fail("acme: manager closed");
    std::unique_lock<std::mutex> l(ns->mu);
    if (!ns->cur) {
      if (auto c = loadCached(name)) ns->cur = *c;
    }
    int64_t now = base::UnixSeconds(base::Now());
    if (ns->cur && ns->cur->notAfter > now) {
      // Renewal runs in the background while the current one serves.
      if (ns->cur->notAfter - now < renewSeconds() && !ns->issuing && !inBackoff(*ns)) startIssue(name, ns);
      return ns->cur->cert;
    }
    // None, or expired: the handshake waits for a new one, for as long as a
    // handshake may last; the issuance goes on after that for later ones.
    if (inBackoff(*ns)) {
      return base::Failf("acme: no certificate for {}: the last attempt failed, next in {}: {}", base::Quote(name),
                         base::FormatDuration(ns->retryAt - opts_.now()), ns->lastErr ? ns->lastErr->Text() : "");
    }
    if (!ns->issuing) startIssue(name, ns);
    uint64_t seen = ns->ended;
    bool ended = ns->cv.wait_for(l, opts_.handshakeTimeout, [&] { return ns->ended != seen || ctx_.Done(); });
    if (ns->cur && ns->cur->notAfter > base::UnixSeconds(base::Now())) return ns->cur->cert;
    if (ctx_.Done()) return Fail("acme: manager closed");
    if (!ended) return base::Failf("acme: no certificate for {} yet: still being obtained", base::Quote(name));
    return Fail(ns->lastErr ? *ns->lastErr : base::Error("acme: issuance failed"));
  }

  net::TLSServerConfig TLSConfig(std::vector<std::string> protocols) {
    net::TLSServerConfig c;
    std::weak_ptr<Core> self = weak_from_this();
    c.get_certificate = [self](const net::ClientHello& h) -> base::Result<net::TLSCertificatePtr> {
      auto m = self.lock();
      if (!m) return Fail("acme: manager gone");
      return m->GetCertificate(h);
    };
    c.protocols = std::move(protocols);
    // A handshake that waits for a certificate still ends within this, with
    // a moment to spare after giving up the wait.
    c.handshake_timeout = opts_.handshakeTimeout + std::chrono::seconds(1);
    return c;
  }

  base::Status HostAllowed(std::string_view host) {
    // A Host header may carry a port.
    std::string h(host);
    if (auto hp = base::SplitHostPort(h)) h = hp->first;
    return opts_.hostPolicy(base::ToLower(h));
  }

  base::Result<std::string> HTTP01Response(std::string_view token) {
    std::lock_guard<std::mutex> l(chMu_);
    auto it = httpTokens_.find(std::string(token));
    if (it == httpTokens_.end()) return base::Failf("acme: no pending challenge for token {}", base::Quote(token));
    return it->second;
  }

  http::HandlerPtr HTTPHandler(http::HandlerPtr fallback) {
    std::weak_ptr<Core> self = weak_from_this();
    return http::MakeHandler([self, fallback](http::ResponseWriter& w, http::Request& r) {
      constexpr std::string_view kPrefix = "/.well-known/acme-challenge/";
      auto m = self.lock();
      if (!m || !r.path.starts_with(kPrefix)) {
        if (fallback) return fallback->ServeHTTP(w, r);
        return http::Error(w, "404 page not found", 404);
      }
      if (auto st = m->HostAllowed(r.host); !st) return http::Error(w, st.error().Text(), 403);
      auto resp = m->HTTP01Response(r.path.substr(kPrefix.size()));
      if (!resp) return http::Error(w, resp.error().Text(), 404);
      w.Header().Set("Content-Type", "text/plain");
      w.WriteHeader(200);
      (void)w.Write(*resp);  // a CA that hung up gets nothing more
    });
  }

  Stats GetStats() const {
    Stats s;
    s.issued = issued_.load();
    s.caRequests = requests_.load();
    s.registrations = registrations_.load();
    return s;
  }

 private:
  int64_t renewSeconds() const { return std::chrono::duration_cast<std::chrono::seconds>(opts_.renewBefore).count(); }

  bool inBackoff(const NameState& ns) const { return ns.failures > 0 && opts_.now() < ns.retryAt; }

  // Starts the one issuance for `name` (ns->mu held).
  void startIssue(const std::string& name, const std::shared_ptr<NameState>& ns) {
    {
      std::lock_guard<std::mutex> l(taskMu_);
      if (closing_) return;  // the waiting handshake sees the manager closed
      tasks_.Add(1);
    }
    ns->issuing = true;
    std::thread([self = shared_from_this(), name, ns] {
      self->issueTask(name, ns);
      self->tasks_.Done();
    }).detach();
  }

  void issueTask(const std::string& name, const std::shared_ptr<NameState>& ns) {
    auto r = obtain(name);
    std::lock_guard<std::mutex> l(ns->mu);
    ns->issuing = false;
    ns->ended++;
    if (r) {
      ns->cur = *r;
      ns->failures = 0;
      ns->lastErr.reset();
    } else {
      // Not again before the back-off: a failing CA sees one request per
      // back-off, not one per handshake.
      ns->failures++;
      ns->retryAt = opts_.now() + backoff(ns->failures);
      ns->lastErr = r.error();
    }
    ns->cv.notify_all();
  }

  std::shared_ptr<NameState> state(const std::string& name) {
    std::lock_guard<std::mutex> l(statesMu_);
    if (closed_) return nullptr;
    auto& s = states_[name];
    if (!s) s = std::make_shared<NameState>();
    return s;
  }

  std::string certPath(const std::string& name) const { return opts_.cacheDir + "/" + name + ".pem"; }

  // The cache file holds the private key, then the chain (leaf first), so
  // one atomic write keeps the two together.
  std::optional<Cached> loadCached(const std::string& name) {
    auto data = base::ReadFile(certPath(name));
    if (!data) return std::nullopt;
    auto keyEnd = data->find("-----END PRIVATE KEY-----");
    if (keyEnd == std::string::npos) return std::nullopt;
    keyEnd += std::string_view("-----END PRIVATE KEY-----").size();
    std::string key = data->substr(0, keyEnd), chain = data->substr(keyEnd);
    auto cert = net::TLSCertificate::FromPEM(chain, key);
    auto na = notAfter(chain);
    if (!cert || !na) return std::nullopt;  // a broken file is replaced by the next issuance
    return Cached{*cert, *na};
  }

  base::Result<Client*> client(const base::Context& ctx) {
    std::lock_guard<std::mutex> l(clientMu_);
    if (!client_) {
      std::string path = opts_.cacheDir + "/acme-account.key";
      base::PKey key;
      if (auto pem = base::ReadFile(path)) {
        auto k = base::PrivateKeyFromPEM(*pem);
        if (!k) return Fail(base::Prefix("acme: account key: ", k.error()));
        key = std::move(*k);
      } else {
        auto k = base::GenerateP256();
        if (!k) return Fail(k.error());
        auto pem2 = base::PrivateKeyToPEM(*k);
        if (!pem2) return Fail(pem2.error());
        if (auto st = base::AtomicWrite(path, *pem2, 0600); !st) return Fail(base::Prefix("acme: ", st.error()));
        key = std::move(*k);
      }
      client_ = std::make_unique<Client>(opts_.directoryURL, std::move(key), &requests_);
    }
    if (client_->AccountURL().empty()) {
      registrations_++;
      if (auto st = client_->Register(ctx); !st) return Fail(st.error());
    }
    return client_.get();
  }

  // Obtains a certificate for `name` (one issuance per name runs at a time).
  base::Result<Cached> obtain(const std::string& name) {
    auto [ctx, cancel] = base::Context::WithTimeout(ctx_, opts_.issueTimeout);
    auto r = issue1(ctx, name);
    if (!r) {
      // The CA forgot our account (it was reset): register again once.
      const Problem* p = r.error().As<Problem>();
      if (p && (p->type == "urn:ietf:params:acme:error:accountDoesNotExist" ||
                p->type == "urn:ietf:params:acme:error:unauthorized")) {
        {
          std::lock_guard<std::mutex> l(clientMu_);
          client_.reset();
        }
        r = issue1(ctx, name);
      }
    }
    cancel();
    return r;
  }

  // The CA's answers are read with the JSON library's accessors, which throw
  // on a value of the wrong type: such an answer fails the issuance.
  base::Result<Cached> issue1(const base::Context& ctx, const std::string& name) {
    try {
      return issueOnce(ctx, name);
    } catch (const std::exception& e) {
      return base::Failf("acme: unexpected answer from the CA: {}", e.what());
    }
  }

  base::Result<Cached> issueOnce(const base::Context& ctx, const std::string& name) {
    auto cl = client(ctx);
    if (!cl) return Fail(cl.error());
    Client& c = **cl;
    auto orderURL = c.NewOrderURL(ctx);
    if (!orderURL) return Fail(orderURL.error());
    Json req = Json::object();
    req["identifiers"] = Json::array({Json{{"type", "dns"}, {"value", name}}});
    auto order = c.Post(ctx, *orderURL, req.dump());
    if (!order) return Fail(base::Prefix("acme: new order: ", order.error()));
    std::string orderLoc = order->location;
    Json ob = order->body;
    for (auto& az : ob.value("authorizations", Json::array())) {
      if (auto st = authorize(ctx, c, az.get<std::string>(), name); !st) return Fail(st.error());
    }
    // Finalize with a fresh key.
    auto key = base::GenerateP256();
    if (!key) return Fail(key.error());
    auto csr = makeCSR(*key, name);
    if (!csr) return Fail(csr.error());
    Json fin = Json::object();
    fin["csr"] = base::Base64Encode(*csr, base::B64::RawURL);
    auto f = c.Post(ctx, ob.value("finalize", ""), fin.dump());
    if (!f) return Fail(base::Prefix("acme: finalize: ", f.error()));
    Json o = f->body;
    auto v = poll(ctx, c, orderLoc, o, {"valid"}, {"invalid"});
    if (!v) return Fail(base::Prefix("acme: order: ", v.error()));
    std::string certURL = v->value("certificate", "");
    if (certURL.empty()) return Fail("acme: order valid without a certificate");
    auto cert = c.Post(ctx, certURL, "", false, "application/pem-certificate-chain");
    if (!cert) return Fail(base::Prefix("acme: download: ", cert.error()));
    auto keyPEM = base::PrivateKeyToPEM(*key);
    if (!keyPEM) return Fail(keyPEM.error());
    auto tc = net::TLSCertificate::FromPEM(cert->raw, *keyPEM);
    if (!tc) return Fail(base::Prefix("acme: certificate: ", tc.error()));
    auto na = notAfter(cert->raw);
    if (!na) return Fail(na.error());
    if (auto st = base::AtomicWrite(certPath(name), *keyPEM + cert->raw, 0600); !st)
      return Fail(base::Prefix("acme: cache: ", st.error()));
    issued_++;
    return Cached{*tc, *na};
  }

  // Polls `url` (POST-as-GET) until its status is one of `done` or `failed`;
  // `cur` is the object already in hand. The pace starts quick and backs off.
  base::Result<Json> poll(const base::Context& ctx, Client& c, const std::string& url, Json cur,
                          std::vector<std::string> done, std::vector<std::string> failed) {
    auto wait = std::chrono::milliseconds(200);
    for (;;) {
      std::string st = cur.value("status", "");
      if (std::find(done.begin(), done.end(), st) != done.end()) return cur;
      if (std::find(failed.begin(), failed.end(), st) != failed.end()) {
        std::string why = cur.contains("error") ? cur["error"].dump() : st;
        for (auto& ch : cur.value("challenges", Json::array()))
          if (ch.contains("error")) why = ch["error"].dump();
        return base::Failf("status {}: {}", st, why);
      }
      if (ctx.WaitUntil(base::Clock::now() + wait)) return Fail(*ctx.Err());
      wait = std::min(wait * 2, std::chrono::milliseconds(3000));
      auto a = c.Post(ctx, url, "");
      if (!a) return Fail(a.error());
      cur = a->body;
    }
  }

  base::Status authorize(const base::Context& ctx, Client& c, const std::string& azURL, const std::string& name) {
    auto az = c.Post(ctx, azURL, "");
    if (!az) return Fail(base::Prefix("acme: authorization: ", az.error()));
    if (az->body.value("status", "") == "valid") return {};
    Json challenges = az->body.value("challenges", Json::array());
    std::optional<Json> chosen;
    Challenge kind{};
    for (Challenge want : opts_.challenges) {
      const char* t = want == Challenge::HTTP01 ? "http-01" : "tls-alpn-01";
      for (const auto& ch : challenges) {
        if (ch.value("type", "") == t) {
          chosen = ch;
          kind = want;
          break;
        }
      }
      if (chosen) break;
    }
    if (!chosen) return base::Failf("acme: no supported challenge for {}", name);
    Json ch = *chosen;
    std::string token = ch.value("token", "");
    std::string keyAuth = token + "." + thumbprint(c.Key());
    if (kind == Challenge::HTTP01) {
      std::lock_guard<std::mutex> l(chMu_);
      httpTokens_[token] = keyAuth;
    } else {
      auto cert = tlsALPNCert(name, keyAuth);
      if (!cert) return Fail(cert.error());
      std::lock_guard<std::mutex> l(chMu_);
      alpnCerts_[name] = *cert;
    }
    auto cleanup = [&] {
      std::lock_guard<std::mutex> l(chMu_);
      if (kind == Challenge::HTTP01) {
        httpTokens_.erase(token);
      } else {
        alpnCerts_.erase(name);
      }
    };
    auto resp = c.Post(ctx, ch.value("url", ""), "{}");
    if (!resp) {
      cleanup();
      return Fail(base::Prefix("acme: challenge: ", resp.error()));
    }
    auto v = poll(ctx, c, azURL, az->body, {"valid"}, {"invalid", "deactivated", "expired", "revoked"});
    cleanup();
    if (!v) return Fail(base::Prefix("acme: authorization for " + name + ": ", v.error()));
    return {};
  }

  Options opts_;
  base::Context ctx_ = base::Context::Background();  // ends when the manager closes
  base::CancelFunc cancel_;
  std::mutex taskMu_;  // no task starts once closing_ is set
  bool closing_ = false;
  base::WaitGroup tasks_;
  std::mutex statesMu_;  // guards the two below
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<NameState>> states_;
  std::mutex chMu_;
  std::map<std::string, std::string> httpTokens_;
  std::map<std::string, net::TLSCertificatePtr> alpnCerts_;
  std::mutex clientMu_;
  std::unique_ptr<Client> client_;
  std::atomic<int> requests_{0}, issued_{0}, registrations_{0};
};

class ManagerImpl final : public Manager {
 public:
  explicit ManagerImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~ManagerImpl() override { core_->Close(); }

  base::Result<net::TLSCertificatePtr> GetCertificate(const net::ClientHello& hello) override {
    return core_->GetCertificate(hello);
  }
  net::TLSServerConfig TLSConfig(std::vector<std::string> protocols) override {
    return core_->TLSConfig(std::move(protocols));
  }
  base::Status HostAllowed(std::string_view host) override { return core_->HostAllowed(host); }
  base::Result<std::string> HTTP01Response(std::string_view token) override { return core_->HTTP01Response(token); }
  http::HandlerPtr HTTPHandler(http::HandlerPtr fallback) override { return core_->HTTPHandler(std::move(fallback)); }
  Stats GetStats() const override { return core_->GetStats(); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

HostPolicy HostAllowList(std::vector<std::string> names) {
  for (auto& n : names) n = base::ToLower(n);
  return [names](std::string_view host) -> base::Status {
    std::string h = base::ToLower(host);
    if (std::find(names.begin(), names.end(), h) != names.end()) return {};
    return base::Failf("acme: host {} not allowed", base::Quote(host));
  };
}

base::Result<std::shared_ptr<Manager>> Manager::New(Options opts) {
  auto core = std::make_shared<Core>(std::move(opts));
  if (auto st = core->Init(); !st) return Fail(st.error());
  return std::shared_ptr<Manager>(std::make_shared<ManagerImpl>(std::move(core)));
}

}  // namespace acme
