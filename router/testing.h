// For tests and benchmarks of the router: a Dialer on loopback that gives every
// port asked for a free one of its own, a cached certificate so a router
// serves TLS without a certificate authority, a stand-in for the hub, an echo
// service, and haproxy's settings for sending PROXY v2 headers.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text.h"
#include "router/router.h"

namespace router::testing {

class LoopbackDialer : public Dialer {
 public:
  // "ip:port": listens on 127.0.0.1 with a free port standing for `port`, or
  // on the port Take gave it, which is in use and fails as such.
  base::Result<net::ListenerPtr> Listen(std::string_view address) override {
    auto hp = base::SplitHostPort(address);
    if (!hp) return base::Fail(hp.error());
    int port = std::stoi(hp->second);
    std::lock_guard l(mu_);
    asked_.push_back(port);
    std::string at = "127.0.0.1:0";
    if (auto t = taken_.find(port); t != taken_.end()) at = t->second->Addr();
    auto ln = net::ListenTCP(at);
    if (ln) addrs_[port] = (*ln)->Addr();
    return ln;
  }
  // Makes the port in use, so a router's Listen for it fails for real.
  void Take(int port) {
    auto ln = net::ListenTCP("127.0.0.1:0");
    if (!ln) return;
    std::lock_guard l(mu_);
    taken_[port] = *ln;
  }
  // Where the listener for `port` is ("" when none was made).
  std::string Addr(int port) const {
    std::lock_guard l(mu_);
    auto it = addrs_.find(port);
    return it == addrs_.end() ? "" : it->second;
  }
  // The ports asked for, in order.
  std::vector<int> Asked() const {
    std::lock_guard l(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  std::map<int, net::ListenerPtr> taken_;
  std::map<int, std::string> addrs_;
  std::vector<int> asked_;
};

// Puts an ECDSA P-256 certificate for `domain`, valid for a year, into the
// router's certificate cache under `dataDir` (files `mode`, the folder
// `dirMode`); returns the certificate's PEM, for clients to trust.
inline base::Result<std::string> SeedCertificate(const std::string& dataDir, const std::string& domain,
                                                 mode_t dirMode = 0700, mode_t mode = 0600) {
  auto key = base::GenerateP256();
  if (!key) return base::Fail(key.error());
  auto cert = base::SelfSignedCert(*key, {domain}, 365);
  if (!cert) return base::Fail(cert.error());
  auto keyPEM = base::PrivateKeyToPEM(*key);
  if (!keyPEM) return base::Fail(keyPEM.error());
  std::string dir = dataDir + "/" + kCacheFolder;
  if (auto st = base::MkdirAll(dir, dirMode); !st) return base::Fail(st.error());
  ::chmod(dir.c_str(), dirMode);
  if (auto st = base::AtomicWrite(dir + "/" + domain + ".pem", *keyPEM + *cert, mode); !st)
    return base::Fail(st.error());
  return *cert;
}

// The next event, waiting for it at most 10 s (a connection's client is
// known, and reported, once its first bytes came).
inline std::optional<ConnEvent> NextEvent(const EventQueue& q) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto e = q.Recv(ctx);
  cancel();
  return e;
}

// What `openssl s_client -verify_return_error` printed, exiting with
// `status`, says of the handshake: the protocol chosen, "none", or "fails"
// when the handshake or the verification of the chain failed.
inline std::string ChosenALPN(const std::string& out, int status) {
  if (status != 0 || out.find("Verify return code: 0 (ok)") == std::string::npos) return "fails";
  auto p = out.find("ALPN protocol: ");
  if (p == std::string::npos) return "none";
  p += std::string_view("ALPN protocol: ").size();
  return out.substr(p, out.find('\n', p) - p);
}

// Stands in for the hub on port 443: "/lanternweir/health" answers "ok",
// "/whoami" the request's remote address.
inline http::HandlerPtr HubStandIn() {
  return http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
    if (r.path != "/lanternweir/health" && r.path != "/whoami") return http::Error(w, "404 page not found", 404);
    w.WriteHeader(200);
    (void)w.Write(r.path == "/whoami" ? r.remote_addr : std::string("ok"));  // a client that left gets nothing
  });
}

// Echoes what each connection of `ln` sends, one connection at a time, until
// destroyed.
class Echo {
 public:
  // On a free loopback port.
  Echo() : Echo(loopback()) {}
  explicit Echo(net::ListenerPtr ln) : ln_(std::move(ln)) {
    t_ = std::thread([this] {
      std::vector<uint8_t> buf(256 << 10);
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        {
          std::lock_guard l(mu_);
          cur_ = *c;
        }
        for (;;) {
          auto n = (*c)->Read(buf);
          if (!n || *n == 0) break;
          if (!(*c)->Write(std::span<const uint8_t>(buf.data(), *n))) break;
        }
        (void)(*c)->Close();  // the client is gone either way
      }
    });
  }
  ~Echo() {
    (void)ln_->Close();  // ends the accept loop
    {
      std::lock_guard l(mu_);
      if (cur_) (void)cur_->Close();  // ends the connection being served
    }
    t_.join();
  }
  std::string Addr() const { return ln_->Addr(); }

 private:
  static net::ListenerPtr loopback() {
    auto ln = net::ListenTCP("127.0.0.1:0");
    if (!ln) std::abort();  // a test machine without loopback cannot test anything
    return *ln;
  }

  net::ListenerPtr ln_;
  std::mutex mu_;
  net::ConnPtr cur_;
  std::thread t_;
};

// A loopback address where nothing listens: connections to it are refused.
inline std::string RefusingAddr() {
  auto ln = net::ListenTCP("127.0.0.1:0");
  if (!ln) return "127.0.0.1:1";
  std::string a = (*ln)->Addr();
  (void)(*ln)->Close();  // nothing listens there now
  return a;
}

// haproxy in TCP mode, accepting on `bind` ("ip:port") and passing each
// connection to `server` behind a PROXY v2 header.
inline std::string HaproxyConfig(const std::string& bind, const std::string& server) {
  return "global\n  log stderr format raw local0 err\n"
         "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 30s\n  timeout server 30s\n"
         "frontend f\n  bind " +
         bind + "\n  default_backend b\nbackend b\n  server r " + server + " send-proxy-v2\n";
}

}  // namespace router::testing
