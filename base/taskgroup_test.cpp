// TaskGroup: Close returns only once every task has ended and its thread is
// gone, whatever the tasks were doing.
#include "base/taskgroup.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "tests/testutil.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// The thread count before a test's tasks start; a first thread is made and
// joined beforehand, so helpers that start with the first thread (a
// sanitizer's, for instance) are counted already.
// A joined thread can still be listed for a moment, so the lowest count
// seen over a short while is the one at rest.
size_t threadsAtRest() {
  std::thread([] {}).join();
  size_t n = testutil::ThreadCount();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(2ms);
    n = std::min(n, testutil::ThreadCount());
  }
  return n;
}

TEST(TaskGroup, CloseWaitsForTasksThatBlockUntilCancelled) {
  size_t before = threadsAtRest();
  std::atomic<int> ended{0};
  Chan<int> started(8);
  {
    TaskGroup g;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(g.Go([&](const Context& ctx) {
        (void)started.TrySend(1);
        ctx.Wait();
        std::this_thread::sleep_for(20ms);  // still busy after the cancel: Close must wait for it
        ended++;
      }));
    }
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(started.Recv());
    EXPECT_EQ(g.Running(), 3u);
    g.Close();
    EXPECT_EQ(ended, 3) << "Close returned before its tasks ended";
    EXPECT_EQ(g.Running(), 0u);
    // A joined thread can still be listed for a moment (longer on a busy
    // machine); one that outlived Close stays.
    EXPECT_TRUE(testutil::Eventually([&] { return testutil::ThreadCount() <= before; }))
        << testutil::ThreadCount() << " threads, " << before << " before: a task's thread outlived Close";
  }
}

TEST(TaskGroup, TasksStartedByTasksAreWaitedFor) {
  size_t before = threadsAtRest();
  std::atomic<int> children{0};
  TaskGroup g;
  // An accept loop's shape: one task starts one task per arrival, each of
  // which ends only with the group.
  ASSERT_TRUE(g.Go([&](const Context& ctx) {
    for (int i = 0; i < 5; ++i) {
      if (!g.Go([&](const Context& c) {
            c.Wait();
            children++;
          })) {
        return;
      }
    }
    ctx.Wait();
  }));
  ASSERT_TRUE(testutil::Eventually([&] { return g.Running() == 6; }));
  g.Close();
  EXPECT_EQ(children, 5);
  EXPECT_TRUE(testutil::Eventually([&] { return testutil::ThreadCount() <= before; }))
      << testutil::ThreadCount() << " threads, " << before << " before";
}

TEST(TaskGroup, CancelledGroupRefusesAndDropsTheTask) {
  TaskGroup g;
  std::atomic<bool> ended{false};
  ASSERT_TRUE(g.Go([&] {  // a task without the context parameter watches Ctx()
    g.Ctx().Wait();
    ended = true;
  }));
  g.Cancel();
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> weak = held;
  bool ran = false;
  auto st = g.Go([&ran, h = std::move(held)](const Context&) { ran = true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "task group: stopped");
  EXPECT_TRUE(weak.expired()) << "what a refused task held is released at once";
  g.Wait();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(ran);
  g.Close();  // again: returns at once
}

TEST(TaskGroup, EndOfTheParentEndsTheTasks) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  TaskGroup g(parent);
  std::atomic<bool> ended{false};
  ASSERT_TRUE(g.Go([&](const Context& ctx) {
    ctx.Wait();
    ended = true;
  }));
  cancel();
  g.Wait();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(g.Ctx().Done());
}

TEST(TaskGroup, WaitLeavesTheGroupOpenAndManyShortTasksLeaveNoThreads) {
  size_t before = threadsAtRest();
  TaskGroup g;
  std::atomic<int> ran{0};
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(g.Go([&](const Context&) { ran++; }));
    // Each start joins the threads of tasks that have returned: at most the
    // last few are left unjoined, however many ran.
    ASSERT_TRUE(testutil::Eventually([&] { return g.Running() == 0; }));
  }
  EXPECT_LE(testutil::ThreadCount(), before + 2);
  g.Wait();
  EXPECT_EQ(ran, 300);
  EXPECT_TRUE(testutil::Eventually([&] { return testutil::ThreadCount() <= before; }))
      << testutil::ThreadCount() << " threads, " << before << " before";
  EXPECT_FALSE(g.Ctx().Done()) << "Wait does not cancel";
  ASSERT_TRUE(g.Go([&](const Context&) { ran++; }));
  g.Wait();
  EXPECT_EQ(ran, 301);
}

TEST(TaskGroupDeathTest, WaitFromOwnTaskAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TaskGroup g;
        (void)g.Go([&](const Context&) { g.Wait(); });
        std::this_thread::sleep_for(5s);
      },
      "called from one of its own tasks");
}

}  // namespace
}  // namespace base
