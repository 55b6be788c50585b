#include "core/ipc.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "core/app.h"
#include "core/test_util.h"
#include "platform/net/net.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;
using testutil::modeOf;
using testutil::readAll;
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
  std::string cmd = "printf '%s' " + shellQuote(bytes) + " | nc -N -w 5 127.0.0.1 " + portOf(addr);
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
    // The listener is up once a client can connect.
    for (int i = 0; i < 200; ++i) {
      if (net::DialTCP(addr, 100ms)) break;
      std::this_thread::sleep_for(10ms);
    }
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
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 5s);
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
  const std::string json =
      R"({"type":"deeplink","url":"lanternweir://j","mapped":{"mode":"json","json":"{\"a\":1}"}})";
  const std::string bare = R"({"type":"other","url":"lanternweir://bare","extra":[1,2]})";
  const Case cases[] = {
      {"two lines in order", args + "\n" + bare + "\n",
       {{"lanternweir://a.example.com?ch=1&t=x", {"--join", "x"}}, {"lanternweir://bare", {}}},
       {args, bare}},
      {"CRLF", json + "\r\n", {{"lanternweir://j", {}}}, {json}},
      {"last line without a line end", bare, {{"lanternweir://bare", {}}}, {bare}},
      {"empty and non-JSON lines are skipped", "\n\r\nnot json\n[1,2]\n{\"url\":5}\n" + bare + "\n",
       {{"lanternweir://bare", {}}}, {bare}},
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
  auto c = net::DialTCP(addr, 2s);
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
  second->Dispatch(CmdPublish{});
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 5s);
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
  auto c = net::DialTCP(addr, 2s);  // one accepted connection open too
  ASSERT_TRUE(c);
  std::string out = dir / "child-fds";
  std::string cmd = "ls -l /proc/self/fd/ > " + out + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string fds = readAll(out);
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
  (void)(*c)->Close();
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
