// A data channel as the relay's transport: two real peer connections of ours
// in one process, and a scripted channel for the text messages our own
// channels never send.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "relay/webrtc_transport.h"
#include "tests/testutil.h"

namespace relay {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

using Log = testutil::EventLog;

TEST(RelayWebRTCTransport, CarriesMessagesBothWaysAndReportsClose) {
  auto api = webrtc::API::New();
  ASSERT_TRUE(api) << api.error().Text();
  Log log;  // outlives the connections, whose Close waits for the handlers
  std::mutex mu;
  DCTransportPtr far;
  auto a = (*api)->NewPeerConn(webrtc::PeerConfig{});
  auto b = (*api)->NewPeerConn(webrtc::PeerConfig{});
  ASSERT_TRUE(a && b);
  (*b)->OnDataChannel([&](webrtc::DataChanPtr dc) {
    auto t = AsDCTransport(dc);
    t->OnMessage([&log, t](std::span<const uint8_t> m) {
      log.Add("b " + Str(m));
      (void)t->Send(Bytes("echo:" + Str(m)));  // the channel is open: it arrived with a message
    });
    t->OnClose([&log] { log.Add("b close"); });
    std::lock_guard lk(mu);
    far = t;
  });
  auto ch = (*a)->CreateDataChannel("tcp:7");
  ASSERT_TRUE(ch);
  (*ch)->OnOpen([&log] { log.Add("a open"); });
  auto near = AsDCTransport(*ch);
  near->OnMessage([&log](std::span<const uint8_t> m) { log.Add("a " + Str(m)); });
  near->OnClose([&log] { log.Add("a close"); });

  auto offer = (*a)->Offer(10s);
  ASSERT_TRUE(offer) << offer.error().Text();
  auto answer = (*b)->Answer(*offer, 10s);
  ASSERT_TRUE(answer) << answer.error().Text();
  ASSERT_TRUE((*a)->SetAnswer(*answer));
  ASSERT_TRUE(log.WaitFor("a open"));

  for (int i = 0; i < 20; ++i) ASSERT_TRUE(near->Send(Bytes("m" + std::to_string(i))));
  ASSERT_TRUE(log.WaitFor("a echo:m19"));
  auto got = log.With("a echo:");
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], "m" + std::to_string(i));

  // A half-close is no message for the far transport, and leaves the
  // channel open both ways.
  ASSERT_TRUE(near->CloseWrite());
  ASSERT_TRUE(near->Send(Bytes("after")));
  ASSERT_TRUE(log.WaitFor("a echo:after"));
  EXPECT_EQ(log.With("b ").size(), 21u) << "the end-of-stream text reached the far transport as data";

  // Closing one end reaches both transports; sending after it fails.
  (*ch)->Close();
  EXPECT_TRUE(log.WaitFor("a close"));
  EXPECT_TRUE(log.WaitFor("b close"));
  EXPECT_FALSE(near->Send(Bytes("late")));
  (*a)->Close();
  (*b)->Close();
}

// A channel that replays a fixed list of messages to its handler.
class ScriptedChan final : public webrtc::DataChan {
 public:
  std::vector<std::pair<std::string, bool>> incoming;
  std::vector<std::string> sent;

  std::string Label() const override { return "scripted"; }
  bool IsOpen() const override { return true; }
  bool IsClosed() const override { return false; }
  void OnOpen(std::function<void()>) override {}
  void OnClose(std::function<void()>) override {}
  void OnMessage(std::function<void(std::span<const uint8_t>, bool)> h) override {
    for (auto& [data, binary] : incoming) h(Bytes(data), binary);
  }
  base::Status Send(std::span<const uint8_t> data) override {
    sent.push_back(Str(data));
    return {};
  }
  base::Status SendText(std::string_view text) override {
    sent.push_back("text " + std::string(text));
    return {};
  }
  uint64_t BufferedAmount() const override { return 0; }
  void SetBufferedAmountLowThreshold(uint64_t) override {}
  void OnBufferedAmountLow(std::function<void()>) override {}
  void Close() override {}
};

TEST(RelayWebRTCTransport, PassesBinaryMessagesOnlyInOrder) {
  auto dc = std::make_shared<ScriptedChan>();
  dc->incoming = {{"one", true}, {"a text", false}, {"", true}, {"two", true}, {"another text", false}};
  std::vector<std::string> got;
  auto t = AsDCTransport(dc);
  t->OnMessage([&](std::span<const uint8_t> m) { got.push_back(Str(m)); });
  EXPECT_EQ(got, (std::vector<std::string>{"one", "", "two"}));
  ASSERT_TRUE(t->Send(Bytes("out")));
  // The end of one direction is the one text message the transport sends.
  ASSERT_TRUE(t->CloseWrite());
  EXPECT_EQ(dc->sent, (std::vector<std::string>{"out", "text " + std::string(kEndOfStream)}));
}

}  // namespace
}  // namespace relay
