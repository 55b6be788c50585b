// The commands that set an instance up and the results that install what
// hosting runs, on in-process Apps with real sockets on loopback.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "base/text.h"
#include "core/statefiles.h"
#include "core/test_host.h"
#include "core/test_util.h"
#include "identity/identity.h"
#include "public/public.h"
#include "relay/frame.h"
#include "relay/relay_testing.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using testutil::exists;
using testutil::Host;
using testutil::Names;
using testutil::writeAll;

// Seeds a data directory with a fresh identity. A failed ASSERT only leaves this helper, not the
// test that called it.
void withIdentity(const std::string& d) {
  auto id = identity::Generate();
  ASSERT_TRUE(id);
  ASSERT_TRUE(id->Save(d));
}

// Sends the command twice in a row and once more after adoption, which meets both guards of the
// handler: first identityPending_, then id_. Memory and disk must hold the first key throughout.
TEST(CoreSetup, IdentityIsCreatedOnceAndNeverReplaced) {
  Host h;
  h.Start();
  h.app->Dispatch(CmdCreateIdentity{});
  h.app->Dispatch(CmdCreateIdentity{});  // while the first runs
  std::vector<std::string> seen;
  auto* loaded = h.WaitFor<EvIdentityLoaded>(nullptr, 10s, &seen);
  ASSERT_NE(loaded, nullptr);
  auto key = loaded->Identity->Ed25519Public;
  // Two checks: that loading worked, and that it found an identity, as the result can hold a null
  // pointer.
  auto onDisk = identity::Load(h.dir.path);
  ASSERT_TRUE(onDisk && *onDisk);
  EXPECT_EQ((*onDisk)->Ed25519Public, key) << "the adopted identity is the saved one";

  h.app->Dispatch(CmdCreateIdentity{});  // one exists now
  // Commands and results have no order between them: wait for the notices.
  auto refused = [](std::string_view why) {
    return [why](const EvLogLine& l) { return l.Text == std::string("create identity: refused, ") + std::string(why); };
  };
  // The second command's refusal may have gone by while waiting for EvIdentityLoaded. Then it is
  // already consumed, and waiting for it again would only time out.
  const bool earlySeen = std::count(seen.begin(), seen.end(), "EvLogLine") > 0;
  if (!earlySeen) {
    EXPECT_NE(h.WaitFor<EvLogLine>(refused("one is being created")), nullptr);
  }
  EXPECT_NE(h.WaitFor<EvLogLine>(refused("this instance has an identity already")), nullptr);
  EXPECT_EQ(h.app->State().Identity->Ed25519Public, key);
  EXPECT_EQ((*identity::Load(h.dir.path))->Ed25519Public, key);
}

// The file does not parse, so the App runs without an identity and the id_ check lets the command
// through. What is tested is the task's own check that refuses as soon as identity.json exists,
// whatever it holds.
TEST(CoreSetup, ADamagedIdentityFileIsNeverReplaced) {
  Host h([](const std::string& d) { writeAll(d + "/identity.json", "{not json"); });
  h.Start();
  h.app->Dispatch(CmdCreateIdentity{});
  auto* e = h.WaitFor<EvIdentityErr>();
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(h.app->State().Identity);
  EXPECT_EQ(testutil::readAll(h.dir / "identity.json"), "{not json");
}

// The rows follow the order of the handler's checks: identity, domain, upstream. Each runs on a
// fresh Host with old.example.com saved, which must survive in memory and on disk.
TEST(CoreSetup, SetDomainRefusalsChangeNothing) {
  testutil::NothingAnswers();
  struct Case {
    bool identity;
    std::string domain, upstream, want;
  };
  // The domain errors quote the input as typed, so the expected text keeps the spaces and capitals
  // that the check itself trims and lowers.
  const std::vector<Case> cases = {
      {false, "ok.example.com", "", "no identity: create one before setting a domain"},
      {true, "  Not A Domain ", "", "not a domain name: \"  Not A Domain \""},
      {true, "", "", "not a domain name: \"\""},
      {true, "ok.example.com", "no port here", ""},  // the upstream's own error
  };
  for (const auto& c : cases) {
    Host h([&](const std::string& d) {
      if (c.identity) withIdentity(d);
      ASSERT_TRUE(saveDomain(d, "old.example.com", ""));
    });
    h.Start();
    h.app->Dispatch(CmdSetDomain{c.domain, c.upstream});
    auto* e = h.WaitFor<EvRegisterErr>();
    ASSERT_NE(e, nullptr) << c.domain;
    ASSERT_TRUE(e->Err);
    // An empty want takes the text from NormalizeUpstream itself, so the test does not pin the
    // wording of that error.
    const std::string want = c.want.empty() ? NormalizeUpstream(c.upstream).error().Text() : c.want;
    EXPECT_EQ(e->Err->Text(), want);
    EXPECT_EQ(h.app->State().Domain, "old.example.com");
    EXPECT_EQ(loadDomain(h.dir.path).first, "old.example.com");
  }
}

// " A.Example.COM " is trimmed and lowered to a.example.com, which equals the current domain, so
// the branch that stops the tunnel and deletes token.json is skipped. The second command differs
// and goes through it.
TEST(CoreSetup, NewDomainDropsTheTokenAndSameDomainKeepsIt) {
  testutil::NothingAnswers();
  Host h([](const std::string& d) {
    withIdentity(d);
    ASSERT_TRUE(saveDomain(d, "a.example.com", ""));
    writeAll(d + "/token.json", R"({"domain": "a.example.com", "relay_port": 0})");
  });
  h.Start();
  // The same domain written differently is the same domain: the token stays.
  h.app->Dispatch(CmdSetDomain{" A.Example.COM ", ""});
  // An unset CheckedAt picks the status sent by the command itself; a finished check sets the
  // time.
  auto* st = h.WaitFor<EvDomainStatus>([](const EvDomainStatus& e) { return !e.Status.CheckedAt; });
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->Status.Domain, "a.example.com");
  EXPECT_FALSE(st->Status.Published);
  EXPECT_TRUE(exists(h.dir / "token.json"));
  EXPECT_TRUE(h.app->State().Token);

  h.app->Dispatch(CmdSetDomain{" New.Example.com", "Up.Example.net:8443 "});
  // Matching on the new name passes over late reports that still carry the old domain.
  st = h.WaitFor<EvDomainStatus>([](const EvDomainStatus& e) { return e.Status.Domain == "new.example.com"; });
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->Status.RecordName, "_lanternweir.new.example.com");
  EXPECT_FALSE(exists(h.dir / "token.json"));
  // No further waiting is needed: the handler saves the domain, removes the token and resets the
  // state before it emits the status.
  auto s = h.app->State();
  EXPECT_FALSE(s.Token);
  EXPECT_EQ(s.WGStatus, WGStatus::Idle);
  EXPECT_EQ(loadDomain(h.dir.path), std::make_pair(std::string("new.example.com"), std::string("up.example.net:8443")));
}

TEST(CoreSetup, ForwardsAreCheckedSavedAndReplaced) {
  Host h;
  h.Start();
  h.app->Dispatch(CmdSetForwards{{{25, "10.0.0.2:25"}}});
  auto* up = h.WaitFor<EvForwardsUpdated>();
  ASSERT_NE(up, nullptr);
  EXPECT_FALSE(up->Err);
  EXPECT_EQ(loadForwards(h.dir.path), (Forwards{{25, "10.0.0.2:25"}}));

  // Port 0 fails in NormalizeForwards before the stored map is touched, so the event pairs the
  // error with the map of the first step.
  h.app->Dispatch(CmdSetForwards{{{0, "10.0.0.2:25"}}});
  up = h.WaitFor<EvForwardsUpdated>();
  ASSERT_NE(up, nullptr);
  EXPECT_TRUE(up->Err) << "port 0 is refused";
  EXPECT_EQ(up->Forwards, (Forwards{{25, "10.0.0.2:25"}})) << "the current map comes back";

  // The new map replaces the old one whole: port 25 is gone, not merged with 8080.
  h.app->Dispatch(CmdSetForwards{{{8080, "9000"}}});
  up = h.WaitFor<EvForwardsUpdated>();
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->Forwards, (Forwards{{8080, "127.0.0.1:9000"}})) << "a bare port is a loopback target";

  // The inner braces are an empty map. Clearing the forwards removes the file instead of saving an
  // empty one.
  h.app->Dispatch(CmdSetForwards{{}});
  up = h.WaitFor<EvForwardsUpdated>();
  ASSERT_NE(up, nullptr);
  EXPECT_FALSE(exists(h.dir / "forwards.json"));
  EXPECT_TRUE(h.app->State().Forwards.empty());
}

TEST(CoreSetup, PublicTargetsAllOrNothing) {
  Host h;
  h.Start();
  h.app->Dispatch(CmdSetPublicConfig{"8443", "", ""});
  auto* e = h.WaitFor<EvPublicConfigUpdated>();
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->Err);
  EXPECT_EQ(e->Config.HTTPSTarget, "127.0.0.1:8443");
  EXPECT_EQ(public_::Load(h.dir.path)->HTTPSTarget, "127.0.0.1:8443");

  // Only the UDP target is bad, and it is checked last, so two good values are already normalized
  // when the command is refused.
  h.app->Dispatch(CmdSetPublicConfig{"9443", "127.0.0.1:25", "not a target"});
  e = h.WaitFor<EvPublicConfigUpdated>();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->Err);
  EXPECT_EQ(e->Config.HTTPSTarget, "127.0.0.1:8443") << "valid HTTPS and TCP targets are not taken either";
  EXPECT_EQ(h.app->State().Public.TCPTarget, "");
}

// Feeds check results straight to the loop, with generations chosen here, in place of real
// lookups.
TEST(CoreResults, DomainChecksOfOlderLoopsAreDropped) {
  testutil::NothingAnswers();
  Host h([](const std::string& d) { withIdentity(d); });
  h.Start();
  (void)h.UntilMarker("started");
  int64_t gen = AppTestAccess::DomainGen(*h.app);
  struct Case {
    int64_t gen;
    bool published;
    bool err;
    std::vector<std::string> want;
  };
  // A stale generation yields nothing and a current one always a status. EvRegisterErr needs both
  // an error and a published record: an error while the record is not yet published stays in the
  // status alone.
  const std::vector<Case> cases = {
      {gen - 1, true, true, {}},
      {gen, false, false, {"EvDomainStatus"}},
      {gen, false, true, {"EvDomainStatus"}},
      {gen, true, true, {"EvDomainStatus", "EvRegisterErr"}},
  };
  for (const auto& c : cases) {
    (void)AppTestAccess::SendWork(*h.app, domainCheckDone{c.gen, c.published,
                                                          c.err ? Err{base::Error("lookup: no")} : Err{}});
    // Collecting up to a marker lets an empty list prove that the stale report was dropped,
    // without guessing at a timeout.
    auto evs = h.UntilMarker();
    EXPECT_EQ(Names(evs), c.want) << "gen " << c.gen << " published " << c.published;
    if (!evs.empty()) {
      auto& st = std::get<EvDomainStatus>(*evs[0]).Status;
      EXPECT_EQ(st.Published, c.published);
      EXPECT_EQ(bool(st.Err), c.err);
      EXPECT_TRUE(st.CheckedAt);
    }
  }
}

// Checks first how the setting is read, then its effect: a relay installed twice under one tunnel
// generation, and a datagram sent to it without a ticket.
TEST(CoreResults, RelayComesUpWithTicketsAndRejoinsOnce) {
  struct Case {
    const char* setting;  // LANTERNWEIR_RELAY_TICKETS, null for unset
    bool demanded;
  };
  // Unset and empty both mean demanded, so tickets go off only by an explicit word. " FALSE "
  // shows that spaces and case do not matter.
  for (auto c : std::vector<Case>{{nullptr, true}, {"", true}, {"on", true}, {"off", false}, {" FALSE ", false},
                                  {"0", false}}) {
    if (c.setting) ::setenv("LANTERNWEIR_RELAY_TICKETS", c.setting, 1);
    else ::unsetenv("LANTERNWEIR_RELAY_TICKETS");
    EXPECT_EQ(RelayTicketsDemanded(), c.demanded) << (c.setting ? c.setting : "unset");
  }

  relay::testing::UDPEcho echo("e:");
  // The variable is set before the Host is built, as the warning is expected among the lines of
  // the start.
  for (bool demanded : {true, false}) {
    if (demanded) ::unsetenv("LANTERNWEIR_RELAY_TICKETS");
    else ::setenv("LANTERNWEIR_RELAY_TICKETS", "off", 1);
    Host h([](const std::string& d) {
      withIdentity(d);
      writeAll(d + "/token.json", R"({"domain": "", "relay_port": 4000})");  // a token: no EvAutoRejoin at start
    });
    h.Start();
    auto startLines = h.UntilMarker("started");
    bool warned = false;
    for (auto& e : startLines)
      if (auto* l = std::get_if<EvLogLine>(e.get()); l && l->Text.starts_with("relay tickets: off")) warned = true;
    EXPECT_EQ(warned, !demanded) << "turning tickets off is said at start";

    std::vector<std::string> names;
    std::string relayAddr;
    // Reports a second relay for the same tunnel: it is announced like the first but must not
    // trigger another rejoin. relayAddr ends as the address of the second one, which the probe
    // below uses.
    for (int i = 0; i < 2; ++i) {
      auto [udp, tcp] = relay::testing::BindPair();
      relayAddr = udp->LocalEndpoint().String();
      auto mux = relay::Mux::New(udp, tcp, {{7, echo.Addr()}});
      ASSERT_TRUE(AppTestAccess::Go(*h.app, [mux](const base::Context&) { mux->Start(); }));
      (void)AppTestAccess::SendWork(*h.app, relayDone{AppTestAccess::TunnelGen(*h.app), mux, {}});
      for (auto& n : Names(h.UntilMarker())) names.push_back(n);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"EvRelayUp", "EvAutoRejoin", "EvRelayUp"}));
    EXPECT_FALSE(h.app->State().Token->RelayPort == 0);

    // A framed datagram without a ticket reaches the channel's service only
    // when tickets are off.
    auto c = net::DialUDP(relayAddr);
    ASSERT_TRUE(c);
    // Frame number 7 matches the route given to the mux, which leads to the echo service.
    ASSERT_TRUE((*c)->Write(relay::Frame(7, base::AsBytes(std::string_view("hi")))));
    // Refused: watched a moment; served: waited for as long as a busy machine
    // may need.
    auto got = relay::testing::RecvWithin(**c, demanded ? 700ms : 30000ms);
    EXPECT_EQ(got.has_value(), !demanded) << (demanded ? "no ticket, no service" : "tickets off: served");
  }
  ::unsetenv("LANTERNWEIR_RELAY_TICKETS");
}

}  // namespace
}  // namespace core

namespace core {
namespace {

using namespace std::chrono_literals;
using testutil::Host;
using testutil::Names;

// Hands listeners to the result handler directly, without a tunnel, and tells by connecting to
// them which ones it kept open.
TEST(CoreResults, ForwardListenersOfAnOlderStartAreClosedNotInstalled) {
  Host h;
  h.Start();
  (void)h.UntilMarker("started");
  auto listen = [] { return *net::ListenTCP("127.0.0.1:0"); };
  // The system completes a connect from the listen backlog, so this succeeds on an open listener
  // although nobody calls Accept on it.
  auto accepts = [](const net::ListenerPtr& ln) {
    auto c = net::DialTCP(ln->Addr(), 10s);  // a closed one refuses at once
    return c.has_value();
  };
  // Generation 0 is current before any start: installed, reported in order.
  auto cur = listen();
  (void)AppTestAccess::SendWork(*h.app, forwardsDone{0, {cur}, {25}, {{80, base::Error("forward :80: in use")}}});
  // Errors are emitted before the ports that came up. Port 25 is only a label here; the listener
  // itself sits on a random loopback port.
  auto evs = h.UntilMarker();
  EXPECT_EQ(Names(evs), (std::vector<std::string>{"EvForwardErr", "EvForwardsUp"}));
  EXPECT_TRUE(accepts(cur));
  // A result of an older start: its listener closes, nothing is reported,
  // the current one stays.
  auto stale = listen();
  (void)AppTestAccess::SendWork(*h.app, forwardsDone{-1, {stale}, {26}, {}});
  EXPECT_TRUE(h.UntilMarker().empty());
  EXPECT_FALSE(accepts(stale));
  EXPECT_TRUE(accepts(cur));
  // A new map closes the listeners in force, also when the tunnel is down.
  h.app->Dispatch(CmdSetForwards{{}});
  ASSERT_NE(h.WaitFor<EvForwardsUpdated>(), nullptr);
  // Can be checked right after the event, because the handler closes the old listeners before it
  // emits.
  EXPECT_FALSE(accepts(cur));
}

// The Host is never started: ChainDial only looks at the chain link, and with none set it fails
// before any dialling.
TEST(CoreChain, WithoutALinkDialsFailAndTheEgressProxyRefuses) {
  Host h;
  auto d = h.app->ChainDial(base::Context::Background(), 1080);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "not connected to a chain upstream");

  ::testutil::EventLog lines;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Written by the proxy thread and read only after join() below.
  base::Status result;
  // Port 0 picks a free port; the first log line says which.
  std::thread proxy([&, c = ctx] {
    result = ServeEgressProxy(c, *h.app, "127.0.0.1:0", [&](const std::string& l) { lines.Add(l); });
  });
  // The line is logged once the listener is open, so its address can be dialled as soon as it
  // shows up.
  ASSERT_TRUE(::testutil::Eventually([&] { return !lines.All().empty(); }));
  std::string first = lines.All()[0];
  auto at = first.find("socks5 on ");
  ASSERT_NE(at, std::string::npos) << first;
  std::string addr = first.substr(at + 10, first.find(',', at) - at - 10);
  EXPECT_EQ(first, "egress proxy: socks5 on " + addr + ", out through the chain upstream's :1080");
  // One connection at a time, and the client sends nothing: the refusal comes unasked. The proxy
  // counts and logs before it writes, so each refusal is logged, if at all, before the next
  // connection starts, which keeps the lines in order.
  for (int i = 1; i <= 200; ++i) {
    auto c = net::DialTCP(addr, 10s);
    ASSERT_TRUE(c);
    std::vector<uint8_t> buf(8);
    (*c)->SetDeadline(base::Clock::now() + 30s);
    auto n = net::ReadFull(**c, std::span<uint8_t>(buf.data(), 2));
    ASSERT_TRUE(n) << "refusal " << i;
    EXPECT_EQ(buf[0], 0x05);
    EXPECT_EQ(buf[1], 0xFF);
    (void)(*c)->Close();
  }
  // One line for the start and three for refusals 1, 100 and 200; the other 197 are counted
  // silently.
  ASSERT_TRUE(::testutil::Eventually([&] { return lines.All().size() == 4; }));
  auto all = lines.All();
  EXPECT_EQ(all[1], "egress proxy: refused 1 (not connected to a chain upstream)");
  EXPECT_EQ(all[2], "egress proxy: refused 100 (not connected to a chain upstream)");
  EXPECT_EQ(all[3], "egress proxy: refused 200 (not connected to a chain upstream)");
  // Cancelling closes the listener, Accept fails, and since the context is done the proxy reports
  // no error. The join also keeps the App alive until the proxy, which holds a reference to it,
  // has returned.
  cancel();
  proxy.join();
  EXPECT_TRUE(result) << "ending the context is a normal stop";
}

}  // namespace
}  // namespace core
