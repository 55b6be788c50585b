// `make demo` as a new user runs it: demo.sh brings up the world, the host's
// and the joiner's real interfaces in tmux; the keys the demo tells the user
// to type join the channel, a datagram through the joiner's local port comes
// back from the echo service, and demo.sh down leaves nothing behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/text.h"
#include "tests/testutil.h"
#include "tests/world/world.h"

namespace worldtest {
namespace {

constexpr const char* kUDPRound = R"(import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
for _ in range(3):
    s.sendto(sys.argv[2].encode(), ("127.0.0.1", int(sys.argv[1])))
    try:
        print(s.recvfrom(65536)[0].decode()); sys.exit(0)
    except (socket.timeout, ConnectionRefusedError):
        pass
sys.exit(1)
)";

TEST(Demo, UpJoinsTheEchoAndDownLeavesNothing) {
  std::string why = WorldMissing();
  if (why.empty() && !testutil::Have("tmux")) why = "needs tmux";
  LW_REQUIRE_PEER(why.empty(), why);

  testutil::TempDir base("demo");
  const std::string dir = base.path + "/demo";
  const std::string id = fmt::format("lwdt{}", getpid() % 100000);
  const std::string sock = "lw-demo-" + id;
  const std::string env = fmt::format("LW_WORLD_ID={} LW_DEMO_ATTACH=0 LW_WORLD_BIN={} LW_APP={}", id, Q(Bin()), Q(App()));
  auto demo = [&](const std::string& verb) {
    return testutil::Run(fmt::format("{} bash {}/tests/world/demo.sh {} {} </dev/null 2>&1", env, Q(Src()), verb, Q(dir)));
  };
  const std::string tmux = "tmux -L " + sock + " -f /dev/null";
  struct Down {
    std::function<void()> f;
    ~Down() { f(); }
  } downAtEnd{[&] { (void)demo("down"); }};

  auto up = demo("up");
  ASSERT_EQ(up.status, 0) << up.out;
  EXPECT_NE(up.out.find("tmux -L " + sock + " attach -t demo"), std::string::npos) << up.out;
  auto screen = [&] { return testutil::Run(tmux + " capture-pane -p -t demo:joiner").out; };

  // What the demo tells the user to type, in the joiner's window.
  ASSERT_TRUE(testutil::Eventually([&] { return screen().find("Join") != std::string::npos; }, std::chrono::seconds(30)))
      << screen();
  testutil::Run(tmux + " select-window -t demo:joiner");
  testutil::Run(tmux + " send-keys -t demo:joiner 2");
  testutil::Run(tmux + " send-keys -t demo:joiner j");
  ASSERT_TRUE(testutil::Eventually([&] { return screen().find("▸") != std::string::npos; }, std::chrono::seconds(20)))
      << screen();
  testutil::Run(tmux + " paste-buffer -b invite -t demo:joiner");
  testutil::Run(tmux + " send-keys -t demo:joiner Enter");
  testutil::Run(tmux + " send-keys -t demo:joiner 27015 Enter");

  {
    std::ofstream f(dir + "/round.py");
    f << kUDPRound;
  }
  std::string reply;
  bool echoed = testutil::Eventually(
      [&] {
        auto r = testutil::Run(fmt::format("bash {}/tests/world/world.sh exec {} joiner python3 {} 27015 through-the-demo",
                                           Q(Src()), Q(dir + "/world"), Q(dir + "/round.py")));
        reply = std::string(base::TrimSpace(r.out));
        return r.status == 0;
      },
      std::chrono::seconds(120));
  EXPECT_TRUE(echoed) << screen() << "\n" << testutil::Run("tail -n 40 " + Q(dir + "/joiner.log")).out;
  EXPECT_EQ(reply, "through-the-demo");

  auto down = demo("down");
  EXPECT_EQ(down.status, 0) << down.out;
  // Nothing left: no namespace, no /etc/netns folder, no process, no tmux
  // server or socket, no folder.
  auto left = testutil::Run(fmt::format(
      "ip netns list | grep '^{0}'; ls -d /etc/netns/{0}* 2>/dev/null; "
      "{1} has-session 2>/dev/null && echo tmux server; ls /tmp/tmux-$(id -u)/{2} 2>/dev/null; true",
      id, tmux, sock));
  EXPECT_EQ(left.out, "");
  EXPECT_EQ(ProcessesNaming(dir), "");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace worldtest
