#include "relay/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "relay/relay_testing.h"

namespace relay::detail {
namespace {

using namespace std::chrono_literals;

// Wait returns only once every task has returned, tasks that watch the
// context end with Cancel, and a cancelled group runs nothing more.
TEST(RelayTaskGroup, WaitCancelAndRefusal) {
  const size_t rest = testing::ThreadCount();
  std::atomic<int> ended{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  {
    TaskGroup g;
    ASSERT_TRUE(g.Go([&] {
      gate.wait();
      ended++;
    }));
    ASSERT_TRUE(g.Go([&] {
      g.Ctx().Wait();  // a long-lived loop that ends with the group
      ended++;
    }));
    EXPECT_EQ(g.Running(), 2u);
    std::thread releaser([&] {
      (void)testing::Eventually([&] { return g.Ctx().Done(); });
      release.set_value();
    });
    g.Cancel();
    EXPECT_FALSE(g.Go([&] { ended += 100; })) << "a cancelled group starts nothing";
    g.Wait();
    EXPECT_EQ(ended.load(), 2);
    EXPECT_EQ(g.Running(), 0u);
    releaser.join();
  }
  EXPECT_TRUE(testing::Eventually([&] { return testing::ThreadCount() <= rest; }, 1s));
}

// Many short tasks leave no threads behind while the owner lives on.
TEST(RelayTaskGroup, ShortTasksAreReaped) {
  TaskGroup g;
  const size_t rest = testing::ThreadCount();
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; i++) ASSERT_TRUE(g.Go([&] { ran++; }));
  EXPECT_TRUE(testing::Eventually([&] { return g.Running() == 0; }));
  ASSERT_TRUE(g.Go([] {}));  // joins the ended ones
  EXPECT_TRUE(testing::Eventually([&] { return testing::ThreadCount() <= rest + 1; }, 1s));
  EXPECT_EQ(ran.load(), 200);
}

// CloseAll closes what the set holds, and what is added after it.
TEST(RelayConnSet, CloseAllReachesEveryConnection) {
  auto ln = *net::ListenTCP("127.0.0.1:0");
  auto dial = [&] {
    auto c = *net::DialTCP(ln->Addr(), 1s);
    auto s = *ln->Accept();
    return std::pair{c, s};
  };
  auto [a, aPeer] = dial();
  auto [b, bPeer] = dial();
  ConnSet set;
  ASSERT_TRUE(set.Add(a));
  ASSERT_TRUE(set.Add(b));
  set.Remove(b);  // removed: closed by Remove itself
  set.CloseAll();
  auto [c, cPeer] = dial();
  EXPECT_FALSE(set.Add(c));
  for (auto* peer : {&aPeer, &bPeer, &cPeer}) {
    (*peer)->SetReadDeadline(base::Clock::now() + 2s);
    uint8_t x;
    auto r = (*peer)->Read(std::span<uint8_t>(&x, 1));
    EXPECT_TRUE(r && *r == 0) << "a connection was left open";
  }
}

}  // namespace
}  // namespace relay::detail
