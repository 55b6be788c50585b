#include "relay/tasks.h"

#include <gtest/gtest.h>


#include "relay/relay_testing.h"

namespace relay::detail {
namespace {

using namespace std::chrono_literals;

// CloseAll closes what the set holds, and what is added after it.
TEST(RelayConnSet, CloseAllReachesEveryConnection) {
  auto ln = *net::ListenTCP("127.0.0.1:0");
  auto dial = [&] {
    auto c = *net::DialTCP(ln->Addr(), 10s);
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
    (*peer)->SetReadDeadline(base::Clock::now() + 30s);  // only a peer left open waits it out
    uint8_t x;
    auto r = (*peer)->Read(std::span<uint8_t>(&x, 1));
    EXPECT_TRUE(r && *r == 0) << "a connection was left open";
  }
}

}  // namespace
}  // namespace relay::detail
