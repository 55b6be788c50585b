// The hub's public HTTPS proxy against nginx proxy_pass, both over TLS in
// front of the same target (nginx serving a small static file), measured with
// the same client: wrk -t2 -c32 over keep-alive TLS for DUR seconds (default
// 3) each. Both proxies open one connection to the target per request.
// nginx runs one worker process for the proxy and one for the target.
//
// Prints:
//   bench: hub.proxy_rps <v> req/s
//   bench: hub.proxy_rps_nginx <v> req/s
//   bench: hub.proxy_ratio_nginx <v> ratio
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "api/hub.h"
#include "platform/http/http.h"
#include "platform/net/net.h"
#include "platform/net/tls.h"
#include "tests/testutil.h"

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "hub_proxy bench: %s\n", why.c_str());
  return 1;
}

int freePort() {
  auto ln = net::ListenTCP("127.0.0.1:0");
  if (!ln) return 0;
  std::string a = (*ln)->Addr();
  (void)(*ln)->Close();  // only its number was wanted
  return std::atoi(a.substr(a.rfind(':') + 1).c_str());
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string nginxConf(const std::string& dir, const std::string& server) {
  return "worker_processes 1;\ndaemon off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
         "/error.log;\n"
         "events { worker_connections 4096; }\n"
         "http {\n  access_log off;\n  client_body_temp_path " +
         dir + ";\n  proxy_temp_path " + dir + ";\n  fastcgi_temp_path " + dir + ";\n  uwsgi_temp_path " + dir +
         ";\n  scgi_temp_path " + dir + ";\n" + server + "}\n";
}

// wrk's requests per second, or a negative number when the run failed or
// saw answers other than 200.
double wrkRPS(const std::string& url, const std::string& dur) {
  auto o = testutil::Run("wrk -t2 -c32 -d" + dur + "s " + url + " 2>&1");
  if (o.status != 0 || o.out.find("Non-2xx") != std::string::npos || o.out.find("Socket errors") != std::string::npos) {
    std::fprintf(stderr, "%s", o.out.c_str());
    return -1;
  }
  auto i = o.out.find("Requests/sec:");
  if (i == std::string::npos) return -1;
  return std::atof(o.out.c_str() + i + 13);
}

bool answers(const std::string& url, const std::string& want) {
  return testutil::Eventually(
      [&] { return testutil::Run("curl -sk --max-time 5 " + url).out == want; }, std::chrono::seconds(10));
}

}  // namespace

int main() {
  net::IgnoreSIGPIPE();
  for (const char* p : {"nginx", "wrk", "curl", "openssl"})
    if (!testutil::Have(p)) return fail(std::string(p) + " is missing");
  std::string dur = std::getenv("DUR") ? std::getenv("DUR") : "3";

  testutil::TempDir tmp("hubproxy");
  ::chmod(tmp.path.c_str(), 0755);  // nginx workers run as another user
  std::string page(1024, 'x');
  writeFile(tmp / "index.html", page);
  ::chmod((tmp / "index.html").c_str(), 0644);
  auto gen = testutil::Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                           "-subj /CN=localhost -keyout " + (tmp / "key.pem") + " -out " + (tmp / "cert.pem") +
                           " 2>&1");
  if (gen.status != 0) return fail("openssl: " + gen.out);

  // The target: nginx serving the file.
  int targetPort = freePort(), nginxPort = freePort();
  std::string target = "127.0.0.1:" + std::to_string(targetPort);
  testutil::TempDir tdir("hubproxy-target"), pdir("hubproxy-nginx");
  writeFile(tdir / "nginx.conf", nginxConf(tdir.path, "  server {\n    listen " + target + ";\n    root " + tmp.path +
                                                          ";\n  }\n"));
  testutil::Process targetNginx("exec nginx -c " + (tdir / "nginx.conf") + " -p " + tdir.path);

  // nginx as the TLS proxy, with the headers the hub's proxy sets.
  writeFile(pdir / "nginx.conf",
            nginxConf(pdir.path, "  server {\n    listen 127.0.0.1:" + std::to_string(nginxPort) +
                                     " ssl;\n    ssl_certificate " + (tmp / "cert.pem") + ";\n    ssl_certificate_key " +
                                     (tmp / "key.pem") +
                                     ";\n    location / {\n      proxy_pass http://" + target +
                                     ";\n      proxy_set_header Host $host;\n"
                                     "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
                                     "      proxy_set_header X-Forwarded-Proto https;\n    }\n  }\n"));
  testutil::Process proxyNginx("exec nginx -c " + (pdir / "nginx.conf") + " -p " + pdir.path);

  // The hub, served the way the router serves it: TLS on a listener.
  auto hub = api::Hub::New("", "bench-ui-token");
  if (!hub) return fail(hub.error().Text());
  (*hub)->SetPublicHTTPS(target);
  auto cert = net::TLSCertificate::Load(tmp / "cert.pem", tmp / "key.pem");
  if (!cert) return fail(cert.error().Text());
  net::TLSServerConfig cfg;
  cfg.protocols = {"h2", "http/1.1"};
  cfg.get_certificate = [c = *cert](const net::ClientHello&) -> base::Result<net::TLSCertificatePtr> { return c; };
  auto tls = net::TLSServer::New(cfg);
  if (!tls) return fail(tls.error().Text());
  auto ln = net::ListenTCP("127.0.0.1:0");
  if (!ln) return fail(ln.error().Text());
  std::string hubAddr = (*ln)->Addr();
  http::Server srv(*hub);
  std::thread serving([&] { (void)srv.Serve((*tls)->Listen(*ln)); });  // returns ok once Close runs
  struct Stop {
    http::Server& s;
    std::thread& t;
    api::HubPtr h;
    ~Stop() {
      s.Close();
      t.join();
      h->Close();
    }
  } stop{srv, serving, *hub};

  std::string hubURL = "https://" + hubAddr + "/index.html";
  std::string nginxURL = "https://127.0.0.1:" + std::to_string(nginxPort) + "/index.html";
  if (!answers("http://" + target + "/index.html", page)) return fail("the target nginx does not answer");
  if (!answers(hubURL, page)) return fail("the hub's proxy does not answer with the page");
  if (!answers(nginxURL, page)) return fail("the nginx proxy does not answer with the page");

  double ours = wrkRPS(hubURL, dur);
  double theirs = wrkRPS(nginxURL, dur);
  if (ours <= 0 || theirs <= 0) return fail("a wrk run failed");
  std::printf("bench: hub.proxy_rps %.0f req/s\n", ours);
  std::printf("bench: hub.proxy_rps_nginx %.0f req/s\n", theirs);
  std::printf("bench: hub.proxy_ratio_nginx %.2f ratio\n", ours / theirs);
  return 0;
}
