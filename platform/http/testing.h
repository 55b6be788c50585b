// Test helpers shared by the HTTP tests: a throw-away CA made with the openssl
// command, servers on loopback, and running outside programs.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/http.h"
#include "platform/net/tls.h"

namespace http::testing {

struct RunResult {
  int code = -1;
  std::string out;
};

// Runs a shell command and captures stdout (and stderr with 2>&1 in cmd).
inline RunResult Shell(const std::string& cmd) {
  RunResult r;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = ::pclose(f);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
}

// A certificate authority in a temp folder; Issue makes leaf certs for names.
class TestCA {
 public:
  TestCA() {
    char tmpl[] = "/tmp/lwhttpcaXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto r = Shell("cd " + dir_ +
                   " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                   "-subj /CN=lanternweir-test-ca -keyout ca.key -out ca.pem 2>&1");
    EXPECT_EQ(r.code, 0) << r.out;
  }
  ~TestCA() { std::filesystem::remove_all(dir_); }
  const std::string& dir() const { return dir_; }
  std::string caFile() const { return dir_ + "/ca.pem"; }

  // Issues a leaf for `name` (DNS or IP) signed by the CA; returns the base path.
  std::string Issue(const std::string& name) {
    std::string base = dir_ + "/" + name;
    bool ip = name.find_first_not_of("0123456789.") == std::string::npos;
    WriteText(base + ".ext", std::string("subjectAltName=") + (ip ? "IP:" : "DNS:") + name + "\n");
    auto r =
        Shell("cd " + dir_ + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name +
              " -keyout '" + name + ".key' -out '" + name + ".csr' 2>&1 && openssl x509 -req -in '" + name +
              ".csr' -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile '" + name + ".ext' -out '" + name +
              ".pem' 2>&1");
    EXPECT_EQ(r.code, 0) << r.out;
    return base;
  }
  net::TLSCertificatePtr Cert(const std::string& name) {
    std::string base = Issue(name);
    auto c = net::TLSCertificate::Load(base + ".pem", base + ".key");
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    return c ? *c : nullptr;
  }

 private:
  std::string dir_;
};

// A server on a loopback port, served on a background thread.
struct LiveServer {
  std::unique_ptr<Server> srv;
  net::ListenerPtr ln;
  std::thread th;
  std::string addr;
  int port = 0;

  LiveServer(HandlerPtr h, ServerOptions o = {}, std::shared_ptr<net::TLSServer> tls = nullptr) {
    auto l = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    ln = *l;
    addr = ln->Addr();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    net::ListenerPtr serving = tls ? tls->Listen(ln) : ln;
    srv = std::make_unique<Server>(std::move(h), o);
    th = std::thread([this, serving] { (void)srv->Serve(serving); });
  }
  ~LiveServer() {
    srv->Close();
    th.join();
  }
};

inline std::shared_ptr<net::TLSServer> TLSFor(net::TLSCertificatePtr cert,
                                              std::vector<std::string> protos = {"h2", "http/1.1"}) {
  net::TLSServerConfig cfg;
  cfg.protocols = std::move(protos);
  cfg.get_certificate = [cert](const net::ClientHello&) -> base::Result<net::TLSCertificatePtr> { return cert; };
  auto s = net::TLSServer::New(cfg);
  EXPECT_TRUE(s.has_value());
  return *s;
}

inline std::string SourceDir() {
  const char* s = std::getenv("LW_SOURCE_DIR");
  return s ? s : LW_SOURCE_DIR;
}

// The system python, which carries python3-websockets.
inline std::string Python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

}  // namespace http::testing
