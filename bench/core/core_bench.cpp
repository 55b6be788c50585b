// The core's own figures, in one run:
//  - core.cmd_to_event_p99: a cheap command (a public-routing target that is
//    refused, so nothing is written) from Dispatch until its event reaches
//    the primary queue, with 64 subscribers draining their queues;
//  - core.bringup_ms: from New, with a stored token and domain, until port 80
//    of the router that serves the hub answers through the node's WireGuard
//    end (wireguard-go in a network namespace, with the loopback stand-in for
//    DNS and registration), median of 10 runs. Needs root and wireguard-go;
//    without them the figure is left out and the reason said on stderr.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "core/app.h"
#include "core/statefiles.h"
#include "core/test_host.h"
#include "core/test_node.h"
#include "identity/identity.h"
#include "wg/netns_test.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void cmdToEvent() {
  ::testutil::TempDir dir("core-bench");
  auto app = core::App::New(dir.path, dir.path, "127.0.0.1:0");
  std::vector<std::pair<base::Chan<core::EventPtr>, core::Unsubscribe>> subs;
  std::vector<std::thread> drains;
  for (int i = 0; i < 64; ++i) {
    subs.push_back(app->Subscribe());
    drains.emplace_back([ch = subs.back().first] {
      while (ch.Recv()) {
      }
    });
  }
  std::thread loop([app] { app->Run(base::Context::Background()); });
  auto evts = app->Events();
  std::vector<double> samples;
  constexpr int kWarm = 200, kSamples = 3000;
  for (int i = 0; i < kWarm + kSamples; ++i) {
    auto t0 = Clock::now();
    app->Dispatch(core::CmdSetPublicConfig{"", "", "not a target"});
    for (;;) {
      auto ev = evts.Recv();
      if (!ev) {
        std::fprintf(stderr, "core bench: the event queue closed\n");
        std::exit(1);
      }
      if (std::holds_alternative<core::EvPublicConfigUpdated>(**ev)) break;
    }
    if (i >= kWarm) samples.push_back(ms(Clock::now() - t0));
  }
  app->Close();
  loop.join();
  for (auto& [ch, unsub] : subs) unsub();
  for (auto& t : drains) t.join();
  std::sort(samples.begin(), samples.end());
  std::printf("bench: core.cmd_to_event_p99 %.3f ms\n", samples[samples.size() * 99 / 100]);
}

bool port80Answers(const std::string& addr) {
  auto c = net::DialTCP(addr, 500ms);
  if (!c) return false;
  (*c)->SetDeadline(base::Clock::now() + 2s);
  std::string req = "GET / HTTP/1.1\r\nHost: bench.example.com\r\n\r\n";
  if (!(*c)->Write(base::AsBytes(req))) return false;
  std::vector<uint8_t> buf(64);
  auto n = (*c)->Read(buf);
  (void)(*c)->Close();
  return n && *n >= 12 && std::string(buf.begin(), buf.begin() + 12).starts_with("HTTP/1.1 30");
}

void bringup() {
  if (auto why = wgtest::PeerMissing(); !why.empty()) {
    std::fprintf(stderr, "core bench: core.bringup_ms left out: %s\n", why.c_str());
    return;
  }
  const std::string domain = "bench.example.com";
  auto id = *identity::Generate();
  auto node = *base::GenerateX25519();
  wgtest::GoPeer peer("lwcbench");
  if (!peer.Up(fmt::format("--key {} --port 51842 --addr 10.9.42.1/24 --peer {} --allowed 10.9.42.5/32",
                           base::Base64Encode(node.priv), base::Base64Encode(id.WGPublic)))) {
    std::fprintf(stderr, "core bench: the wireguard-go peer did not start\n");
    std::exit(1);
  }
  wgtest::InNetns ns(peer.name());
  core::testutil::NodeStandIn stand;
  if (!ns.ok() || !stand.ok()) {
    std::fprintf(stderr, "core bench: no namespace or stand-in\n");
    std::exit(1);
  }
  stand.Record(domain, {id.Ed25519Public});
  stand.AnswerWith(0, "10.9.42.5/32", "127.0.0.1:51842", node.pub);
  std::vector<double> samples;
  for (int i = 0; i < 10; ++i) {
    ::testutil::TempDir dir("core-bench");
    (void)id.Save(dir.path);
    (void)core::saveDomain(dir.path, domain, "");
    // A token from an earlier run: the loop registers at once.
    wg::InfraToken tok;
    tok.Domain = domain;
    (void)tok.Save(dir.path);
    auto t0 = Clock::now();
    auto app = core::App::New(dir.path, dir.path, "127.0.0.1:0");
    auto evts = app->Events();
    if (!app->Start(base::Context::Background())) std::exit(1);
    // Asking before the router runs costs a dial time-out each: wait for
    // the router, then for its first answer through the tunnel.
    for (;;) {
      auto ev = evts.Recv();
      if (!ev) std::exit(1);
      if (std::holds_alternative<core::EvRouterUp>(**ev)) break;
      if (auto* e = std::get_if<core::EvRouterErr>(ev->get())) {
        std::fprintf(stderr, "core bench: router: %s\n", e->Err ? e->Err->Text().c_str() : "");
        std::exit(1);
      }
    }
    bool up = false;
    while (!up && Clock::now() - t0 < 30s) up = port80Answers("10.9.42.5:80");
    if (!up) {
      std::fprintf(stderr, "core bench: the router never answered\n");
      std::exit(1);
    }
    samples.push_back(ms(Clock::now() - t0));
    app->Close();
  }
  std::sort(samples.begin(), samples.end());
  std::printf("bench: core.bringup_ms %.1f ms\n", (samples[4] + samples[5]) / 2);
}

}  // namespace

int main() {
  net::IgnoreSIGPIPE();
  cmdToEvent();
  bringup();
  return 0;
}
