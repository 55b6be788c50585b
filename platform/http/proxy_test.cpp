// The reverse proxy between curl / raw sockets / python3-websockets and our
// own servers as targets (plain and TLS).
#include <atomic>

#include "base/trust.h"
#include "platform/http/proxy.h"
#include "platform/http/testing.h"
#include "platform/http/websocket.h"

namespace http {
namespace {

using testing::Shell;

// Waits up to 10 s for a flag.
bool waitFlag(const std::atomic<bool>& f) {
  auto until = base::Clock::now() + std::chrono::seconds(10);
  while (!f.load() && base::Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Reads the flag once more, so one set during the last sleep still counts.
  return f.load();
}

// Answers with the request as the target saw it, one field per line, so a test can search curl's
// output for what the proxy sent. Naming X-Secret in Connection makes that field hop-by-hop on the
// way back.
HandlerPtr headerDump() {
  return MakeHandler([](ResponseWriter& w, Request& r) {
    std::string out = r.method + " " + r.target + "\n";
    for (const auto& [k, v] : r.header.All()) out += k + ": " + v + "\n";
    out += "host=" + r.host + "\n";
    w.Header().Set("Connection", "X-Secret");
    w.Header().Set("X-Secret", "hop");
    w.Header().Set("X-Kept", "yes");
    (void)w.Write(out);
  });
}

// Both directions are checked in one exchange: the body shows the request the target got, and the
// header block that curl prints with -i shows the response after the proxy.
TEST(HttpProxyTest, ForwardsHeadersAndDropsHopByHop) {
  testing::LiveServer upstream(headerDump());
  auto proxy = NewReverseProxy("http://" + upstream.addr + "/base");
  ASSERT_TRUE(proxy) << proxy.error().Text();
  testing::LiveServer front(*proxy);
  auto r = Shell(
      "curl -sS -i --max-time 10 -H 'Connection: keep-alive, X-Drop' -H 'X-Drop: 1' -H 'Keep-Alive: 5' "
      "-H 'X-Forwarded-For: 10.1.1.1' -H 'Host: public.test' 'http://" +
      front.addr + "/p%2Fq/r?a=1&b=%20' 2>&1");
  ASSERT_EQ(r.code, 0) << r.out;
  // %2F must arrive undecoded, as a decoded slash would name a different path.
  EXPECT_NE(r.out.find("GET /base/p%2Fq/r?a=1&b=%20\n"), std::string::npos) << r.out;
  // The first address came with the request; the second is curl's own, appended by the proxy.
  EXPECT_NE(r.out.find("X-Forwarded-For: 10.1.1.1, 127.0.0.1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("X-Forwarded-Host: public.test\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("X-Forwarded-Proto: http\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("host=public.test\n"), std::string::npos) << r.out;
  // The client listed X-Drop in its Connection header, so it must go although it is no standard
  // hop-by-hop field.
  EXPECT_EQ(r.out.find("X-Drop"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Keep-Alive"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("X-Kept: yes"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("X-Secret"), std::string::npos) << r.out;  // named in the target's Connection
}

TEST(HttpProxyTest, HttpsTargetAndUnreachableTarget) {
  testing::TestCA ca;
  testing::LiveServer upstream(headerDump(), {}, testing::TLSFor(ca.Cert("localhost"), {"http/1.1"}));
  // The extra CA is set only while the proxy is built. The request made later still succeeds, so
  // the trust roots have to be taken up in NewReverseProxy and not at each dial.
  base::SetExtraCAFile(ca.caFile());
  auto proxy = NewReverseProxy("https://localhost:" + std::to_string(upstream.port));
  base::SetExtraCAFile(std::nullopt);
  ASSERT_TRUE(proxy);
  testing::LiveServer front(*proxy);
  auto ok = Shell("curl -sS --max-time 10 http://" + front.addr + "/x 2>&1");
  EXPECT_NE(ok.out.find("GET /x\n"), std::string::npos) << ok.out;

  // A target that does not trust-check fails like an unreachable one: 502, empty body.
  auto untrusted = NewReverseProxy("https://localhost:" + std::to_string(upstream.port));
  ASSERT_TRUE(untrusted);
  // Port 0 lets the system pick a free port; closing the listener again leaves an address that
  // refuses connections.
  auto ln = *net::ListenTCP("127.0.0.1:0");
  std::string deadAddr = ln->Addr();
  (void)ln->Close();
  auto down = NewReverseProxy("http://" + deadAddr);
  ASSERT_TRUE(down);
  for (auto h : {*untrusted, *down}) {
    testing::LiveServer f(h);
    auto r = Shell("curl -s --max-time 10 -w '|%{http_code}|%{size_download}' http://" + f.addr + "/x");
    // Nothing stands before the first bar because the body is empty; the fields after it are the
    // status and the body size.
    EXPECT_EQ(r.out, "|502|0");
  }
  EXPECT_FALSE(NewReverseProxy("ftp://x"));
}

// Each direction sends one half and holds back the second until the far end has seen the first. A
// proxy that collected the whole body would leave both ends waiting until the flag times out.
TEST(HttpProxyTest, StreamsLargeBodiesBothWaysWithoutBuffering) {
  // 4 MiB, which is 64 pieces of 64 KiB.
  constexpr size_t kHalf = 4 << 20;
  // Declared before the servers, whose handlers hold references to them, and so destroyed after
  // them.
  std::atomic<bool> clientGotHalf{false}, upstreamGotHalf{false};
  auto mux = std::make_shared<Mux>();
  mux->HandleFunc("/down", [&](ResponseWriter& w, Request&) {
    std::string piece(64 * 1024, 'd');
    for (size_t n = 0; n < kHalf; n += piece.size())
      if (!w.Write(piece)) return;
    (void)w.Flush();
    // Only a proxy that passes bytes on as they come lets the client see this half now.
    if (!waitFlag(clientGotHalf)) return w.Abort();
    for (size_t n = 0; n < kHalf; n += piece.size())
      if (!w.Write(piece)) return;
  });
  mux->HandleFunc("/up", [&](ResponseWriter& w, Request& r) {
    uint8_t buf[65536];
    size_t total = 0;
    for (;;) {
      auto n = r.body->Read(buf);
      if (!n || *n == 0) break;
      total += *n;
      // Set while the client still holds back its second half; the client waits for this flag
      // before it goes on.
      if (total >= kHalf) upstreamGotHalf = true;
    }
    (void)w.Write("got " + std::to_string(total));
  });
  testing::LiveServer upstream(mux);
  auto proxy = NewReverseProxy("http://" + upstream.addr);
  ASSERT_TRUE(proxy);
  testing::LiveServer front(*proxy);

  {
    auto c = *net::DialTCP(front.addr, std::chrono::seconds(10));
    c->SetReadDeadline(base::Clock::now() + std::chrono::seconds(20));
    ASSERT_TRUE(c->Write("GET /down HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string got;
    std::vector<uint8_t> buf(65536);
    size_t headerEnd = std::string::npos;
    for (;;) {
      auto n = c->Read(buf);
      ASSERT_TRUE(n) << n.error().Text();
      if (*n == 0) break;
      got.append(reinterpret_cast<char*>(buf.data()), *n);
      if (headerEnd == std::string::npos) headerEnd = got.find("\r\n\r\n");
      // The count includes the chunk size lines, so it can reach kHalf slightly before that much
      // content has arrived.
      if (headerEnd != std::string::npos && got.size() - headerEnd - 4 >= kHalf) clientGotHalf = true;
    }
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_TRUE(clientGotHalf.load());
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
    // The zero-size chunk is the mark of a complete body; an aborted response would end without
    // it.
    EXPECT_TRUE(got.ends_with("0\r\n\r\n")) << "response cut short";
    // The head and chunk framing come on top of the two halves, hence greater and not equal.
    EXPECT_GT(got.size(), 2 * kHalf);
  }
  {
    auto c = *net::DialTCP(front.addr, std::chrono::seconds(10));
    c->SetDeadline(base::Clock::now() + std::chrono::seconds(20));
    ASSERT_TRUE(c->Write(fmt::format("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", 2 * kHalf)));
    std::string piece(64 * 1024, 'u');
    for (size_t n = 0; n < kHalf; n += piece.size()) ASSERT_TRUE(c->Write(piece));
    EXPECT_TRUE(waitFlag(upstreamGotHalf)) << "the proxy held the request body back";
    for (size_t n = 0; n < kHalf; n += piece.size()) ASSERT_TRUE(c->Write(piece));
    std::string got;
    uint8_t buf[4096];
    // The request does not ask for the connection to be closed, so the loop stops at the expected
    // total, 8388608, instead of waiting for the end of the stream.
    while (got.find("got ") == std::string::npos || !got.ends_with(std::to_string(2 * kHalf))) {
      auto n = c->Read(buf);
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_NE(got.find("got " + std::to_string(2 * kHalf)), std::string::npos) << got;
  }
}

// A real WebSocket client talks through the proxy, so the 101 answer, messages both ways and the
// close all have to cross it.
TEST(HttpProxyTest, PassesWebSocketUpgradeThrough) {
  auto mux = std::make_shared<Mux>();
  mux->HandleFunc("/ws", [](ResponseWriter& w, Request& r) {
    auto ws = Upgrade(w, r);
    if (!ws) return;
    for (;;) {
      auto m = (*ws)->ReadMessage();
      if (!m) return;
      // The echoed X-Forwarded-For proves that the upgrade request went through the proxy's head
      // building and did not reach the target directly.
      if (!(*ws)->WriteText("echo " + m->second + " via " + r.header.Get("X-Forwarded-For"))) return;
    }
  });
  testing::LiveServer upstream(mux);
  auto proxy = NewReverseProxy("http://" + upstream.addr);
  ASSERT_TRUE(proxy);
  testing::LiveServer front(*proxy);
  // The process id keeps test runs going on at the same time from overwriting each other's script.
  std::string script = "/tmp/lw_ws_proxy_" + std::to_string(::getpid()) + ".py";
  testing::WriteText(script, R"PY(
import asyncio, sys, websockets
async def main(url):
    async with websockets.connect(url) as ws:
        for m in ["one", "two"]:
            await ws.send(m)
            print(await ws.recv())
        await ws.close(4001, "bye")
        print("close", ws.close_code)
asyncio.run(main(sys.argv[1]))
)PY");
  auto r = Shell("timeout 20 " + testing::Python() + " " + script + " ws://" + front.addr + "/ws 2>&1");
  std::filesystem::remove(script);
  // Close code 4001 comes back to the client, so the closing exchange passed through before the
  // connections were shut.
  EXPECT_EQ(r.out, "echo one via 127.0.0.1\necho two via 127.0.0.1\nclose 4001\n");
}

}  // namespace
}  // namespace http
