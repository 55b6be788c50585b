// OS sockets through the Conn/Listener/PacketConn interfaces on loopback.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

#include "platform/net/net.h"
#include "tests/flood.h"
#include "tests/testutil.h"

using namespace std::chrono_literals;

namespace {
// Exercises real TCP and UDP sockets on loopback through the net interfaces: half-close,
// deadlines, wake-ups from other threads, dial errors and address parsing. The TCP tests mostly
// start from a connected pair, listening on port 0 so that the kernel picks a free port, which is
// then read back from the listener. Calls that must block run on a helper thread while the test
// thread sets a deadline or closes the socket; the join comes before the result is checked, so a
// lost wake-up shows as a hang.
std::span<const uint8_t> B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The listener travels with the two ends so that a test can still ask for its address or close it.
struct Pair {
  net::ListenerPtr ln;
  net::ConnPtr client, server;
};
Pair connectPair(const char* addr = "127.0.0.1:0") {
  Pair p;
  auto ln = net::ListenTCP(addr);
  EXPECT_TRUE(ln) << ln.error().Text();
  p.ln = *ln;
  // Accept blocks until a client arrives, so it waits on its own thread while this one dials.
  std::thread t([&] { p.server = *p.ln->Accept(); });
  auto c = net::DialTCP(p.ln->Addr(), 10s);
  EXPECT_TRUE(c) << c.error().Text();
  p.client = *c;
  // Until this join, `p.server` may still be being written by the other thread.
  t.join();
  return p;
}
}  // namespace

TEST(TCP, HalfCloseKeepsTheOtherDirection) {
  auto p = connectPair();
  ASSERT_TRUE(p.client->Write(B("ping")));
  ASSERT_TRUE(p.client->CloseWrite());
  uint8_t buf[16];
  auto n = p.server->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "ping");
  n = p.server->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u) << "end of stream after the peer's half-close";
  ASSERT_TRUE(p.server->Write(B("pong")));  // the reverse direction still flows
  n = p.client->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "pong");
  EXPECT_EQ(p.client->RemoteAddr(), p.ln->Addr());
}

TEST(TCP, ReadDeadlineTimesOutAndCanBeMovedFromAnotherThread) {
  auto p = connectPair();
  uint8_t buf[4];
  // Nothing has been sent yet, so only the deadline can end this read.
  p.server->SetReadDeadline(base::Clock::now() + 20ms);
  auto n = p.server->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(net::IsTimeout(n.error()));
  // A reader blocked with no deadline is released when another thread sets one.
  p.server->SetReadDeadline(std::nullopt);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    // A deadline of now has already passed when the reader looks at it, so the read must end as a
    // timeout.
    p.server->SetReadDeadline(base::Clock::now());
  });
  n = p.server->Read(buf);
  t.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(net::IsTimeout(n.error()));
  // After clearing the deadline reads work again.
  p.server->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(p.client->Write(B("x")));
  EXPECT_EQ(*p.server->Read(buf), 1u);
}

TEST(TCP, CloseReleasesBlockedReaderAndAccept) {
  auto p = connectPair();
  std::atomic<bool> closedErr{false};
  std::thread t([&] {
    uint8_t buf[4];
    auto n = p.server->Read(buf);
    // Assigned rather than or-ed, so the Accept half below overwrites the reader's result.
    closedErr = !n && net::IsClosed(n.error());
  });
  // Gives the reader time to be blocked in Read before Close arrives.
  std::this_thread::sleep_for(20ms);
  (void)p.server->Close();
  t.join();
  EXPECT_TRUE(closedErr);
  std::thread a([&] {
    auto c = p.ln->Accept();
    closedErr = !c && net::IsClosed(c.error());
  });
  std::this_thread::sleep_for(20ms);
  (void)p.ln->Close();
  a.join();
  EXPECT_TRUE(closedErr);
}

// A socket costs one descriptor, and a waiter is still woken at once by a
// deadline or Close from another thread, however close that comes to the
// start of its wait; the waiting leaves the thread's signal mask as it was.
TEST(TCP, OneDescriptorPerSocketAndNoLostWakeups) {
  auto ln = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  // Counted after the listener is open, so the differences below are connections only.
  size_t before = flood::Fds();
  std::vector<net::ConnPtr> conns;
  for (int i = 0; i < 50; i++) {
    auto c = net::DialTCP((*ln)->Addr(), 10s);
    ASSERT_TRUE(c);
    auto s = (*ln)->Accept();
    ASSERT_TRUE(s);
    conns.push_back(*c);
    conns.push_back(*s);
  }
  // 50 rounds of one client and one accepted socket make 100 descriptors.
  EXPECT_EQ(flood::Fds() - before, 100u);
  // Drops the last owners of 98 sockets, which must close them; conns[0] (client) and conns[1]
  // (server) of the first round remain.
  conns.resize(2);
  EXPECT_EQ(flood::Fds() - before, 2u);

  auto& srv = conns[1];
  for (int i = 0; i < 300; i++) {
    srv->SetReadDeadline(std::nullopt);
    std::atomic<bool> timedOut{false};
    std::thread t([&] {
      uint8_t b[4];
      auto n = srv->Read(b);
      timedOut = !n && net::IsTimeout(n.error());
    });
    // Odd rounds give the reader a chance to start waiting; even rounds set the deadline at once,
    // to hit the moment around the start of the wait.
    if (i % 2) std::this_thread::yield();
    srv->SetReadDeadline(base::Clock::now());
    t.join();  // hangs if a wake-up was lost
    ASSERT_TRUE(timedOut) << "round " << i;
  }
  srv->SetReadDeadline(base::Clock::now() + 5ms);
  uint8_t b[4];
  ASSERT_FALSE(srv->Read(b));  // this thread waited too
  // With a null set the call below changes nothing and only copies the current mask into `now`.
  sigset_t now;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
  EXPECT_FALSE(sigismember(&now, SIGURG));
  // A reader and a writer blocked together: Close releases both.
  srv->SetReadDeadline(std::nullopt);
  // 64 MiB, meant to be far more than the socket buffers take in.
  std::vector<uint8_t> big(64 << 20);
  std::atomic<int> released{0};
  std::thread r([&] {
    uint8_t b[4];
    auto n = conns[0]->Read(b);
    if (!n && net::IsClosed(n.error())) released++;
  });
  std::thread w([&] {
    auto n = conns[0]->Write(big);  // the peer never reads: blocks
    if (!n && net::IsClosed(n.error())) released++;
  });
  std::this_thread::sleep_for(50ms);  // let both block (the result holds either way)
  (void)conns[0]->Close();
  r.join();
  w.join();
  EXPECT_EQ(released, 2);
}

TEST(TCP, LargeTransferBothWays) {
  auto p = connectPair();
  std::vector<uint8_t> data(8 << 20);
  // Consecutive bytes run 0, 131, 6, 137 and so on, repeating every 256, so lost or shifted data
  // shows in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131);
  // Writing on a second thread lets this one drain the socket; one thread doing both could block
  // forever once the buffers filled.
  std::thread w([&] {
    ASSERT_TRUE(p.client->Write(data));
    (void)p.client->CloseWrite();
  });
  std::vector<uint8_t> got;
  uint8_t buf[65536];
  for (;;) {
    auto n = p.server->Read(buf);
    ASSERT_TRUE(n);
    // The 0 comes from the writer's CloseWrite; without it this loop would wait for more data.
    if (*n == 0) break;
    got.insert(got.end(), buf, buf + *n);
  }
  w.join();
  EXPECT_EQ(got, data);
}

TEST(TCP, DialErrors) {
  // A port nobody listens on: refused, recognisable by kind.
  auto ln = net::ListenTCP("127.0.0.1:0");
  // The address has to be copied out while the listener still exists.
  std::string addr = (*ln)->Addr();
  (void)(*ln)->Close();
  ln->reset();
  auto c = net::DialTCP(addr, 1000ms);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(net::ErrKind::Refused)) << c.error().Text();
  // No port in the address.
  EXPECT_FALSE(net::DialTCP("127.0.0.1", 100ms));
  // The .invalid domain is reserved and does not resolve.
  EXPECT_FALSE(net::DialTCP("no-such-host.invalid:80", 2000ms));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the dial starts, so the dial must fail because of the context.
  cancel();
  EXPECT_FALSE(net::DialTCP(ctx, addr));
}

TEST(TCP, IPv6Loopback) {
  auto ln = net::ListenTCP("[::1]:0");
  // Skips only when the kernel lacks IPv6; a failure on a kernel that has it still fails the test.
  if (!ln && ::access("/proc/net/if_inet6", R_OK) != 0) GTEST_SKIP() << "this kernel has no IPv6";
  ASSERT_TRUE(ln) << ln.error().Text();
  // rfind from position 0 compares the prefix only, as the port is not known.
  EXPECT_EQ((*ln)->Addr().rfind("[::1]:", 0), 0u);
  auto p = connectPair("[::1]:0");
  ASSERT_TRUE(p.client->Write(B("6")));
  uint8_t b;
  EXPECT_EQ(*p.server->Read({&b, 1}), 1u);
}

TEST(UDP, ReadFromWriteToAndConnected) {
  auto srv = net::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(srv);
  auto cli = net::DialUDP((*srv)->LocalAddr());
  ASSERT_TRUE(cli);
  ASSERT_TRUE((*cli)->Write(B("hi")));
  uint8_t buf[64];
  net::Endpoint from;
  auto n = (*srv)->ReadFrom(buf, &from);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  // The sender's endpoint must be the client's own, or the reply below would go astray.
  EXPECT_EQ(from, (*cli)->LocalEndpoint());
  ASSERT_TRUE((*srv)->WriteTo(B("back"), from));
  n = (*cli)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  (*srv)->SetReadDeadline(base::Clock::now() + 10ms);
  n = (*srv)->ReadFrom(buf, &from);
  ASSERT_FALSE(n);
  EXPECT_TRUE(net::IsTimeout(n.error()));
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    (void)(*srv)->Close();
  });
  (*srv)->SetReadDeadline(std::nullopt);
  n = (*srv)->ReadFrom(buf, &from);
  t.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(net::IsClosed(n.error()));
}

TEST(Endpoint, ParseFormatHash) {
  // `out` is the canonical text: an IPv4-mapped IPv6 address comes back as plain IPv4. Host names
  // are rejected, as is port 70000, above the limit of 65535.
  struct {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"1.2.3.4:5", true, "1.2.3.4:5"}, {"[::1]:80", true, "[::1]:80"}, {"[::ffff:10.0.0.1]:9", true, "10.0.0.1:9"},
      {"host:80", false, ""},           {"1.2.3.4:70000", false, ""},
  };
  for (auto& c : cases) {
    auto e = net::Endpoint::Parse(c.in);
    ASSERT_EQ(bool(e), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(e->String(), c.out);
    }
  }
  // The two differ in the port alone, so the hash has to take the port in.
  auto a = *net::Endpoint::Parse("10.0.0.1:1"), b = *net::Endpoint::Parse("10.0.0.1:2");
  EXPECT_NE(net::EndpointHash{}(a), net::EndpointHash{}(b));
  EXPECT_TRUE(net::Endpoint::Parse("127.0.0.9:1")->IsLoopback());
  EXPECT_TRUE(net::Endpoint::Parse("[::1]:1")->IsLoopback());
}
