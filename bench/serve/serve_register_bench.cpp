// Registrations a serve-mode instance admits per second: each one a valid,
// signed registration of a new downstream over HTTPS (an in-process libcurl
// client against the interface on loopback), verified, stored with the
// registry file rewritten (temp file, sync, rename), its peer put on a real
// WireGuard device and the answer signed. The domain records are answered in
// process, so the figure is the instance's own work, not a resolver's
// round trips. Bounded by count and time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "chain/register_api.h"
#include "dnsid/registration.h"
#include "platform/http/client.h"
#include "platform/net/tls.h"
#include "tests/testutil.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRegistrations = 400;
constexpr auto kTimeLimit = std::chrono::seconds(30);

int fail(const char* what, const std::string& why) {
  std::fprintf(stderr, "serve_register: %s: %s\n", what, why.c_str());
  return 1;
}

}  // namespace

int main() {
  testutil::TempDir dir("bench-serve");
  auto up = identity::Generate();
  if (!up) return fail("identity", up.error().Text());
  auto dev = wg::Serve(&*up, "10.201.0.1/16", 0);
  if (!dev) return fail("device", dev.error().Text());
  auto reg = chain::LoadRegistry(dir / "chain/peers.json", *chain::Prefix::Parse("10.201.0.0/16"));
  if (!reg) return fail("registry", reg.error().Text());

  // The downstreams, their records and their signed requests, made up front:
  // signing is the downstream's work.
  std::map<std::string, std::string, std::less<>> keyOf;
  std::vector<std::pair<std::string, std::string>> requests;  // domain, body
  for (int i = 0; i < kRegistrations; i++) {
    auto id = identity::Generate();
    if (!id) return fail("identity", id.error().Text());
    std::string domain = "d" + std::to_string(i) + ".example";
    keyOf[domain] = base::Base64Encode(id->Ed25519Public);
    auto r = dnsid::NewRegistration(domain, domain, id->Ed25519Private, id->Ed25519Public, id->WGPublic, base::Now());
    if (!r) return fail("registration", r.error().Text());
    requests.emplace_back(domain, r->JSON());
  }

  chain::Registrar::Config c;
  c.id = &*up;
  c.name = "up.example";
  c.endpoint = "203.0.113.9:51820";
  c.chainIP = "10.201.0.1";
  c.reg = *reg;
  c.ev = std::make_shared<chain::Events>();
  c.dev = chain::PeerDevice::Of(*dev);
  c.lookup = [&](const base::Context&, std::string_view domain) -> base::Result<dnsid::LookupResult> {
    dnsid::LookupResult res;
    auto it = keyOf.find(domain);
    if (it == keyOf.end()) return res;
    res.Present = true;
    res.Rec.Keys.insert(it->second);
    res.Rec.Via = "up.example";
    return res;
  };
  chain::Registrar registrar(std::move(c));

  auto key = base::GenerateP256();
  if (!key) return fail("key", key.error().Text());
  auto pem = base::SelfSignedCert(*key, {"up.example"}, 3650);
  auto keyPem = base::PrivateKeyToPEM(*key);
  if (!pem || !keyPem) return fail("certificate", "cannot make one");
  auto cert = net::TLSCertificate::FromPEM(*pem, *keyPem);
  if (!cert) return fail("certificate", cert.error().Text());
  net::TLSServerConfig tc;
  tc.get_certificate = [cert = *cert](const net::ClientHello&) -> base::Result<net::TLSCertificatePtr> {
    return cert;
  };
  auto tls = net::TLSServer::New(tc);
  auto ln = net::ListenTCP("127.0.0.1:0");
  if (!tls || !ln) return fail("listen", "cannot listen on loopback");
  std::string url = "https://" + (*ln)->Addr() + "/api/v1/register";
  http::Server srv(registrar.Handler());
  std::thread serving([&srv, l = (*tls)->Listen(*ln)] { (void)srv.Serve(l); });  // ends at Close

  http::ClientOptions o;
  o.verifyTLS = false;  // a downstream trusts the signed answer, not the certificate
  http::Client client(o);
  std::vector<double> ms;
  ms.reserve(requests.size());
  auto start = Clock::now();
  for (const auto& [domain, body] : requests) {
    auto t0 = Clock::now();
    auto resp = client.Post(base::Context::Background(), url, body,
                            {{"Host", domain}, {"Content-Type", "application/json"}});
    auto t1 = Clock::now();
    if (!resp || resp->status != 200) {
      srv.Close();
      serving.join();
      return fail("register", resp ? std::to_string(resp->status) + " " + resp->body : resp.error().Text());
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    if (t1 - start > kTimeLimit) break;
  }
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  srv.Close();
  serving.join();
  (*dev)->Close();

  if ((*reg)->All().size() != ms.size()) return fail("registry", "holds a different count than was admitted");
  std::sort(ms.begin(), ms.end());
  double p99 = ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.99))];
  std::printf("bench: serve.registrations_per_s %.1f reg/s\n", double(ms.size()) / wall);
  std::printf("bench: serve.registrations_p99 %.2f ms\n", p99);
  std::printf("bench: serve.registrations_p50 %.2f ms\n", ms[ms.size() / 2]);
  return 0;
}
