// lw_world_host: a host made of the system's modules, for the world on one
// machine. Run it inside a party's namespace (world.sh exec), so names resolve
// as they would on the internet.
//
//   lw_world_host keygen DIR            prints the record value that lists
//                                       DIR's identity (made when missing)
//   lw_world_host register DIR DOMAIN [--upstream HOST:PORT]
//                                       prints the token as JSON
//   lw_world_host me DIR DOMAIN         prints the node's "me" answer
//   lw_world_host pay DIR DOMAIN        prints the payment details as JSON
//   lw_world_host run DIR DOMAIN [--upstream HOST:PORT] [--route ID=ADDR]...
//                                       [--challenge http-01|tls-alpn-01]
//                                       registers, brings the tunnel up, runs
//                                       the relay multiplexer on the relay port
//                                       and the hub behind the TLS router
//                                       (certificates through the one ACME
//                                       challenge given, else either);
//                                       prints one line per step, then "ready",
//                                       then "connect CLIENT :PORT" for every
//                                       connection the router accepts; runs
//                                       until SIGINT or SIGTERM
// Failures go to standard error as "error: <text>", exit status 1.
#include <signal.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/hub.h"
#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "dnsid/record.h"
#include "identity/identity.h"
#include "tests/world/identity_folder.h"
#include "platform/net/net.h"
#include "relay/mux.h"
#include "router/router.h"
#include "wg/account.h"
#include "wg/register.h"
#include "wg/token.h"
#include "wg/wg.h"

namespace {

int Die(const base::Error& e) {
  fmt::print(stderr, "error: {}\n", e.Text());
  return 1;
}

void Say(const std::string& line) {
  static std::mutex mu;  // the main thread and the events' drain both write
  std::lock_guard l(mu);
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

base::Result<wg::InfraToken> Register(const std::string& upstream, const std::string& domain,
                                      const identity::Identity& id) {
  return upstream.empty() ? wg::Register(domain, &id) : wg::RegisterVia(upstream, domain, &id);
}

int Run(const std::string& dir, const std::string& domain, const std::string& upstream,
        const std::vector<relay::Route>& routes, const router::Options& opts, sigset_t* signals) {
  auto id = worldtest::LoadOrMake(dir);
  if (!id) return Die(id.error());
  auto tok = Register(upstream, domain, *id);
  if (!tok) return Die(tok.error());
  if (auto s = tok->Save(dir); !s) return Die(s.error());
  Say("token " + base::JsonCompact(*base::ParseJson(wg::EncodeToken(*tok))));

  auto started = wg::Start(base::Context::Background(), *id, *tok);
  if (!started) return Die(started.error());
  auto [mgr, ip] = *started;
  Say("tunnel " + ip);

  std::shared_ptr<relay::Mux> mux;
  std::thread muxThread;
  if (tok->RelayPort != 0) {
    std::string addr = base::JoinHostPort(ip, tok->RelayPort);
    auto udp = mgr->ListenPacket(addr);
    if (!udp) return Die(udp.error());
    auto tcp = mgr->Listen(addr);
    if (!tcp) return Die(tcp.error());
    mux = relay::Mux::New(*udp, *tcp, routes);
    muxThread = std::thread([mux] { mux->Start(); });
    Say(fmt::format("relay {}", tok->RelayPort));
  }

  auto hub = api::Hub::New("", "");
  if (!hub) return Die(hub.error());
  (*hub)->SetInviteKey(id->Ed25519Public);
  if (mux) {
    api::RelayInfo info;
    info.ExternalAddr = base::JoinHostPort(tok->NodePublicIP(), tok->RelayPort);
    info.WGAddr = base::JoinHostPort(ip, tok->RelayPort);
    (*hub)->SetRelayInfo(info);
  }
  router::EventQueue events(router::kEventQueue);
  auto rtr = router::Router::New(tok->Domain, ip, dir, {}, router::TunnelDialer(mgr), events, opts);
  if (auto s = rtr->Start(*hub); !s) return Die(s.error());
  Say("router " + tok->Domain);
  // One line per connection the router accepted, with the client it names:
  // behind an upstream that passes its ports, the PROXY header's client.
  std::thread drain([events] {
    while (auto ev = events.Recv()) Say(fmt::format("connect {} :{}", ev->RemoteAddr, ev->Port));
  });
  Say("ready");

  int sig = 0;
  sigwait(signals, &sig);
  rtr->Stop();  // closes the events queue, which ends the drain
  drain.join();
  if (mux) {
    mux->Stop();
    muxThread.join();
  }
  mgr->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  net::IgnoreSIGPIPE();
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread started later inherits it

  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) {
    fmt::print(stderr, "usage: lw_world_host keygen|register|me|pay|run DIR [DOMAIN] [options]\n");
    return 2;
  }
  const std::string cmd = args[0], dir = args[1], domain = args.size() > 2 ? args[2] : "";
  std::string upstream;
  std::vector<relay::Route> routes;
  router::Options opts;
  for (size_t i = 3; i + 1 < args.size(); i += 2) {
    if (args[i] == "--upstream") {
      upstream = args[i + 1];
    } else if (args[i] == "--challenge" && (args[i + 1] == "http-01" || args[i + 1] == "tls-alpn-01")) {
      opts.challenges = {args[i + 1] == "http-01" ? acme::Challenge::HTTP01 : acme::Challenge::TLSALPN01};
    } else if (args[i] == "--route") {
      auto eq = args[i + 1].find('=');
      auto ch = base::ParseUint(args[i + 1].substr(0, eq), 0xFFFD);
      if (eq == std::string::npos || !ch) {
        fmt::print(stderr, "error: route {} is not ID=ADDR\n", args[i + 1]);
        return 2;
      }
      routes.push_back({uint16_t(*ch), args[i + 1].substr(eq + 1)});
    } else {
      fmt::print(stderr, "error: unknown option {}\n", args[i]);
      return 2;
    }
  }

  auto id = worldtest::LoadOrMake(dir);
  if (!id) return Die(id.error());
  if (cmd == "keygen") {
    Say(dnsid::RecordValue(id->Ed25519Public));
    return 0;
  }
  if (cmd == "register") {
    auto tok = Register(upstream, domain, *id);
    if (!tok) return Die(tok.error());
    Say(wg::EncodeToken(*tok));
    return 0;
  }
  if (cmd == "me") {
    auto me = wg::FetchMe(base::Context::Background(), domain, &*id);
    if (!me) return Die(me.error());
    Say(*me);
    return 0;
  }
  if (cmd == "pay") {
    auto p = wg::FetchPayInfo(base::Context::Background(), domain);
    if (!p) return Die(p.error());
    Say(base::JsonCompact({{"domain", p->Domain},
                           {"pay_url", p->PayURL},
                           {"price", p->Price},
                           {"paid_until", p->PaidUntil},
                           {"status", p->Status}}));
    return 0;
  }
  if (cmd == "run") return Run(dir, domain, upstream, routes, opts, &signals);
  fmt::print(stderr, "error: unknown command {}\n", cmd);
  return 2;
}
