// Registration and the tunnel's life on in-process Apps against a loopback
// stand-in for the DNS resolvers and the node: waiting for the record,
// refusals, domain changes racing registrations, and the supervisor keeping
// or rebuilding the tunnel. The tunnel device is ours; the node's WireGuard
// end is not needed for these (a device without handshakes is what the
// supervisor must notice).
#include <gtest/gtest.h>

#include "core/statefiles.h"
#include "core/test_host.h"
#include "core/test_node.h"
#include "core/test_util.h"
#include "identity/identity.h"
#include "tests/testutil.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using testutil::Host;
using testutil::NodeStandIn;

constexpr const char* kDomain = "host.example.com";

// An App with an identity and a saved domain, and the identity's key.
struct Prepared {
  base::Bytes key;
  std::function<void(const std::string&)> prepare(const std::string& domain, const std::string& token = "") {
    return [this, domain, token](const std::string& d) {
      auto id = identity::Generate();
      ASSERT_TRUE(id);
      ASSERT_TRUE(id->Save(d));
      key = id->Ed25519Public;
      if (!domain.empty()) {
        ASSERT_TRUE(saveDomain(d, domain, ""));
      }
      if (!token.empty()) testutil::writeAll(d + "/token.json", token);
    };
  }
};

TEST(CoreHosting, WaitsForTheRecordThenRegistersOnceAndBringsTheTunnelUp) {
  NodeStandIn node;
  ASSERT_TRUE(node.ok());
  node.Record(kDomain, {base::Bytes(32, 1)});  // someone else's key
  node.Answer(0);
  Prepared p;
  Host h(p.prepare(kDomain));
  h.Start();
  // Not published: checks every retry, no registration.
  for (int i = 0; i < 2; ++i) {
    auto* st = h.WaitFor<EvDomainStatus>();
    ASSERT_NE(st, nullptr);
    EXPECT_FALSE(st->Status.Published);
    EXPECT_FALSE(st->Status.Err);
  }
  EXPECT_EQ(node.Registrations(), 0);

  node.Record(kDomain, {base::Bytes(32, 1), p.key});
  std::vector<std::string> seen;
  ASSERT_NE(h.WaitFor<EvTokenRegistered>(nullptr, 30s, &seen), nullptr);
  auto* up = h.WaitFor<EvWGStatus>([](const EvWGStatus& e) { return e.Status != WGStatus::Connecting; }, 10s);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->Status, WGStatus::Up) << (up->Err ? up->Err->Text() : "");
  EXPECT_EQ(up->IP, "10.77.0.9");
  auto s = h.app->State();
  EXPECT_TRUE(s.DomainSt.Registered);
  EXPECT_TRUE(s.DomainSt.Published);
  ASSERT_TRUE(s.Token);
  EXPECT_EQ(s.Token->Domain, kDomain);
  auto saved = wg::LoadToken(h.dir.path);
  ASSERT_TRUE(saved && *saved) << "the token is kept in token.json";
  EXPECT_EQ(**saved, *s.Token);
  EXPECT_EQ(AppTestAccess::LiveDevices(*h.app), 1);

  // The loop ended with its registration: no more lookups or registrations.
  int lookups = node.Lookups();
  (void)h.UntilMarker();
  std::this_thread::sleep_for(testutil::FastTimings().failRetry *
                              2);  // two retry periods of a loop that would still run
  EXPECT_EQ(node.Lookups(), lookups);
  EXPECT_EQ(node.Registrations(), 1);

  h.Stop();
  EXPECT_EQ(AppTestAccess::LiveDevices(*h.app), 0) << "Close closes the tunnel device";
}

TEST(CoreHosting, RefusalsAsTheDomainStatusShowsThem) {
  struct Case {
    int status;
    std::string reason;
    bool published;    // what the status shows after the refusal
    bool registerErr;  // whether the interfaces get EvRegisterErr
  };
  const std::vector<Case> cases = {
      {403, "key_not_listed", false, false}, {403, "no_record", false, false},
      {403, "cname", false, false},          {403, "domain_taken", true, true},
      {426, "client_too_old", true, true},   {502, "", true, true},  // not a refusal: the node failed
  };
  NodeStandIn node;
  ASSERT_TRUE(node.ok());
  for (const auto& c : cases) {
    Prepared p;
    Host h(p.prepare(kDomain));
    node.Record(kDomain, {p.key});
    if (c.reason.empty()) {
      node.Refuse(c.status, "");
    } else {
      node.Refuse(c.status, c.reason);
    }
    h.Start();
    std::vector<std::string> seen;
    auto* st = h.WaitFor<EvDomainStatus>([](const EvDomainStatus& e) { return bool(e.Status.Err); }, 30s, &seen);
    ASSERT_NE(st, nullptr) << c.reason;
    EXPECT_EQ(st->Status.Published, c.published) << c.reason;
    if (!c.reason.empty()) {
      EXPECT_NE(st->Status.Err->Text().find(c.reason), std::string::npos) << st->Status.Err->Text();
    }
    auto after = h.UntilMarker();
    bool gotErr = false;
    for (auto& e : after) gotErr |= std::holds_alternative<EvRegisterErr>(*e);
    EXPECT_EQ(gotErr, c.registerErr) << c.reason;
    EXPECT_FALSE(h.app->State().Token) << c.reason;
  }
}

TEST(CoreHosting, AStoredTokenRegistersAtOnceEvenWithoutDNS) {
  NodeStandIn node;
  ASSERT_TRUE(node.ok());
  node.Answer(0);
  Prepared p;
  Host h(p.prepare(kDomain, std::string(R"({"domain": ")") + kDomain + R"("})"));
  ::setenv("LANTERNWEIR_DOH_PRIMARY", "127.0.0.1:1", 1);  // the resolvers are down
  ::setenv("LANTERNWEIR_DOH_SECONDARY", "127.0.0.1:1", 1);
  h.Start();
  std::vector<std::string> seen;
  ASSERT_NE(h.WaitFor<EvTokenRegistered>(nullptr, 30s, &seen), nullptr);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "EvDomainStatus"), 1)
      << "only the registration's status: no check was reported before it";
  EXPECT_EQ(node.Registrations(), 1);
}

TEST(CoreHosting, DomainChangedTwiceQuicklyLeavesOneLoopAndOneTunnel) {
  NodeStandIn node;
  ASSERT_TRUE(node.ok());
  node.Answer(0);
  Prepared p;
  Host h(p.prepare(""));
  node.Record("first.example.com", {p.key});
  node.Record("second.example.com", {p.key});  // the stand-in answers every name alike
  h.Start();
  h.app->Dispatch(CmdSetDomain{"first.example.com", ""});
  h.app->Dispatch(CmdSetDomain{"second.example.com", ""});
  auto* up = h.WaitFor<EvWGStatus>([](const EvWGStatus& e) { return e.Status == WGStatus::Up; }, 15s);
  ASSERT_NE(up, nullptr);
  // Give a loop that should have ended the time of several passes.
  auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_LE(AppTestAccess::LiveDevices(*h.app), 1);
    std::this_thread::sleep_for(20ms);
  }
  int lookups = node.Lookups();
  std::this_thread::sleep_for(testutil::FastTimings().failRetry * 2);
  EXPECT_EQ(node.Lookups(), lookups) << "no loop is left polling the record";
  auto s = h.app->State();
  EXPECT_EQ(s.Domain, "second.example.com");
  ASSERT_TRUE(s.Token);
  EXPECT_EQ(s.Token->Domain, "second.example.com");
  EXPECT_EQ(AppTestAccess::LiveDevices(*h.app), 1);
}

TEST(CoreHosting, SupervisorKeepsTheSameTunnelAndRebuildsAChangedOne) {
  NodeStandIn node;
  ASSERT_TRUE(node.ok());
  node.Answer(0);
  Prepared p;
  Host h(p.prepare(kDomain));
  node.Record(kDomain, {p.key});
  h.Start();
  ASSERT_NE(h.WaitFor<EvWGStatus>([](const EvWGStatus& e) { return e.Status == WGStatus::Up; }, 30s), nullptr);
  int64_t gen = AppTestAccess::TunnelGen(*h.app);
  // No handshake ever comes (the node's end is not there): once the grace
  // has passed the supervisor registers again; the same answer keeps the tunnel.
  std::vector<std::string> seen;
  ASSERT_NE(h.WaitFor<EvTokenRegistered>(nullptr, 30s, &seen), nullptr);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "EvWGStatus"), 0) << "the same answer keeps the tunnel";
  EXPECT_EQ(AppTestAccess::TunnelGen(*h.app), gen);
  EXPECT_EQ(node.Registrations(), 2);

  // A changed answer (a new relay port) rebuilds it.
  node.Answer(0, "10.77.0.10/32");
  seen.clear();
  auto* st = h.WaitFor<EvWGStatus>([](const EvWGStatus& e) { return e.Status == WGStatus::Up; }, 15s, &seen);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->IP, "10.77.0.10");
  EXPECT_NE(AppTestAccess::TunnelGen(*h.app), gen);
  EXPECT_EQ(AppTestAccess::LiveDevices(*h.app), 1) << "the old device was closed";
  // Re-registrations keep their distance from each other.
  int regs = node.Registrations();
  std::this_thread::sleep_for(testutil::FastTimings().retunnelGap / 2);
  EXPECT_LE(node.Registrations(), regs + 1);
}

// A re-registration still in flight when the domain changes answers for the
// old domain: once the new domain's tunnel is up, that answer must neither be
// saved nor bring the old domain's tunnel back.
TEST(CoreHosting, AReRegistrationOfTheOldDomainIsDroppedAfterADomainChange) {
  NodeStandIn node;
  ASSERT_TRUE(node.ok());
  node.Answer(0);
  Prepared p;
  Host h(p.prepare("first.example.com"));
  node.Record("first.example.com", {p.key});  // the stand-in holds one record at a time
  h.Start();
  ASSERT_NE(h.WaitFor<EvWGStatus>([](const EvWGStatus& e) { return e.Status == WGStatus::Up; }, 30s), nullptr);
  node.Record("second.example.com", {p.key});
  const int64_t oldGen = AppTestAccess::DomainGen(*h.app);
  auto stale = std::make_shared<InfraToken>(*h.app->State().Token);
  stale->RelayPort = 4001;  // an answer that differs, so applying it would rebuild

  h.app->Dispatch(CmdSetDomain{"second.example.com", ""});
  ASSERT_NE(h.WaitFor<EvTokenRegistered>([](const EvTokenRegistered& e) { return e.Token->Domain == "second.example.com"; }, 30s),
            nullptr);
  ASSERT_NE(h.WaitFor<EvWGStatus>([](const EvWGStatus& e) { return e.Status == WGStatus::Up; }, 30s), nullptr);
  const int64_t tunnelGen = AppTestAccess::TunnelGen(*h.app);

  ASSERT_TRUE(AppTestAccess::SendWork(*h.app, retunnelDone{oldGen, stale, {}}));
  // Once the marker behind it is through, the loop has handled the stale
  // answer. The supervisor may re-register the new domain meanwhile (no
  // handshake ever comes here); only the old domain's answer must not show.
  for (auto& e : h.UntilMarker()) {
    auto* reg = std::get_if<EvTokenRegistered>(e.get());
    EXPECT_FALSE(reg && reg->Token->RelayPort == 4001) << "the old domain's answer was applied";
  }
  auto s = h.app->State();
  ASSERT_TRUE(s.Token);
  EXPECT_EQ(s.Token->Domain, "second.example.com");
  EXPECT_EQ(AppTestAccess::TunnelGen(*h.app), tunnelGen) << "the tunnel was rebuilt";
  EXPECT_EQ(AppTestAccess::LiveDevices(*h.app), 1);
  auto saved = testutil::readAll(h.dir.path + "/token.json");
  EXPECT_NE(saved.find("second.example.com"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("first.example.com"), std::string::npos) << saved;
}

TEST(CoreHosting, SupervisorActsOnlyOnAStaleHandshake) {
  NodeStandIn node;
  ASSERT_TRUE(node.ok());
  node.Answer(0);
  const auto stale = testutil::FastTimings().staleHandshake;
  struct Case {
    std::string name;
    std::chrono::nanoseconds age;
    bool known;
    bool reregisters;
  };
  const std::vector<Case> cases = {
      {"a handshake just short of stale", stale - 50ms, true, false},
      {"a handshake exactly stale", stale, true, true},
      {"a handshake long ago", stale * 10, true, true},
  };
  for (const auto& c : cases) {
    Prepared p;
    Host h(p.prepare(kDomain));
    node.Record(kDomain, {p.key});
    AppTestAccess::SetHandshakeAge(*h.app, [&c](const wg::Manager&) { return std::make_pair(c.age, c.known); });
    // Counted before the start: a supervisor that acts may re-register at its
    // first tick, before this thread has seen the tunnel come up. The node
    // serves every case; this run's bring-up registers once.
    const int regs = node.Registrations() + 1;
    h.Start();
    ASSERT_NE(h.WaitFor<EvWGStatus>([](const EvWGStatus& e) { return e.Status == WGStatus::Up; }, 30s), nullptr);
    // A supervisor that must not act is watched for several ticks; one that
    // acts does so at the first of them, but its registration may take a
    // busy machine seconds: only a failure waits the whole limit.
    std::chrono::milliseconds watch = testutil::FastTimings().superviseTick * 8;
    if (c.reregisters) watch = 30s;
    bool again = h.WaitFor<EvTokenRegistered>(nullptr, watch) != nullptr;
    EXPECT_EQ(again, c.reregisters) << c.name;
    EXPECT_EQ(node.Registrations() > regs, c.reregisters) << c.name;
  }
}

// The UI token guards the owner's pages: when it cannot be made the router
// (and its hub) must not start, and the bring-up says why; it never serves
// with an empty token. A token made late is the one State shows.
TEST(CoreHosting, WithoutAUITokenTheHubIsNeverServed) {
  NodeStandIn node;
  ASSERT_TRUE(node.ok());
  node.Answer(0);
  const std::string made(32, 'c');
  struct Case {
    std::string name;
    std::function<base::Result<std::string>(const std::string&)> make;
    std::string err;  // in EvRouterErr and the log; empty: the router comes up
  };
  const std::vector<Case> cases = {
      {"the random source fails",
       [](const std::string&) -> base::Result<std::string> { return base::Fail("crypto: random: no entropy"); },
       "router: no UI token: crypto: random: no entropy"},
      {"an empty token", [](const std::string&) -> base::Result<std::string> { return std::string(); },
       "router: no UI token"},
      {"made on the second try", [&](const std::string&) -> base::Result<std::string> { return made; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prepared p;
    Host h(p.prepare(kDomain));
    node.Record(kDomain, {p.key});
    AppTestAccess::SetUITokenMaker(*h.app, c.make);
    h.Start();
    std::vector<std::string> seen;
    ASSERT_NE(h.WaitFor<EvWGStatus>([](const EvWGStatus& e) { return e.Status == WGStatus::Up; }, 30s, &seen),
              nullptr);
    std::vector<EventPtr> evs;
    auto until = std::chrono::steady_clock::now() + 15s;
    bool routerAnswer = false;
    while (!routerAnswer && std::chrono::steady_clock::now() < until) {
      auto ev = h.Next(1s);
      if (!ev) continue;
      evs.push_back(ev);
      routerAnswer = std::holds_alternative<EvRouterErr>(*ev) || std::holds_alternative<EvRouterUp>(*ev);
    }
    for (auto& e : h.UntilMarker()) evs.push_back(e);
    ASSERT_TRUE(routerAnswer) << ::testing::PrintToString(testutil::Names(evs));
    bool logged = false;
    const EvRouterErr* rerr = nullptr;
    int ups = 0;
    for (auto& e : evs) {
      if (auto* l = std::get_if<EvLogLine>(e.get()); l && !c.err.empty()) logged |= l->Text.starts_with(c.err + ";");
      if (auto* r = std::get_if<EvRouterErr>(e.get())) rerr = r;
      ups += std::holds_alternative<EvRouterUp>(*e);
    }
    auto s = h.app->State();
    if (c.err.empty()) {
      EXPECT_EQ(ups, 1);
      EXPECT_EQ(rerr, nullptr);
      EXPECT_EQ(s.UIToken, made) << "the hub's token is the one the owner's link carries";
      EXPECT_EQ(s.ListenAddr, "80,443");
      EXPECT_TRUE(AppTestAccess::Serving(*h.app));
      continue;
    }
    ASSERT_NE(rerr, nullptr);
    ASSERT_TRUE(rerr->Err);
    EXPECT_EQ(rerr->Err->Text(), c.err);
    EXPECT_TRUE(logged) << "the log says why the hub is not served";
    EXPECT_EQ(ups, 0);
    EXPECT_EQ(s.UIToken, "");
    EXPECT_EQ(s.ListenAddr, "err: " + c.err);
    EXPECT_FALSE(AppTestAccess::Serving(*h.app)) << "no router and no hub without a token";
    EXPECT_EQ(s.WGStatus, WGStatus::Up) << "the tunnel itself stays";
  }
}

TEST(CoreHosting, CloseLeavesNoThreadOrDescriptorBehind) {
  NodeStandIn node;
  ASSERT_TRUE(node.ok());
  node.Answer(0);
  // The process's own lasting threads (deadline timer, fixture readers) first.
  {
    Prepared p;
    Host warm(p.prepare(kDomain));
    node.Record(kDomain, {p.key});
    warm.Start();
    ASSERT_NE(warm.WaitFor<EvWGStatus>([](const EvWGStatus& e) { return e.Status == WGStatus::Up; }, 30s), nullptr);
  }
  size_t threads = ::testutil::ThreadCount();
  size_t fds = ::testutil::FdCount();
  for (int round = 0; round < 2; ++round) {
    Prepared p;
    Host h(p.prepare(kDomain));
    node.Record(kDomain, {p.key});
    h.app->Dispatch(CmdSetForwards{{{2525, "127.0.0.1:9"}}});
    h.Start();
    ASSERT_NE(h.WaitFor<EvForwardsUp>(nullptr, 10s), nullptr);
    h.Stop();
    EXPECT_EQ(AppTestAccess::LiveDevices(*h.app), 0);
  }
  EXPECT_TRUE(::testutil::Eventually([&] { return ::testutil::ThreadCount() <= threads; }))
      << ::testutil::ThreadCount() << " threads, " << threads << " before";
  EXPECT_TRUE(::testutil::Eventually([&] { return ::testutil::FdCount() <= fds; }))
      << ::testutil::FdCount() << " descriptors, " << fds << " before";
}

}  // namespace
}  // namespace core
