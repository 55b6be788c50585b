// The local program on a pseudo-terminal: the event pump feeds core events
// to the screen, the screen keeps working after the core's queue closes, and
// quitting returns the restart flag whether or not the queue is still open.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <thread>

#include "tests/testutil.h"
#include "tui/fake_app.h"

namespace tui {
namespace {

using namespace std::chrono_literals;

struct Pty {
  int master = -1, slave = -1;
  std::string seen;
  Pty() {
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) master = slave = -1;
  }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  void Type(std::string_view s) { ASSERT_EQ(::write(master, s.data(), s.size()), ssize_t(s.size())); }
  // Reads the terminal's output until `text` shows up (or 30 s pass: only a
  // failure waits that long).
  bool WaitFor(const std::string& text) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char buf[4096];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) seen.append(buf, size_t(n));
      }
    }
    return seen.find(text) != std::string::npos;
  }
};

TEST(Run, PumpFeedsEventsAndQuitEndsTheProgram) {
  for (bool closeQueue : {true, false}) {
    SCOPED_TRACE(closeQueue);
    Pty pty;
    ASSERT_GE(pty.master, 0);
    auto app = std::make_shared<testing::FakeApp>();
    app->closeQueue = closeQueue;
    base::Result<bool> res = false;
    std::thread t([&] { res = tui::Run(app, pty.slave); });
    ASSERT_TRUE(pty.WaitFor("tab/1-3"));
    ASSERT_TRUE(app->events.TrySend(testing::Ev(core::EvLogLine{"hello from the core", base::Now(), 0, ""})));
    pty.Type("3");
    EXPECT_TRUE(pty.WaitFor("hello from the core"));
    if (closeQueue) {
      // The core stopped: the screen still answers keys.
      app->events.Close();
      pty.Type("1");
      EXPECT_TRUE(pty.WaitFor(" create"));
    }
    pty.Type("q");
    t.join();
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_TRUE(*res);
    EXPECT_EQ(app->Closes(), 1);
  }
}

}  // namespace
}  // namespace tui
