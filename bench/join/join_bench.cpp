// Joined channels on loopback: a host App (hub behind TLS with a self-signed
// certificate the joiner trusts, relay multiplexer on a loopback port) and a
// joiner App in one process, echo services behind the host.
//
//   join.to_ready_ms               CmdJoinChannel (a known member) to the first
//                                  UDP echo through the local port, median of 10
//   join.relay_udp_added_p99       64 B ping-pong through the local port by relay,
//   join.datachannel_udp_added_p99 and over the data channel: p99 minus the p99
//                                  of the same ping-pong straight to the echo
//   join.relay_tcp_MBps            one TCP flow through the local port to a sink
//   join.datachannel_tcp_MBps      behind the host, bytes per second until the
//                                  sink has them all
//   join.direct_tcp_MBps           the same flow straight to the sink
//   join.datachannel_raw_MBps      the same amount over a bare data channel
//                                  between two stacks, no port or bridge
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/trust.h"
#include "channel/invite.h"
#include "core/app.h"
#include "core/app_test_access.h"
#include "platform/http/http.h"
#include "platform/webrtc/webrtc.h"
#include "relay/relay_testing.h"

namespace core {

// The joiner's hub address and the sessions it holds.
struct JoinTestAccess {
  static void SetSignalURL(App& a, SignalURLFunc url) {
    std::unique_lock<std::shared_mutex> l(a.mu_);
    a.signalURL_ = std::move(url);
  }
  static bool NoSession(App& a) {
    std::shared_lock<std::shared_mutex> l(a.mu_);
    return a.leaveConns_.empty() && a.joinerProxies_.empty();
  }
};

}  // namespace core

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using relay::testing::RecvWithin;

constexpr uint16_t kRelayUDP = 1, kDCUDP = 2, kRelayTCP = 3, kDCTCP = 4;

void Figure(const std::string& name, double v, const char* unit) {
  std::printf("bench: %s %.1f %s\n", name.c_str(), v, unit);
  std::fflush(stdout);
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "lw_bench_join: %s\n", what.c_str());
  std::exit(1);
}

// An App on its own loop thread with a subscriber queue.
struct Instance {
  std::string dir;
  std::shared_ptr<core::App> app;
  base::Chan<core::EventPtr> events{1};
  core::Unsubscribe unsub;
  std::thread loop;

  explicit Instance(const std::string& name, const identity::Identity& id) {
    dir = (std::filesystem::temp_directory_path() / fmt::format("lw-bench-join-{}-{}", name, getpid())).string();
    std::filesystem::create_directories(dir);
    if (!id.Save(dir)) Die("identity");
    app = core::App::New(dir, dir, "127.0.0.1:0");
    std::tie(events, unsub) = app->Subscribe();
  }
  void Start() {
    loop = std::thread([a = app] { a->Run(base::Context::Background()); });
  }
  ~Instance() {
    if (loop.joinable()) {
      app->Close();
      loop.join();
    }
    unsub();
    std::filesystem::remove_all(dir);
  }
  template <class E>
  std::optional<E> Wait(std::chrono::milliseconds d = 20s) {
    auto until = Clock::now() + d;
    for (;;) {
      auto [ctx, cancel] = base::Context::WithDeadline(base::Context::Background(), until);
      auto ev = events.Recv(ctx);
      cancel();
      if (!ev || !*ev) return std::nullopt;
      if (auto* e = std::get_if<E>(ev->get())) return *e;
    }
  }
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Round trips of 64-byte datagrams on `c`, in microseconds.
std::vector<double> PingPong(net::UDPConn& c, int n) {
  std::vector<double> us;
  base::Bytes msg(64, 'x');
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (!c.Write(msg)) continue;
    if (!RecvWithin(c, 1s)) continue;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

// A TCP service that reads a flow of a size the first 8 bytes give and
// answers one byte once all of it is in: a one-way flow that needs no
// half-close (a data channel carries none).
class Sink {
 public:
  Sink() {
    ln_ = *net::ListenTCP("127.0.0.1:0");
    th_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        std::lock_guard l(mu_);
        conns_.push_back(*c);
        workers_.emplace_back([c = *c] { serve(c); });
      }
    });
  }
  ~Sink() {
    (void)ln_->Close();
    th_.join();
    std::lock_guard l(mu_);
    for (auto& c : conns_) (void)c->Close();
    for (auto& w : workers_) w.join();
  }
  std::string Addr() const { return ln_->Addr(); }

 private:
  static void serve(const net::ConnPtr& c) {
    std::vector<uint8_t> buf(256 * 1024);
    uint64_t want = 0, got = 0;
    for (;;) {
      auto n = c->Read(buf);
      if (!n || *n == 0) break;
      for (size_t i = 0; i < *n && got + i < 8; ++i) want = (want << 8) | buf[i];
      got += *n;
      if (got >= 8 && got - 8 >= want) {
        (void)c->Write("k");  // the flow's end, seen by the sender
        break;
      }
    }
    (void)c->Close();
  }
  net::ListenerPtr ln_;
  std::thread th_;
  std::mutex mu_;
  std::vector<net::ConnPtr> conns_;
  std::vector<std::thread> workers_;
};

// One TCP flow of `total` bytes to a Sink at `addr`: MB/s from the first
// byte written to the sink's answer.
double TCPFlow(const std::string& addr, size_t total) {
  auto c = net::DialTCP(addr, 10s);
  if (!c) Die("tcp dial " + addr + ": " + c.error().Text());
  (*c)->SetDeadline(base::Clock::now() + 120s);
  auto t0 = Clock::now();
  base::Bytes buf(64 * 1024, 'y');
  for (int i = 0; i < 8; ++i) buf[i] = uint8_t(uint64_t(total) >> (56 - 8 * i));
  for (size_t sent = 0; sent < total + 8;) {
    size_t n = std::min(buf.size(), total + 8 - sent);
    if (!(*c)->Write(std::span<const uint8_t>(buf.data(), n))) Die("tcp flow to " + addr + ": write failed");
    if (sent == 0) std::fill(buf.begin(), buf.begin() + 8, uint8_t('y'));
    sent += n;
  }
  std::vector<uint8_t> ack(1);
  auto n = (*c)->Read(ack);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  (void)(*c)->Close();
  if (!n || *n != 1) Die("tcp flow to " + addr + ": no answer from the sink");
  return double(total) / secs / 1e6;
}

// The same one-way flow over a bare data channel between two stacks of this
// process, no local port and no bridge: the ceiling the stack itself sets
// for join.datachannel_tcp_MBps on this machine in this run.
double RawDCFlow(size_t total) {
  auto apiA = webrtc::API::New(), apiB = webrtc::API::New();
  if (!apiA || !apiB) Die("webrtc api");
  auto a = (*apiA)->NewPeerConn({}), b = (*apiB)->NewPeerConn({});
  if (!a || !b) Die("peer connection");
  std::mutex mu;
  std::condition_variable cv;
  size_t got = 0;
  (*b)->OnDataChannel([&](webrtc::DataChanPtr d) {
    d->OnMessage([&](std::span<const uint8_t> m, bool) {
      std::lock_guard l(mu);
      got += m.size();
      if (got >= total) cv.notify_all();
    });
  });
  auto dc = (*a)->CreateDataChannel("raw");
  if (!dc) Die("data channel");
  auto offer = (*a)->Offer(10s);
  if (!offer) Die("offer");
  auto answer = (*b)->Answer(*offer, 10s);
  if (!answer || !(*a)->SetAnswer(*answer)) Die("answer");
  for (auto until = Clock::now() + 10s; !(*dc)->IsOpen(); std::this_thread::sleep_for(5ms)) {
    if (Clock::now() > until) Die("raw data channel did not open");
  }
  std::vector<uint8_t> chunk(16384, 'r');
  auto t0 = Clock::now();
  for (size_t sent = 0; sent < total; sent += chunk.size()) {
    if (!(*dc)->Send(chunk)) Die("raw data channel send");
  }
  {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, 120s, [&] { return got >= total; })) Die("raw data channel flow incomplete");
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  (*a)->Close();
  (*b)->Close();
  return double(total) / secs / 1e6;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  ::setenv(webrtc::kStunServersEnv, "", 1);  // host candidates: both ends are here
  relay::testing::UDPEcho udpEcho;
  Sink sink;

  identity::Identity hostID = *identity::Generate(), joinerID = *identity::Generate();
  Instance host("host", hostID), joiner("joiner", joinerID);
  std::vector<channel::Channel> chs;
  for (auto [ch, p2p, target] : {std::tuple{kRelayUDP, false, udpEcho.Addr()}, {kDCUDP, true, udpEcho.Addr()},
                                 {kRelayTCP, false, sink.Addr()}, {kDCTCP, true, sink.Addr()}}) {
    channel::Channel c;
    c.ID = ch;
    c.Name = fmt::format("ch{}", ch);
    c.LocalAddr = target;
    c.AllowP2P = p2p;
    c.Members = {joinerID.Ed25519Public};
    chs.push_back(c);
  }
  core::AppTestAccess::SetChannels(*host.app, chs);
  host.Start();

  // The hub behind TLS, its certificate trusted by the joiner.
  api::HubOptions ho;
  ho.stun_servers = {};
  auto hub = api::Hub::New("", "bench-ui-token-000000000000000000", ho);
  if (!hub) Die(hub.error().Text());
  auto key = base::GenerateP256();
  auto cert = base::SelfSignedCert(*key, {"127.0.0.1"}, 1);
  auto keyPEM = base::PrivateKeyToPEM(*key);
  if (!cert || !keyPEM) Die("self-signed certificate");
  const std::string certFile = host.dir + "/ca.pem";
  std::ofstream(certFile) << *cert;
  base::SetExtraCAFile(certFile);
  net::TLSServerConfig tc;
  tc.protocols = {"http/1.1"};
  tc.get_certificate = [c = *net::TLSCertificate::FromPEM(*cert, *keyPEM)](const net::ClientHello&)
      -> base::Result<net::TLSCertificatePtr> { return c; };
  auto tls = net::TLSServer::New(tc);
  auto ln = net::ListenTCP("127.0.0.1:0");
  if (!tls || !ln) Die("hub listener");
  const std::string hubAddr = (*ln)->Addr();
  http::Server srv(*hub);
  std::thread serve([&] { (void)srv.Serve((*tls)->Listen(*ln)); });  // ends with Close

  auto [udp, tcp] = relay::testing::BindPair();
  auto tok = std::make_shared<core::InfraToken>();
  tok->Domain = "host.example.com";
  tok->NodeEndpoint = "127.0.0.1:51820";
  tok->RelayPort = udp->LocalEndpoint().port;
  core::AppTestAccess::ServeHub(*host.app, *hub, tok);
  auto mux = relay::Mux::New(udp, tcp, {});
  std::thread muxLoop([m = mux] { m->Start(); });
  core::AppTestAccess::ServeRelay(*host.app, mux);

  core::JoinTestAccess::SetSignalURL(*joiner.app,
                                     [hubAddr](const std::string&) { return "wss://" + hubAddr + "/lanternweir/signal"; });
  joiner.Start();
  auto invite = [&](uint16_t ch) {
    channel::Channel c;
    c.ID = ch;
    c.Name = fmt::format("ch{}", ch);
    return *channel::IssueInvite(hostID.Ed25519Private, "host.example.com", c);
  };
  // Joins `ch`; the local port once the session is admitted.
  auto join = [&](uint16_t ch) -> uint16_t {
    joiner.app->Dispatch(core::CmdJoinChannel{invite(ch), 0});
    auto j = joiner.Wait<core::EvJoinedChannel>();
    if (!j) Die(fmt::format("join of channel {} did not complete", ch));
    return j->Session.LocalPort;
  };
  auto leave = [&](uint16_t ch) {
    joiner.app->Dispatch(core::CmdLeaveSession{ch});
    if (!testutil::Eventually([&] { return core::JoinTestAccess::NoSession(*joiner.app); }, 15s)) Die("leave");
  };
  // The host's side of the data channel is up.
  auto waitP2P = [&] {
    for (auto until = Clock::now() + 20s; Clock::now() < until;) {
      auto e = host.Wait<core::EvPeerTransport>(until - Clock::now() > 0s ? 1s : 0s);
      if (e && e->Transport == "p2p") return;
    }
    Die("no data channel");
  };
  auto local = [](uint16_t port) {
    auto c = net::DialUDP(base::JoinHostPort("127.0.0.1", port));
    if (!c) Die("local port");
    return *c;
  };

  // join.to_ready_ms
  std::vector<double> ready;
  for (int i = 0; i < 10; ++i) {
    auto t0 = Clock::now();
    joiner.app->Dispatch(core::CmdJoinChannel{invite(kRelayUDP), 0});
    auto j = joiner.Wait<core::EvJoinedChannel>();
    if (!j) Die("join did not complete");
    auto c = local(j->Session.LocalPort);
    bool echoed = false;
    for (int k = 0; k < 200 && !echoed; ++k) {
      (void)c->Write(base::AsBytes(std::string_view("ready?")));  // the first datagrams may meet no ticket yet
      echoed = RecvWithin(*c, 50ms).has_value();
    }
    if (!echoed) Die("no echo through the local port");
    ready.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    leave(kRelayUDP);
  }
  Figure("join.to_ready_ms", Percentile(ready, 0.5), "ms");

  // UDP latency added: straight, by relay, over the data channel.
  constexpr int kPings = 2000;
  auto direct = net::DialUDP(udpEcho.Addr());
  if (!direct) Die("echo");
  const double base99 = Percentile(PingPong(**direct, kPings), 0.99);
  {
    auto c = local(join(kRelayUDP));
    (void)PingPong(*c, 50);  // the ticket is in, the session warm
    Figure("join.relay_udp_added_p99", Percentile(PingPong(*c, kPings), 0.99) - base99, "us");
    leave(kRelayUDP);
  }
  {
    auto c = local(join(kDCUDP));
    waitP2P();
    // Until the data channel opens the relay carries the datagrams: wait
    // for the host's relay to stop seeing them.
    for (int i = 0; i < 100; ++i) {
      auto before = host.app->RelayStats().second;
      (void)PingPong(*c, 20);
      if (host.app->RelayStats().second == before) break;
    }
    Figure("join.datachannel_udp_added_p99", Percentile(PingPong(*c, kPings), 0.99) - base99, "us");
    leave(kDCUDP);
  }

  // TCP flows.
  constexpr size_t kFlow = 256u << 20;
  Figure("join.direct_tcp_MBps", TCPFlow(sink.Addr(), kFlow), "MB/s");
  {
    uint16_t port = join(kRelayTCP);
    Figure("join.relay_tcp_MBps", TCPFlow(base::JoinHostPort("127.0.0.1", port), kFlow), "MB/s");
    leave(kRelayTCP);
  }
  {
    uint16_t port = join(kDCTCP);
    waitP2P();  // new local TCP connections take a data channel from now on
    Figure("join.datachannel_tcp_MBps", TCPFlow(base::JoinHostPort("127.0.0.1", port), kFlow / 4), "MB/s");
    leave(kDCTCP);
  }
  Figure("join.datachannel_raw_MBps", RawDCFlow(kFlow / 4), "MB/s");

  joiner.app->Close();
  host.app->Close();
  mux->Stop();
  muxLoop.join();
  (*hub)->Close();
  srv.Close();
  serve.join();
  return 0;
}
