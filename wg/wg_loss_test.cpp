// The tunnel's TCP against the kernel's, with a lossy link between them: our
// in-memory stack is joined to a TUN interface in a network namespace of the
// test's own, and the link drops chosen segments once each. Losses must be
// repaired by resending exactly the lost segments, never by a retransmission
// timeout that resends data the kernel already holds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "platform/wgdev/wgdev.h"
#include "wg/netns_test.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kSize = 8 << 20;

// A sanitized build runs the stack several times slower; on a loaded machine
// one stall there can outlast the retransmission timer and resend a handful of
// segments once. Repairing losses by timeouts would resend far more: every
// loss would cost a flight of segments.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kStrayResends = 32;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr uint64_t kStrayResends = 32;
#else
constexpr uint64_t kStrayResends = 2;
#endif
#else
constexpr uint64_t kStrayResends = 2;
#endif

// Our stack on one side of a TUN device, the namespace's kernel on the other.
class LossyLink : public ::testing::Test {
 protected:
  // A kernel socket on the far end of the link that counts what it receives
  // until the sender closes; `rx` is its reader, joined by the caller.
  static void kernelSink(uint16_t port, int& ls, std::atomic<size_t>& got, std::thread& rx) {
    ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(ls, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "10.66.0.1", &sa.sin_addr);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(ls, 1), 0);
    rx = std::thread([ls, &got] {
      int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval tv{60, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[65536];
      for (;;) {
        ssize_t r = recv(c, buf, sizeof buf, 0);
        if (r <= 0) break;
        got += size_t(r);
      }
      close(c);
    });
  }

  void SetUp() override {
    // CTest runs the cases in parallel, each in its own process: each gets a
    // namespace of its own.
    nsName_ = testutil::UniqueName("lwtLoss");
    kNs = nsName_.c_str();
    const std::string why = wgtest::NetnsMissing();
    LW_REQUIRE_PEER(why.empty(), why);
    wgtest::Run(fmt::format("ip netns del {} 2>/dev/null", kNs));
    ASSERT_EQ(wgtest::Run(fmt::format("ip netns add {} && ip -n {} link set lo up", kNs, kNs)), 0);
    ns_ = std::make_unique<wgtest::InNetns>(kNs);
    ASSERT_TRUE(ns_->ok());
    tun_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tun_, 0);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, kNs, IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(tun_, TUNSETIFF, &ifr), 0) << std::strerror(errno);
    ASSERT_EQ(
        wgtest::Run(fmt::format("ip -n {0} link set {0} mtu 1420 up && ip -n {0} addr add 10.66.0.1/24 dev {0}", kNs)),
        0);
    auto n = wgdev::NewNet("10.66.0.2", 1420);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    net_ = *n;
    net_->SetSender([this](std::span<const uint8_t> pkt, bool) {
      if (Drop(pkt)) return;
      if (delay_ == std::chrono::milliseconds::zero()) {
        (void)!write(tun_, pkt.data(), pkt.size());
        return;
      }
      std::lock_guard l(delayMu_);
      line_.emplace_back(std::chrono::steady_clock::now() + delay_, std::vector<uint8_t>(pkt.begin(), pkt.end()));
      delayCv_.notify_one();
    });
    // With delay_ set, what our stack sends reaches the kernel that much
    // later, in order: a long path.
    delayer_ = std::thread([this] {
      std::unique_lock l(delayMu_);
      while (!stop_) {
        if (line_.empty()) {
          delayCv_.wait_for(l, 100ms);
          continue;
        }
        if (delayCv_.wait_until(l, line_.front().first, [&] { return bool(stop_); })) break;
        auto pkt = std::move(line_.front().second);
        line_.pop_front();
        l.unlock();
        (void)!write(tun_, pkt.data(), pkt.size());
        l.lock();
      }
    });
    reader_ = std::thread([this] {
      uint8_t buf[2048];
      while (!stop_) {
        pollfd p{tun_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t r = read(tun_, buf, sizeof buf);
        if (r <= 0) continue;
        NoteKernelAck(std::span<const uint8_t>(buf, size_t(r)));
        std::span<const uint8_t> one(buf, size_t(r));
        net_->Deliver(std::span<const std::span<const uint8_t>>(&one, 1));
      }
    });
  }

  void TearDown() override {
    stop_ = true;
    delayCv_.notify_all();
    if (delayer_.joinable()) delayer_.join();
    if (reader_.joinable()) reader_.join();
    if (net_) net_->Close();
    if (tun_ >= 0) close(tun_);
    ns_.reset();
    wgtest::Run(fmt::format("ip netns del {} 2>/dev/null", kNs));
  }

  // The kernel's cumulative acknowledgement, from what it sends us.
  void NoteKernelAck(std::span<const uint8_t> pkt) {
    if (pkt.size() < 40 || (pkt[0] >> 4) != 4 || pkt[9] != IPPROTO_TCP) return;
    size_t ihl = size_t(pkt[0] & 0x0f) * 4;
    if (pkt.size() < ihl + 20 || !(pkt[ihl + 13] & 0x10)) return;
    uint32_t ack;
    std::memcpy(&ack, pkt.data() + ihl + 8, 4);
    std::lock_guard l(mu_);
    kernelAck_ = ntohl(ack);
  }

  // Decides the fate of a packet our stack sends. With dropping on, three
  // consecutive new data segments out of every 400 are lost (well before the
  // end of the stream, so later segments reveal each hole). With burst_,
  // every other segment of a run of 120 is lost, as when a peer's socket
  // buffer overflows. With tailChunk_
  // set, the segment that ends each chunk of that many bytes is lost: the
  // tail of a burst, with nothing after it to reveal the hole. Every sequence
  // number is dropped at most once, or with loseResends_ at most twice (its
  // first resend is lost as well); a segment sent again that was never lost
  // counts as needless.
  bool Drop(std::span<const uint8_t> pkt) {
    if (pkt.size() < 40 || (pkt[0] >> 4) != 4 || pkt[9] != IPPROTO_TCP) return false;
    size_t ihl = size_t(pkt[0] & 0x0f) * 4;
    size_t total = size_t(pkt[2]) << 8 | pkt[3];
    if (pkt.size() < ihl + 20) return false;
    size_t doff = size_t(pkt[ihl + 12] >> 4) * 4;
    if (total <= ihl + doff) return false;  // no payload
    uint32_t seq;
    std::memcpy(&seq, pkt.data() + ihl + 4, 4);
    seq = ntohl(seq);
    std::lock_guard l(mu_);
    if (!seen_.insert(seq).second) {
      if (!dropped_.count(seq)) needless_++;
      resent_++;
      // A hole resent beyond the kernel's cumulative acknowledgement was
      // found from its selective acknowledgements; repairing one hole per
      // partial acknowledgement only ever resends the hole at it.
      if (dropped_.count(seq) && int32_t(seq - kernelAck_) > 0) resentAhead_++;
      return loseResends_ && dropped_.count(seq) && lostAgain_.insert(seq).second;
    }
    uint64_t n = dataSegments_++;
    if (n == 0) firstSeq_ = seq;
    if (tailChunk_ > 0) {
      uint32_t end = seq - firstSeq_ + uint32_t(total - ihl - doff);
      if (end % tailChunk_ == 0) {
        dropped_.insert(seq);
        return true;
      }
      return false;
    }
    if (burst_ && n >= 1000 && n < 1120 && n % 2 == 0) {
      dropped_.insert(seq);
      return true;
    }
    if (dropping_ && n < 4000 && n % 400 >= 200 && n % 400 < 203) {
      dropped_.insert(seq);
      return true;
    }
    return false;
  }

  // Ours sends 8 MiB to a kernel socket listening on `port`, which must get
  // all of it.
  void SendThrough(uint16_t port) {
    int ls = -1;
    std::atomic<size_t> got{0};
    std::thread rx;
    ASSERT_NO_FATAL_FAILURE(kernelSink(port, ls, got, rx));

    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 20s);
    auto c = net_->Dial(ctx, "tcp", fmt::format("10.66.0.1:{}", port));
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    (*c)->SetDeadline(base::Clock::now() + 120s);
    std::string data(kSize, 'x');
    ASSERT_TRUE((*c)->Write(data).has_value());
    ASSERT_TRUE((*c)->CloseWrite().has_value());
    uint8_t b[16];
    auto r = (*c)->Read(b);  // the receiver closes once it has everything
    EXPECT_TRUE(r.has_value() && *r == 0);
    rx.join();
    close(ls);
    (void)(*c)->Close();
    EXPECT_EQ(got.load(), kSize);
  }

  std::unique_ptr<wgtest::InNetns> ns_;
  int tun_ = -1;
  std::string nsName_;
  const char* kNs = "";
  wgdev::NetPtr net_;
  std::thread reader_, delayer_;
  std::atomic<bool> stop_{false};
  std::chrono::milliseconds delay_{0};  // set before the first packet
  std::mutex delayMu_;
  std::condition_variable delayCv_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::vector<uint8_t>>> line_;
  std::mutex mu_;
  bool dropping_ = false, loseResends_ = false, burst_ = false;
  std::set<uint32_t> seen_, dropped_, lostAgain_;
  uint64_t dataSegments_ = 0, needless_ = 0, resent_ = 0;
  uint32_t firstSeq_ = 0, tailChunk_ = 0, kernelAck_ = 0;
  size_t resentAhead_ = 0;
};

// Ours sends 8 MiB to a kernel socket over a link that loses segments, once
// each or, the second time, together with the first resend of each: in loss
// recovery nothing later shows that a resend was lost, so the sender must
// probe again rather than wait for the retransmission timeout.
TEST_F(LossyLink, SendRepairsLossesWithoutResendingReceivedData) {
  const struct {
    const char* name;
    bool loseResends;
    uint16_t port;
  } cases[] = {{"segments lost once", false, 7100}, {"their first resends lost too", true, 7101}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      std::lock_guard l(mu_);
      dropping_ = true;
      loseResends_ = tc.loseResends;
      seen_.clear();
      dropped_.clear();
      lostAgain_.clear();
      dataSegments_ = needless_ = resent_ = 0;
    }
    ASSERT_NO_FATAL_FAILURE(SendThrough(tc.port));
    std::lock_guard l(mu_);
    ASSERT_EQ(dropped_.size(), 30u) << "the stream was shorter than the drop pattern";
    if (tc.loseResends) {
      EXPECT_EQ(lostAgain_.size(), dropped_.size()) << "every lost segment's first resend was lost";
    }
    EXPECT_GE(resent_, dropped_.size() + lostAgain_.size()) << "every lost segment is sent again";
    // A probe fired by a late acknowledgement on a busy machine may resend one
    // segment the kernel had; a retransmission timeout would resend many.
    EXPECT_LE(needless_, kStrayResends) << "segments the kernel already had were sent again (a retransmission timeout)";
  }
}

// A burst loses every other segment of a run of 120 on a path with a 20 ms
// round trip. The kernel's selective acknowledgements show every hole at
// once, so the holes are resent together within about a round trip, not one
// per round trip as each partial acknowledgement reveals the next (60 round
// trips here). What tells the two apart whatever the machine's speed: the
// holes resent beyond the cumulative acknowledgement of the moment, which
// only a sender that reads the selective acknowledgements resends.
TEST_F(LossyLink, BurstOfLossesIsResentTogether) {
  {
    std::lock_guard l(mu_);
    burst_ = true;
    delay_ = 20ms;
  }
  ASSERT_NO_FATAL_FAILURE(SendThrough(7102));
  std::lock_guard l(mu_);
  ASSERT_EQ(dropped_.size(), 60u) << "the stream was shorter than the burst";
  EXPECT_GE(resent_, dropped_.size()) << "every lost segment is sent again";
  EXPECT_LE(needless_, kStrayResends) << "segments the kernel already had were sent again";
  EXPECT_GE(resentAhead_, 20u) << "the holes were resent one per partial acknowledgement";
}

// Ours sends chunks one at a time, each only after the kernel has the one
// before, and the last segment of every chunk is lost: no later segment
// shows the hole, so only a probe or a timeout resends it. Each chunk still
// arrives well within a second (lwIP's own timers took 1.5 to 3 s).
TEST_F(LossyLink, LostTailIsResentWithoutAStall) {
  constexpr uint32_t kChunk = 64 << 10;
  constexpr int kChunks = 12;
  {
    std::lock_guard l(mu_);
    tailChunk_ = kChunk;
  }
  int ls = -1;
  std::atomic<size_t> got{0};
  std::thread rx;
  ASSERT_NO_FATAL_FAILURE(kernelSink(7300, ls, got, rx));

  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 20s);
  auto c = net_->Dial(ctx, "tcp", "10.66.0.1:7300");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  (*c)->SetDeadline(base::Clock::now() + 120s);
  std::string chunk(kChunk, 'z');
  std::chrono::steady_clock::duration slowest{};
  for (int i = 1; i <= kChunks; i++) {
    auto t = std::chrono::steady_clock::now();
    ASSERT_TRUE((*c)->Write(chunk).has_value());
    ASSERT_TRUE(testutil::Eventually([&] { return got.load() >= size_t(i) * kChunk; }, 10s)) << "chunk " << i;
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t);
  }
  (void)(*c)->Close();
  rx.join();
  close(ls);

  EXPECT_LT(slowest, 1s) << "a lost tail stalled the stream";
  std::lock_guard l(mu_);
  EXPECT_EQ(dropped_.size(), size_t(kChunks)) << "every chunk lost its tail once";
  // A late acknowledgement on a busy machine may now and then let a probe
  // resend a segment that did arrive; probing too early would do it for
  // most chunks.
  EXPECT_LE(needless_, kStrayResends) << "segments the kernel had were sent again";
}

// The kernel sends 8 MiB to our listener over a clean link: the window we
// announce never exceeds what we buffer, so nothing is dropped on our side
// and the kernel never retransmits.
TEST_F(LossyLink, ReceiveNeverMakesTheKernelRetransmit) {
  auto l = net_->ListenTCP(*net::Endpoint::Parse("10.66.0.2:7200"));
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  std::atomic<size_t> got{0};
  std::thread rx([&] {
    auto c = (*l)->Accept();
    if (!c) return;
    (*c)->SetReadDeadline(base::Clock::now() + 120s);
    uint8_t buf[65536];
    for (;;) {
      auto r = (*c)->Read(buf);
      if (!r || *r == 0) break;
      got += *r;
    }
    (void)(*c)->Close();
  });

  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(7200);
  inet_pton(AF_INET, "10.66.0.2", &sa.sin_addr);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  timeval tv{60, 0};
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data(kSize, 'y');
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(w, 0) << std::strerror(errno);
    off += size_t(w);
  }
  shutdown(s, SHUT_WR);
  char b[16];
  EXPECT_EQ(recv(s, b, sizeof b, 0), 0);  // our side closes after the end of stream
  tcp_info ti{};
  socklen_t tl = sizeof ti;
  ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_INFO, &ti, &tl), 0);
  close(s);
  rx.join();
  EXPECT_EQ(got.load(), kSize);
  EXPECT_EQ(ti.tcpi_total_retrans, 0u);
}

}  // namespace
