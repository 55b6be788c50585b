// The core's own figures, in one run:
//  - core.cmd_to_event_p99: a cheap command (a public-routing target that is
//    refused, so nothing is written) from Dispatch until its event reaches
//    the primary queue, with 64 subscribers draining their queues;
//  - core.bringup_ms: the restart of a registered host, in the world on one
//    machine (tests/world): from New, over a data folder that holds the
//    identity, the domain, the token of an earlier registration and the
//    certificate pebble issued then, until the hub answers
//    https://<domain>/lanternweir/health with 200 through the node stand-in's
//    port 443, its certificate verified; median of 10 starts. Each start
//    includes the domain loop's record lookup and registration with the node,
//    the tunnel and its first handshake, and the router loading the cached
//    certificate. core.bringup_first_ms is the first start of all, which
//    registers and obtains the certificate from pebble. Needs root (the
//    world's namespaces); without it the figures are left out and the reason
//    is printed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <unistd.h>

#include "base/crypto.h"
#include "core/app.h"
#include "core/statefiles.h"
#include "dnsid/record.h"
#include "identity/identity.h"
#include "platform/http/client.h"
#include "tests/testutil.h"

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

// ---- core.bringup_ms, in the world ----
//
// The outer run brings the world up (tests/world/world.sh, in namespaces of
// its own), publishes a fresh identity's key in the domain's record, and runs
// this program again in the host's namespace with the world's settings; that
// inner run does the bring-ups and prints the figures.

std::string Q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Why the world cannot come up here, or empty when it can.
std::string worldMissing() {
  if (geteuid() != 0) return "needs root (network namespaces)";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  for (const char* p : {"ip", "openssl", "python3", "pebble", "pebble-challtestsrv", "turnserver", "curl"}) {
    if (std::system(fmt::format("command -v {} >/dev/null 2>&1", p).c_str()) != 0) return std::string("needs ") + p;
  }
  return "";
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "core bench: %s\n", why.c_str());
  std::exit(1);
}

// Where one start's time went, in ms from New.
struct Phases {
  double registered = 0, tunnelUp = 0, routerUp = 0, answered = 0;
  int asks = 0;  // health requests until the first 200
};

// Waits for the router, then asks the hub's health page over HTTPS on 443,
// through the node, until it answers 200 with a verified certificate.
// Asking before the router runs would cost a dial time-out at the node.
bool hubAnswers(base::Chan<core::EventPtr>& evts, const std::string& domain, Clock::time_point t0,
                Clock::time_point until, Phases& ph) {
  for (;;) {
    auto [ctx, cancel] = base::Context::WithDeadline(base::Context::Background(), until);
    auto ev = evts.Recv(ctx);
    cancel();
    if (!ev) return false;
    if (std::holds_alternative<core::EvTokenRegistered>(**ev)) ph.registered = ms(Clock::now() - t0);
    if (auto* e = std::get_if<core::EvWGStatus>(ev->get()); e && e->Status == wg::Status::Up) {
      ph.tunnelUp = ms(Clock::now() - t0);
    }
    if (std::holds_alternative<core::EvRouterUp>(**ev)) break;
    if (auto* e = std::get_if<core::EvRouterErr>(ev->get())) fail("router: " + (e->Err ? e->Err->Text() : ""));
    if (auto* e = std::get_if<core::EvWGStatus>(ev->get()); e && e->Status == wg::Status::Failed) {
      fail("tunnel: " + (e->Err ? e->Err->Text() : ""));
    }
  }
  ph.routerUp = ms(Clock::now() - t0);
  http::ClientOptions o;
  o.timeout = 3s;
  o.connectTimeout = 1s;
  http::Client client(o);
  const std::string url = "https://" + domain + "/lanternweir/health";
  while (Clock::now() < until) {
    ph.asks++;
    auto r = client.Get(base::Context::Background(), url);
    if (r && r->status == 200) {
      ph.answered = ms(Clock::now() - t0);
      return true;
    }
    std::this_thread::sleep_for(5ms);  // a polling client's pace; the answer is what is waited for
  }
  return false;
}

// One start of the App over `data`: from New until the hub answers.
double bringUpOnce(const std::string& data, const std::string& domain, bool checkIssuer) {
  auto t0 = Clock::now();
  auto app = core::App::New(data, data, "127.0.0.1:0");
  auto evts = app->Events();
  if (!app->Start(base::Context::Background())) fail("the App did not start");
  Phases ph;
  if (!hubAnswers(evts, domain, t0, t0 + 120s, ph)) fail("the hub never answered through the node");
  std::fprintf(stderr, "core bench: registered %.0f, tunnel up %.0f, router up %.0f, answered %.0f ms (%d asks)\n",
               ph.registered, ph.tunnelUp, ph.routerUp, ph.answered, ph.asks);
  if (checkIssuer) {
    // The certificate is pebble's: curl trusts nothing but pebble's root here.
    const char* root = std::getenv("ACME_ROOT");
    auto cmd = fmt::format("curl -sS --max-time 10 -o /dev/null -w '%{{http_code}}' --cacert {} {}",
                           Q(root ? root : ""), Q("https://" + domain + "/lanternweir/health"));
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
      char buf[64];
      while (fgets(buf, sizeof buf, f)) out += buf;
      (void)pclose(f);  // the answer is what counts
    }
    if (out != "200") fail("the hub's certificate does not verify against pebble's root: " + out);
  }
  app->Close();
  return ph.answered;
}

// In the host's namespace, with the world's settings in the environment.
int bringupInHost(const std::string& data, const std::string& domain) {
  net::IgnoreSIGPIPE();
  // The first start registers, and its router obtains the certificate from
  // pebble; both are kept in the data folder, as on a real host.
  double cold = bringUpOnce(data, domain, true);
  std::printf("bench: core.bringup_first_ms %.1f ms\n", cold);
  std::vector<double> samples;
  for (int i = 0; i < 10; ++i) samples.push_back(bringUpOnce(data, domain, i == 0));
  std::sort(samples.begin(), samples.end());
  std::printf("bench: core.bringup_ms %.1f ms\n", (samples[4] + samples[5]) / 2);
  std::fprintf(stderr, "core bench: bring-ups with a stored token and certificate, ms: ");
  for (double s : samples) std::fprintf(stderr, "%.1f ", s);
  std::fprintf(stderr, "\n");
  std::fflush(stdout);
  return 0;
}

void bringup(const std::string& self) {
  if (auto why = worldMissing(); !why.empty()) {
    std::printf("core bench: core.bringup_ms skipped: %s\n", why.c_str());
    return;
  }
  const std::string src = LW_SOURCE_DIR, bin = LW_WORLD_BIN;
  const std::string domain = "host.world.test";
  ::testutil::TempDir dir("core-bench-world");
  const std::string world = dir.path + "/world", data = dir.path + "/host";
  const std::string sh = fmt::format("LW_WORLD_ID=lwcb{} LW_WORLD_BIN={} bash {}/tests/world/world.sh", getpid() % 100000,
                                     Q(bin), Q(src));
  auto run = [](const std::string& cmd) { return std::system(cmd.c_str()) == 0; };
  if (!run(fmt::format("{} up {} --owner {} >{}/up.log 2>&1", sh, Q(world), getpid(), Q(dir.path)))) {
    std::system(fmt::format("cat {}/up.log >&2", Q(dir.path)).c_str());
    fail("the world did not come up");
  }
  std::string failed;
  auto id = identity::Generate();
  std::filesystem::create_directories(data);
  if (!id || !id->Save(data) || !core::saveDomain(data, domain, "")) {
    failed = "cannot write the host's records in " + data;
  } else if (!run(fmt::format("{} record {} {} TXT {}", sh, Q(world), dnsid::RecordName(domain),
                              Q(dnsid::RecordValue(id->Ed25519Public))))) {
    failed = "cannot publish the record";
  } else if (!run(fmt::format("{} exec {} host {} --bringup-in-host {} {}", sh, Q(world), Q(self), Q(data),
                              domain))) {
    failed = "the bring-ups failed; the node's log:";
    (void)run(fmt::format("tail -n 30 {}/logs/node.log >&2", Q(world)));  // shown after the reason below
  }
  (void)run(fmt::format("{} down {} >/dev/null 2>&1", sh, Q(world)));  // the owner watch takes it down otherwise
  if (!failed.empty()) fail(failed);
}

}  // namespace

int main(int argc, char** argv) {
  net::IgnoreSIGPIPE();
  if (argc == 4 && std::string(argv[1]) == "--bringup-in-host") return bringupInHost(argv[2], argv[3]);
  cmdToEvent();
  std::fflush(stdout);
  bringup(argv[0][0] == '/' ? argv[0] : std::string(std::filesystem::current_path() / argv[0]));
  return 0;
}
