// For tests and benchmarks of the router: a Dialer on loopback that gives every
// port asked for a free one of its own, and a cached certificate so a router
// serves TLS without a certificate authority.
#pragma once

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>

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

}  // namespace router::testing
