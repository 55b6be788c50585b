#include <algorithm>
#include <cctype>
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
  return std::all_of(n.begin(), n.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; });
}

struct Cached {
  net::TLSCertificatePtr cert;
  int64_t notAfter = 0;
};

// Per name: one issuance at a time, and the current certificate.
struct NameState {
  std::mutex issueMu;  // held for a whole issuance
  std::mutex mu;       // guards the fields below
  std::optional<Cached> cur;
  bool renewing = false;
};

class ManagerImpl final : public Manager, public std::enable_shared_from_this<ManagerImpl> {
 public:
  explicit ManagerImpl(Options o) : opts_(std::move(o)) {}

  base::Status Init() {
    if (opts_.cacheDir.empty()) return Fail("acme: no cache folder");
    if (!opts_.hostPolicy) return Fail("acme: no host policy");
    if (opts_.directoryURL.empty()) opts_.directoryURL = DirectoryURL();
    if (auto st = base::MkdirAll(opts_.cacheDir, 0700); !st) return Fail(base::Prefix("acme: ", st.error()));
    return {};
  }

  base::Result<net::TLSCertificatePtr> GetCertificate(const net::ClientHello& hello) override {
    std::string name = base::ToLower(hello.server_name);
    if (hello.protocols.size() == 1 && hello.protocols[0] == "acme-tls/1") {
      std::lock_guard<std::mutex> l(chMu_);
      auto it = alpnCerts_.find(name);
      if (it == alpnCerts_.end()) return base::Failf("acme: no TLS-ALPN-01 challenge pending for {}", base::Quote(name));
      return it->second;
    }
    if (name.empty()) return Fail("acme: missing server name");
    if (auto st = HostAllowed(name); !st) return Fail(st.error());
    if (!safeName(name)) return base::Failf("acme: server name {} is not a DNS name", base::Quote(name));
    auto ns = state(name);
    int64_t now = base::UnixSeconds(base::Now());
    {
      std::lock_guard<std::mutex> l(ns->mu);
      if (!ns->cur) {
        if (auto c = loadCached(name)) ns->cur = *c;
      }
      if (ns->cur && ns->cur->notAfter > now) {
        if (ns->cur->notAfter - now < renewSeconds() && !ns->renewing) {
          ns->renewing = true;
          std::weak_ptr<ManagerImpl> self = weak_from_this();
          std::thread([self, name, ns] {
            if (auto m = self.lock()) m->obtain(name, ns, true);
            std::lock_guard<std::mutex> l2(ns->mu);
            ns->renewing = false;
          }).detach();
        }
        return ns->cur->cert;
      }
    }
    // None, or expired: the handshake waits for a new one.
    return obtain(name, ns, false);
  }

  net::TLSServerConfig TLSConfig(std::vector<std::string> protocols) override {
    net::TLSServerConfig c;
    std::weak_ptr<ManagerImpl> self = weak_from_this();
    c.get_certificate = [self](const net::ClientHello& h) -> base::Result<net::TLSCertificatePtr> {
      auto m = self.lock();
      if (!m) return Fail("acme: manager gone");
      return m->GetCertificate(h);
    };
    c.protocols = std::move(protocols);
    return c;
  }

  base::Status HostAllowed(std::string_view host) override {
    // A Host header may carry a port.
    std::string h(host);
    if (auto hp = base::SplitHostPort(h)) h = hp->first;
    return opts_.hostPolicy(base::ToLower(h));
  }

  base::Result<std::string> HTTP01Response(std::string_view token) override {
    std::lock_guard<std::mutex> l(chMu_);
    auto it = httpTokens_.find(std::string(token));
    if (it == httpTokens_.end()) return base::Failf("acme: no pending challenge for token {}", base::Quote(token));
    return it->second;
  }

  http::HandlerPtr HTTPHandler(http::HandlerPtr fallback) override {
    std::weak_ptr<ManagerImpl> self = weak_from_this();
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
      w.Write(*resp);
    });
  }

  Stats GetStats() const override {
    Stats s;
    s.issued = issued_.load();
    s.caRequests = requests_.load();
    s.registrations = registrations_.load();
    return s;
  }

 private:
  int64_t renewSeconds() const { return std::chrono::duration_cast<std::chrono::seconds>(opts_.renewBefore).count(); }

  std::shared_ptr<NameState> state(const std::string& name) {
    std::lock_guard<std::mutex> l(statesMu_);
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

  // Obtains a certificate for `name`, one issuance at a time per name. A
  // handshake that waited for another's issuance takes its result.
  base::Result<net::TLSCertificatePtr> obtain(const std::string& name, const std::shared_ptr<NameState>& ns,
                                              bool renewal) {
    std::lock_guard<std::mutex> issue(ns->issueMu);
    int64_t now = base::UnixSeconds(base::Now());
    {
      std::lock_guard<std::mutex> l(ns->mu);
      if (ns->cur && ns->cur->notAfter > now && (!renewal ? true : ns->cur->notAfter - now >= renewSeconds()))
        return ns->cur->cert;
    }
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), opts_.issueTimeout);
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
    if (!r) return Fail(r.error());
    std::lock_guard<std::mutex> l(ns->mu);
    ns->cur = *r;
    return r->cert;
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
  std::mutex statesMu_;
  std::map<std::string, std::shared_ptr<NameState>> states_;
  std::mutex chMu_;
  std::map<std::string, std::string> httpTokens_;
  std::map<std::string, net::TLSCertificatePtr> alpnCerts_;
  std::mutex clientMu_;
  std::unique_ptr<Client> client_;
  std::atomic<int> requests_{0}, issued_{0}, registrations_{0};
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
  auto m = std::make_shared<ManagerImpl>(std::move(opts));
  if (auto st = m->Init(); !st) return Fail(st.error());
  return std::shared_ptr<Manager>(m);
}

}  // namespace acme
