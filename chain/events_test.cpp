// The serve-mode event ring and its subscribers, and the fingerprints shown
// with each downstream.
#include "chain/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/encoding.h"

namespace {

base::SysTime At(int i) { return base::FromUnix(1700000000 + i); }

std::vector<std::string> Domains(const std::vector<chain::Event>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.Domain);
  return out;
}
std::vector<std::string> Names(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; i++) out.push_back("d" + std::to_string(i));
  return out;
}
std::vector<chain::Event> Drain(const base::Chan<chain::Event>& q) {
  std::vector<chain::Event> out;
  while (auto e = q.TryRecv()) out.push_back(*e);
  return out;
}

TEST(Events, RingKeepsTheLatest200OldestFirst) {
  chain::Events ev;
  EXPECT_TRUE(ev.recent().empty());
  for (int i = 1; i <= 201; i++) ev.emit(At(i), chain::kAdmitted, "d" + std::to_string(i), "detail");
  auto r = ev.recent();
  EXPECT_EQ(Domains(r), Names(2, 201));
  EXPECT_EQ(r.front(), (chain::Event{At(2), "admitted", "d2", "detail"}));
  // A copy: what the caller does with it leaves the ring alone.
  r.clear();
  EXPECT_EQ(ev.recent().size(), 200u);
}

// A subscriber that reads nothing keeps the first 64 and loses the rest; one
// that keeps up gets every event; the ring has them regardless.
TEST(Events, SlowSubscriberLosesWhatFindsItsQueueFull) {
  chain::Events ev;
  auto slow = ev.subscribe();
  auto quick = ev.subscribe();
  std::vector<chain::Event> got;
  for (int i = 1; i <= 100; i++) {
    ev.emit(At(i), chain::kRefused, "d" + std::to_string(i), "stale_ts");
    for (auto& e : Drain(quick.Events)) got.push_back(e);
  }
  EXPECT_EQ(Domains(got), Names(1, 100));
  EXPECT_EQ(Domains(Drain(slow.Events)), Names(1, 64));
  // Not dropped for falling behind: it gets the next one.
  ev.emit(At(101), chain::kRevoked, "d101", "");
  EXPECT_EQ(Domains(Drain(slow.Events)), Names(101, 101));
  EXPECT_EQ(ev.recent().size(), 101u);
}

TEST(Events, CancelEndsTheQueueOnce) {
  chain::Events ev;
  auto s = ev.subscribe();
  auto other = ev.subscribe();
  ev.emit(At(1), chain::kAdmitted, "before", "");
  s.Cancel();
  ev.emit(At(2), chain::kAdmitted, "after", "");
  // What was queued is still read, then the end.
  auto first = s.Events.Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Domain, "before");
  EXPECT_FALSE(s.Events.Recv());
  s.Cancel();  // does nothing
  EXPECT_TRUE(s.Events.Closed());
  // The other subscriber is untouched by either call.
  EXPECT_EQ(Domains(Drain(other.Events)), (std::vector<std::string>{"before", "after"}));
  EXPECT_FALSE(other.Events.Closed());
}

// The queues end with the events; a cancel called later is harmless.
TEST(Events, CancelAfterTheEventsAreGone) {
  chain::Subscription s;
  {
    chain::Events ev;
    s = ev.subscribe();
  }
  EXPECT_FALSE(s.Events.Recv());
  s.Cancel();
}

// Events recorded from many threads reach each subscriber in the order the
// ring holds them, while subscribers come and go.
TEST(Events, SubscribersSeeTheRingsOrder) {
  chain::Events ev;
  auto s = ev.subscribe();
  std::vector<chain::Event> got;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    for (;;) {
      auto e = s.Events.Recv();
      if (!e) return;
      got.push_back(*e);
    }
  });
  std::thread churn([&] {
    while (!done) ev.subscribe().Cancel();
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; t++) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 60; i++) ev.emit(At(i), chain::kAdmitted, fmt::format("t{}-{}", t, i), "");
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  churn.join();
  s.Cancel();
  reader.join();
  auto ring = Domains(ev.recent());
  ASSERT_EQ(ring.size(), 180u);
  // What the reader got is the ring's order with some events possibly missing.
  size_t at = 0;
  for (const auto& e : got) {
    while (at < ring.size() && ring[at] != e.Domain) at++;
    ASSERT_LT(at, ring.size()) << e.Domain << " out of order";
  }
}

TEST(Fingerprint, Rules) {
  base::Bytes key(32);
  for (size_t i = 0; i < key.size(); i++) key[i] = uint8_t(0xA0 + i);
  struct {
    std::string in, want;
  } keys[] = {
      {base::Base64Encode(key), "a0a1a2a3a4a5a6a7"},                   // a 44-character key
      {base::Base64Encode(base::Bytes{1, 2, 3, 4, 5, 6, 7, 8}), "0102030405060708"},  // exactly 8 bytes
      {base::Base64Encode(base::Bytes{1, 2, 3, 4, 5, 6, 7}), "AQIDBAUGBw=="},         // too short: shown as text
      {"short", "short"},
      {"not base64 at all!!", "not base64 a"},  // cut to 12
      {"", ""},
  };
  for (const auto& c : keys) EXPECT_EQ(chain::keyFingerprint(c.in), c.want) << c.in;
  EXPECT_EQ(chain::fingerprint(key), "a0a1a2a3a4a5a6a7");
  EXPECT_EQ(chain::fingerprint(base::Bytes{0xff, 0x0a}), "ff0a");
  EXPECT_EQ(chain::fingerprint({}), "");
}

}  // namespace
