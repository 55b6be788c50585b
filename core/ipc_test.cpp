#include "core/ipc.h"

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/app.h"
#include "core/test_util.h"
#include "platform/net/net.h"
#include "tests/flood.h"
#include "tests/testutil.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using testutil::modeOf;
using testutil::readAll;
using testutil::TempDir;
using testutil::writeAll;

std::string freeLoopbackAddr() {
  auto ln = net::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(ln);
  std::string addr = (*ln)->Addr();
  (void)(*ln)->Close();
  return addr;
}

std::string portOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

// Single-quoted for the shell.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// What a launcher does: printf the bytes into nc, which closes its side at the
// end of its input and waits for the app to close the connection.
void sendWithNc(const std::string& addr, const std::string& bytes) {
  std::string cmd = "printf '%s' " + shellQuote(bytes) + " | nc -N -w 30 127.0.0.1 " + portOf(addr);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

struct CoreIPC : ::testing::Test {
  TempDir dir;
  std::string addr = freeLoopbackAddr();
  std::shared_ptr<App> app;
  std::thread loop;
  base::Chan<EventPtr> sub{1};
  Unsubscribe unsub;

  void SetUp() override {
    // With a token there is no EvAutoRejoin: the primary queue holds only what the tests cause.
    writeAll(dir / "token.json", R"({"domain": "host.example.com"})");
    app = App::New(dir.path, dir.path, addr);
    std::tie(sub, unsub) = app->Subscribe();
    loop = std::thread([a = app] { a->Run(base::Context::Background()); });
    // The listener is up once a client can connect. Until then each dial is
    // refused at once, so the wait is bounded by time, not by a count of tries.
    ASSERT_TRUE(::testutil::Eventually([&] { return net::DialTCP(addr, 1s).has_value(); })) << "no listener on " << addr;
  }
  void TearDown() override {
    app->Close();
    loop.join();
    unsub();
  }

  // The deep links raised up to the sentinel line's, which a second connection sends.
  std::vector<EvDeeplink> linksUntilSentinel() {
    sendWithNc(addr, "{\"url\":\"sentinel\"}\n");
    std::vector<EvDeeplink> out;
    auto evts = app->Events();
    for (;;) {
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
      auto ev = evts.Recv(ctx);
      cancel();
      if (!ev) {
        ADD_FAILURE() << "no sentinel event";
        return out;
      }
      auto* dl = std::get_if<EvDeeplink>(ev->get());
      if (!dl) continue;  // the probing connections of SetUp raise nothing
      if (dl->URL == "sentinel") return out;
      out.push_back(*dl);
    }
  }
};

TEST_F(CoreIPC, OneEventPerLineFromARealClient) {
  struct Case {
    std::string name, bytes;
    std::vector<std::pair<std::string, std::vector<std::string>>> want;  // URL, Args
    std::vector<std::string> logged;
  };
  const std::string args =
      R"({"type":"deeplink","url":"lanternweir://a.example.com?ch=1&t=x","mapped":{"mode":"args","args":["--join","x"]},"from":"launcher","at":"2026-12-17T01:00:00.5Z"})";
  const std::string json = R"({"type":"deeplink","url":"lanternweir://j","mapped":{"mode":"json","json":"{\"a\":1}"}})";
  const std::string bare = R"({"type":"other","url":"lanternweir://bare","extra":[1,2]})";
  const Case cases[] = {
      {"two lines in order",
       args + "\n" + bare + "\n",
       {{"lanternweir://a.example.com?ch=1&t=x", {"--join", "x"}}, {"lanternweir://bare", {}}},
       {args, bare}},
      {"CRLF", json + "\r\n", {{"lanternweir://j", {}}}, {json}},
      {"last line without a line end", bare, {{"lanternweir://bare", {}}}, {bare}},
      {"empty and non-JSON lines are skipped",
       "\n\r\nnot json\n[1,2]\n{\"url\":5}\n" + bare + "\n",
       {{"lanternweir://bare", {}}},
       {bare}},
  };
  std::string log;
  for (const auto& c : cases) {
    sendWithNc(addr, c.bytes);
    auto links = linksUntilSentinel();
    ASSERT_EQ(links.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < links.size(); ++i) {
      EXPECT_EQ(links[i].URL, c.want[i].first) << c.name;
      EXPECT_EQ(links[i].Args, c.want[i].second) << c.name;
      EXPECT_GT(links[i].At.time_since_epoch().count(), 0) << c.name;
    }
    for (const auto& l : c.logged) log += l + "\n";
    log += "{\"url\":\"sentinel\"}\n";
    EXPECT_EQ(readAll(dir / "messages.log"), log) << c.name;
  }
  EXPECT_EQ(modeOf(dir / "messages.log"), 0600) << "the log holds invite tokens";
}

TEST_F(CoreIPC, LongLinesAndSubscribers) {
  std::string url = "lanternweir://" + std::string(10000, 'a');
  sendWithNc(addr, "{\"url\":\"" + url + "\"}\n");
  auto links = linksUntilSentinel();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].URL, url) << "a line longer than the read buffer is taken whole";
  // The subscriber saw the same two links.
  int seen = 0;
  while (auto ev = sub.TryRecv()) seen += std::holds_alternative<EvDeeplink>(**ev);
  EXPECT_EQ(seen, 2);
}

TEST_F(CoreIPC, OversizedLineIsDiscardedAndTheConnectionReadOn) {
  auto c = net::DialTCP(addr, 10s);
  ASSERT_TRUE(c);
  std::string huge = "{\"url\":\"" + std::string(kIPCMaxLine + 10, 'x') + "\"}\n";
  ASSERT_TRUE((*c)->Write(huge));
  ASSERT_TRUE((*c)->Write(std::string("{\"url\":\"after\"}\n")));
  ASSERT_TRUE((*c)->CloseWrite());
  uint8_t b[1];
  (void)(*c)->Read(b);  // the app closes once it has read everything
  auto links = linksUntilSentinel();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].URL, "after");
  EXPECT_EQ(readAll(dir / "messages.log"), "{\"url\":\"after\"}\n{\"url\":\"sentinel\"}\n");
}

TEST_F(CoreIPC, ExistingLogKeepsItsLinesAndBecomesOwnerOnly) {
  // (A fresh fixture: the log is created by the first accepted line.)
  sendWithNc(addr, "{\"url\":\"one\"}\n");
  linksUntilSentinel();
  ASSERT_EQ(::chmod((dir / "messages.log").c_str(), 0644), 0);
  sendWithNc(addr, "{\"url\":\"two\"}\n");
  linksUntilSentinel();
  EXPECT_EQ(readAll(dir / "messages.log"),
            "{\"url\":\"one\"}\n{\"url\":\"sentinel\"}\n{\"url\":\"two\"}\n{\"url\":\"sentinel\"}\n");
  EXPECT_EQ(modeOf(dir / "messages.log"), 0600);
}

TEST_F(CoreIPC, SecondAppOfTheSameAddressRunsOnWithoutAListener) {
  TempDir other;
  auto second = App::New(other.path, other.path, addr);
  std::thread loop2([a = second] { a->Run(base::Context::Background()); });
  second->Dispatch(CmdRunCommand{});
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
  bool sawNotice = false;
  while (auto ev = second->Events().Recv(ctx)) {
    if (std::holds_alternative<EvLogLine>(**ev)) {
      sawNotice = true;
      break;
    }
  }
  cancel();
  EXPECT_TRUE(sawNotice) << "the second app's loop runs";
  // Links still reach the first app only.
  sendWithNc(addr, "{\"url\":\"first\"}\n");
  auto links = linksUntilSentinel();
  ASSERT_EQ(links.size(), 1u);
  second->Close();
  loop2.join();
  EXPECT_FALSE(testutil::exists(other / "messages.log"));
}

TEST_F(CoreIPC, LaunchedProgramsInheritNoSocket) {
  // The launcher takes a live IPC port for a running app: a program the app
  // starts must not keep the listener (or a connection) open after it exits.
  auto c = net::DialTCP(addr, 10s);  // one accepted connection open too
  ASSERT_TRUE(c);
  std::string out = dir / "child-fds";
  std::string cmd = "ls -l /proc/self/fd/ > " + out + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string fds = readAll(out);
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
  (void)(*c)->Close();
}

// A listener on a loopback port of its own that records the messages it hands on.
struct IPCServer {
  TempDir dir;
  std::unique_ptr<IPCListener> ipc;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> urls;

  explicit IPCServer(IPCOptions opt = {}) {
    opt.logPath = dir / "messages.log";
    ipc =
        IPCListener::Start(*net::ListenTCP("127.0.0.1:0"), std::move(opt), [this](DeeplinkMessage msg, base::SysTime) {
          std::lock_guard l(m);
          urls.push_back(msg.URL);
          cv.notify_all();
        });
  }
  net::ConnPtr dial() {
    auto c = net::DialTCP(ipc->Addr(), 10s);
    EXPECT_TRUE(c);
    return c ? *c : nullptr;
  }
  // Waits for a message with this URL.
  bool got(const std::string& url, std::chrono::milliseconds limit = 30s) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, [&] { return std::find(urls.begin(), urls.end(), url) != urls.end(); });
  }
  size_t count() {
    std::lock_guard l(m);
    return urls.size();
  }
};

std::string linkLine(const std::string& url) { return "{\"url\":\"" + url + "\"}\n"; }

// True once the server has closed `c` (end of stream or reset), false if it
// still holds it when `limit` passes.
bool closedByServer(const net::ConnPtr& c, std::chrono::milliseconds limit) {
  c->SetReadDeadline(base::Clock::now() + limit);
  uint8_t b[64];
  for (;;) {
    auto n = c->Read(b);
    if (!n) return !net::IsTimeout(n.error());
    if (*n == 0) return true;
  }
}

// One local client floods the listener past its cap while an admitted client
// keeps sending deep links: each is handed on, the flood is closed at once
// past the cap, threads and descriptors stay bounded, all returns to rest.
TEST(IPCFlood, PastTheCapAdmittedClientKeepsBeingServed) {
  LW_REQUIRE_PEER(::testutil::Have("python3"), "python3 missing");
  constexpr int kCap = 20, kFlood = 60;
  IPCOptions opt;
  opt.maxConns = kCap;
  opt.lineLimit = 60s;  // the flood is held, not timed out
  IPCServer s(opt);
  auto probe = s.dial();
  ASSERT_TRUE(probe->Write(linkLine("warm")));
  ASSERT_TRUE(s.got("warm"));
  const size_t restThreads = flood::Threads(), restFds = flood::Fds();
  int port = std::stoi(portOf(s.ipc->Addr()));
  {
    flood::Holder holder("127.0.0.1", port, kFlood);
    ASSERT_EQ(holder.Opened(), kFlood);
    ASSERT_TRUE(flood::WaitFor([&] { return s.ipc->Stats().refused == uint64_t(kFlood - kCap + 1); }, 10s))
        << s.ipc->Stats().refused;
    EXPECT_EQ(s.ipc->Stats().active, uint64_t(kCap));
    EXPECT_TRUE(flood::WaitFor([&] { return holder.ClosedByServer() == kFlood - kCap + 1; }, 10s))
        << "connections past the cap are closed at once";
    for (int i = 0; i < 20; ++i) {
      std::string url = "during-" + std::to_string(i);
      ASSERT_TRUE(probe->Write(linkLine(url)));
      EXPECT_TRUE(s.got(url)) << url;
    }
    // A held connection costs one task and one socket (two descriptors at most).
    EXPECT_LE(flood::Threads(), restThreads + kCap + 2);
    EXPECT_LE(flood::Fds(), restFds + 2 * kCap + 8);
    EXPECT_EQ(holder.ClosedByServer(), kFlood - kCap + 1) << "admitted connections are kept";
  }
  EXPECT_TRUE(flood::WaitFor([&] { return s.ipc->Stats().active == 1; }, 10s));
  EXPECT_TRUE(flood::WaitFor([&] { return flood::Threads() <= restThreads; }, 10s))
      << flood::Threads() << " threads, " << restThreads << " at rest";
  EXPECT_TRUE(flood::WaitFor([&] { return flood::Fds() <= restFds; }, 10s)) << flood::Fds() << " vs " << restFds;
  // New clients are admitted again.
  auto c = s.dial();
  ASSERT_TRUE(c->Write(linkLine("after")));
  EXPECT_TRUE(s.got("after"));
  ASSERT_TRUE(probe->Write(linkLine("probe-after")));
  EXPECT_TRUE(s.got("probe-after"));
}

// Each line must arrive within the limit: a silent client or one trickling a
// line byte by byte is closed, one sending whole lines keeps its connection
// for as long as it goes on. The limit and the trickle leave a busy machine
// seconds of room either way.
TEST(IPCListenerTest, LineTimeLimit) {
  IPCOptions opt;
  opt.lineLimit = 2s;
  IPCServer s(opt);
  {
    auto c = s.dial();
    EXPECT_TRUE(closedByServer(c, 30s)) << "silent client";
  }
  const std::string trickled = "trickled-" + std::string(50, 't');
  {
    auto c = s.dial();
    std::string line = linkLine(trickled);
    bool cut = false;
    for (char ch : line) {
      if (!c->Write(std::string_view(&ch, 1)) || closedByServer(c, 100ms)) {
        cut = true;
        break;
      }
    }
    EXPECT_TRUE(cut) << "a line trickled over " << line.size() * 100 << " ms outlasts a 2 s limit";
  }
  {
    auto c = s.dial();
    for (int i = 0; i < 8; ++i) {
      std::string url = "steady-" + std::to_string(i);
      ASSERT_TRUE(c->Write(linkLine(url))) << url;
      ASSERT_TRUE(s.got(url)) << url;
      EXPECT_FALSE(closedByServer(c, 250ms)) << "whole lines keep the connection, " << url;
    }
  }
  EXPECT_TRUE(flood::WaitFor([&] { return s.ipc->Stats().active == 0; }, 30s));
  EXPECT_FALSE(s.got(trickled, 0ms));
}

TEST(IPCListenerTest, LineLimit) {
  IPCServer s;
  // {"url":"x..."} at exactly the limit, and one byte over it.
  auto sized = [](const std::string& tag, size_t total) {
    std::string head = "{\"url\":\"" + tag, tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail + "\n";
  };
  struct Case {
    std::string name, line;
    bool handed;
  } cases[] = {
      {"at the limit", sized("at", kIPCMaxLine), true},
      {"at the limit with CR", sized("atcr", kIPCMaxLine - 1).insert(kIPCMaxLine - 1, "\r"), true},
      {"one byte over", sized("over", kIPCMaxLine + 1), false},
      {"far over", sized("far", 4 * kIPCMaxLine), false},
  };
  for (const auto& c : cases) {
    auto conn = s.dial();
    ASSERT_TRUE(conn->Write(c.line)) << c.name;
    ASSERT_TRUE(conn->Write(linkLine("next-" + c.name))) << c.name;
    EXPECT_TRUE(s.got("next-" + c.name)) << c.name << ": the connection reads on";
    std::lock_guard l(s.m);
    bool handed = std::any_of(s.urls.begin(), s.urls.end(), [&](const std::string& u) { return u.size() > 1000; });
    EXPECT_EQ(handed, c.handed) << c.name;
    s.urls.clear();
  }
}

// Past 1 MiB the log becomes messages.log.1 (replacing an older one) and a
// new log starts: the two files hold the newest lines in order, each at most
// 1 MiB, both owner-only.
TEST(IPCListenerTest, LogRotatesAtOneMebibyteKeepingOneOldFile) {
  IPCServer s;
  auto c = s.dial();
  std::vector<std::string> sent;
  for (int i = 0; i < 45; ++i) {  // about 2.7 MiB: two rotations
    std::string url = "n" + std::to_string(i) + "-" + std::string(60000, 'a' + i % 26);
    sent.push_back(linkLine(url));
    ASSERT_TRUE(c->Write(sent.back()));
  }
  ASSERT_TRUE(s.got(sent.back().substr(8, sent.back().size() - 11)));
  std::string log = s.dir / "messages.log", old = log + ".1";
  ASSERT_TRUE(testutil::exists(old));
  EXPECT_FALSE(testutil::exists(log + ".2"));
  EXPECT_LE(std::filesystem::file_size(log), 1u << 20);
  EXPECT_LE(std::filesystem::file_size(old), 1u << 20);
  EXPECT_EQ(modeOf(log), 0600);
  EXPECT_EQ(modeOf(old), 0600);
  std::string kept = readAll(old) + readAll(log);
  std::string all;
  for (const auto& l : sent) all += l;
  ASSERT_GE(kept.size(), size_t(1 << 20)) << "at least a full log's worth is kept";
  EXPECT_EQ(all.substr(all.size() - kept.size()), kept) << "the newest lines, in order";
  EXPECT_EQ(readAll(old).find(sent[0]), std::string::npos) << "the oldest file was replaced";
}

// Close ends the accept loop and every connection's task before it returns.
TEST(IPCListenerTest, CloseEndsEveryTask) {
  // The process's deadline timer starts with the first deadline and stays for
  // good: started first, it counts in the resting level.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 1h);
  cancel();
  const size_t rest = flood::Threads();
  auto s = std::make_unique<IPCServer>();
  std::vector<net::ConnPtr> held;
  for (int i = 0; i < 5; ++i) held.push_back(s->dial());
  ASSERT_TRUE(held[0]->Write(std::string_view("{\"url\":\"half")));
  ASSERT_TRUE(flood::WaitFor([&] { return s->ipc->Stats().active == 5; }, 30s));
  s->ipc->Close();
  // A joined thread can still be listed for a moment (longer on a busy
  // machine); a task left running once Close returned stays.
  EXPECT_TRUE(flood::WaitFor([&] { return flood::Threads() <= rest; }, 30s))
      << flood::Threads() << " threads, " << rest << " at rest: a task was left once Close returned";
  for (auto& c : held) EXPECT_TRUE(closedByServer(c, 30s));
  EXPECT_FALSE(net::DialTCP(s->ipc->Addr(), 1s)) << "not listening";
  s.reset();
}

TEST(CoreDeeplinkMessage, Decode) {
  auto m = DecodeDeeplinkMessage(
      R"({"type":"deeplink","url":"u","mapped":{"mode":"raw_url","url":"r","args":["a",null],"json":"j"},"from":"launcher","at":"t","x":1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "deeplink");
  EXPECT_EQ(m->URL, "u");
  EXPECT_EQ(m->From, "launcher");
  EXPECT_EQ(m->At, "t");
  EXPECT_EQ(m->Mapped.Mode, "raw_url");
  EXPECT_EQ(m->Mapped.URL, "r");
  EXPECT_EQ(m->Mapped.Args, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(m->Mapped.JSON, "j");
  for (const char* bad : {"", "nope", "42", "\"text\"", "[]", R"({"url":1})", R"({"mapped":[]})",
                          R"({"mapped":{"args":"a"}})", R"({"mapped":{"args":[1]}})"}) {
    EXPECT_FALSE(DecodeDeeplinkMessage(bad)) << bad;
  }
}

}  // namespace
}  // namespace core
