// A small server for the HTTP benchmarks: answers every request with a fixed
// 13-byte body. Plain HTTP/1.1 by default; with "tls" as third argument it
// serves TLS with a throw-away self-signed certificate for 127.0.0.1 and offers
// "h2" and "http/1.1", so both protocols are measured on the same port.
// Prints its address, then serves for a fixed time (the script ends it sooner).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/crypto.h"
#include "platform/http/http.h"
#include "platform/net/tls.h"

namespace {

base::Result<std::shared_ptr<net::TLSServer>> selfSignedTLS() {
  auto key = base::GenerateP256();
  if (!key) return std::unexpected(key.error());
  auto cert = base::SelfSignedCert(*key, {"127.0.0.1", "localhost"}, 2);
  if (!cert) return std::unexpected(cert.error());
  auto keyPEM = base::PrivateKeyToPEM(*key);
  if (!keyPEM) return std::unexpected(keyPEM.error());
  auto c = net::TLSCertificate::FromPEM(*cert, *keyPEM);
  if (!c) return std::unexpected(c.error());
  net::TLSServerConfig cfg;
  cfg.protocols = {"h2", "http/1.1"};
  cfg.get_certificate = [c = *c](const net::ClientHello&) -> base::Result<net::TLSCertificatePtr> { return c; };
  return net::TLSServer::New(cfg);
}

}  // namespace

int main(int argc, char** argv) {
  net::IgnoreSIGPIPE();
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  int seconds = argc > 2 ? std::atoi(argv[2]) : 120;
  bool tls = argc > 3 && std::strcmp(argv[3], "tls") == 0;
  auto ln = net::ListenTCP(addr);
  if (!ln) {
    std::fprintf(stderr, "%s\n", ln.error().Text().c_str());
    return 1;
  }
  net::ListenerPtr serving = *ln;
  if (tls) {
    auto srv = selfSignedTLS();
    if (!srv) {
      std::fprintf(stderr, "%s\n", srv.error().Text().c_str());
      return 1;
    }
    serving = (*srv)->Listen(*ln);
  }
  auto h = http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("Hello, world!");
  });
  http::Server srv(h);
  std::printf("%s\n", (*ln)->Addr().c_str());
  std::fflush(stdout);
  std::thread t([&] { (void)srv.Serve(serving); });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  srv.Close();
  t.join();
  return 0;
}
