// Two interfaces of the in-memory stack wired to each other in one process:
// what one sends, a pump thread delivers to the other, as a tunnel would.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "platform/wgdev/wgdev.h"

namespace wgdev {
namespace {

using namespace std::chrono_literals;

// Carries packets one way to whichever interface is its current target. Out
// of the sender's call: the stack sends while holding its core lock, which
// delivering takes again.
class Pump {
 public:
  Pump() : th_([this] { Run(); }) {}
  ~Pump() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    th_.join();
  }

  void Attach(const NetPtr& from) {
    from->SetSender([this](std::span<const uint8_t> pkt, bool) {
      {
        std::lock_guard l(mu_);
        q_.emplace_back(pkt.begin(), pkt.end());
      }
      cv_.notify_all();
    });
  }
  void Target(NetPtr to) {
    std::lock_guard l(mu_);
    to_ = std::move(to);
  }
  // Counts the TCP segments with FIN set that the target has taken in.
  int FinsDelivered() {
    std::lock_guard l(mu_);
    return fins_;
  }
  bool WaitFins(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return fins_ >= n; });
  }

 private:
  static bool IsFin(const std::vector<uint8_t>& p) {
    if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return false;
    size_t ihl = size_t(p[0] & 0x0f) * 4;
    return p.size() >= ihl + 14 && (p[ihl + 13] & 0x01);
  }

  void Run() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !q_.empty(); });
      if (stop_) return;
      std::vector<uint8_t> p = std::move(q_.front());
      q_.pop_front();
      NetPtr to = to_;
      l.unlock();
      if (to) {
        std::span<const uint8_t> one(p);
        to->Deliver(std::span<const std::span<const uint8_t>>(&one, 1));
      }
      // Once Deliver returns, the target has answered (its answer leaves
      // while it still holds the stack's lock).
      l.lock();
      if (to && IsFin(p)) {
        ++fins_;
        cv_.notify_all();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> q_;
  NetPtr to_;
  int fins_ = 0;
  bool stop_ = false;
  std::thread th_;
};

// Sends a line through a fresh connection from `a` to `addr` and reads it
// back from the server side; then the server closes first, so its end of the
// connection is the one that waits out TIME_WAIT.
void ExchangeServerClosesFirst(const NetPtr& a, net::Listener& l, const std::string& addr, Pump& toServer) {
  int finsBefore = toServer.FinsDelivered();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
  auto c = a->Dial(ctx, "tcp", addr);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto s = l.Accept();
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  ASSERT_TRUE((*c)->Write(base::AsBytes("hello")).has_value());
  uint8_t buf[16];
  (*s)->SetReadDeadline(base::Clock::now() + 10s);
  auto n = (*s)->Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hello");
  ASSERT_TRUE((*s)->Close().has_value());
  (*c)->SetReadDeadline(base::Clock::now() + 10s);
  n = (*c)->Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 0u);  // the server's FIN
  ASSERT_TRUE((*c)->Close().has_value());
  // The client's FIN reached the server, which now sits in TIME_WAIT.
  ASSERT_TRUE(toServer.WaitFins(finsBefore + 1));
}

// A tunnel rebuilt right after its host closed connections must be able to
// listen on its port again, while the old connections still wait out
// TIME_WAIT in the process's one stack.
TEST(NetListen, ListensAgainRightAfterConnectionsInTimeWait) {
  Pump toB, toA;  // outlive the interfaces, which send through them until closed
  struct Closer {
    std::vector<NetPtr> nets;
    ~Closer() {
      for (auto& n : nets) n->Close();
    }
  } closer;
  auto a = NewNet("10.77.0.1");
  auto b = NewNet("10.77.0.2");
  ASSERT_TRUE(a && b);
  closer.nets = {*a, *b};
  toB.Attach(*a);
  toB.Target(*b);
  toA.Attach(*b);
  toA.Target(*a);
  const auto port = *net::Endpoint::Parse("10.77.0.2:7000");

  auto l = (*b)->ListenTCP(port);
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  // A second live listener on the same address is still refused.
  auto dup = (*b)->ListenTCP(port);
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().Text().find("address already in use"), std::string::npos) << dup.error().Text();
  ExchangeServerClosesFirst(*a, **l, "10.77.0.2:7000", toB);
  ASSERT_TRUE((*l)->Close().has_value());

  // The same interface listens again at once...
  auto l2 = (*b)->ListenTCP(port);
  ASSERT_TRUE(l2.has_value()) << l2.error().Text();
  ExchangeServerClosesFirst(*a, **l2, "10.77.0.2:7000", toB);
  ASSERT_TRUE((*l2)->Close().has_value());

  // ...and so does the interface rebuilt in its place.
  (*b)->Close();
  auto b2 = NewNet("10.77.0.2");
  ASSERT_TRUE(b2.has_value()) << b2.error().Text();
  closer.nets.push_back(*b2);
  toB.Target(*b2);
  toA.Attach(*b2);
  auto l3 = (*b2)->ListenTCP(port);
  ASSERT_TRUE(l3.has_value()) << l3.error().Text();
  ExchangeServerClosesFirst(*a, **l3, "10.77.0.2:7000", toB);
  ASSERT_TRUE((*l3)->Close().has_value());
}

// A listener, a UDP socket and connections closed by their owners may be
// destroyed after their interface is gone (a task lets go of its listener
// after the tunnel was torn down): their second Close, the destructor's,
// must not reach the interface. The sanitizer build catches the fault.
TEST(NetClose, SocketsClosedThenDestroyedAfterTheirInterface) {
  Pump toB, toA;
  auto a = NewNet("10.77.0.1");
  auto b = NewNet("10.77.0.2");
  ASSERT_TRUE(a && b);
  toB.Attach(*a);
  toB.Target(*b);
  toA.Attach(*b);
  toA.Target(*a);
  auto l = (*b)->ListenTCP(*net::Endpoint::Parse("10.77.0.2:7001"));
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  auto u = (*b)->ListenUDP(*net::Endpoint::Parse("10.77.0.2:7002"));
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
  auto c = (*a)->Dial(ctx, "tcp", "10.77.0.2:7001");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.has_value()) << s.error().Text();

  ASSERT_TRUE((*l)->Close().has_value());
  ASSERT_TRUE((*u)->Close().has_value());
  ASSERT_TRUE((*s)->Close().has_value());
  ASSERT_TRUE((*c)->Close().has_value());
  toB.Target(nullptr);
  toA.Target(nullptr);
  (*a)->Close();
  (*b)->Close();
  a = base::Fail("gone");
  b = base::Fail("gone");  // the interfaces are freed here
  l = base::Fail("gone");  // and only now the sockets
  u = base::Fail("gone");
  s = base::Fail("gone");
  c = base::Fail("gone");
}

}  // namespace
}  // namespace wgdev
