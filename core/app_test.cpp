#include "core/app.h"

#include <atomic>
#include <set>
#include <chrono>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/net/net.h"
#include "core/app_test_access.h"
#include "core/statefiles.h"
#include "core/test_util.h"
#include "tests/testutil.h"
#include "identity/identity.h"
#include "public/public.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using testutil::exists;
using testutil::modeOf;
using testutil::TempDir;
using testutil::writeAll;

// Waits up to `d` for the next event; none when the queue closed or time ran
// out (only a failure waits that long, so it leaves a busy machine room).
std::optional<EventPtr> nextEvent(const base::Chan<EventPtr>& ch, std::chrono::milliseconds d = 30s) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), d);
  auto ev = ch.Recv(ctx);
  cancel();
  return ev;
}

std::string logText(const EventPtr& e) {
  if (auto* l = std::get_if<EvLogLine>(e.get())) return l->Text;
  return "";
}

// An App over a fresh base folder (identity data directory = base) whose IPC
// port is free, with its loop running on a thread of its own.
struct Running {
  TempDir dir;
  std::shared_ptr<App> app;
  std::thread loop;

  explicit Running(std::function<void(const std::string&)> prepare = nullptr) {
    if (prepare) prepare(dir.path);
    app = App::New(dir.path, dir.path, "127.0.0.1:0");
  }
  void Start() {
    loop = std::thread([a = app] { a->Run(base::Context::Background()); });
  }
  ~Running() {
    if (loop.joinable()) {
      app->Close();
      loop.join();
    }
  }
};

TEST(CoreApp, NewLoadsTheRecordsAndMakesWhatIsMissing) {
  TempDir base;
  std::string dir = base / "identities/abc";
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  auto id = identity::Generate();
  ASSERT_TRUE(id);
  ASSERT_TRUE(id->Save(dir));
  writeAll(dir + "/token.json", R"({"token": "", "domain": "tok.example.com", "relay_port": 4000})");
  ASSERT_TRUE(saveDomain(dir, "Example.com", "up.example.net:8443"));
  ASSERT_TRUE(saveForwards(dir, {{25, "10.0.0.2:25"}}));
  ASSERT_TRUE(public_::Save({"127.0.0.1:8443", "", ""}, dir));

  auto app = App::New(dir, base.path, "127.0.0.1:0");
  State s = app->State();
  ASSERT_TRUE(s.Identity);
  EXPECT_EQ(s.Identity->Ed25519Public, id->Ed25519Public);
  ASSERT_TRUE(s.Token);
  EXPECT_EQ(s.Token->RelayPort, 4000);
  EXPECT_EQ(s.Domain, "Example.com");
  EXPECT_EQ(s.Upstream, "up.example.net:8443");
  EXPECT_EQ(s.Forwards, (Forwards{{25, "10.0.0.2:25"}}));
  EXPECT_EQ(s.Public.HTTPSTarget, "127.0.0.1:8443");
  EXPECT_EQ(s.WGStatus, WGStatus::Connecting) << "identity and token loaded: connecting";
  EXPECT_EQ(s.DomainSt.Domain, "Example.com");
  EXPECT_EQ(s.DomainSt.RecordName, "_lanternweir.example.com");
  EXPECT_EQ(s.DomainSt.RecordValue, "v=lw1 k=" + base::Base64Encode(id->Ed25519Public));
  EXPECT_FALSE(s.DomainSt.Published);
  EXPECT_EQ(s.UIToken.size(), 32u);
  EXPECT_EQ(modeOf(dir + "/ui-token"), 0600);
  EXPECT_EQ(modeOf(base / "store"), 0755);
  EXPECT_EQ(app->DataDir(), dir);
  EXPECT_EQ(app->RelayStats(), std::make_pair(uint64_t(0), uint64_t(0)));
  EXPECT_FALSE(app->IsHostBusy());
}

TEST(CoreApp, NewLoadsTheHostedChannels) {
  TempDir base;
  channel::Store st;
  channel::Channel ch;
  ch.ID = 9;
  ch.Name = "files";
  ch.LocalAddr = "127.0.0.1:8000";
  ASSERT_TRUE(st.Add(ch));
  ASSERT_TRUE(st.Save(base.path));
  auto app = App::New(base.path, base.path, "127.0.0.1:0");
  auto s = app->State();
  ASSERT_EQ(s.Channels.size(), 1u);
  EXPECT_EQ(s.Channels[0], ch);
  EXPECT_TRUE(exists(base / "hosted/9/files")) << "each hosted channel's folder is made";
}

TEST(CoreApp, HostIsBusyWhileATrackedProgramRuns) {
  TempDir base;
  writeAll(base / "processes.json", processes::Encode({processes::Entry{int(::getpid()), "editor", 3, 0}}));
  auto busy = App::New(base.path, base.path, "127.0.0.1:0");
  EXPECT_TRUE(busy->IsHostBusy());

  TempDir other;
  auto idle = App::New(other.path, other.path, "127.0.0.1:0");
  EXPECT_FALSE(idle->IsHostBusy());
}

TEST(CoreApp, DamagedChannelsFileGivesAnEmptyStoreAndANotice) {
  Running r([](const std::string& d) { writeAll(d + "/channels.json", "{damaged"); });
  EXPECT_TRUE(r.app->State().Channels.empty());
  r.Start();
  auto evts = r.app->Events();
  auto first = nextEvent(evts);  // EvAutoRejoin (no token)
  ASSERT_TRUE(first);
  auto notice = nextEvent(evts);
  ASSERT_TRUE(notice);
  EXPECT_TRUE(logText(*notice).starts_with("channels.json: ")) << logText(*notice);
}

TEST(CoreApp, DamagedProcessFileIsSetAsideAndTheTrackerStartsEmpty) {
  const std::string damaged = "[{\"pid\": \"torn";
  Running r([&](const std::string& d) { writeAll(d + "/processes.json", damaged); });
  EXPECT_TRUE(AppTestAccess::HasProcessTracker(*r.app)) << "a damaged file must not cost the run its tracker";
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(r.dir.path)) {
    if (e.path().filename().string().starts_with("processes.json.bad-")) aside.push_back(e.path().string());
  }
  ASSERT_EQ(aside.size(), 1u) << "the damaged file is kept beside, under a name of its own";
  EXPECT_EQ(testutil::readAll(aside[0]), damaged);
  EXPECT_FALSE(exists(r.dir / "processes.json"));

  r.Start();
  auto evts = r.app->Events();
  ASSERT_TRUE(nextEvent(evts));  // EvAutoRejoin (no token)
  auto notice = nextEvent(evts);
  ASSERT_TRUE(notice);
  EXPECT_TRUE(logText(*notice).starts_with("processes.json: ")) << logText(*notice);
  EXPECT_NE(logText(*notice).find("set aside as " + aside[0]), std::string::npos) << logText(*notice);

  // The next run finds no damaged file and has its tracker, without a notice.
  auto next = App::New(r.dir.path, r.dir.path, "127.0.0.1:0");
  EXPECT_TRUE(AppTestAccess::HasProcessTracker(*next));
}

TEST(CoreApp, NewOnAnEmptyFolderNeverFails) {
  TempDir base;
  writeAll(base / "identity.json", "{broken");
  writeAll(base / "token.json", "[]");
  auto app = App::New(base.path, base.path, "127.0.0.1:0");
  State s = app->State();
  EXPECT_FALSE(s.Identity);
  EXPECT_FALSE(s.Token);
  EXPECT_EQ(s.WGStatus, WGStatus::Idle);
  EXPECT_EQ(s.Domain, "");
  EXPECT_EQ(s.DomainSt.RecordName, "");
  EXPECT_TRUE(s.JoinHistory.empty());
}

constexpr const char* kNoDomainNotice = "* hosting needs a registered domain — set yours on the Dashboard first";
// The notice of CmdRunCommand{} on a channel folder without commands.json.
constexpr const char* kNoCommandsNotice = "* no commands defined for this channel";

// Commands each answered by one notice, a different kind per slot where
// the cycle allows, so the order of their notices shows.
// A command answered by one notice of its own: an admission without a
// channel or a connection to admit.
const Command kProbe = CmdAdmitJoiner{0, "", "", "probe"};
constexpr const char* kProbeNotice = "* probe joined";
std::vector<Command> seventeenNotices() {
  const std::vector<Command> kinds = {CmdAddChannel{}, CmdRunCommand{}, CmdRunShortcut{}, kProbe,
                                      CmdAdmitJoiner{0, "", "", "other"}};
  std::vector<Command> out;
  for (size_t i = 0; i < 17; ++i) out.push_back(kinds[i % kinds.size()]);
  return out;
}
// The notice of a command of seventeenNotices on an instance without a registration.
std::string noticeOf(const Command& c) {
  if (std::holds_alternative<CmdAddChannel>(c)) return kNoDomainNotice;
  if (std::holds_alternative<CmdRunCommand>(c)) return kNoCommandsNotice;
  if (std::holds_alternative<CmdRunShortcut>(c)) return "* no shortcuts defined for this channel";
  if (auto* a = std::get_if<CmdAdmitJoiner>(&c)) return "* " + a->Nickname + " joined";
  return std::string(CommandName(c)) + ": not available yet";
}

TEST(CoreApp, FullCommandQueueDropsWithoutBlocking) {
  Running r;
  auto cmds = seventeenNotices();
  for (const auto& c : cmds) r.app->Dispatch(c);
  // Far more than fit: every call returns at once.
  for (int i = 0; i < 10000; ++i) r.app->Dispatch(CmdForgetHistory{});
  r.Start();

  auto evts = r.app->Events();
  auto first = nextEvent(evts);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<EvAutoRejoin>(**first)) << "no token: EvAutoRejoin comes first";
  for (size_t i = 0; i < 16; ++i) {
    auto ev = nextEvent(evts);
    ASSERT_TRUE(ev);
    EXPECT_EQ(logText(*ev), noticeOf(cmds[i])) << i;
  }
  // The 17th was dropped: the next notice is for a command dispatched later.
  r.app->Dispatch(kProbe);
  auto ev = nextEvent(evts);
  ASSERT_TRUE(ev);
  EXPECT_EQ(logText(*ev), kProbeNotice);
}

// Every command kind with its name written out, so a handler reached for the
// wrong kind, or a kind named wrongly, shows.
const std::vector<std::pair<Command, std::string_view>>& everyCommand() {
  static const std::vector<std::pair<Command, std::string_view>> table = {
      {CmdCreateIdentity{}, "CmdCreateIdentity"},
      {CmdSetDomain{}, "CmdSetDomain"},
      {CmdSetForwards{}, "CmdSetForwards"},
      {CmdSetPublicConfig{}, "CmdSetPublicConfig"},
      {CmdAddChannel{}, "CmdAddChannel"},
      {CmdRemoveChannel{}, "CmdRemoveChannel"},
      {CmdToggleChannel{}, "CmdToggleChannel"},
      {CmdSetChannelTarget{}, "CmdSetChannelTarget"},
      {CmdGenerateInvite{}, "CmdGenerateInvite"},
      {CmdAdmitJoiner{}, "CmdAdmitJoiner"},
      {CmdDenyJoiner{}, "CmdDenyJoiner"},
      {CmdKickMember{}, "CmdKickMember"},
      {CmdRemoveMember{}, "CmdRemoveMember"},
      {CmdSendChat{}, "CmdSendChat"},
      {CmdPublish{}, "CmdPublish"},
      {CmdSync{}, "CmdSync"},
      {CmdRunCommand{}, "CmdRunCommand"},
      {CmdRunShortcut{}, "CmdRunShortcut"},
      {CmdOpenFolder{}, "CmdOpenFolder"},
      {CmdJoinChannel{}, "CmdJoinChannel"},
      {CmdLeaveSession{}, "CmdLeaveSession"},
      {CmdClearActiveSession{}, "CmdClearActiveSession"},
      {CmdForgetHistory{}, "CmdForgetHistory"},
  };
  return table;
}

TEST(CoreApp, EachCommandReachesTheHandlerOfItsKind) {
  std::set<size_t> kinds;
  for (const auto& [c, name] : everyCommand()) kinds.insert(c.index());
  ASSERT_EQ(kinds.size(), std::variant_size_v<Command>) << "the table names every command kind once";
  ASSERT_EQ(everyCommand().size(), std::variant_size_v<Command>);

  // What each kind answers first on an instance with a registration and no
  // identity or channel; "" for a kind that answers nothing there. Each
  // command is followed by a probe whose notice closes its answer.
  const std::string probe = kProbeNotice;
  const std::map<std::string_view, std::string> firstEvent = {
      {"CmdCreateIdentity", "EvIdentityLoaded"},
      {"CmdSetDomain", "EvRegisterErr"},  // an empty domain is refused
      {"CmdSetForwards", "EvForwardsUpdated"},
      {"CmdSetPublicConfig", "EvPublicConfigUpdated"},
      {"CmdAddChannel", "EvChannelAdded"},
      {"CmdRemoveChannel", "EvChannelRemoved"},
      {"CmdToggleChannel", ""},
      {"CmdSetChannelTarget", ""},
      {"CmdGenerateInvite", ""},
      {"CmdAdmitJoiner", "EvLogLine"},  // the joined notice; no connection to admit
      {"CmdDenyJoiner", ""},
      {"CmdKickMember", "EvPeerTransport"},
      {"CmdRemoveMember", ""},
      {"CmdSendChat", ""},
      {"CmdPublish", "EvPublishDone"},  // channel 0 has no folder to publish
      {"CmdSync", "EvSyncDone"},        // nor a manifest to sync
      {"CmdRunCommand", "EvLogLine"},
      {"CmdRunShortcut", "EvLogLine"},
      {"CmdOpenFolder", "EvLogLine"},
      {"CmdJoinChannel", "EvLogLine"},  // "joining channel", then the join's refusal
      {"CmdLeaveSession", ""},
      {"CmdClearActiveSession", ""},
      {"CmdForgetHistory", ""},
  };
  // Kinds answered later by a task of their own: the event that ends the answer.
  const std::map<std::string_view, std::string> lastEvent = {{"CmdJoinChannel", "EvJoinDenied"}};
  Running r([](const std::string& d) { writeAll(d + "/token.json", R"({"domain": "a.example.com"})"); });
  r.Start();
  auto evts = r.app->Events();
  for (const auto& [c, name] : everyCommand()) {
    EXPECT_EQ(CommandName(c), name);
    r.app->Dispatch(c);
    r.app->Dispatch(kProbe);
    // A kind answered by a task of its own (the identity) may answer after
    // the probe: wait for both.
    auto it = firstEvent.find(name);
    const std::string want = it != firstEvent.end() ? it->second : "EvLogLine";
    auto last = lastEvent.find(name);
    std::vector<EventPtr> before;
    bool probed = false;
    auto lastSeen = [&] {
      return last == lastEvent.end() ||
             std::any_of(before.begin(), before.end(), [&](const EventPtr& e) { return EventName(*e) == last->second; });
    };
    while (!probed || (!want.empty() && before.empty()) || !lastSeen()) {
      auto ev = nextEvent(evts);
      ASSERT_TRUE(ev) << name << ": no probe notice or no answer";
      if (auto* l = std::get_if<EvLogLine>(ev->get()); l && l->Text == probe && !probed) {
        probed = true;
        continue;
      }
      before.push_back(*ev);
    }
    if (it != firstEvent.end()) {
      if (it->second.empty()) {
        EXPECT_TRUE(before.empty()) << name << " gave " << EventName(*before.front());
      } else {
        ASSERT_FALSE(before.empty()) << name;
        EXPECT_EQ(EventName(*before.front()), it->second) << name;
      }
      continue;
    }
    // With a token there is no EvAutoRejoin at start: the first event is the notice.
    ASSERT_EQ(before.size(), 1u) << name;
    auto* line = std::get_if<EvLogLine>(before.front().get());
    ASSERT_NE(line, nullptr) << name << " gave " << EventName(*before.front());
    EXPECT_EQ(line->Text, std::string(name) + ": not available yet");
    EXPECT_EQ(line->ChannelID, 0);
    EXPECT_EQ(line->Domain, "");
  }
}

TEST(CoreApp, EventsAndResultsNameTheirKinds) {
  EXPECT_EQ(EventName(Event{EvAutoRejoin{}}), "EvAutoRejoin");
  EXPECT_EQ(EventName(Event{EvDeeplink{}}), "EvDeeplink");
  EXPECT_EQ(EventName(Event{EvWGStatus{}}), "EvWGStatus");
  EXPECT_EQ(KindName(Work{identityDone{}}), "identityDone");
  EXPECT_EQ(KindName(Work{gcDone{}}), "gcDone");
  // Names are distinct within each set.
  auto distinct = [](auto variant) {
    std::set<std::string_view> names;
    size_t n = 0;
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((names.insert(std::variant_alternative_t<I, decltype(variant)>::kName), n++), ...);
    }
    (std::make_index_sequence<std::variant_size_v<decltype(variant)>>{});
    return names.size() == n;
  };
  EXPECT_TRUE(distinct(Command{}));
  EXPECT_TRUE(distinct(Event{}));
  EXPECT_TRUE(distinct(Work{}));
}

TEST(CoreApp, StartWithIdentityAndDomainKeepsEvAutoRejoinFirst) {
  Running r([](const std::string& d) {
    auto id = identity::Generate();
    ASSERT_TRUE(id);
    ASSERT_TRUE(id->Save(d));
    ASSERT_TRUE(saveDomain(d, "a.example.com", ""));
  });
  ::setenv("LANTERNWEIR_DOH_PRIMARY", "127.0.0.1:1", 1);  // nothing answers: the loop reports a failed check
  ::setenv("LANTERNWEIR_DOH_SECONDARY", "127.0.0.1:1", 1);
  r.Start();
  auto evts = r.app->Events();
  auto first = nextEvent(evts);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<EvAutoRejoin>(**first)) << "without a token EvAutoRejoin stays first";
  auto second = nextEvent(evts);
  ASSERT_TRUE(second);
  auto* st = std::get_if<EvDomainStatus>(second->get());
  ASSERT_NE(st, nullptr) << EventName(**second);
  EXPECT_FALSE(st->Status.Published);
  EXPECT_TRUE(st->Status.Err) << "the lookup failure shows in the domain status";
}

TEST(CoreApp, CloseEndsTheRunAndClosesThePrimaryQueue) {
  Running r;
  r.Start();
  auto [sub, unsub] = r.app->Subscribe();
  r.app->Close();
  r.app->Close();  // a second Close returns once the loop has ended
  r.loop.join();

  auto evts = r.app->Events();
  while (evts.TryRecv()) {
  }
  EXPECT_TRUE(evts.Drained()) << "the consumer sees the end at once";
  // Late events go nowhere and never block; subscriber queues stay open.
  for (int i = 0; i < 1000; ++i) AppTestAccess::Emit(*r.app, EvRouterUp{});
  EXPECT_FALSE(sub.Closed());
  EXPECT_EQ(evts.Size(), 0u);
  unsub();
}

// The thread count at rest: the process-wide deadline timer, which starts
// with the first deadline and never ends, is running already.
size_t threadsAtRest() {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 1ms);
  ctx.Wait();
  cancel();
  return ::testutil::ThreadCount();
}

TEST(CoreApp, CloseReturnsOnlyWhenEveryTaskHasEnded) {
  size_t before = threadsAtRest();
  TempDir dir;
  auto app = App::New(dir.path, dir.path, "127.0.0.1:0");
  ASSERT_TRUE(app->Start(base::Context::Background()));
  EXPECT_FALSE(app->Start(base::Context::Background())) << "the loop runs once";
  auto evts = app->Events();
  ASSERT_TRUE(nextEvent(evts));  // EvAutoRejoin (no token)
  // A command's notice: the loop takes commands only once its listener is open.
  app->Dispatch(CmdRunCommand{});
  auto notice = nextEvent(evts);
  ASSERT_TRUE(notice);
  ASSERT_EQ(logText(*notice), kNoCommandsNotice);
  std::string ipc = AppTestAccess::IPCAddr(*app);
  ASSERT_FALSE(ipc.empty());

  // A deep-link client that sends one line and then stays silent, far inside
  // its time limit: only Close can end its reader.
  auto client = net::DialTCP(ipc, 10s);
  ASSERT_TRUE(client);
  std::string line = "{\"url\":\"lanternweir://idle\"}\n";
  ASSERT_TRUE((*client)->Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size())));
  auto link = nextEvent(evts);
  ASSERT_TRUE(link);
  ASSERT_TRUE(std::holds_alternative<EvDeeplink>(**link)) << EventName(**link);

  // A task that blocks until the App's tasks are cancelled, then still works
  // a moment: Close must wait for it too.
  std::atomic<bool> ended{false};
  ASSERT_TRUE(AppTestAccess::Go(*app, [&](const base::Context& ctx) {
    ctx.Wait();
    std::this_thread::sleep_for(30ms);
    ended = true;
  }));

  app->Close();
  EXPECT_TRUE(ended) << "Close returned before a task ended";
  // A joined thread can still be listed for a moment (longer on a busy
  // machine); one that outlived Close stays.
  EXPECT_TRUE(::testutil::Eventually([&] { return ::testutil::ThreadCount() <= before; }))
      << ::testutil::ThreadCount() << " threads, " << before << " before: a thread of the App outlived Close";
  uint8_t b;
  (*client)->SetReadDeadline(base::Clock::now() + 30s);
  auto n = (*client)->Read(std::span(&b, 1));
  EXPECT_TRUE(!n || *n == 0) << "the idle deep-link connection was closed";
  EXPECT_FALSE(AppTestAccess::Go(*app, [](const base::Context&) {})) << "no task starts after Close";
}

TEST(CoreApp, DestroyingARunningAppEndsItsLoopAndTasks) {
  size_t before = threadsAtRest();
  {
    TempDir dir;
    auto app = App::New(dir.path, dir.path, "127.0.0.1:0");
    ASSERT_TRUE(app->Start(base::Context::Background()));
    app->Dispatch(CmdRunCommand{});
    ASSERT_TRUE(nextEvent(app->Events()));  // EvAutoRejoin
    ASSERT_TRUE(nextEvent(app->Events()));  // the notice: the loop and its listener are up
    ASSERT_TRUE(AppTestAccess::Go(*app, [](const base::Context& ctx) { ctx.Wait(); }));
  }
  EXPECT_TRUE(::testutil::Eventually([&] { return ::testutil::ThreadCount() <= before; }))
      << ::testutil::ThreadCount() << " threads, " << before << " before";
}

TEST(CoreApp, TheEndOfTheContextEndsTheRun) {
  Running r;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Keep the queues busy: the context's end must still be noticed.
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    while (feeding) {
      r.app->Dispatch(CmdRunCommand{});
      (void)r.app->Events().TryRecv();
    }
  });
  std::thread loop([a = r.app, ctx] { a->Run(ctx); });
  std::this_thread::sleep_for(50ms);
  cancel();
  loop.join();
  feeding = false;
  feeder.join();
  EXPECT_TRUE(r.app->Events().Closed());
}

TEST(CoreApp, LateWorkerResultsAreDroppedWithoutWaiting) {
  Running r;
  // Before the loop runs, a worker waits while the work queue is full.
  for (size_t i = 0; i < kWorkQueue; ++i) ASSERT_TRUE(AppTestAccess::SendWork(*r.app, connLine{"x"}));
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    AppTestAccess::SendWork(*r.app, connLine{"waiting"});
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned) << "a worker waits while the work queue is full";
  r.Start();
  r.app->Close();
  r.loop.join();
  worker.join();  // released by the loop taking results, or by its end
  EXPECT_TRUE(returned);
  // After the stop, results are dropped at once, however many.
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(AppTestAccess::SendWork(*r.app, gcDone{}));
}

TEST(CoreApp, SlowSubscriberLosesEventsWithoutSlowingTheLoop) {
  Running r([](const std::string& d) { writeAll(d + "/token.json", R"({"domain": "a.example.com"})"); });
  auto [stalled, unsubStalled] = r.app->Subscribe();  // never read
  auto [reader, unsubReader] = r.app->Subscribe();
  r.Start();
  auto evts = r.app->Events();
  const int n = 300;
  for (int i = 0; i < n; ++i) {
    r.app->Dispatch(CmdRunCommand{});
    auto ev = nextEvent(evts);
    ASSERT_TRUE(ev) << "event " << i << " did not reach the primary queue";
    auto evr = nextEvent(reader);
    ASSERT_TRUE(evr) << "event " << i << " did not reach the reading subscriber";
    EXPECT_EQ(ev->get(), evr->get()) << "one event value shared by every receiver";
  }
  EXPECT_EQ(stalled.Size(), kEventQueue) << "the stalled subscriber holds the first 64";

  unsubStalled();
  EXPECT_TRUE(stalled.Closed());
  unsubStalled();  // again: nothing
  r.app->Dispatch(CmdRunCommand{});
  ASSERT_TRUE(nextEvent(evts));
  EXPECT_EQ(stalled.Size(), kEventQueue) << "no events after unsubscribing";
  unsubReader();
}

TEST(CoreApp, StateSnapshotKeepsItsListsWhenTheLoopChangesThem) {
  Running r;
  JoinHistoryEntry e;
  e.Domain = "a.example.com";
  e.ChannelID = 3;
  AppTestAccess::SetJoinHistory(*r.app, {e});
  Channel ch;
  ch.ID = 3;
  ch.Name = "one";
  AppTestAccess::SetChannels(*r.app, {ch});
  State s = r.app->State();

  JoinHistoryEntry e2 = e;
  e2.ChannelID = 4;
  AppTestAccess::SetJoinHistory(*r.app, {e2, e});
  ch.Name = "renamed";
  Channel ch2 = ch;
  ch2.ID = 4;
  AppTestAccess::SetChannels(*r.app, {ch, ch2});

  ASSERT_EQ(s.JoinHistory.size(), 1u);
  EXPECT_EQ(s.JoinHistory[0].ChannelID, 3);
  ASSERT_EQ(s.Channels.size(), 1u);
  EXPECT_EQ(s.Channels[0].Name, "one");
  EXPECT_EQ(r.app->State().JoinHistory.size(), 2u);
  EXPECT_EQ(r.app->State().Channels.size(), 2u);
}

TEST(CoreApp, ManyEventsFromManyTasksWhileConsumersComeAndGo) {
  Running r;
  r.Start();
  std::atomic<bool> stop{false};
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; ++t) {
    emitters.emplace_back([&] {
      for (int i = 0; i < 5000 && !stop; ++i) AppTestAccess::Emit(*r.app, EvRelayUp{});
    });
  }
  std::thread churn([&] {
    for (int i = 0; i < 200; ++i) {
      auto [ch, unsub] = r.app->Subscribe();
      (void)ch.TryRecv();
      unsub();
    }
  });
  churn.join();
  r.app->Close();  // closing while emitters run: no emit may fail or wait
  r.loop.join();
  for (auto& t : emitters) t.join();
  EXPECT_TRUE(r.app->Events().Closed());
}

}  // namespace
}  // namespace core
