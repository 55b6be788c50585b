// A long run of our client device against wireguard-go: a steady TCP stream
// for more than three minutes, so the session is rekeyed and the first
// keys expire, with every byte checked at the far end and back.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "wg/netns_test.h"
#include "wg/wg.h"

namespace {

using namespace std::chrono_literals;

uint8_t PatternAt(uint64_t off) { return uint8_t((off * 131) ^ (off >> 9)); }

TEST(Soak, StreamSurvivesRekeying) {
  const std::string why = wgtest::PeerMissing();
  LW_REQUIRE_PEER(why.empty(), why);
  const char* env = std::getenv("LW_SOAK_SECONDS");
  auto duration = std::chrono::seconds(env ? std::atoi(env) : 200);

  auto me = identity::Generate();
  auto node = base::GenerateX25519();
  ASSERT_TRUE(me && node);
  wgtest::GoPeer peer("lwtSoak");
  ASSERT_TRUE(peer.Up(fmt::format("--key {} --port 51850 --addr 10.9.9.1/24 --peer {} --allowed 10.9.9.2/32",
                                  base::Base64Encode(node->priv), base::Base64Encode(me->WGPublic))));
  wgtest::InNetns ns(peer.name());
  ASSERT_TRUE(ns.ok());
  wg::InfraToken tok;
  tok.NodeEndpoint = "127.0.0.1:51850";
  tok.ServerWGPub = node->pub;
  tok.AssignedIP = "10.9.9.2/32";
  auto started = wg::Start(base::Context::Background(), *me, tok);
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  auto m = started->first;

  // An echo server on the node's side (kernel TCP in the namespace).
  auto osl = net::ListenTCP("10.9.9.1:7100");
  ASSERT_TRUE(osl.has_value());
  std::thread echo([l = *osl] {
    auto c = l->Accept();
    if (!c) return;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = (*c)->Read(buf);
      if (!n || *n == 0) break;
      if (!(*c)->Write(std::span<const uint8_t>(buf.data(), *n))) break;
    }
    (void)(*c)->CloseWrite();
  });

  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 20s);
  auto c = m->Dial(ctx, "tcp", "10.9.9.1:7100");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  net::ConnPtr conn = *c;

  // About 2 MB/s, steady, for the whole run.
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> writeFailed{false};
  auto end = std::chrono::steady_clock::now() + duration;
  std::thread writer([&] {
    std::vector<uint8_t> chunk(32768);
    uint64_t off = 0;
    while (std::chrono::steady_clock::now() < end) {
      for (size_t i = 0; i < chunk.size(); i++) chunk[i] = PatternAt(off + i);
      conn->SetWriteDeadline(base::Clock::now() + 30s);
      if (!conn->Write(chunk)) {
        writeFailed = true;
        return;
      }
      off += chunk.size();
      sent = off;
      std::this_thread::sleep_for(15ms);
    }
    (void)conn->CloseWrite();
  });

  // Handshake times seen during the run.
  std::set<int64_t> handshakes;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      if (auto peers = m->Peers(); peers && !peers->empty())
        handshakes.insert(base::UnixSeconds((*peers)[0].LastHandshake));
      std::this_thread::sleep_for(2s);
    }
  });

  uint64_t got = 0;
  bool mismatch = false;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    conn->SetReadDeadline(base::Clock::now() + 30s);
    auto n = conn->Read(buf);
    ASSERT_TRUE(n.has_value()) << "after " << got << " bytes: " << n.error().Text();
    if (*n == 0) break;
    for (size_t i = 0; i < *n && !mismatch; i++) mismatch = buf[i] != PatternAt(got + i);
    ASSERT_FALSE(mismatch) << "corrupt byte near offset " << got;
    got += *n;
  }
  writer.join();
  done = true;
  watcher.join();
  echo.join();
  EXPECT_FALSE(writeFailed.load());
  EXPECT_EQ(got, sent.load());
  EXPECT_GT(got, uint64_t(duration.count()) * 1000000);
  if (duration >= 150s) {
    // The session was renewed at least once (rekey after 120 s).
    EXPECT_GE(handshakes.size(), 2u);
    std::string hs = peer.Wg("show", "latest-handshakes");
    auto tab = hs.find('\t');
    ASSERT_NE(tab, std::string::npos) << hs;
    EXPECT_EQ(std::stoll(hs.substr(tab + 1)), *handshakes.rbegin()) << hs;
  }
  m->Close();
}

}  // namespace
