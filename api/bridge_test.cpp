// The host's data-channel bridges between two real peer connections of ours
// in one process: the joiner's end opens a channel, the host's end bridges it
// to real loopback UDP and TCP echo services or streams a real file into it.
#include "api/bridge.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "platform/net/net.h"
#include "relay/joiner.h"
#include "relay/relay_testing.h"
#include "relay/webrtc_transport.h"
#include "tests/testutil.h"

namespace api {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }
std::string Sha(std::string_view s) { return base::HexEncode(base::SHA256(s)); }

// Deterministic bytes that do not repeat with a short period.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  return s;
}

// Polls `cond` until it holds or `d` has passed (only a failure waits it out).
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds d = 30s) {
  auto end = std::chrono::steady_clock::now() + d;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The host's channel as the bridges see it, seen through by the test: binary
// messages that start with "TEXT:" arrive as text messages (so a case can put
// text among binary sends in one call order), and the buffered amount right
// after each send is kept.
class Observed final : public webrtc::DataChan {
 public:
  explicit Observed(webrtc::DataChanPtr dc) : dc_(std::move(dc)) {}
  std::atomic<uint64_t> peak{0};

  std::string Label() const override { return dc_->Label(); }
  bool IsOpen() const override { return dc_->IsOpen(); }
  bool IsClosed() const override { return dc_->IsClosed(); }
  void OnOpen(std::function<void()> h) override { dc_->OnOpen(std::move(h)); }
  void OnClose(std::function<void()> h) override { dc_->OnClose(std::move(h)); }
  void OnMessage(std::function<void(std::span<const uint8_t>, bool)> h) override {
    dc_->OnMessage(
        [h = std::move(h)](std::span<const uint8_t> d, bool binary) { h(d, binary && !Str(d).starts_with("TEXT:")); });
  }
  base::Status Send(std::span<const uint8_t> data) override {
    auto st = dc_->Send(data);
    uint64_t now = dc_->BufferedAmount(), p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    return st;
  }
  base::Status SendText(std::string_view text) override { return dc_->SendText(text); }
  uint64_t BufferedAmount() const override { return dc_->BufferedAmount(); }
  void SetBufferedAmountLowThreshold(uint64_t b) override { dc_->SetBufferedAmountLowThreshold(b); }
  void OnBufferedAmountLow(std::function<void()> h) override { dc_->OnBufferedAmountLow(std::move(h)); }
  void Close() override { dc_->Close(); }

 private:
  webrtc::DataChanPtr dc_;
};

// What the joiner's end of a channel received.
struct Received {
  std::mutex mu;
  std::string bytes;
  std::vector<std::string> messages;
  size_t Size() {
    std::lock_guard lk(mu);
    return bytes.size();
  }
};

// A joiner peer and a host peer; `serve` runs on the host for each channel.
class Bridges : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = webrtc::API::New();
    ASSERT_TRUE(api) << api.error().Text();
    auto a = (*api)->NewPeerConn(webrtc::PeerConfig{});
    auto b = (*api)->NewPeerConn(webrtc::PeerConfig{});
    ASSERT_TRUE(a && b);
    joiner_ = *a;
    host_ = *b;
    host_->OnDataChannel([this](webrtc::DataChanPtr dc) {
      auto o = std::make_shared<Observed>(dc);
      {
        std::lock_guard lk(mu_);
        observed_ = o;
      }
      serve(o);
    });
  }
  void TearDown() override {
    if (joiner_) joiner_->Close();
    if (host_) host_->Close();
  }

  // Opens a joiner channel, records what it receives, and connects the peers.
  webrtc::DataChanPtr Open(const std::string& label) {
    auto ch = joiner_->CreateDataChannel(label);
    if (!ch) return nullptr;
    webrtc::DataChanPtr dc = *ch;
    dc->OnOpen([this] { log.Add("joiner open"); });
    dc->OnMessage([this](std::span<const uint8_t> d, bool) {
      std::lock_guard lk(got.mu);
      got.bytes += Str(d);
      got.messages.push_back(Str(d));
    });
    dc->OnClose([this] { log.Add("joiner close"); });
    auto offer = joiner_->Offer(10s);
    if (!offer) return nullptr;
    auto answer = host_->Answer(*offer, 10s);
    if (!answer) return nullptr;
    if (!joiner_->SetAnswer(*answer)) return nullptr;
    return dc;
  }
  std::shared_ptr<Observed> HostChan() {
    std::lock_guard lk(mu_);
    return observed_;
  }
  BridgeLog Logger() {
    return [this](const std::string& line) { log.Add(line); };
  }

  testutil::EventLog log;  // outlives the peers: their Close waits for the handlers
  Received got;
  std::function<void(webrtc::DataChanPtr)> serve;
  webrtc::PeerConnPtr joiner_, host_;
  std::mutex mu_;
  std::shared_ptr<Observed> observed_;
};

// ---- UDP -------------------------------------------------------------------

// Echoes each datagram to its sender and records it, until closed.
struct UDPEcho {
  net::UDPConnPtr sock;
  std::mutex mu;
  std::vector<std::string> seen;
  net::Endpoint lastFrom;
  std::thread t;

  bool Start() {
    auto s = net::ListenUDP("127.0.0.1:0");
    if (!s) return false;
    sock = *s;
    t = std::thread([this] {
      std::vector<uint8_t> buf(65535);
      while (true) {
        net::Endpoint from;
        auto n = sock->ReadFrom(buf, &from);
        if (!n) return;
        {
          std::lock_guard lk(mu);
          seen.push_back(Str({buf.data(), *n}));
          lastFrom = from;
        }
        (void)sock->WriteTo({buf.data(), *n}, from);  // a lost echo shows as a missing message
      }
    });
    return true;
  }
  ~UDPEcho() {
    if (sock) (void)sock->Close();  // ends the echo loop
    if (t.joinable()) t.join();
  }
};

TEST_F(Bridges, UDPCarriesDatagramsBothWaysIgnoresTextAndClosesSocketWithChannel) {
  UDPEcho echo;
  ASSERT_TRUE(echo.Start());
  const std::string target = echo.sock->LocalAddr();
  serve = [&](webrtc::DataChanPtr dc) { bridgeDCtoUDP(dc, target, Logger()); };
  auto dc = Open("5");
  ASSERT_TRUE(dc);
  ASSERT_TRUE(log.WaitFor("joiner open"));

  // One at a time: datagrams may be reordered or lost, each waits for its echo.
  const std::vector<std::string> sent = {"d0", std::string(1200, 'x'), "TEXT:not a datagram", "d3", Pattern(60000)};
  std::vector<std::string> expect;
  for (auto& m : sent) {
    ASSERT_TRUE(dc->Send(Bytes(m)));
    if (m.starts_with("TEXT:")) continue;
    expect.push_back(m);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lk(got.mu);
      return got.messages.size() == expect.size();
    })) << "no echo of message "
        << expect.size();
  }
  {
    std::lock_guard lk(got.mu);
    EXPECT_EQ(got.messages, expect);  // each datagram came back as one message
  }
  {
    std::lock_guard lk(echo.mu);
    EXPECT_EQ(echo.seen, expect);  // the text message never reached the service
  }

  // The bridge's socket is taken while the channel lives and freed with it.
  const std::string bridgeAddr = [&] {
    std::lock_guard lk(echo.mu);
    return echo.lastFrom.String();
  }();
  EXPECT_FALSE(net::ListenUDP(bridgeAddr)) << "the bridge's socket should hold " << bridgeAddr;
  dc->Close();
  ASSERT_TRUE(log.WaitFor("dc bridge " + target + " closed by peer"));
  ASSERT_TRUE(log.WaitFor("joiner close"));
  EXPECT_TRUE(Eventually([&] { return bool(net::ListenUDP(bridgeAddr)); })) << bridgeAddr << " still taken";
}

// ---- TCP -------------------------------------------------------------------

// Accepts one connection and echoes it until end of stream or Close.
struct TCPEcho {
  net::ListenerPtr ln;
  net::ConnPtr conn;
  std::mutex mu;
  testutil::EventLog* log = nullptr;
  std::thread t;

  bool Start(testutil::EventLog* l) {
    log = l;
    auto s = net::ListenTCP("127.0.0.1:0");
    if (!s) return false;
    ln = *s;
    t = std::thread([this] {
      auto c = ln->Accept();
      if (!c) return;
      {
        std::lock_guard lk(mu);
        conn = *c;
      }
      std::vector<uint8_t> buf(32768);
      while (true) {
        auto n = (*c)->Read(buf);
        if (!n || *n == 0) {
          log->Add(n ? "service eof" : "service read closed");
          break;
        }
        if (!(*c)->Write(std::span<const uint8_t>(buf.data(), *n))) break;
      }
      (void)(*c)->Close();  // the test is done with it either way
    });
    return true;
  }
  void CloseConn() {
    std::lock_guard lk(mu);
    if (conn) (void)conn->Close();  // the echo loop sees Closed and ends
  }
  ~TCPEcho() {
    if (ln) (void)ln->Close();  // ends an Accept still waiting
    CloseConn();
    if (t.joinable()) t.join();
  }
};

struct TCPCloseCase {
  const char* name;
  bool serviceCloses;  // else the joiner closes the channel
};

class TCPBridge : public Bridges, public ::testing::WithParamInterface<TCPCloseCase> {};

TEST_P(TCPBridge, CarriesMiBsBothWaysAndEndsBothSidesOnEitherClose) {
  TCPEcho echo;
  ASSERT_TRUE(echo.Start(&log));
  const std::string target = echo.ln->Addr();
  serve = [&](webrtc::DataChanPtr dc) { bridgeDCtoTCP(dc, target, Logger()); };
  auto dc = Open("tcp:9");
  ASSERT_TRUE(dc);
  ASSERT_TRUE(log.WaitFor("joiner open"));

  const std::string data = Pattern(3 * 1024 * 1024 + 777);
  for (size_t off = 0; off < data.size();) {
    size_t n = std::min<size_t>(data.size() - off, 1000 + off % 40000);
    if (off == 20000) {
      ASSERT_TRUE(dc->Send(Bytes("TEXT:ignored")));
    }
    ASSERT_TRUE(dc->Send(Bytes(std::string_view(data).substr(off, n))));
    off += n;
  }
  // Normally well under a second; the loopback transport may stall for a few
  // seconds on a loaded machine (lost packets wait for a retransmission).
  ASSERT_TRUE(Eventually([&] { return got.Size() >= data.size(); }, 30s)) << got.Size() << " of " << data.size();
  {
    std::lock_guard lk(got.mu);
    EXPECT_EQ(got.bytes.size(), data.size());
    EXPECT_EQ(Sha(got.bytes), Sha(data));
    for (auto& m : got.messages) EXPECT_LE(m.size(), kTCPBridgeReadSize);
  }

  if (GetParam().serviceCloses) {
    echo.CloseConn();
    EXPECT_TRUE(log.WaitFor("tcp dc bridge " + target + " read loop exited: EOF — closing DC"));
    EXPECT_TRUE(log.WaitFor("joiner close"));
    EXPECT_TRUE(log.WaitFor("tcp dc bridge " + target + " closed by peer"));
  } else {
    dc->Close();
    EXPECT_TRUE(log.WaitFor("tcp dc bridge " + target + " closed by peer"));
    EXPECT_TRUE(log.WaitFor("service eof"));
    EXPECT_TRUE(log.WaitFor("joiner close"));
  }
}

INSTANTIATE_TEST_SUITE_P(Close, TCPBridge,
                         ::testing::Values(TCPCloseCase{"ByService", true}, TCPCloseCase{"ByJoiner", false}),
                         [](const auto& i) { return std::string(i.param.name); });

// A service that answers and closes at once: the bytes it wrote before its
// close must reach the joiner before the channel's close.
TEST_F(Bridges, TCPServiceReplyThenCloseArrivesBeforeTheClose) {
  auto ln = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  const std::string reply = Pattern(64 * 1024);
  std::thread service([&] {
    auto c = (*ln)->Accept();
    if (!c) return;
    (void)(*c)->Write(reply);  // a short write shows as a short reply
    (void)(*c)->Close();       // done: the bridge reads the end of stream
  });
  const std::string target = (*ln)->Addr();
  serve = [&](webrtc::DataChanPtr dc) { bridgeDCtoTCP(dc, target, Logger()); };
  auto dc = Open("tcp:4");
  ASSERT_TRUE(dc);
  EXPECT_TRUE(log.WaitFor("joiner close"));
  EXPECT_TRUE(log.WaitFor("tcp dc bridge " + target + " read loop exited: EOF — closing DC"));
  service.join();
  (void)(*ln)->Close();  // the one connection was taken
  std::lock_guard lk(got.mu);
  EXPECT_EQ(Sha(got.bytes), Sha(reply));
}

// The joiner's client finished its request (end-of-stream text): the service
// sees the half-close, and its answer, sent at the end of the request, still
// reaches the joiner before the channel closes.
TEST_F(Bridges, TCPEndOfStreamTextHalfClosesTheServiceConnection) {
  relay::testing::TCPService svc(relay::testing::TCPService::Count);
  const std::string target = svc.Addr();
  serve = [&](webrtc::DataChanPtr dc) { bridgeDCtoTCP(dc, target, Logger()); };
  auto dc = Open("tcp:9");
  ASSERT_TRUE(dc);
  ASSERT_TRUE(log.WaitFor("joiner open"));
  ASSERT_TRUE(dc->Send(Bytes("twelve bytes")));
  ASSERT_TRUE(dc->SendText("not the end"));  // any other text is ignored
  ASSERT_TRUE(dc->SendText(relay::kEndOfStream));
  ASSERT_TRUE(log.WaitFor("joiner close"));
  EXPECT_TRUE(log.WaitFor("tcp dc bridge " + target + " read loop exited: EOF — closing DC"));
  std::lock_guard lk(got.mu);
  EXPECT_EQ(got.bytes, "got 12");
}

// The whole way on real sockets and a real data channel: a local client of
// the joiner's proxy writes a request and shuts down its sending side (as
// nc -N does), and gets the service's answer, as it does through the relay.
TEST_F(Bridges, ProxiedClientHalfCloseGetsTheAnswer) {
  relay::testing::TCPService svc(relay::testing::TCPService::Count);
  const std::string target = svc.Addr();
  serve = [&](webrtc::DataChanPtr dc) {
    if (dc->Label() == "tcp:9") bridgeDCtoTCP(dc, target, Logger());
  };
  ASSERT_TRUE(Open("setup"));  // connects the peers; tcp channels follow on demand
  ASSERT_TRUE(log.WaitFor("joiner open"));
  auto proxy = relay::JoinerProxy::NewJoinerDual(9, "127.0.0.1:1", 0);
  ASSERT_TRUE(proxy) << proxy.error().Text();
  (*proxy)->SetTCPDCDialer([this]() -> base::Result<relay::DCTransportPtr> {
    auto dc = joiner_->CreateDataChannel("tcp:9");
    if (!dc) return base::Fail(dc.error());
    auto open = std::make_shared<std::promise<void>>();
    (*dc)->OnOpen([open] { open->set_value(); });
    if (open->get_future().wait_for(30s) != std::future_status::ready) return base::Fail("tcp DC open timeout");
    return relay::AsDCTransport(*dc);
  });
  for (int round = 0; round < 3; ++round) {
    auto c = net::DialTCP(base::JoinHostPort("127.0.0.1", (*proxy)->LocalPort()), 30s);
    ASSERT_TRUE(c) << c.error().Text();
    (*c)->SetDeadline(base::Clock::now() + 20s);
    const std::string req = Pattern(1000 + round * 40000);
    ASSERT_TRUE((*c)->Write(req));
    ASSERT_TRUE((*c)->CloseWrite());
    std::string answer;
    std::vector<uint8_t> buf(256);
    while (true) {
      auto n = (*c)->Read(buf);
      ASSERT_TRUE(n) << "round " << round << ": " << n.error().Text();
      if (*n == 0) break;
      answer += Str({buf.data(), *n});
    }
    EXPECT_EQ(answer, "got " + std::to_string(req.size())) << "round " << round;
  }
  (*proxy)->Stop();
}

// ---- Dial failures ---------------------------------------------------------

struct DialCase {
  const char* name;
  bool tcp;
};

class DialFailure : public Bridges, public ::testing::WithParamInterface<DialCase> {};

TEST_P(DialFailure, IsLoggedAndClosesTheChannel) {
  std::string target = "no port here";
  if (GetParam().tcp) {
    // A port nobody listens on: bound, then released.
    auto l = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    target = (*l)->Addr();
    ASSERT_TRUE((*l)->Close());
  }
  const std::string prefix = GetParam().tcp ? "tcp dc bridge " : "dc bridge ";
  serve = [&](webrtc::DataChanPtr dc) {
    if (GetParam().tcp) {
      bridgeDCtoTCP(dc, target, Logger());
    } else {
      bridgeDCtoUDP(dc, target, Logger());
    }
  };
  auto dc = Open(GetParam().tcp ? "tcp:3" : "3");
  ASSERT_TRUE(dc);
  ASSERT_TRUE(log.WaitFor("joiner close"));
  auto lines = log.With(prefix + "dial " + target + " failed: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].empty()) << "the cause is part of the line";
  EXPECT_EQ(log.With(prefix + target + " closed by peer").size(), 0u) << "no bridge was made";
}

INSTANTIATE_TEST_SUITE_P(Kinds, DialFailure,
                         ::testing::Values(DialCase{"UDPBadAddress", false}, DialCase{"TCPRefused", true}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- File stream -----------------------------------------------------------

struct FileCase {
  const char* name;
  size_t size;
};

class FileStreamTest : public Bridges, public ::testing::WithParamInterface<FileCase> {
 protected:
  // Streams a file of `size` bytes to the joiner and waits for the channel
  // and the file to be closed; returns the file's content.
  std::string Stream(size_t size) {
    const std::string data = Pattern(size);
    if (!base::AtomicWrite(dir_ / "f", data, 0600)) return "no file";
    serve = [this](webrtc::DataChanPtr dc) {
      auto src = OpenFileSource(dir_ / "f");
      if (!src) {
        log.Add("open failed: " + src.error().Text());
        dc->Close();
        return;
      }
      auto close = std::move(src->close);
      src->close = [this, close] {
        close();
        log.Add("file closed");
      };
      streamFileToDC(dc, std::move(*src));
    };
    auto dc = Open("file:abc");
    EXPECT_TRUE(dc);
    EXPECT_TRUE(log.WaitFor("joiner close"));
    EXPECT_TRUE(log.WaitFor("file closed"));
    EXPECT_EQ(log.Count("file closed"), 1u);
    std::lock_guard lk(got.mu);
    for (auto& m : got.messages) EXPECT_LE(m.size(), kFileChunkSize);
    return data;
  }
  // The most the host's channel ever buffered right after a send.
  uint64_t Peak() {
    auto host = HostChan();
    return host ? host->peak.load() : 0;
  }
  testutil::TempDir dir_{"dcfile"};
};

TEST_P(FileStreamTest, SendsTheWholeFileThenCloses) {
  const std::string data = Stream(GetParam().size);
  std::lock_guard lk(got.mu);
  EXPECT_EQ(got.bytes.size(), data.size());
  EXPECT_EQ(Sha(got.bytes), Sha(data));
  if (data.empty()) {
    EXPECT_TRUE(got.messages.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileStreamTest,
                         ::testing::Values(FileCase{"Empty", 0}, FileCase{"OneChunk", kFileChunkSize}),
                         [](const auto& i) { return std::string(i.param.name); });

// Several MiB: the stream pauses while more than 1 MiB is buffered, so the
// channel never holds more than that plus one chunk, and what arrives is the
// file's bytes in order.
TEST_F(FileStreamTest, LargeFileIsPacedByTheChannelsBuffer) {
  const std::string data = Stream(6 * 1024 * 1024 + 5);
  EXPECT_GT(Peak(), kFileLowThreshold) << "the stream never filled the buffer: pacing was not exercised";
  EXPECT_LE(Peak(), kFilePauseAbove + kFileChunkSize);
  RecordProperty("peak_buffered", std::to_string(Peak()));
  std::lock_guard lk(got.mu);
  ASSERT_LE(got.bytes.size(), data.size());
  EXPECT_EQ(Sha(got.bytes), Sha(std::string_view(data).substr(0, got.bytes.size())));
}

// The whole of a large file must arrive before the close, which the stream
// sends right behind its last chunk.
TEST_F(FileStreamTest, LargeFileArrivesWhole) {
  const std::string data = Stream(6 * 1024 * 1024 + 5);
  std::lock_guard lk(got.mu);
  EXPECT_EQ(got.bytes.size(), data.size());
  EXPECT_EQ(Sha(got.bytes), Sha(data));
}

// Fetches one after another on one connection, read the way the joiner's
// file sync reads them (a stream reader registered before the channel
// opens, the close taken as the end): every one arrives whole, the small
// ones that open, send and close at once included.
TEST_F(FileStreamTest, ManyFetchesOnOneConnectionEachArriveWhole) {
  const std::vector<size_t> sizes = {1, 700, kFileChunkSize, kFileChunkSize + 1, 70000};
  for (size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_TRUE(base::AtomicWrite(dir_ / std::to_string(i), Pattern(sizes[i]), 0600));
  }
  serve = [this](webrtc::DataChanPtr dc) {
    auto src = OpenFileSource(dir_ / dc->Label().substr(dc->Label().rfind(':') + 1));
    if (!src) {
      dc->Close();
      return;
    }
    streamFileToDC(dc, std::move(*src));
  };
  auto fetch = [this](webrtc::DataChanPtr dc) -> std::string {
    auto reader = relay::NewDCReader(relay::AsDCTransport(dc));
    auto read = std::async(std::launch::async, [reader] {
      std::string out;
      std::vector<uint8_t> buf(32768);
      while (true) {
        auto n = reader->Read(buf);
        if (!n || *n == 0) return out;
        out += Str({buf.data(), *n});
      }
    });
    if (read.wait_for(30s) != std::future_status::ready) (void)reader->Close();  // shows as a short file
    std::string out = read.get();
    dc->Close();
    return out;
  };
  const int kFetches = 300;
  std::vector<std::string> bad;
  for (int f = 0; f < kFetches; ++f) {
    const size_t i = size_t(f) % sizes.size();
    const std::string label = "file:" + std::to_string(f) + ":" + std::to_string(i);
    webrtc::DataChanPtr dc;
    if (f == 0) {
      dc = joiner_->CreateDataChannel(label).value_or(nullptr);
      ASSERT_TRUE(dc);
      auto offer = joiner_->Offer(10s);
      ASSERT_TRUE(offer);
      auto answer = host_->Answer(*offer, 10s);
      ASSERT_TRUE(answer);
      ASSERT_TRUE(joiner_->SetAnswer(*answer));
    } else {
      auto made = joiner_->CreateDataChannel(label);
      ASSERT_TRUE(made) << made.error().Text();
      dc = *made;
    }
    const std::string got = fetch(dc);
    if (got.size() != sizes[i] || Sha(got) != Sha(Pattern(sizes[i])))
      bad.push_back(fmt::format("fetch {} ({} bytes): {} bytes", f, sizes[i], got.size()));
  }
  EXPECT_TRUE(bad.empty()) << bad.size() << " of " << kFetches << " fetches short, first: " << bad[0];
}

// A channel whose close comes without an open (the peer connection went first).
class NeverOpened final : public webrtc::DataChan {
 public:
  std::string Label() const override { return "file:x"; }
  bool IsOpen() const override { return false; }
  bool IsClosed() const override { return true; }
  void OnOpen(std::function<void()>) override {}
  void OnClose(std::function<void()> h) override { h(); }
  void OnMessage(std::function<void(std::span<const uint8_t>, bool)>) override {}
  base::Status Send(std::span<const uint8_t>) override { return base::Fail("closed"); }
  base::Status SendText(std::string_view) override { return base::Fail("closed"); }
  uint64_t BufferedAmount() const override { return 0; }
  void SetBufferedAmountLowThreshold(uint64_t) override {}
  void OnBufferedAmountLow(std::function<void()>) override {}
  void Close() override {}
};

TEST(FileStream, ClosesTheFileWhenTheChannelClosesUnopened) {
  int reads = 0, closes = 0;
  FileSource src{[&](std::span<uint8_t>) -> base::Result<size_t> {
                   ++reads;
                   return 0;
                 },
                 [&] { ++closes; }};
  streamFileToDC(std::make_shared<NeverOpened>(), std::move(src));
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(reads, 0);
}

TEST(FileStream, OpenFileSourceFailsForAMissingFile) {
  testutil::TempDir dir("dcfile");
  auto s = OpenFileSource(dir / "missing");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("missing"), std::string::npos);
}

}  // namespace
}  // namespace api
