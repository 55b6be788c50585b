// Context, Chan, Select and WaitGroup: the properties the rest of the system
// leans on — senders that must not block never do, and no wake-up is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"

using namespace std::chrono_literals;
using base::Chan;
using base::Context;

TEST(Context, CancelReachesChildrenAndWaiters) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  std::atomic<bool> woke{false};
  std::thread t([&, c = child] {
    c.Wait();
    woke = true;
  });
  EXPECT_FALSE(child.Done());
  cancel();
  t.join();
  EXPECT_TRUE(woke);
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->Text(), "context canceled");
  cancelChild();
}

TEST(Context, DeadlineFiresAndIsInherited) {
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  auto [child, cancelChild] = Context::WithTimeout(parent, std::chrono::hours(1));
  ASSERT_TRUE(child.Deadline());
  EXPECT_LE(*child.Deadline(), *parent.Deadline());
  child.Wait();  // would hang if the deadline never fired
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(child.Err()->Is(base::ContextEnd{true}));
  cancel();
  cancelChild();
}

TEST(Context, OnDoneRunsOnceAndCanBeRemoved) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> ran{0}, removed{0};
  ctx.OnDone([&] { ran++; });
  auto id = ctx.OnDone([&] { removed++; });
  ctx.RemoveOnDone(id);
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  // Registered after the end: runs at once.
  ctx.OnDone([&] { ran++; });
  EXPECT_EQ(ran, 2);
}

// A long-lived parent must not keep its children alive: children that were
// dropped are gone (their callbacks with them), children still held are
// cancelled with the parent.
// A caller that removes its callback and then frees what the callback uses
// (a dial closing its wake-up descriptor) must never see the callback run
// afterwards, whether another callback of the same context is still slow
// ahead of it or the callback itself is running at that moment.
TEST(Context, RemoveOnDoneNeverLeavesTheCallbackRunning) {
  {  // a slow sibling runs first; the removed callback must not run after removal
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<bool> siblingRunning{false}, release{false}, freed{false}, touchedAfterFree{false};
    ctx.OnDone([&] {
      siblingRunning = true;
      while (!release) std::this_thread::sleep_for(1ms);
    });
    auto id = ctx.OnDone([&] {
      if (freed) touchedAfterFree = true;
    });
    std::thread t([&, c = cancel] { c(); });
    while (!siblingRunning) std::this_thread::sleep_for(1ms);
    ctx.RemoveOnDone(id);
    freed = true;
    release = true;
    t.join();
    EXPECT_FALSE(touchedAfterFree);
  }
  {  // the callback itself is running: removal returns only after it has
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<bool> running{false}, finished{false};
    auto id = ctx.OnDone([&] {
      running = true;
      std::this_thread::sleep_for(100ms);  // a slow callback, still busy when removed
      finished = true;
    });
    std::thread t([&, c = cancel] { c(); });
    while (!running) std::this_thread::sleep_for(1ms);
    ctx.RemoveOnDone(id);
    EXPECT_TRUE(finished);
    t.join();
  }
  {  // removal from inside the callback (and a child dropped there) returns at once
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<uint64_t> self{0};
    std::atomic<bool> ran{false};
    auto child = std::make_shared<std::pair<Context, base::CancelFunc>>(Context::WithCancel(ctx));
    self = ctx.OnDone([&, c = ctx] {
      c.RemoveOnDone(self);
      child.reset();
      ran = true;
    });
    cancel();
    EXPECT_TRUE(ran);
  }
}

TEST(Context, ParentHoldsNoDroppedChildren) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> ran{0};
  std::vector<std::pair<Context, base::CancelFunc>> kept;
  for (int i = 0; i < 10000; ++i) {
    auto child = Context::WithCancel(parent);
    child.first.OnDone([&] { ran++; });
    if (i % 100 == 0) {
      kept.push_back(child);
    } else if (i % 2) {
      child.second();  // cancelled on its own: runs its callback now
    }
  }
  int before = ran.load();
  EXPECT_EQ(before, 5000);  // the odd ones (none of them a multiple of 100)
  cancel();
  EXPECT_EQ(ran.load() - before, 100) << "only the 100 children still held end with the parent";
  for (auto& [c, cc] : kept) EXPECT_TRUE(c.Done());
}

TEST(Chan, TrySendNeverBlocksAndDropsWhenFull) {
  Chan<int> ch(16);
  int accepted = 0;
  for (int i = 0; i < 100; ++i) accepted += ch.TrySend(i) ? 1 : 0;
  EXPECT_EQ(accepted, 16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(*ch.TryRecv(), i);  // order kept
  EXPECT_FALSE(ch.TryRecv());
}

TEST(Chan, CloseDrainsThenEnds) {
  Chan<int> ch(4);
  ch.TrySend(1);
  ch.TrySend(2);
  ch.Close();
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(*ch.Recv(), 1);
  EXPECT_EQ(*ch.Recv(), 2);
  EXPECT_FALSE(ch.Recv());
  EXPECT_FALSE(ch.Recv(Context::Background()));
}

TEST(Chan, RecvWithContextEndsOnCancel) {
  Chan<int> ch(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_FALSE(ch.Recv(ctx));
  t.join();
}

TEST(Chan, BlockingSendWaitsForRoomOrClose) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  std::atomic<bool> sent{false};
  std::thread t([&] { sent = ch.Send(Context::Background(), 2); });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(*ch.Recv(), 1);
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(*ch.Recv(), 2);
  // A sender blocked on a full channel is released by Close.
  ch.TrySend(3);
  std::thread t2([&] { sent = ch.Send(Context::Background(), 4); });
  std::this_thread::sleep_for(5ms);
  ch.Close();
  t2.join();
  EXPECT_FALSE(sent);
}

// Many producers, one consumer through Select on two channels: every value
// sent is received exactly once, and the consumer never sleeps through a send.
TEST(Select, NoLostWakeupsUnderLoad) {
  Chan<int> a(2), b(2);
  constexpr int kPer = 20000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      auto& ch = (p % 2) ? a : b;
      for (int i = 0; i < kPer; ++i) ch.Send(Context::Background(), 1);
    });
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
  int64_t total = 0;
  while (total < 4 * kPer) {
    int idx = base::Select(ctx, {base::OnRecv(a, [&](std::optional<int> v) { total += v.value_or(0); }),
                                 base::OnRecv(b, [&](std::optional<int> v) { total += v.value_or(0); })});
    ASSERT_GE(idx, 0) << "select timed out: a wake-up was lost";
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, 4 * kPer);
  cancel();
}

TEST(Select, ContextEndReturnsMinusOneAndClosedChannelFires) {
  Chan<int> a(1);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_EQ(base::Select(ctx, {base::OnRecv(a, [](std::optional<int>) {})}), -1);
  a.Close();
  bool sawClose = false;
  EXPECT_EQ(base::Select(Context::Background(), {base::OnRecv(a, [&](std::optional<int> v) { sawClose = !v; })}), 0);
  EXPECT_TRUE(sawClose);
  cancel();
}

TEST(WaitGroup, WaitsForAll) {
  base::WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    wg.Add();
    ts.emplace_back([&] {
      std::this_thread::sleep_for(2ms);
      done++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 8);
  for (auto& t : ts) t.join();
}
