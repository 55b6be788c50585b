// The headless runner against a recording core that answers commands the way
// the core does (or not at all), and the real binary in headless mode on a
// fresh home: signals, stage deadlines, settings errors, the egress proxy.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/text.h"
#include "core/statefiles.h"
#include "dnsid/record.h"
#include "identity/identity.h"
#include "main/headless.h"
#include "platform/net/net.h"
#include "public/public.h"
#include "tests/testutil.h"
#include "wg/register.h"

namespace headless {
namespace {

using namespace std::chrono_literals;

// A core stand-in: keeps a State, records every command, and by default
// answers each the way the core does on success.
struct FakeCore final : AppPort {
  // Guards st and sent, which the runner's thread and the test's thread both use. It isn't
  // recursive, so each method releases it before calling answer, obey or Emit, any of which may
  // lock it again. Setup code writes st without it, which holds only until a Running is started.
  std::mutex mu;
  core::State st;
  std::vector<core::Command> sent;
  // Room for 64 unread events. Emit never waits, so a test that queues more than the runner has
  // taken off by then fails at once instead of hanging.
  base::Chan<core::EventPtr> evts{64};
  // Replaces the default answer for the commands it returns true for.
  std::function<bool(FakeCore&, const core::Command&)> answer;

  // Records the command before anything reacts to it, so by the time an event caused by a command
  // is visible, Count and Kinds already include that command. The lock covers only the push; the
  // answer runs outside it.
  void Dispatch(core::Command c) override {
    {
      std::lock_guard l(mu);
      sent.push_back(c);
    }
    // Returning true means the hook has dealt with the command, even if it did nothing, which is
    // how a core that never replies is played. Returning false falls through to the default
    // answer.
    if (answer && answer(*this, c)) return;
    // Overload resolution picks the answer: the non-template obey for the four provisioning
    // commands, the empty template at the end for the other kinds.
    std::visit([&](const auto& cmd) { obey(cmd); }, c);
  }
  // Hands out a copy of the channel handle. The copies share one queue, so what Emit sends and
  // what a test closes through evts reaches the runner.
  base::Chan<core::EventPtr> Events() override { return evts; }
  core::State State() override {
    std::lock_guard l(mu);
    return st;
  }

  // A full queue fails the test here, but ASSERT only returns from Emit, so the caller carries on.
  void Emit(core::Event e) { ASSERT_TRUE(evts.TrySend(std::make_shared<const core::Event>(std::move(e)))); }
  template <class C>
  size_t Count() {
    std::lock_guard l(mu);
    return size_t(std::count_if(sent.begin(), sent.end(), [](const auto& c) { return std::holds_alternative<C>(c); }));
  }
  // Command names in the order they were sent, for checking the sequence of stages as well as the
  // number of commands.
  std::vector<std::string> Kinds() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& c : sent) out.emplace_back(core::CommandName(c));
    return out;
  }

  // The state is changed first and the event sent after, as in the other answers below. A runner
  // that wakes on the event and then reads State() must find the new value, or it would take the
  // stage as still open.
  void obey(const core::CmdCreateIdentity&) {
    auto id = std::make_shared<const identity::Identity>(*identity::Generate());
    {
      std::lock_guard l(mu);
      st.Identity = id;
    }
    Emit(core::EvIdentityLoaded{id});
  }
  // Keeps the list exactly as it was sent, while the domain, upstream and targets below are put in
  // normal form here.
  void obey(const core::CmdSetForwards& c) {
    {
      std::lock_guard l(mu);
      st.Forwards = c.Forwards;
    }
    Emit(core::EvForwardsUpdated{c.Forwards, {}});
  }
  // Registers at once, as the core does for a record that lists the key.
  void obey(const core::CmdSetDomain& c) {
    auto t = std::make_shared<core::InfraToken>();
    t->Domain = NormalizeDomain(c.Domain);
    t->RelayPort = 40001;
    t->AssignedIP = "10.77.0.2/16";
    t->ExpiresAt = 1767225600;  // 2026-01-01T00:00:00Z
    {
      // Domain, upstream and token change under one lock, so a State() call can't return the new
      // domain together with the old token.
      std::lock_guard l(mu);
      st.Domain = t->Domain;
      // Dereferenced without a check, so a test that lets this answer run must give an upstream
      // that NormalizeUpstream accepts; the empty one counts as such.
      st.Upstream = *core::NormalizeUpstream(c.Upstream);
      st.Token = t;
    }
    Emit(core::EvTokenRegistered{t});
  }
  void obey(const core::CmdSetPublicConfig& c) {
    public_::Config cfg{*public_::NormalizeTarget(c.HTTPSTarget), *public_::NormalizeTarget(c.TCPTarget),
                        *public_::NormalizeTarget(c.UDPTarget)};
    {
      std::lock_guard l(mu);
      st.Public = cfg;
    }
    Emit(core::EvPublicConfigUpdated{cfg, {}});
  }
  // Catches the commands without an overload of their own: they are recorded by Dispatch but
  // change no state and cause no event.
  template <class C>
  void obey(const C&) {}
};

// A core that already carries everything: an identity, a registered domain.
void provisioned(FakeCore& f, const std::string& domain, const std::string& upstream = "") {
  // Writes the state without the lock, so call this before a Running is made for the core.
  f.st.Identity = std::make_shared<const identity::Identity>(*identity::Generate());
  auto t = std::make_shared<core::InfraToken>();
  t->Domain = domain;
  f.st.Token = t;
  f.st.Domain = domain;
  // Stored as given, so pass the upstream in normal form (lower case, no blanks), as a core would
  // have saved it.
  f.st.Upstream = upstream;
}

// The runner on a thread of its own; its lines (date prefix checked and
// removed) in `lines`.
struct Running {
  // Held by reference and used by the thread until it is joined, so the core must be declared
  // before the Running and so destroyed after it.
  FakeCore& core;
  testutil::EventLog lines;
  // Counted on the runner's thread and read by the test, hence atomic. A wrong prefix is counted
  // rather than asserted on the spot, so the line still reaches the log for the failure message.
  std::atomic<int> badPrefix{0};
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  // Empty while the run goes on, set once when Run returns. Guarded by mu, with cv signalled on
  // the change.
  std::optional<base::Status> result;
  std::mutex mu;
  std::condition_variable cv;
  std::thread th;

  Running(FakeCore& c, Options o) : core(c) {
    // ctx and cancel are in place before the thread starts, since the thread reads ctx at once.
    // The options are captured by copy because the constructor's parameter is gone long before the
    // run ends.
    auto [cx, cn] = base::Context::WithCancel(base::Context::Background());
    ctx = cx;
    cancel = cn;
    th = std::thread([this, o] {
      static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
      auto st = Run(ctx, core, [this](const std::string& line) {
        if (!std::regex_search(line, prefix) || !line.ends_with("\n")) badPrefix++;
        // The prefix "2006/01/02 15:04:05 " is 20 characters and the line end is 1, so 21 go in
        // all. A 30-character line ending in "relay: up\n" gives substr(20, 9), which is "relay:
        // up". A line with nothing beyond those 21 is kept whole.
        lines.Add(line.size() > 21 ? line.substr(20, line.size() - 21) : line);
      }, o);
      std::lock_guard l(mu);
      result = st;
      cv.notify_all();
    });
  }
  // Cancel comes first: a run that would otherwise go on ends only through its context, and join
  // would wait for it forever. Without the join, destroying a thread still joinable would
  // terminate the whole test program, also when an ASSERT leaves a test early.
  ~Running() {
    cancel();
    th.join();
  }
  // Waits for the run to end by itself (by default as long as a busy machine
  // may need: only a run that goes on waits it out).
  std::optional<base::Status> Ended(std::chrono::milliseconds d = 30s) {
    std::unique_lock l(mu);
    // The predicate covers a run that ended before this call as well as spurious wake-ups. On
    // timeout the result is still empty, which callers read as "still running"; calling again
    // later is fine.
    cv.wait_for(l, d, [&] { return result.has_value(); });
    return result;
  }
  std::vector<std::string> All() { return lines.All(); }
};

// One line per entry, for failure messages.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& l : v) s += l + "\n";
  return s;
}

// A core with nothing saved goes through all four stages. The options give the short forms
// ("8025", "8443") while the expected lines show the full ones, so this also checks that targets
// are completed with 127.0.0.1.
TEST(HeadlessRunner, ProvisionsEachStageInOrderThenRuns) {
  FakeCore core;
  Options o;
  o.Domain = "example.com";
  o.ForwardsSet = true;
  o.Forwards = {{25, "8025"}};
  o.PublicSet = true;
  o.HTTPSTarget = "8443";
  Running r(core, o);
  ASSERT_TRUE(r.lines.WaitFor("headless: provisioned; domain=example.com public=https=127.0.0.1:8443")) << joined(r.All());
  // The whole list is compared, so a command sent twice or out of stage order fails, not just a
  // missing one.
  EXPECT_EQ(core.Kinds(), (std::vector<std::string>{"CmdCreateIdentity", "CmdSetForwards", "CmdSetDomain",
                                                     "CmdSetPublicConfig"}));
  // Taken before the cancel below, so the shutdown line isn't part of it.
  auto lines = r.All();
  // The identity is generated during the run, so its fingerprint can only be read from the state
  // afterwards.
  std::string fp = identity::Fingerprint(core.State().Identity->Ed25519Public);
  std::vector<std::string> want = {
      "headless: starting; identity=none domain=none registered=false",
      "headless: no identity on disk, creating one",
      "identity: " + fp,
      "headless: forwards none -> 25→127.0.0.1:8025",
      "forwards: 25→127.0.0.1:8025",
      "headless: registering example.com with the regional node",
      "domain: registered domain=example.com relay_port=40001 wg_ip=10.77.0.2/16 expires=2026-01-01T00:00:00Z",
      "headless: public routing none -> https=127.0.0.1:8443",
      "public routing: https=127.0.0.1:8443",
      "headless: provisioned; domain=example.com public=https=127.0.0.1:8443",
  };
  EXPECT_EQ(lines, want) << joined(lines);
  r.cancel();
  auto res = r.Ended();
  // Two checks in one: the run has ended (the optional is set) and it ended without an error (the
  // status is true). The message tells the two failures apart.
  ASSERT_TRUE(res && *res) << (res && !*res ? res->error().Text() : "still running");
  EXPECT_EQ(r.All().back(), "headless: shutting down");
  EXPECT_EQ(r.badPrefix.load(), 0) << "every line begins with the UTC date and time";
}

// The domain as given on a command line: in capitals, with blanks. The core
// stores and registers it lower case and trimmed; the runner must see that as
// done, or every registration would be followed by another domain command.
TEST(HeadlessRunner, DomainIsComparedAsTheCoreStoresIt) {
  struct Case {
    std::string name, given, saved;  // saved: the domain the core already carries ("" for none)
    std::string upstream, savedUpstream;
    size_t domainCommands;
  };
  // The last number is how many domain commands the settings call for. " Up.Example.NET:8443 "
  // against the saved "up.example.net:8443" differs only in case and blanks, so it gives 0;
  // "other.example.net:8443" is a real change and gives 1 although the domain is the same. Empty
  // settings keep what is saved and give 0.
  const Case cases[] = {
      {"fresh, capitals and blanks", "  Example.COM \t", "", "", "", 1},
      {"saved, capitals and blanks", " EXAMPLE.com ", "example.com", "", "", 0},
      {"saved, upstream in capitals", "example.com", "example.com", " Up.Example.NET:8443 ", "up.example.net:8443", 0},
      {"saved, another upstream", "example.com", "example.com", "other.example.net:8443", "up.example.net:8443", 1},
      {"saved, another domain", "Other.Example.com", "example.com", "", "", 1},
      {"nothing given keeps the saved", "", "example.com", "", "up.example.net:8443", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCore core;
    // With nothing saved the core has no identity either, so that case also sends
    // CmdCreateIdentity; only CmdSetDomain is counted below.
    if (!c.saved.empty()) provisioned(core, c.saved, c.savedUpstream);
    // Every domain command the core gets registers again at once (it does so
    // for a domain it already carries): a runner that re-sends would loop.
    Options o;
    o.Domain = c.given;
    o.Upstream = c.upstream;
    Running r(core, o);
    ASSERT_TRUE(r.lines.WaitFor("headless: provisioned; domain=" + NormalizeDomain(c.given.empty() ? c.saved : c.given) +
                                " public=none"))
        << joined(r.All());
    // Late events of the core (a re-registration by its supervisor) change nothing.
    core.Emit(core::EvTokenRegistered{core.State().Token});
    // Events are read in order, so once the marker's line shows up the registration before it has
    // been handled. Without it the counts below could be taken too early and pass by chance.
    core.Emit(core::EvLogLine{"marker", {}, 0, ""});
    ASSERT_TRUE(r.lines.WaitFor("marker"));
    EXPECT_EQ(core.Count<core::CmdSetDomain>(), c.domainCommands) << joined(r.All());
    EXPECT_EQ(r.lines.Count(fmt::format("headless: provisioned; domain={} public=none",
                                        NormalizeDomain(c.given.empty() ? c.saved : c.given))),
              1u);
  }
}

TEST(HeadlessRunner, RestartWithSameSettingsSendsNothing) {
  FakeCore core;
  provisioned(core, "example.com", "up.example.net:8443");
  // Saved in full form while the options below say "8025" and "8443". If the runner compared the
  // texts as given, it would see a difference on each restart and send the commands again.
  core.st.Forwards = {{25, "127.0.0.1:8025"}};
  core.st.Public = {"127.0.0.1:8443", "", "10.0.0.5:53"};
  Options o;
  o.Domain = "example.com";
  o.Upstream = "up.example.net:8443";
  o.ForwardsSet = true;
  o.Forwards = {{25, "8025"}};
  o.PublicSet = true;
  o.HTTPSTarget = "8443";
  o.UDPTarget = "10.0.0.5:53";
  Running r(core, o);
  std::string fp = identity::Fingerprint(core.State().Identity->Ed25519Public);
  ASSERT_TRUE(r.lines.WaitFor("headless: provisioned; domain=example.com public=https=127.0.0.1:8443 udp=10.0.0.5:53"))
      << joined(r.All());
  EXPECT_EQ(r.All()[0], "headless: starting; identity=" + fp + " domain=example.com registered=true");
  // Exactly the "starting" and "provisioned" lines: no stage announces a change when there is none
  // to make.
  EXPECT_EQ(r.All().size(), 2u) << joined(r.All());
  EXPECT_TRUE(core.Kinds().empty());
}

// How a run ends: by itself with an error, or not at all until its context.
TEST(HeadlessRunner, FatalEndsAndTheirTexts) {
  // Builds a refusal shaped like a registration failure: the typed error attached under a
  // "register: " prefix. As the typed error's own text begins with "register: " too, the word
  // appears twice in the expected lines. The reason decides the outcome: "client_too_old" ends the
  // run, "key_not_listed" is only logged.
  auto refused = [](std::string reason) {
    wg::RegisterError re;
    re.Status = 403;
    re.Reason = reason;
    return base::Prefix("register: ", base::Error(re.Error()).With(re));
  };
  struct Case {
    std::string name;
    // Called before the runner starts, so it may write the core's state without the lock.
    std::function<void(FakeCore&, Options&)> setup;
    // Compared as a prefix of the error's text, so "headless: " alone accepts whatever reason
    // follows.
    std::string error;  // empty: the run goes on
    std::string line;   // a line it logs first
  };
  const Case cases[] = {
      {"no domain anywhere",
       [](FakeCore& f, Options&) { f.st.Identity = std::make_shared<const identity::Identity>(*identity::Generate()); },
       "headless: no domain configured and none saved for identity {fp}", "headless: starting; identity={fp} domain=none "
                                                                          "registered=false"},
      {"identity never created", [](FakeCore& f, Options& o) {
         // Swallows each command, so the identity never appears and the first stage runs into its
         // deadline.
         f.answer = [](FakeCore&, const core::Command&) { return true; };
         o.StageTimeout = 50ms;
       },
       "headless: stage identity timed out after 50ms", "headless: no identity on disk, creating one"},
      {"domain never registered", [](FakeCore& f, Options& o) {
         // Swallows only the domain command; the identity is still created the default way, so the
         // run gets as far as the domain stage.
         f.answer = [](FakeCore&, const core::Command& c) { return std::holds_alternative<core::CmdSetDomain>(c); };
         o.Domain = "example.com";
         o.StageTimeout = 20ms;
         // Longer than StageTimeout on purpose: the error must name 120ms, not 20ms, which shows
         // that the domain stage goes by its own deadline.
         o.DomainTimeout = 120ms;
       },
       "headless: stage domain timed out after 120ms", "headless: registering example.com with the regional node"},
      {"identity error", [](FakeCore& f, Options&) {
         f.answer = [](FakeCore& f, const core::Command&) {
           f.Emit(core::EvIdentityErr{base::Error("identity: disk full")});
           return true;
         };
       },
       "headless: identity: identity: disk full", "identity error: identity: disk full"},
      {"forwards refused", [](FakeCore& f, Options& o) {
         // With identity and domain already in place, the first command sent is the one for the
         // forwards, so the answer needn't look at which command it got. The public routing case
         // below relies on the same.
         provisioned(f, "example.com");
         o.ForwardsSet = true;
         o.Forwards = {{25, "8025"}};
         f.answer = [](FakeCore& f, const core::Command&) {
           f.Emit(core::EvForwardsUpdated{{}, base::Error("forwards.json: read-only")});
           return true;
         };
       },
       "headless: forwards: forwards.json: read-only", "forwards error: forwards.json: read-only"},
      {"forwards invalid", [](FakeCore& f, Options& o) {
         provisioned(f, "example.com");
         o.ForwardsSet = true;
         o.Forwards = {{0, "8025"}};
       },
       "headless: forward port 0: must be 1-65535", ""},
      {"upstream invalid", [](FakeCore& f, Options& o) {
         provisioned(f, "example.com");
         o.Upstream = "10.0.0.1:8443";
       },
       "headless: ", ""},
      {"public target invalid", [](FakeCore& f, Options& o) {
         provisioned(f, "example.com");
         o.PublicSet = true;
         o.TCPTarget = "nohost:";
       },
       "headless: target \"nohost:\"", ""},
      {"public routing refused", [](FakeCore& f, Options& o) {
         provisioned(f, "example.com");
         o.PublicSet = true;
         o.TCPTarget = "2222";
         f.answer = [](FakeCore& f, const core::Command&) {
           f.Emit(core::EvPublicConfigUpdated{{}, base::Error("public.json: read-only")});
           return true;
         };
       },
       "headless: public routing: public.json: read-only", "public routing error: public.json: read-only"},
      {"node refuses an old client", [&](FakeCore& f, Options& o) {
         // The identity is there, so the domain command comes first and is the one refused.
         f.st.Identity = std::make_shared<const identity::Identity>(*identity::Generate());
         o.Domain = "example.com";
         // The reference to refused stays valid when the runner calls this after setup has
         // returned, because refused belongs to the test body. A local of the setup function
         // captured this way would be gone by then.
         f.answer = [&](FakeCore& f, const core::Command&) {
           f.Emit(core::EvRegisterErr{refused("client_too_old")});
           return true;
         };
       },
       "headless: register: register: server returned 403: client_too_old",
       "domain: registration: register: register: server returned 403: client_too_old"},
      {"record not listing the key only logs", [&](FakeCore& f, Options& o) {
         f.st.Identity = std::make_shared<const identity::Identity>(*identity::Generate());
         o.Domain = "example.com";
         f.answer = [&](FakeCore& f, const core::Command&) {
           f.Emit(core::EvRegisterErr{refused("key_not_listed")});
           return true;
         };
       },
       "", "domain: registration: register: register: server returned 403: key_not_listed"},
      {"a domain the core refuses only logs", [&](FakeCore& f, Options& o) {
         f.st.Identity = std::make_shared<const identity::Identity>(*identity::Generate());
         o.Domain = "not a domain";
         f.answer = [&](FakeCore& f, const core::Command& c) {
           // std::get throws for any other command. It holds here because the identity exists and
           // no other settings are given, so the domain command is the only one called for.
           f.Emit(core::EvRegisterErr{base::Error("not a domain name: " +
                                                  base::Quote(std::get<core::CmdSetDomain>(c).Domain))});
           return true;
         };
       },
       "", "domain: registration: not a domain name: \"not a domain\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCore core;
    Options o;
    c.setup(core, o);
    Running r(core, o);
    // Puts the fingerprint in place of "{fp}", at most twice. The state is read on each call
    // rather than once up front, since a run may create the identity while the test waits.
    auto fill = [&](std::string s) {
      auto st = core.State();
      if (auto at = s.find("{fp}"); at != std::string::npos)
        s.replace(at, 4, st.Identity ? identity::Fingerprint(st.Identity->Ed25519Public) : "none");
      if (auto at = s.find("{fp}"); at != std::string::npos)
        s.replace(at, 4, st.Identity ? identity::Fingerprint(st.Identity->Ed25519Public) : "none");
      return s;
    };
    if (!c.line.empty()) {
      EXPECT_TRUE(r.lines.WaitFor(fill(c.line))) << joined(r.All());
    }
    if (c.error.empty()) {
      // Here a timeout is the expected result: 300 ms without an end counts as going on. The
      // cancel after it must then end the run without an error, even though a registration error
      // was logged.
      EXPECT_FALSE(r.Ended(300ms).has_value()) << "the run goes on";
      r.cancel();
      auto res = r.Ended();
      ASSERT_TRUE(res.has_value());
      EXPECT_TRUE(*res);
      continue;
    }
    auto res = r.Ended();
    ASSERT_TRUE(res.has_value()) << "the run ends by itself\n" << joined(r.All());
    ASSERT_FALSE(*res);
    EXPECT_TRUE(res->error().Text().starts_with(fill(c.error))) << res->error().Text();
  }
}

TEST(HeadlessRunner, CoreStoppedEndsTheRun) {
  FakeCore core;
  provisioned(core, "example.com");
  Running r(core, {});
  ASSERT_TRUE(r.lines.WaitFor("headless: provisioned; domain=example.com public=none"));
  // Closing the queue is how the core says it has stopped. The context is still live here, so the
  // clean end can only come from the queue.
  core.evts.Close();
  auto res = r.Ended();
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(*res);
  EXPECT_EQ(r.All().back(), "headless: core stopped");
}

// The DNS instructions once per run, however often the status is reported;
// lookup errors at most once a minute; the "registering" notice once.
TEST(HeadlessRunner, DomainStatusNotes) {
  FakeCore core;
  core.st.Identity = std::make_shared<const identity::Identity>(*identity::Generate());
  core.answer = [](FakeCore&, const core::Command&) { return true; };  // the domain loop reports below
  Options o;
  o.Domain = "Example.com";
  Running r(core, o);
  ASSERT_TRUE(r.lines.WaitFor("headless: registering example.com with the regional node"));
  // The statuses build on each other: waiting, then the same with a lookup error, then published,
  // then registered.
  core::DomainStatus waiting;
  waiting.Domain = "example.com";
  waiting.RecordName = "_lanternweir.example.com";
  waiting.RecordValue = dnsid::RecordValue(core.State().Identity->Ed25519Public);
  auto failing = waiting;
  failing.Err = base::Error("dns: lookup: connection refused");
  auto published = waiting;
  published.Published = true;
  auto registered = published;
  registered.Registered = true;
  // Seven statuses, five lines: three for the DNS instructions, one for the lookup error although
  // it comes three times (well within a minute), and one for the published record although that is
  // reported twice. The registered status adds none.
  for (const auto& s : {failing, waiting, failing, failing, published, published, registered})
    core.Emit(core::EvDomainStatus{s});
  core.Emit(core::EvChannelAdded{});  // kinds the runner does not report give no line
  core.Emit(core::EvDeeplink{});
  core.Emit(core::EvLogLine{"marker", {}, 0, ""});
  ASSERT_TRUE(r.lines.WaitFor("marker"));
  auto lines = r.All();
  std::vector<std::string> want = {
      "headless: starting; identity=" + identity::Fingerprint(core.State().Identity->Ed25519Public) +
          " domain=none registered=false",
      "headless: registering example.com with the regional node",
      "domain: waiting for DNS. Publish these records, then nothing else is needed:",
      "domain:   _lanternweir.example.com  TXT  \"" + waiting.RecordValue + "\"",
      "domain:   example.com  CNAME  " + dnsid::Cluster(),
      "domain: lookup: dns: lookup: connection refused",
      "domain: _lanternweir.example.com lists this identity; registering",
      "marker",
  };
  EXPECT_EQ(lines, want) << joined(lines);
}

// Describe on its own, without a run, so each line depends on the event alone.
TEST(HeadlessRunner, EventLines) {
  auto tok = std::make_shared<core::InfraToken>();
  tok->Domain = "example.com";
  tok->RelayPort = 40002;
  tok->AssignedIP = "10.77.0.3/16";
  struct Case {
    core::Event ev;
    std::optional<std::string> line;
  };
  // The edge cases: a missing identity gives "none", an unset expiry "unknown", a WireGuard status
  // outside the enum "unknown" with its error appended. Forwards given as 80, 25 are listed by
  // ascending port. EvDomainStatus gives nothing here because its lines depend on what the run has
  // already logged, which DomainStatusNotes covers.
  const Case cases[] = {
      {core::EvIdentityLoaded{}, "identity: none"},
      {core::EvRegisterErr{base::Error("register: down")}, "domain: registration: register: down"},
      {core::EvTokenRegistered{tok}, "domain: registered domain=example.com relay_port=40002 wg_ip=10.77.0.3/16 "
                                     "expires=unknown"},
      {core::EvWGStatus{wg::Status::Up, "10.77.0.3", {}}, "wireguard: up"},
      {core::EvWGStatus{wg::Status(9), "", base::Error("handshake: none")}, "wireguard: unknown: handshake: none"},
      {core::EvRouterUp{}, "router: listening on :80 and :443 inside the tunnel"},
      {core::EvRouterErr{base::Error("acme: no")}, "router error: acme: no"},
      {core::EvRelayUp{}, "relay: up"},
      {core::EvRelayErr{base::Error("bind")}, "relay error: bind"},
      {core::EvForwardsUpdated{{{80, "127.0.0.1:8080"}, {25, "10.0.0.2:25"}}, {}},
       "forwards: 25→10.0.0.2:25 80→127.0.0.1:8080"},
      {core::EvForwardsUp{{25, 80}}, "forwards: listening on [25 80] inside the tunnel"},
      {core::EvForwardErr{25, base::Error("forward :25: in use")}, "forward :25 error: forward :25: in use"},
      {core::EvPublicConfigUpdated{{"", "127.0.0.1:22", "127.0.0.1:53"}, {}},
       "public routing: tcp=127.0.0.1:22 udp=127.0.0.1:53"},
      {core::EvPublicConfigUpdated{{}, base::Error("bad")}, "public routing error: bad"},
      {core::EvLogLine{"* channel 1 up", {}, 1, ""}, "* channel 1 up"},
      {core::EvDomainStatus{}, std::nullopt},
      {core::EvJoinRequest{}, std::nullopt},
      {core::EvChannelChat{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(c.ev), c.line) << core::EventName(c.ev);
}

TEST(HeadlessSettings, NormalizeDomainAndTimeouts) {
  EXPECT_EQ(NormalizeDomain("  Example.COM\t\n"), "example.com");
  EXPECT_EQ(NormalizeDomain("example.com"), "example.com");
  EXPECT_EQ(NormalizeDomain("   "), "");
  EXPECT_EQ(StageName(Stage::Domain), "domain");
  // A value outside the enum falls back to "running".
  EXPECT_EQ(StageName(Stage(7)), "running");

  struct Case {
    std::string text;
    std::optional<std::chrono::nanoseconds> want;  // none: an error
  };
  // Blanks around the value are allowed, and an empty text means the default, not an error. A
  // number without a unit, a fraction, a sign, a unit without a number and an unlisted unit such
  // as "d" are refused.
  const Case cases[] = {
      {"", 0ns},       {" 90s ", 90s},         {"1500ms", 1500ms}, {"2m", 2min}, {"24h", 24h},
      {"90", std::nullopt}, {"1.5s", std::nullopt}, {"-1s", std::nullopt}, {"s", std::nullopt},
      {"10d", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseTimeout(c.text);
    // Compares success first; the values are looked at only when both sides have one.
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

// The provisioning flags and their LANTERNWEIR_ variables become the runner's
// Options unchanged, but for --forward, which is parsed.
TEST(HeadlessSettings, OptionsFromFlagsAndEnvironment) {
  // Static so that the lambda below can use it without a capture. It is replaced for each case, so
  // nothing carries over from one to the next.
  static std::map<std::string, std::string> env;
  auto getenv = [](const char* n) -> std::string {
    auto it = env.find(n);
    // An unset variable reads as empty, so the parser can't tell the two apart.
    return it == env.end() ? "" : it->second;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::function<void(const Options&)> check;
    std::string error;
  };
  const Case cases[] = {
      {"nothing given", {"--headless"}, {}, [](const Options& o) {
         EXPECT_EQ(o.Domain, "");
         EXPECT_FALSE(o.ForwardsSet);
         EXPECT_FALSE(o.PublicSet);
         EXPECT_EQ(o.StageTimeout, 0ns);
         EXPECT_EQ(o.DomainTimeout, 0ns);
       }, ""},
      {"flags", {"-headless", "--domain", " Example.COM ", "-upstream=Up.Example.net:8443", "--forward", "25=8025, 80=10.0.0.2:80", "--tcp-target", "2222"},
       {}, [](const Options& o) {
         EXPECT_EQ(o.Domain, " Example.COM ") << "passed on as given; compared normalised";
         EXPECT_EQ(o.Upstream, "Up.Example.net:8443");
         EXPECT_TRUE(o.ForwardsSet);
         EXPECT_EQ(o.Forwards, (core::Forwards{{25, "127.0.0.1:8025"}, {80, "10.0.0.2:80"}}));
         EXPECT_TRUE(o.PublicSet);
         EXPECT_EQ(o.TCPTarget, "2222");
         EXPECT_EQ(o.HTTPSTarget, "");
       }, ""},
      {"environment", {"--headless"},
       {{"LANTERNWEIR_DOMAIN", "env.example.com"}, {"LANTERNWEIR_UDP_TARGET", "5353"},
        {"LANTERNWEIR_FORWARD", "22=2222"}, {"LANTERNWEIR_STAGE_TIMEOUT", "5s"},
        {"LANTERNWEIR_DOMAIN_TIMEOUT", "10m"}},
       [](const Options& o) {
         EXPECT_EQ(o.Domain, "env.example.com");
         EXPECT_TRUE(o.PublicSet);
         EXPECT_EQ(o.UDPTarget, "5353");
         EXPECT_EQ(o.Forwards, (core::Forwards{{22, "127.0.0.1:2222"}}));
         EXPECT_EQ(o.StageTimeout, 5s);
         EXPECT_EQ(o.DomainTimeout, 10min);
       }, ""},
      {"flag wins over environment", {"--domain=flag.example.com"}, {{"LANTERNWEIR_DOMAIN", "env.example.com"}},
       [](const Options& o) { EXPECT_EQ(o.Domain, "flag.example.com"); }, ""},
      {"bad forward", {"--forward", "25"}, {}, nullptr, "forward \"25\": want port=host:port"},
      {"bad stage timeout", {}, {{"LANTERNWEIR_STAGE_TIMEOUT", "soon"}}, nullptr,
       "LANTERNWEIR_STAGE_TIMEOUT: not a duration: \"soon\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env = c.env;
    auto parsed = lwmain::ParseFlags(c.args, getenv);
    // Parsing must succeed in the error cases too: a bad forward list or timeout is found only
    // when the options are built from the flags.
    ASSERT_EQ(parsed.outcome, lwmain::ParseOutcome::Ok) << parsed.error;
    auto o = OptionsFromFlags(parsed.flags, getenv);
    if (!c.error.empty()) {
      ASSERT_FALSE(o);
      EXPECT_TRUE(o.error().Text().starts_with(c.error)) << o.error().Text();
      // Leaves before the check, which is null in the error cases and would throw if called.
      continue;
    }
    ASSERT_TRUE(o) << o.error().Text();
    c.check(*o);
  }
}

// ---- the binary in headless mode ----

std::string readFile(const std::string& p) {
  // An unreadable or missing file reads as empty, which suits polling: the daemon's error file may
  // not exist yet at the first look.
  auto r = base::ReadFile(p);
  return r ? *r : "";
}

// Single quotes keep the shell from touching anything but a single quote itself, which is written
// by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string shellWord(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// lanternweir --headless with only the given environment, a fresh home and
// resolvers that never answer; standard error in <home>/stderr.
struct Daemon {
  // The order of these members matters: p is started from a command line that uses home and err,
  // so both must exist before it. They are destroyed in reverse, so the directory goes last.
  testutil::TempDir home{"headless"};
  std::string err = home / "stderr";
  testutil::Process p;
  Daemon(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {})
      : p(command(args, env)) {}
  std::string command(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
    // emplace keeps an entry that is already there, so a test may pass its own HOME or resolvers.
    env.emplace("HOME", home.path);
    env.emplace("LANTERNWEIR_DOH_PRIMARY", "127.0.0.1:1");
    env.emplace("LANTERNWEIR_DOH_SECONDARY", "127.0.0.1:1");
    // exec, here and inside env, replaces the process instead of starting a child, so the signals
    // and the wait below reach the daemon itself and not a shell around it. env -i keeps the
    // developer's own LANTERNWEIR_ settings out of the test.
    std::string cmd = "exec env -i PATH=/usr/bin:/bin";
    for (const auto& [k, v] : env) cmd += " " + k + "=" + shellWord(v);
    cmd += " " + shellWord(std::string(LW_BINARY_DIR) + "/bin/lanternweir") + " --headless";
    for (const auto& a : args) cmd += " " + shellWord(a);
    return cmd + " </dev/null >/dev/null 2>" + shellWord(err);
  }
  std::string Err() { return readFile(err); }
  // Searches all that was written so far. A text ending in a line break also makes sure that its
  // line is complete.
  bool WaitFor(const std::string& text, std::chrono::milliseconds d = 30s) {
    return testutil::Eventually([&] { return Err().find(text) != std::string::npos; }, d);
  }
  // The exit status once it ends by itself or after `sig` (0: none sent);
  // -1 when it did not end within 30 s or a signal killed it.
  int Wait(int sig = 0) {
    if (sig) ::kill(p.pid, sig);
    int st = 0;
    // WNOHANG makes each look return at once, so a daemon that hangs costs 30 s instead of
    // blocking the test for good.
    bool ended = testutil::Eventually([&] { return ::waitpid(p.pid, &st, WNOHANG) == p.pid; }, 30s);
    if (!ended) return -1;
    // The process has been reaped and the system may give its number to another, so it must not be
    // signalled or waited for again.
    p.pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

TEST(HeadlessBinary, SignalEndsTheRunWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Daemon d({"--domain", "Waiting.Example.com"});
    ASSERT_TRUE(d.WaitFor("headless: registering waiting.example.com with the regional node\n")) << d.Err();
    // The last of the instruction lines. Waiting for it before the signal means the instructions
    // are complete when they are counted below.
    ASSERT_TRUE(d.WaitFor("domain:   waiting.example.com  CNAME  ")) << d.Err();
    EXPECT_EQ(d.Wait(sig), 0) << d.Err();
    std::string err = d.Err();
    EXPECT_TRUE(err.ends_with(" headless: shutting down\n")) << err;
    // The first and last occurrence are the same place, so there is just one. The wait above has
    // already shown that there is at least one.
    EXPECT_EQ(err.find("domain: waiting for DNS"), err.rfind("domain: waiting for DNS")) << "instructions once\n" << err;
  }
}

TEST(HeadlessBinary, StageTimeoutExitsOneWithItsText) {
  Daemon d({"--domain", "never.example.com"}, {{"LANTERNWEIR_DOMAIN_TIMEOUT", "1s"}});
  EXPECT_EQ(d.Wait(), 1) << d.Err();
  std::string err = d.Err();
  // No date before this text: it is the error printed by the entry as the program exits, while the
  // runner's own lines carry the prefix, as the pattern below requires.
  EXPECT_TRUE(err.ends_with("\nheadless: stage domain timed out after 1s\n")) << err;
  EXPECT_NE(err.find("headless: no identity on disk, creating one\n"), std::string::npos) << err;
  std::regex stamped(R"(\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} headless: registering never\.example\.com with the regional node\n)");
  EXPECT_TRUE(std::regex_search(err, stamped)) << err;
}

TEST(HeadlessBinary, NoDomainExitsOne) {
  Daemon d({});
  EXPECT_EQ(d.Wait(), 1) << d.Err();
  // The state directory under the fresh HOME; with the environment cleared, no other setting can
  // move it.
  std::string base = d.home / ".local/state/LanternWeir";
  auto id = identity::Load(base);
  // The first test is for a load without error, the second for an identity actually being there.
  ASSERT_TRUE(id && *id) << "the runner created the identity first";
  EXPECT_TRUE(d.Err().ends_with("headless: no domain configured and none saved for identity " +
                                identity::Fingerprint((*id)->Ed25519Public) + "\n"))
      << d.Err();
}

// Without a chain link every client of the egress proxy is told "no
// acceptable authentication method", which curl reports as such.
TEST(HeadlessBinary, EgressProxyRefusesWithoutAChainLink) {
  LW_REQUIRE_PEER(testutil::Have("curl"), "needs curl");
  // Port 0 lets the system pick a free one, so parallel runs don't collide; the port is then read
  // from the log.
  Daemon d({"--domain", "chained.example.com", "--egress-proxy", "127.0.0.1:0"});
  ASSERT_TRUE(d.WaitFor("egress proxy: socks5 on 127.0.0.1:")) << d.Err();
  std::string err = d.Err();
  auto at = err.find("egress proxy: socks5 on 127.0.0.1:") + std::string("egress proxy: socks5 on 127.0.0.1:").size();
  // stoi stops at the comma after the number, so the rest of the line does no harm.
  int port = std::stoi(err.substr(at));
  EXPECT_NE(err.find(", out through the chain upstream's :1080\n"), std::string::npos) << err;
  // --socks5-hostname leaves the name to the proxy, so curl needs no DNS lookup of its own. Its
  // error text goes to standard error, hence the redirect into the captured output.
  auto curl = testutil::Run(fmt::format(
      "curl -sS --max-time 10 --socks5-hostname 127.0.0.1:{} http://service.example.com/ 2>&1", port));
  EXPECT_NE(curl.status, 0);
  EXPECT_NE(curl.out.find("authentication"), std::string::npos) << curl.out;
  ASSERT_TRUE(d.WaitFor("egress proxy: refused 1 (not connected to a chain upstream)\n")) << d.Err();
  EXPECT_EQ(d.Wait(SIGTERM), 0) << d.Err();
  // The proxy's port is free again: nothing of the run is left.
  auto again = net::ListenTCP(fmt::format("127.0.0.1:{}", port));
  EXPECT_TRUE(again) << again.error().Text();
}

}  // namespace
}  // namespace headless
