// A hub served over TLS on loopback, in a process of its own, with a core
// stand-in: every join is admitted at once (a key already a member) and
// every chat goes out to every admitted member that is still connected.
//
// Prints "listening <port> <certificate file>" once it serves. Then reads
// commands, one a line, on standard input:
//   stats  -> "stats <VmRSS KiB> <threads> <open signalling connections>
//              <heap in use KiB> <heap held KiB>" (the allocator's view:
//              bytes allocated, and bytes its arenas hold from the system)
// and ends (removing its certificate) at the end of input.
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include "api/hub.h"
#include "api/messages.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/fdlimit.h"
#include "platform/http/http.h"
#include "platform/net/net.h"
#include "platform/net/tls.h"

namespace {

// The member's channel and what an auto-admit of a known key carries.
constexpr uint16_t kChannel = 7;

std::string AdmittedText() {
  api::Admitted a;
  a.ChID = kChannel;
  a.RelayPort = 40001;
  a.NodePublicIP = "203.0.113.7";
  a.HostPubKey = "q8WYyDg8ZcPSmhc6N6tmbLzAEfa2Bh1lCq8hcmC1hI4=";
  a.HostNickname = "host";
  a.Ticket = "dGlja2V0LWZvci1iZW5jaA==";
  a.AllowP2P = true;
  return api::Encode(a);
}

// One line of /proc/self/status as a number ("VmRSS:  1234 kB" -> 1234).
long StatusField(const std::string& name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "lw_bench_hub_server: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  if (auto lim = base::RaiseOpenFileLimit(); !lim) return Fail(lim.error().Text());

  api::HubOptions o;
  o.stun_servers = {};
  auto hub = api::Hub::New("", "bench-ui-token", o);
  if (!hub) return Fail(hub.error().Text());

  auto key = base::GenerateP256();
  if (!key) return Fail(key.error().Text());
  auto cert = base::SelfSignedCert(*key, {"127.0.0.1"}, 1);
  auto keyPEM = base::PrivateKeyToPEM(*key);
  if (!cert || !keyPEM) return Fail("self-signed certificate");
  auto tlsCert = net::TLSCertificate::FromPEM(*cert, *keyPEM);
  if (!tlsCert) return Fail(tlsCert.error().Text());
  const std::filesystem::path certFile =
      std::filesystem::temp_directory_path() / ("lw-bench-hub-" + std::to_string(getpid()) + ".pem");
  std::ofstream(certFile) << *cert;

  net::TLSServerConfig tc;
  tc.protocols = {"http/1.1"};
  tc.get_certificate = [c = *tlsCert](const net::ClientHello&) -> base::Result<net::TLSCertificatePtr> { return c; };
  auto tls = net::TLSServer::New(tc);
  if (!tls) return Fail(tls.error().Text());
  auto ln = net::ListenTCP("127.0.0.1:0");
  if (!ln) return Fail(ln.error().Text());
  const std::string addr = (*ln)->Addr();
  http::Server srv(*hub);
  std::thread serve([&] { (void)srv.Serve((*tls)->Listen(*ln)); });  // ends with Close

  // The core stand-in. Departures come as events with none of the fields.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread core([&, ctx] {
    const std::string admitted = AdmittedText();
    std::set<api::ConnID> members;
    auto events = (*hub)->Events();
    while (auto ev = events.Recv(ctx)) {
      if (!ev->JoinToken.empty()) {
        (*hub)->Admit(ev->Conn, kChannel, true, admitted);
        members.insert(ev->Conn);
      } else if (!ev->ChatText.empty()) {
        const std::string line = api::Encode(api::Chat{ev->ChatNickname, ev->ChatText});
        for (auto m : members) (*hub)->Send(m, line);
      } else if (ev->Transport.empty() && !ev->Connected && ev->Message.empty()) {
        members.erase(ev->Conn);
      }
    }
  });

  std::printf("listening %s %s\n", addr.substr(addr.rfind(':') + 1).c_str(), certFile.c_str());
  std::fflush(stdout);
  std::string cmd;
  while (std::getline(std::cin, cmd)) {
    if (cmd == "stats") {
      const struct mallinfo2 mi = mallinfo2();
      std::printf("stats %ld %ld %d %zu %zu\n", StatusField("VmRSS"), StatusField("Threads"), (*hub)->ActiveConns(),
                  (mi.uordblks + mi.hblkhd) / 1024, (mi.arena + mi.hblkhd) / 1024);
      std::fflush(stdout);
    }
  }

  (*hub)->Close();
  srv.Close();
  serve.join();
  cancel();
  core.join();
  std::error_code ec;
  std::filesystem::remove(certFile, ec);
  return 0;
}
