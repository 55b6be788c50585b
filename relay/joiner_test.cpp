#include "relay/joiner.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdio>
#include <future>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "relay/frame.h"
#include "relay/mux.h"
#include "relay/relay_testing.h"
#include "tests/testutil.h"

extern char** environ;

namespace relay {
namespace {

using namespace std::chrono_literals;
using testing::MemDC;
using testing::RecvWithin;
using testing::Str;
using testing::TCPService;
using testing::UDPEcho;

std::string Local(uint16_t port) { return base::JoinHostPort("127.0.0.1", port); }

// The host's relay port: a mux on loopback OS sockets.
struct HostRig {
  explicit HostRig(std::vector<Route> routes) {
    std::tie(udp, tcp) = testing::BindPair();
    mux = Mux::New(udp, tcp, routes);
    th = std::thread([m = mux] { m->Start(); });
  }
  ~HostRig() {
    mux->Stop();
    th.join();
  }
  std::string Addr() const { return udp->LocalAddr(); }
  net::UDPConnPtr udp;
  net::ListenerPtr tcp;
  std::shared_ptr<Mux> mux;
  std::thread th;
};

// A stand-in relay port that records what arrives and can answer.
struct FakeRelay {
  FakeRelay() { std::tie(udp, tcp) = testing::BindPair(); }
  std::string Addr() const { return udp->LocalAddr(); }
  // The next datagram within `wait`, and where it came from.
  std::optional<base::Bytes> Next(net::Endpoint* from = nullptr, std::chrono::milliseconds wait = 1000ms) {
    return RecvWithin(*udp, wait, from);
  }
  net::UDPConnPtr udp;
  net::ListenerPtr tcp;
};

std::shared_ptr<JoinerProxy> NewProxy(uint16_t ch, const std::string& relay, JoinerOptions opt = {}) {
  auto p = JoinerProxy::NewJoinerDual(ch, relay, 0, std::move(opt));
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Text());
  return p ? *p : nullptr;
}

std::optional<std::string> AskUDP(net::UDPConn& c, std::string_view s, std::chrono::milliseconds wait = 1000ms) {
  (void)c.Write(base::AsBytes(s));
  auto r = RecvWithin(c, wait);
  if (!r) return std::nullopt;
  return Str(*r);
}

TEST(RelayJoiner, BindsOnePortAndReleasesUDPWhenTCPIsTaken) {
  FakeRelay relay;
  auto p = NewProxy(7, relay.Addr());
  ASSERT_TRUE(p);
  EXPECT_NE(p->LocalPort(), 0);
  EXPECT_TRUE(net::DialTCP(Local(p->LocalPort()), 1s).has_value());
  p->Stop();

  // A port free for UDP but taken for TCP fails the whole call...
  net::ListenerPtr taken;
  uint16_t port = 0;
  for (int i = 0; i < 50 && port == 0; i++) {  // a TCP port whose UDP twin is free
    taken = *net::ListenTCP("127.0.0.1:0");
    port = static_cast<uint16_t>(*base::ParseUint(base::SplitHostPort(taken->Addr())->second));
    auto probe = net::ListenUDP(Local(port));
    if (!probe) {
      port = 0;
      continue;
    }
    (void)(*probe)->Close();
  }
  ASSERT_NE(port, 0);
  auto q = JoinerProxy::NewJoinerDual(7, relay.Addr(), port);
  EXPECT_FALSE(q.has_value());
  // ...and leaves the UDP port free.
  EXPECT_TRUE(net::ListenUDP(Local(port)).has_value());
}

TEST(RelayJoiner, UDPEndToEndThroughMux) {
  UDPEcho echo;
  HostRig host({{7, echo.Addr()}});
  auto p = NewProxy(7, host.Addr());
  ASSERT_TRUE(p);
  auto a = *net::DialUDP(Local(p->LocalPort()));
  auto b = *net::DialUDP(Local(p->LocalPort()));
  EXPECT_EQ(AskUDP(*a, "one"), "one");
  std::string big(65000, 'z');
  EXPECT_EQ(AskUDP(*a, big), big);
  EXPECT_EQ(AskUDP(*a, ""), "");
  // Replies go to whichever local client sent last.
  EXPECT_EQ(AskUDP(*b, "two"), "two");
  EXPECT_EQ(RecvWithin(*a, 100ms), std::nullopt);
  p->Stop();
}

TEST(RelayJoiner, RelayRepliesAndTicketDatagrams) {
  FakeRelay relay;
  auto p = NewProxy(0x0102, relay.Addr());
  ASSERT_TRUE(p);
  auto ticket = base::Bytes(72, 0x5A);
  auto cl = *net::DialUDP(Local(p->LocalPort()));
  (void)cl->Write(base::AsBytes("hi"));
  net::Endpoint src;
  auto d = relay.Next(&src);
  ASSERT_TRUE(d);
  EXPECT_EQ(base::HexEncode(*d), "4c57010001026869");
  // A ticket set while relay UDP is open is sent at once.
  p->SetTicket(ticket);
  d = relay.Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, TicketDatagram(0x0102, ticket));

  struct Case {
    std::string name;
    base::Bytes reply;
    std::optional<std::string> local;
  } cases[] = {
      {"own channel", Frame(0x0102, base::AsBytes("r1")), "r1"},
      {"other channel still delivered", Frame(9, base::AsBytes("r2")), "r2"},
      {"empty payload", Frame(0x0102, {}), ""},
      {"no magic", base::ToBytes("plain-datagram"), std::nullopt},
      {"short", base::HexDecode("4c57010001").value(), std::nullopt},
  };
  for (const auto& c : cases) {
    (void)relay.udp->WriteTo(c.reply, src);
    auto r = RecvWithin(*cl, c.local ? 1000ms : 150ms);
    EXPECT_EQ(r ? std::optional<std::string>(Str(*r)) : std::nullopt, c.local) << c.name;
  }
  p->Stop();
}

TEST(RelayJoiner, TicketSetBeforeConnectionComesFirstAndIsResent) {
  FakeRelay relay;
  JoinerOptions opt;
  opt.ticketResend = 100ms;
  // The relay dial waits until the ticket is set, so the ticket comes before
  // the connection exists.
  std::promise<void> ticketSet;
  std::shared_future<void> gate = ticketSet.get_future().share();
  opt.dialUDP = [gate](std::string_view a) {
    gate.wait();
    return net::DialUDP(a);
  };
  auto p = NewProxy(7, relay.Addr(), opt);
  ASSERT_TRUE(p);
  auto ticket = base::Bytes(72, 0x11);
  p->SetTicket(ticket);
  ticketSet.set_value();
  auto d = relay.Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, TicketDatagram(7, ticket));
  // While relay UDP is open the ticket comes again on its interval.
  int again = 0;
  auto until = base::Clock::now() + 1s;
  while (base::Clock::now() < until && again < 3) {
    if (auto n = relay.Next(nullptr, 300ms); n && *n == TicketDatagram(7, ticket)) again++;
  }
  EXPECT_EQ(again, 3);
  p->Stop();
  // Stopped: nothing more.
  while (relay.Next(nullptr, 50ms)) {
  }
  EXPECT_EQ(relay.Next(nullptr, 300ms), std::nullopt);
}

// A UDP forwarder that stands for the joiner's address translation: Rebind
// gives the joiner's traffic a new source port toward the host.
class NAT {
 public:
  explicit NAT(std::string upstream) : upstream_(std::move(upstream)) {
    in_ = *net::ListenUDP("127.0.0.1:0");
    Rebind();
    th_ = std::thread([this] {
      std::vector<uint8_t> buf(70000);
      for (;;) {
        net::Endpoint from;
        auto n = in_->ReadFrom(buf, &from);
        if (!n) return;
        net::UDPConnPtr out;
        {
          std::lock_guard l(mu_);
          joiner_ = from;
          out = out_;
        }
        (void)out->Write(std::span<const uint8_t>(buf.data(), *n));
      }
    });
  }
  ~NAT() {
    (void)in_->Close();
    th_.join();
    std::lock_guard l(mu_);
    (void)out_->Close();
    for (auto& t : back_) t.join();
  }
  void Rebind() {
    auto out = *net::DialUDP(upstream_);
    std::lock_guard l(mu_);
    if (out_) (void)out_->Close();
    out_ = out;
    back_.emplace_back([this, out] {
      std::vector<uint8_t> buf(70000);
      for (;;) {
        auto n = out->Read(buf);
        if (!n) return;
        net::Endpoint to;
        {
          std::lock_guard l(mu_);
          to = joiner_;
        }
        (void)in_->WriteTo(std::span<const uint8_t>(buf.data(), *n), to);
      }
    });
  }
  std::string Addr() const { return in_->LocalAddr(); }

 private:
  std::string upstream_;
  net::UDPConnPtr in_;
  std::mutex mu_;
  net::UDPConnPtr out_;
  net::Endpoint joiner_;
  std::thread th_;
  std::vector<std::thread> back_;
};

TEST(RelayJoiner, NewSourcePortRecoversWithinResendInterval) {
  auto kp = *base::GenerateEd25519();
  UDPEcho echo;
  HostRig host({{7, echo.Addr()}});
  host.mux->SetVerifyTicket(
      [pub = kp.pub](uint16_t ch, std::span<const uint8_t> t) { return VerifyTicket(pub, ch, t); });
  NAT nat(host.Addr());
  JoinerOptions opt;
  opt.ticketResend = 300ms;
  auto p = NewProxy(7, nat.Addr(), opt);
  ASSERT_TRUE(p);
  auto cl = *net::DialUDP(Local(p->LocalPort()));
  EXPECT_EQ(AskUDP(*cl, "before ticket", 200ms), std::nullopt);
  p->SetTicket(MakeTicket(kp.priv, 7));
  EXPECT_EQ(AskUDP(*cl, "with ticket"), "with ticket");

  nat.Rebind();
  auto t0 = base::Clock::now();
  std::optional<std::string> got;
  while (!got && base::Clock::now() - t0 < 2s) got = AskUDP(*cl, "after", 20ms);
  auto took = base::Clock::now() - t0;
  EXPECT_EQ(got, "after");
  // The next resend comes at most one interval later; the rest is slack for a busy machine.
  EXPECT_LT(took, 300ms + 700ms) << "recovery must come with the next ticket resend";
  EXPECT_EQ(echo.Ports().size(), 2u);  // the host saw a new source
  p->Stop();
}

TEST(RelayJoiner, TCPThroughRelayWithTicketsAndHalfClose) {
  auto kp = *base::GenerateEd25519();
  TCPService svc(TCPService::Count);
  HostRig host({{7, svc.Addr()}});
  host.mux->SetVerifyTicket(
      [pub = kp.pub](uint16_t ch, std::span<const uint8_t> t) { return VerifyTicket(pub, ch, t); });
  auto p = NewProxy(7, host.Addr());
  ASSERT_TRUE(p);
  auto exchange = [&](std::string_view req) {
    auto c = *net::DialTCP(Local(p->LocalPort()), 1s);
    c->SetDeadline(base::Clock::now() + 3s);
    (void)c->Write(req);
    (void)c->CloseWrite();  // like nc -N: the answer must still arrive
    std::string got;
    std::vector<uint8_t> buf(256);
    for (;;) {
      auto n = c->Read(buf);
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    return got;
  };
  EXPECT_EQ(exchange("no ticket yet"), "");  // the host closes: L = 0 with tickets on
  p->SetTicket(MakeTicket(kp.priv, 7));
  EXPECT_EQ(exchange("twelve bytes"), "got 12");
  p->Stop();
}

// A far end for data channels opened by the joiner: it joins each channel to
// a TCP connection to `target`, as the host would.
struct DCHost {
  explicit DCHost(std::string target) : target_(std::move(target)) {}
  ~DCHost() {
    for (auto& c : conns_) (void)c->Close();
    for (auto& t : threads_) t.join();
  }
  base::Result<DCTransportPtr> Dial() {
    auto dc = std::make_shared<MemDC>();
    auto c = net::DialTCP(target_, 1s);
    if (!c) return base::Fail(c.error());
    auto conn = *c;
    dc->onSend = [conn, this](base::Bytes m) {
      maxChunk_ = std::max(maxChunk_.load(), m.size());
      (void)conn->Write(std::span<const uint8_t>(m));
    };
    if (passHalfClose) dc->onCloseWrite = [conn] { (void)conn->CloseWrite(); };
    {
      std::lock_guard l(mu_);
      dcs_.push_back(dc);
    }
    conns_.push_back(conn);
    threads_.emplace_back([dc, conn] {
      std::vector<uint8_t> buf(16384);
      for (;;) {
        auto n = conn->Read(buf);
        if (!n || *n == 0) break;
        dc->Deliver(std::span<const uint8_t>(buf.data(), *n));
      }
      dc->Close();
    });
    dialled_++;
    return DCTransportPtr(dc);
  }
  bool passHalfClose = true;  // else a host that ignores the end-of-stream text
  // The first channel dialled, once there is one.
  std::shared_ptr<MemDC> First() {
    std::lock_guard l(mu_);
    return dcs_.empty() ? nullptr : dcs_[0];
  }
  std::string target_;
  std::mutex mu_;
  std::vector<std::shared_ptr<MemDC>> dcs_;
  std::vector<net::ConnPtr> conns_;
  std::vector<std::thread> threads_;
  std::atomic<int> dialled_{0};
  std::atomic<size_t> maxChunk_{0};
};

// A proxy whose local TCP connections go over data channels to `svc`.
struct DCRig {
  explicit DCRig(TCPService::Mode mode, bool passHalfClose = true) : svc(mode), dch(svc.Addr()) {
    dch.passHalfClose = passHalfClose;
    p = NewProxy(7, relay.Addr());
    if (p) p->SetTCPDCDialer([this] { return dch.Dial(); });
  }
  TCPService svc;
  DCHost dch;
  FakeRelay relay;
  std::shared_ptr<JoinerProxy> p;
};

TEST(RelayJoiner, TCPOverDataChannelAndFallback) {
  DCRig rig(TCPService::Echo);
  auto& p = rig.p;
  ASSERT_TRUE(p);
  {
    auto c = *net::DialTCP(Local(p->LocalPort()), 1s);
    c->SetDeadline(base::Clock::now() + 3s);
    std::string data(200000, 'q');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 26);
    std::thread w([&] { (void)c->Write(data); });
    std::vector<uint8_t> back(data.size());
    EXPECT_TRUE(net::ReadFull(*c, back));
    w.join();
    EXPECT_EQ(Str(back), data);
    EXPECT_EQ(rig.dch.dialled_.load(), 1);
    EXPECT_LE(rig.dch.maxChunk_.load(), 16384u);
    EXPECT_GT(rig.dch.maxChunk_.load(), 0u);
  }
  // A dialer that fails sends the connection through the relay: preamble
  // with L = 0 when there is no ticket.
  p->SetTCPDCDialer([] { return base::Result<DCTransportPtr>(base::Fail("tcp DC open timeout")); });
  auto c = *net::DialTCP(Local(p->LocalPort()), 1s);
  (void)c->Write("after");
  auto in = rig.relay.tcp->Accept();
  ASSERT_TRUE(in);
  (*in)->SetDeadline(base::Clock::now() + 2s);
  std::vector<uint8_t> pre(8 + 5);
  ASSERT_TRUE(net::ReadFull(**in, pre));
  EXPECT_EQ(base::HexEncode(pre), "4c57010000070000" + base::HexEncode(base::AsBytes("after")));
  p->Stop();
}

// A client that writes its request and shuts down its sending side (like
// nc -N) gets the answer over a data channel as it does through the relay:
// the half-close reaches the service, and the local connection stays open
// until the host's side ends.
TEST(RelayJoiner, TCPOverDataChannelCarriesHalfClose) {
  DCRig rig(TCPService::Count);
  auto& p = rig.p;
  ASSERT_TRUE(p);
  auto c = *net::DialTCP(Local(p->LocalPort()), 1s);
  c->SetDeadline(base::Clock::now() + 5s);
  ASSERT_TRUE(c->Write("twelve bytes"));
  ASSERT_TRUE(c->CloseWrite());
  std::vector<uint8_t> buf(64);
  std::string got;
  for (;;) {
    auto n = c->Read(buf);
    ASSERT_TRUE(n) << "the connection failed instead of ending: " << n.error().Text();
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  EXPECT_EQ(got, "got 12");
  ASSERT_TRUE(rig.dch.First());
  EXPECT_EQ(rig.dch.First()->WriteCloses(), 1);
  p->Stop();
}

// Against a host that ignores the half-close the local connection waits for
// the host's side; stopping the proxy still ends it.
TEST(RelayJoiner, HalfClosedDataChannelConnectionEndsWithStop) {
  DCRig rig(TCPService::Count, false);
  auto& p = rig.p;
  ASSERT_TRUE(p);
  auto c = *net::DialTCP(Local(p->LocalPort()), 1s);
  ASSERT_TRUE(c->Write("q"));
  ASSERT_TRUE(c->CloseWrite());
  ASSERT_TRUE(testing::Eventually([&] { return rig.dch.First() && rig.dch.First()->WriteCloses() == 1; }, 5s));
  uint8_t b;
  c->SetReadDeadline(base::Clock::now() + 300ms);
  auto r = c->Read(std::span<uint8_t>(&b, 1));
  ASSERT_FALSE(r) << "the connection ended although the host's side is open";
  auto stopped = std::async(std::launch::async, [&] { p->Stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "Stop waits on the half-closed connection";
  c->SetReadDeadline(base::Clock::now() + 3s);
  r = c->Read(std::span<uint8_t>(&b, 1));
  EXPECT_TRUE(r && *r == 0) << "the local connection is still carried";
}

TEST(RelayJoiner, UDPMovesToDataChannelAndBack) {
  FakeRelay relay;
  auto p = NewProxy(7, relay.Addr());
  ASSERT_TRUE(p);
  auto ticket = base::Bytes(72, 0x33);
  p->SetTicket(ticket);
  auto cl = *net::DialUDP(Local(p->LocalPort()));
  net::Endpoint first;
  ASSERT_TRUE(relay.Next(&first));  // the ticket datagram
  (void)cl->Write(base::AsBytes("via relay"));
  EXPECT_EQ(relay.Next(), Frame(7, base::AsBytes("via relay")));

  auto dc = std::make_shared<MemDC>();
  p->UseDC(dc);
  EXPECT_EQ(dc->MsgHandlers(), 1);
  EXPECT_EQ(dc->CloseHandlers(), 1);
  (void)cl->Write(base::AsBytes("via dc"));
  auto sent = dc->Sent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Str(sent[0]), "via dc");  // no frame header on a data channel
  dc->Deliver("reply over dc");
  auto r = RecvWithin(*cl, 1000ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(Str(*r), "reply over dc");
  EXPECT_EQ(relay.Next(nullptr, 100ms), std::nullopt);

  // The channel closes: UDP goes back to the relay on a new connection, which
  // starts with the ticket.
  dc->Close();
  net::Endpoint second;
  auto d = relay.Next(&second);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, TicketDatagram(7, ticket));
  EXPECT_NE(second.port, first.port);
  (void)cl->Write(base::AsBytes("relay again"));
  EXPECT_EQ(relay.Next(), Frame(7, base::AsBytes("relay again")));
  p->Stop();
}

TEST(RelayJoiner, DataChannelClosingAfterStopLeavesNothing) {
  FakeRelay relay;
  auto p = NewProxy(7, relay.Addr());
  ASSERT_TRUE(p);
  p->SetTicket(base::Bytes(72, 1));
  ASSERT_TRUE(relay.Next());
  auto dc = std::make_shared<MemDC>();
  p->UseDC(dc);
  p->Stop();
  dc->Close();
  EXPECT_EQ(relay.Next(nullptr, 300ms), std::nullopt);
  std::weak_ptr<JoinerProxy> w = p;
  p.reset();
  EXPECT_TRUE(w.expired()) << "something still holds the stopped proxy";
}

// Stop ends every task, the TCP connections in progress included, and
// returns only then: the local client sees its connection end, the relay its
// connection close, the proxy's threads are gone, and nothing holds it.
TEST(RelayJoiner, StopEndsTasksAndConnectionsInProgress) {
  FakeRelay relay;
  // The process's deadline thread starts with the first context deadline (a
  // dial's) and stays: start it before counting.
  base::Context::WithTimeout(base::Context::Background(), 1ms).second();
  const size_t rest = testing::ThreadCount();
  auto p = NewProxy(7, relay.Addr());
  ASSERT_TRUE(p);
  auto local = *net::DialTCP(Local(p->LocalPort()), 1s);
  (void)local->Write("held");
  auto far = relay.tcp->Accept();
  ASSERT_TRUE(far);
  (*far)->SetReadDeadline(base::Clock::now() + 2s);
  std::vector<uint8_t> pre(Preamble(7, {}).size() + 4);
  ASSERT_TRUE(net::ReadFull(**far, pre));
  auto cl = *net::DialUDP(Local(p->LocalPort()));
  (void)cl->Write(base::AsBytes("udp"));
  ASSERT_TRUE(relay.Next());
  EXPECT_GT(testing::ThreadCount(), rest);

  p->Stop();
  uint8_t b;
  local->SetReadDeadline(base::Clock::now() + 2s);
  auto r = local->Read(std::span<uint8_t>(&b, 1));
  EXPECT_TRUE(!r || *r == 0) << "the local connection is still carried";
  auto f = (*far)->Read(std::span<uint8_t>(&b, 1));
  EXPECT_TRUE(!f || *f == 0) << "the relay connection is still open";
  // A thread that has returned may linger in the process list for a moment.
  EXPECT_TRUE(testing::Eventually([&] { return testing::ThreadCount() <= rest; }, 1s))
      << testing::ThreadCount() << " threads, " << rest << " before";
  std::weak_ptr<JoinerProxy> w = p;
  p.reset();
  EXPECT_TRUE(w.expired());
}

TEST(RelayDCReader, NeverJoinsMessages) {
  auto dc = std::make_shared<MemDC>();
  auto r = NewDCReader(dc);
  dc->Deliver("abcde");
  dc->Deliver("fgh");
  dc->Close();
  uint8_t buf[4];
  std::vector<size_t> sizes;
  std::string all;
  for (int i = 0; i < 5; i++) {
    auto n = r->Read(buf);
    ASSERT_TRUE(n);
    sizes.push_back(*n);
    all.append(reinterpret_cast<char*>(buf), *n);
    if (*n == 0) break;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 1, 3, 0}));
  EXPECT_EQ(all, "abcdefgh");
}

TEST(RelayDCReader, FullQueueHoldsSenderUntilReadOrClose) {
  auto dc = std::make_shared<MemDC>();
  auto r = NewDCReader(dc);
  for (size_t i = 0; i < kDCReaderQueue; i++) dc->Deliver("m");
  std::atomic<bool> delivered{false};
  std::thread stack([&] {
    dc->Deliver("blocked");
    delivered = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(delivered.load());
  uint8_t buf[16];
  ASSERT_EQ(r->Read(buf).value(), 1u);  // room again: the delivery goes through
  stack.join();
  EXPECT_TRUE(delivered.load());

  // Closing while a delivery waits drops it without failing.
  std::thread stack2([&] { dc->Deliver("dropped"); });
  std::this_thread::sleep_for(50ms);
  (void)r->Close();
  stack2.join();
  size_t msgs = 0;
  std::string last;
  for (;;) {
    auto n = r->Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    msgs++;
    last.assign(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(msgs, kDCReaderQueue);  // 31 "m" left plus "blocked"
  EXPECT_EQ(last, "blocked");
}

}  // namespace
}  // namespace relay

namespace relay {
namespace {

// iperf3, a real client and server, end to end through the joiner proxy and
// the mux: TCP (control and data) and UDP data on one channel.
class Iperf3Server {
 public:
  Iperf3Server() {
    for (int i = 0; i < 20 && pid_ == 0; i++) {
      auto probe = testing::BindPair();
      port_ = probe.first->LocalEndpoint().port;
      (void)probe.first->Close();
      (void)probe.second->Close();
      std::string p = std::to_string(port_);
      const char* argv[] = {"iperf3", "-s", "-B", "127.0.0.1", "-p", p.c_str(), "--logfile", "/dev/null", nullptr};
      pid_ = ::fork();
      if (pid_ == 0) {
        // The server goes with the test even when the test is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp("iperf3", const_cast<char**>(argv));
        ::_exit(127);
      }
      if (pid_ < 0) pid_ = 0;
      for (int k = 0; k < 50 && pid_ != 0; k++) {
        if (net::DialTCP(Addr(), 200ms)) return;
        std::this_thread::sleep_for(20ms);
      }
      stop();
    }
  }
  ~Iperf3Server() { stop(); }
  bool Up() const { return pid_ != 0; }
  std::string Addr() const { return Local(port_); }

 private:
  void stop() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  pid_t pid_ = 0;
  uint16_t port_ = 0;
};

// Runs an iperf3 client; returns its JSON report ("" when it failed).
std::string iperf3Client(uint16_t port, const std::string& extra) {
  std::string cmd = "timeout 20 iperf3 -J -c 127.0.0.1 -p " + std::to_string(port) + " -t 1 " + extra + " 2>&1";
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  return ::pclose(f) == 0 ? out : "";
}

TEST(RelayJoiner, Iperf3EndToEnd) {
  LW_REQUIRE_PEER(testutil::Have("iperf3"), "iperf3 is not installed");
  Iperf3Server server;
  ASSERT_TRUE(server.Up());
  HostRig host({{7, server.Addr()}});
  auto p = NewProxy(7, host.Addr());
  ASSERT_TRUE(p);
  auto tcp = base::ParseJson(iperf3Client(p->LocalPort(), ""));
  ASSERT_TRUE(tcp) << "iperf3 TCP through the relay failed";
  double tcpBytes = (*tcp)["end"]["sum_received"]["bytes"].get<double>();
  EXPECT_GT(tcpBytes, 0) << "no TCP data crossed the relay";
  auto udp = base::ParseJson(iperf3Client(p->LocalPort(), "-u -b 20M -l 1200"));
  ASSERT_TRUE(udp) << "iperf3 UDP through the relay failed";
  // How many datagrams a busy machine sends and keeps at 20 Mbit/s is its
  // speed, not a property of the path: what matters is that iperf3's own
  // sequence-checked datagrams crossed the relay, and that every one the
  // server counted went through the mux.
  auto& sum = (*udp)["end"]["sum"];
  const double sent = sum["packets"].get<double>();
  const double received = sent - sum["lost_packets"].get<double>();
  EXPECT_GT(sent, 0);
  EXPECT_GT(received, 0) << "no datagram crossed the relay";
  EXPECT_GE(double(host.mux->Stats().udpFwd), received);
  p->Stop();
}

}  // namespace
}  // namespace relay
