// The device between two instances of itself on loopback, with a relay in
// the middle that can replay, tamper with and redirect packets; plus the
// primitives and the replay window.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "platform/wgdev/crypto.h"
#include "platform/wgdev/device_impl.h"
#include "platform/wgdev/replay.h"
#include "platform/wgdev/wgdev.h"

namespace wgdev {
namespace {

using namespace std::chrono_literals;

// Tests the cryptographic helpers, the replay filter and the routing table directly, then whole
// devices exchanging real UDP datagrams on loopback. A packet handed to one test tun is encrypted
// by its device, travels straight or through the relay to the other device, and is queued in that
// side's tun for the test to fetch. The relay's hook observes or alters datagrams on the way.
// Tests that expect a drop wait for a short timeout, while tests that expect a packet use a long
// one.
std::string Hex(std::span<const uint8_t> b) { return base::HexEncode(b); }

// A fixed key, nonce and result pin the function to the published construction; a round trip could
// not do so, as both sides would share the same mistake.
TEST(Crypto, HChaCha20Vector) {
  Key key;
  for (int i = 0; i < 32; i++) key[i] = uint8_t(i);
  auto nonce = *base::HexDecode("000000090000004a0000000031415927");
  Key out = HChaCha20(key, std::span<const uint8_t, 16>(nonce.data(), 16));
  EXPECT_EQ(Hex(out), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(Crypto, XAeadRoundTripAndTamper) {
  Key key;
  RandomFill(key);
  uint8_t nonce[24];
  RandomFill(nonce);
  std::string msg = "cookie bytes 16!";
  uint8_t aad[16] = {1, 2, 3};
  // The sealed form is the 16 message bytes plus a 16-byte tag, hence 32.
  uint8_t sealed[32], opened[16];
  ASSERT_TRUE(XAeadSeal(key, nonce, base::AsBytes(msg), aad, sealed));
  ASSERT_TRUE(XAeadOpen(key, nonce, sealed, aad, opened));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(opened), 16), msg);
  // One flipped bit in the additional data must fail the open even though key, nonce and
  // ciphertext are unchanged, because the tag covers that data too.
  aad[0] ^= 1;
  EXPECT_FALSE(XAeadOpen(key, nonce, sealed, aad, opened));
}

// BLAKE2s mixes the key length and digest length into its starting state, so a shorter digest is
// not a prefix of the longer one. The last check pins the unkeyed 32-byte hash to a known value.
TEST(Crypto, Blake2sMacIsKeyedWith16ByteOutput) {
  // RFC 7693 style: BLAKE2s-128 keyed differs from a cut BLAKE2s-256.
  Key k{};
  Mac m = Blake2sMac(k, base::AsBytes("abc"));
  Hash h = Blake2s(base::AsBytes("abc"));
  EXPECT_NE(Hex(m), Hex(std::span<const uint8_t>(h.data(), 16)));
  EXPECT_EQ(Hex(Blake2s(base::AsBytes("abc"))), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

// The steps share one filter, so their order is part of the test. After 2000 the oldest acceptable
// counter is 2000 - 1984 = 16, which passes once while 15 fails; after 5000 it is 3016. The final
// step is refused although it is higher than any before it, since it reaches the message limit.
TEST(Replay, Window) {
  struct Step {
    uint64_t counter;
    bool want;
  };
  // The window trails the highest counter seen by 1984.
  std::vector<Step> steps = {{0, true},     {0, false},     {1, true},     {1, false},
                             {9, true},     {8, true},      {8, false},    {2000, true},
                             {15, false},   {16, true},     {17, true},    {16, false},
                             {5000, true},  {3016, true},   {3015, false}, {4999, true},
                             {4999, false}, {100000, true}, {5000, false}, {ReplayFilter::kRejectAfterMessages, false}};
  ReplayFilter f;
  for (const auto& s : steps) EXPECT_EQ(f.Accept(s.counter), s.want) << "counter " << s.counter;
}

TEST(AllowedIPsTable, LongestPrefixWins) {
  AllowedIPs t;
  auto a = std::make_shared<Peer>(), b = std::make_shared<Peer>();
  t.Insert(*AllowedIPs::Parse("10.0.0.0/8"), a);
  t.Insert(*AllowedIPs::Parse("10.1.2.0/24"), b);
  t.Insert(*AllowedIPs::Parse("::/0"), a);
  // The first address matches both IPv4 prefixes and must go to the /24, the second matches only
  // the /8, and the third matches neither. The IPv6 default route must not catch it.
  uint8_t ip1[4] = {10, 1, 2, 3}, ip2[4] = {10, 9, 9, 9}, ip3[4] = {11, 0, 0, 1};
  EXPECT_EQ(t.Lookup(false, ip1), b);
  EXPECT_EQ(t.Lookup(false, ip2), a);
  EXPECT_EQ(t.Lookup(false, ip3), nullptr);
  uint8_t v6[16] = {0x20, 0x01};
  EXPECT_EQ(t.Lookup(true, v6), a);
  EXPECT_EQ(AllowedIPs::Parse("10.1.2.3/24")->String(), "10.1.2.0/24");
  EXPECT_FALSE(AllowedIPs::Parse("10.1.2.3/33"));
  EXPECT_FALSE(AllowedIPs::Parse("host/24"));
  t.RemoveByPeer(b.get());
  // With the /24 gone, the same address falls back to the shorter prefix of the other peer.
  EXPECT_EQ(t.Lookup(false, ip1), a);
}

// A tun that records what the device delivers and lets the test send.
class TestTun : public Tun {
 public:
  // Runs on the device's receive thread, so the queue is locked, and each packet is copied so that
  // it does not depend on the caller's buffers after the return.
  void Deliver(std::span<const std::span<const uint8_t>> packets) override {
    std::lock_guard l(mu_);
    for (auto p : packets) got_.emplace_back(p.begin(), p.end());
    cv_.notify_all();
  }
  void SetSender(SendFn send) override {
    std::lock_guard l(mu_);
    send_ = std::move(send);
  }
  int MTU() const override { return kDefaultMTU; }

  // The function is copied under the lock and called outside it, so the device's send path never
  // runs with mu_ held. After the device has detached, the function is empty and the packet is
  // dropped.
  void Send(std::span<const uint8_t> pkt) {
    SendFn s;
    {
      std::lock_guard l(mu_);
      s = send_;
    }
    if (s) s(pkt, false);
  }
  // The next delivered packet, or empty after the timeout (by default one
  // that only a packet that never comes waits out, even on a busy machine).
  std::string Next(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock l(mu_);
    // The predicate covers a packet that arrived before the wait began and also spurious wake-ups.
    // The empty string marks a timeout, which is how tests assert that nothing was delivered.
    if (!cv_.wait_for(l, timeout, [&] { return !got_.empty(); })) return "";
    std::string p(got_.front().begin(), got_.front().end());
    got_.pop_front();
    return p;
  }
  size_t Pending() {
    std::lock_guard l(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> got_;
  SendFn send_;
};

// A minimal IPv4 packet from src to dst carrying `body`.
std::string Ip4(const char* src, const char* dst, std::string_view body) {
  std::string p(20 + body.size(), '\0');
  // Version 4 with a header of five 32-bit words, which is 20 bytes. The total length that follows
  // is big-endian: for "hello" it is 25, stored as 0 and 25.
  p[0] = 0x45;
  p[2] = char((p.size() >> 8) & 0xff);
  p[3] = char(p.size() & 0xff);
  p[8] = 64;
  p[9] = 17;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  std::memcpy(&p[20], body.data(), body.size());
  return p;
}
// Strips the fixed 20-byte header. The empty string that Next returns on a timeout stays empty, so
// callers can compare without a separate check.
std::string Body(const std::string& pkt) { return pkt.size() >= 20 ? pkt.substr(20) : ""; }

// One running device with its own key pair and tun. The port is chosen by the system and read back
// from the configuration text, so tests do not collide on a fixed number. The port field is a
// snapshot taken at start and does not follow a later rebind.
struct Node {
  std::shared_ptr<TestTun> tun = std::make_shared<TestTun>();
  DevicePtr dev;
  Key priv{}, pub{};
  uint16_t port = 0;
  Node() {
    priv = NewPrivateKey();
    PublicKey(priv, &pub);
    dev = *NewDevice(tun);
    EXPECT_TRUE(dev->IpcSet("private_key=" + Hex(priv) + "\nlisten_port=0\n").has_value());
    EXPECT_TRUE(dev->Up().has_value());
    auto text = dev->IpcGet();
    auto pos = text->find("listen_port=");
    // The offset 12 is the length of "listen_port=", and stoi stops at the newline after the
    // digits.
    port = uint16_t(std::stoi(text->substr(pos + 12)));
  }
  ~Node() { dev->Close(); }
  // Without viaPort this node has no address for the peer and cannot start a handshake; it learns
  // the address when the peer's first valid message arrives.
  void AddPeer(const Node& other, const char* allowed, std::optional<uint16_t> viaPort = std::nullopt,
               int keepalive = 0) {
    std::string cfg = "public_key=" + Hex(other.pub) + "\nallowed_ip=" + allowed + "\n";
    if (viaPort) cfg += fmt::format("endpoint=127.0.0.1:{}\n", *viaPort);
    if (keepalive) cfg += fmt::format("persistent_keepalive_interval={}\n", keepalive);
    auto s = dev->IpcSet(cfg);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
  }
};

// A UDP relay: A talks to its port; it forwards to B from a second socket
// and back. A hook sees (and may change or drop) each datagram.
class Relay {
 public:
  using Hook = std::function<bool(std::string& pkt, bool fromA)>;
  // Both sockets must be open before the thread starts, because the loop reads them at once.
  explicit Relay(uint16_t bPort) : bPort_(bPort) {
    sa_ = Open();
    sb_ = Open();
    th_ = std::thread([this] { Loop(); });
  }
  ~Relay() {
    // The thread is joined before the sockets are closed; otherwise the loop could use a closed
    // descriptor, or one already reused for something else.
    stop_ = true;
    th_.join();
    close(sa_);
    close(sb_);
  }
  uint16_t PortForA() const { return Port(sa_); }
  void SetHook(Hook h) {
    std::lock_guard l(mu_);
    hook_ = std::move(h);
  }
  // Sends raw bytes to B as if from A.
  void InjectToB(const std::string& pkt) { SendTo(sb_, pkt, bPort_); }

 private:
  static int Open() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port stays zero here, so bind picks a free one, which Port later reads with getsockname.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{0, 50000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  static uint16_t Port(int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  }
  static void SendTo(int fd, const std::string& pkt, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // One thread serves both directions by polling the two sockets in turn without blocking. A
  // datagram read from one socket leaves through the other, so B sees the relay as its peer's
  // address and A sees it as B's.
  void Loop() {
    char buf[4096];
    while (!stop_) {
      for (int fd : {sa_, sb_}) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        std::string pkt(buf, size_t(n));
        bool fromA = fd == sa_;
        // A's port is learned from its latest datagram. Until A has sent something the value is 0,
        // and datagrams from B are dropped.
        if (fromA) aPort_ = ntohs(from.sin_port);
        Hook h;
        {
          std::lock_guard l(mu_);
          // The hook is copied so that it runs without mu_ held, and a test can install another
          // one while the loop runs.
          h = hook_;
        }
        if (h && !h(pkt, fromA)) continue;
        if (fromA)
          SendTo(sb_, pkt, bPort_);
        else if (aPort_)
          SendTo(sa_, pkt, aPort_);
      }
      // As the reads do not block, this pause keeps the loop from using a whole core.
      std::this_thread::sleep_for(200us);
    }
  }
  uint16_t bPort_;
  int sa_, sb_;
  std::atomic<uint16_t> aPort_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Hook hook_;
  std::thread th_;
};

// Transport messages have type 4. A length of exactly 32 is a 16-byte header and a 16-byte tag
// around nothing, which is a keepalive, so only longer ones carry a packet.
bool IsData(const std::string& p) { return p.size() >= 32 && p[0] == 4 && p.size() > 32; }

// Holds two running devices for each test. The relay is declared last and so destroyed first,
// which ends its thread before the devices close.
class DevicePair : public ::testing::Test {
 protected:
  // A (10.0.0.1) reaches B (10.0.0.2) through the relay.
  void Connect() {
    relay_ = std::make_unique<Relay>(b_.port);
    // Only A is given an endpoint, so the first packet must come from A. That packet starts the
    // handshake and waits for it, so its arrival at B shows that the session is up.
    a_.AddPeer(b_, "10.0.0.2/32", relay_->PortForA());
    b_.AddPeer(a_, "10.0.0.1/32");
    a_.tun->Send(base::AsBytes(Ip4("10.0.0.1", "10.0.0.2", "hello")));
    ASSERT_EQ(Body(b_.tun->Next()), "hello");
  }
  Node a_, b_;
  std::unique_ptr<Relay> relay_;
};

TEST_F(DevicePair, DataBothWaysAfterHandshake) {
  Connect();
  b_.tun->Send(base::AsBytes(Ip4("10.0.0.2", "10.0.0.1", "back")));
  EXPECT_EQ(Body(a_.tun->Next()), "back");
  for (int i = 0; i < 200; i++) a_.tun->Send(base::AsBytes(Ip4("10.0.0.1", "10.0.0.2", std::to_string(i))));
  // Checks order as well as arrival: the packets must come out in the sequence in which they were
  // sent.
  for (int i = 0; i < 200; i++) ASSERT_EQ(Body(b_.tun->Next()), std::to_string(i));
  auto get = a_.dev->IpcGet();
  EXPECT_NE(get->find("last_handshake_time_sec="), std::string::npos);
  // A time of zero means no handshake has completed, so the line must be present and not zero.
  EXPECT_EQ(get->find("last_handshake_time_sec=0\n"), std::string::npos);
}

// The hook copies the data packet but still forwards it, so B has used up its counter before the
// copies arrive. They come from the same relay socket as the original, so only the replay window
// can tell them apart.
TEST_F(DevicePair, ReplayedPacketIsDropped) {
  Connect();
  std::mutex mu;
  std::string captured;
  relay_->SetHook([&](std::string& p, bool fromA) {
    if (fromA && IsData(p)) {
      std::lock_guard l(mu);
      captured = p;
    }
    return true;
  });
  a_.tun->Send(base::AsBytes(Ip4("10.0.0.1", "10.0.0.2", "once")));
  ASSERT_EQ(Body(b_.tun->Next()), "once");
  std::string copy;
  {
    std::lock_guard l(mu);
    copy = captured;
  }
  ASSERT_FALSE(copy.empty());
  for (int i = 0; i < 3; i++) relay_->InjectToB(copy);
  EXPECT_EQ(b_.tun->Next(500ms), "");
}

TEST_F(DevicePair, TamperedPacketIsDroppedAndSessionSurvives) {
  Connect();
  std::atomic<int> tampered{0};
  relay_->SetHook([&](std::string& p, bool fromA) {
    // Only the first data packet is bent. The 24-byte packet is padded to 32, giving 16 + 32 + 16
    // = 64 bytes on the wire; byte 44 lies in the ciphertext, before the tag. The next packet then
    // has to pass under the same keys.
    if (fromA && IsData(p) && tampered.fetch_add(1) == 0) p[p.size() - 20] ^= 0x40;
    return true;
  });
  a_.tun->Send(base::AsBytes(Ip4("10.0.0.1", "10.0.0.2", "bent")));
  EXPECT_EQ(b_.tun->Next(500ms), "");
  a_.tun->Send(base::AsBytes(Ip4("10.0.0.1", "10.0.0.2", "straight")));
  EXPECT_EQ(Body(b_.tun->Next()), "straight");
}

TEST_F(DevicePair, SourceOutsideAllowedIPsIsDropped) {
  Connect();
  a_.tun->Send(base::AsBytes(Ip4("10.0.0.9", "10.0.0.2", "spoofed")));
  EXPECT_EQ(b_.tun->Next(500ms), "");
}

TEST_F(DevicePair, WrongKeyCannotGetIn) {
  Connect();
  // C knows B's public key, but B does not know C's.
  Node c;
  // C sends straight to B's port and borrows A's inner address. B does not answer an initiation
  // from an unknown static key, so C's handshake time stays at zero.
  c.AddPeer(b_, "10.0.0.2/32", b_.port);
  c.tun->Send(base::AsBytes(Ip4("10.0.0.1", "10.0.0.2", "intruder")));
  EXPECT_EQ(b_.tun->Next(1500ms), "");
  auto get = c.dev->IpcGet();
  EXPECT_NE(get->find("last_handshake_time_sec=0\n"), std::string::npos) << "no handshake completed";
  // A still gets through.
  a_.tun->Send(base::AsBytes(Ip4("10.0.0.1", "10.0.0.2", "member")));
  EXPECT_EQ(Body(b_.tun->Next()), "member");
}

TEST_F(DevicePair, PeerRoamingToNewPortKeepsWorking) {
  // A talks to B directly; then A's source port changes.
  a_.AddPeer(b_, "10.0.0.2/32", b_.port);
  b_.AddPeer(a_, "10.0.0.1/32");
  a_.tun->Send(base::AsBytes(Ip4("10.0.0.1", "10.0.0.2", "first")));
  ASSERT_EQ(Body(b_.tun->Next()), "first");
  auto before = b_.dev->IpcGet();
  EXPECT_NE(before->find(fmt::format("endpoint=127.0.0.1:{}", a_.port)), std::string::npos) << *before;

  ASSERT_TRUE(a_.dev->IpcSet("listen_port=0\n").has_value());  // rebinds to a fresh port
  auto text = a_.dev->IpcGet();
  uint16_t newPort = uint16_t(std::stoi(text->substr(text->find("listen_port=") + 12)));
  // The node's port field still holds the old number, so this confirms that the rebind really
  // moved the socket.
  ASSERT_NE(newPort, a_.port);
  a_.tun->Send(base::AsBytes(Ip4("10.0.0.1", "10.0.0.2", "moved")));
  ASSERT_EQ(Body(b_.tun->Next()), "moved");
  auto after = b_.dev->IpcGet();
  EXPECT_NE(after->find(fmt::format("endpoint=127.0.0.1:{}", newPort)), std::string::npos) << *after;
  // B was never configured with an endpoint, so this reply can reach A only at the address learned
  // from the moved packet.
  b_.tun->Send(base::AsBytes(Ip4("10.0.0.2", "10.0.0.1", "found you")));
  EXPECT_EQ(Body(a_.tun->Next()), "found you");
}

TEST_F(DevicePair, CookieReplyUnderLoad) {
  relay_ = std::make_unique<Relay>(b_.port);
  b_.AddPeer(a_, "10.0.0.1/32");
  // Flood B with initiations that pass mac1 but nothing else, so it is under load.
  CookieGenerator gen;
  // The mac1 key is derived from the receiver's public key, so anyone who knows that key can make
  // packets that get past the first check.
  gen.Init(b_.pub);
  for (int i = 0; i < 80; i++) {
    std::string junk(kInitiationSize, '\0');
    junk[0] = kTypeInitiation;
    // Fills bytes 4 to 115, between the type field and the two 16-byte MACs that end a 148-byte
    // initiation. AddMacs must come afterwards, since the MACs cover these bytes.
    RandomFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&junk[4]), 112));
    gen.AddMacs(std::span<uint8_t>(reinterpret_cast<uint8_t*>(junk.data()), junk.size()));
    relay_->InjectToB(junk);
  }
  std::atomic<int> cookies{0};
  relay_->SetHook([&](std::string& p, bool fromA) {
    if (!fromA && p.size() == kCookieReplySize && p[0] == kTypeCookieReply) cookies++;
    return true;
  });
  std::this_thread::sleep_for(100ms);
  // Keep B busy while A connects: A's first initiation gets a cookie; its
  // retry carries mac2 and is answered.
  std::atomic<bool> stop{false};
  // From here on this thread alone uses gen, as the first burst has finished. Sending every 5 ms
  // keeps the load up until A's retry has been handled.
  std::thread flood([&] {
    while (!stop) {
      std::string junk(kInitiationSize, '\0');
      junk[0] = kTypeInitiation;
      RandomFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&junk[4]), 112));
      gen.AddMacs(std::span<uint8_t>(reinterpret_cast<uint8_t*>(junk.data()), junk.size()));
      relay_->InjectToB(junk);
      std::this_thread::sleep_for(5ms);
    }
  });
  a_.AddPeer(b_, "10.0.0.2/32", relay_->PortForA());
  a_.tun->Send(base::AsBytes(Ip4("10.0.0.1", "10.0.0.2", "under load")));
  std::string got = b_.tun->Next(30s);  // a retry with the cookie comes after the 5 s rekey timeout
  stop = true;
  // The thread uses local variables of the test and must be joined before they go; destroying a
  // joinable std::thread would also terminate the process.
  flood.join();
  EXPECT_GE(cookies.load(), 1);
  EXPECT_EQ(Body(got), "under load");
}

// The device is never brought up, so this covers only the parsing and printing of its
// configuration. Later steps build on the peer created by the first one.
TEST(DeviceConfig, UapiSetAndGet) {
  auto tun = std::make_shared<TestTun>();
  auto dev = *NewDevice(tun);
  Key priv = NewPrivateKey(), pub, peer = NewPrivateKey(), peerPub;
  PublicKey(priv, &pub);
  PublicKey(peer, &peerPub);
  ASSERT_TRUE(
      dev->IpcSet(fmt::format("private_key={}\nlisten_port=0\npublic_key={}\nendpoint=127.0.0.1:9\n"
                              "allowed_ip=10.1.0.0/16\nallowed_ip=10.2.0.0/16\npersistent_keepalive_interval=7\n",
                              Hex(priv), Hex(peerPub)))
          .has_value());
  auto get = *dev->IpcGet();
  EXPECT_NE(get.find("public_key=" + Hex(peerPub) + "\n"), std::string::npos);
  EXPECT_NE(get.find("endpoint=127.0.0.1:9\n"), std::string::npos);
  EXPECT_NE(get.find("allowed_ip=10.1.0.0/16\n"), std::string::npos);
  EXPECT_NE(get.find("persistent_keepalive_interval=7\n"), std::string::npos);
  // Device-wide lines must precede the first peer, because lines after a public_key are read as
  // belonging to that peer.
  EXPECT_LT(get.find("listen_port="), get.find("public_key="));

  ASSERT_TRUE(
      dev->IpcSet(fmt::format("public_key={}\nreplace_allowed_ips=true\nallowed_ip=10.3.0.0/16\n", Hex(peerPub)))
          .has_value());
  get = *dev->IpcGet();
  // Replacing clears the peer's earlier prefixes before adding the new one; without that flag,
  // allowed_ip lines would add to the list.
  EXPECT_EQ(get.find("allowed_ip=10.1.0.0/16"), std::string::npos);
  EXPECT_NE(get.find("allowed_ip=10.3.0.0/16\n"), std::string::npos);

  // Errors carry the text protocol's errno and never the key.
  struct Case {
    std::string text;
    int64_t code;
  };
  // On Linux -22 is EINVAL, for an unknown key or a bad value, and -71 is EPROTO, for a line that
  // is not a key and value. The first key has the right length of 64 digits but starts with two
  // that are not hex.
  std::vector<Case> cases = {
      {"private_key=zz" + std::string(62, '0') + "\n", -22},
      {"bogus_key=1\n", -22},
      {"public_key=" + Hex(peerPub) + "\nendpoint=example.com:80\n", -22},
      {"public_key=" + Hex(peerPub) + "\nallowed_ip=10.0.0.0/40\n", -22},
      {"public_key=" + Hex(peerPub) + "\nprotocol_version=2\n", -22},
      {"no equals sign\n", -71},
  };
  for (const auto& c : cases) {
    auto s = dev->IpcSet(c.text);
    ASSERT_FALSE(s.has_value()) << c.text;
    ASSERT_NE(s.error().As<IpcErrno>(), nullptr);
    EXPECT_EQ(s.error().As<IpcErrno>()->code, c.code) << c.text;
    // The 62 zeros are the rest of the rejected private key, so finding them would mean that the
    // error text quotes it.
    EXPECT_EQ(s.error().Text().find(std::string(62, '0')), std::string::npos);
  }
  // The text interface reports failure inside its answer, where IpcSet returns an error object.
  EXPECT_EQ(dev->IpcHandle("set=1\nbogus=1\n\n"), "errno=-22\n\n");
  EXPECT_NE(dev->IpcHandle("get=1\n\n").find("errno=0\n\n"), std::string::npos);

  // The public_key line selects the existing peer and remove deletes it. It was the only one, so
  // no public_key line may remain.
  ASSERT_TRUE(dev->IpcSet(fmt::format("public_key={}\nremove=true\n", Hex(peerPub))).has_value());
  EXPECT_EQ(dev->IpcGet()->find("public_key="), std::string::npos);
  dev->Close();
}

}  // namespace
}  // namespace wgdev
