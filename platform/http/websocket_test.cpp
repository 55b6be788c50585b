// WebSocket against python3-websockets in both roles: our server with a
// Python client, our wss:// client with a Python TLS server.
#include <atomic>
#include <set>

#include "base/trust.h"
#include "platform/http/testing.h"
#include "platform/http/websocket.h"

namespace http {
namespace {

using testing::Shell;
using testing::TestCA;

const char* kPyClient = R"PY(
import asyncio, sys, websockets
async def main(url):
    async with websockets.connect(url, max_size=None) as ws:
        await ws.send("hello")
        print("text", await ws.recv())
        await ws.send(b"\x00\x01\x02")
        print("binary", (await ws.recv()).hex())
        pong = await ws.ping(b"p1")
        await asyncio.wait_for(pong, 5)
        print("pong ok")
        await ws.send("z" * 60000)
        print("near-limit", len(await ws.recv()))
        await ws.send("a" * (1 << 20))
        try:
            await asyncio.wait_for(ws.recv(), 5)
            print("not refused")
        except websockets.ConnectionClosed as e:
            print("closed", e.rcvd.code if e.rcvd else None)
    async with websockets.connect(url) as ws:
        await ws.send("bye")
        try:
            await asyncio.wait_for(ws.recv(), 5)
        except websockets.ConnectionClosed as e:
            print("server closed", e.rcvd.code, e.rcvd.reason)
asyncio.run(main(sys.argv[1]))
)PY";

TEST(HttpWebSocketTest, ServerEchoesPythonClientAndRefusesOversizedMessage) {
  std::mutex mu;
  std::vector<WSCloseInfo> ends;
  auto mux = std::make_shared<Mux>();
  mux->HandleFunc("/ws", [&](ResponseWriter& w, Request& r) {
    auto ws = Upgrade(w, r, WSOptions{.max_message = 64 * 1024});
    if (!ws) return;
    for (;;) {
      auto m = (*ws)->ReadMessage();
      if (!m) {
        std::lock_guard l(mu);
        const auto* ci = m.error().As<WSCloseInfo>();
        ends.push_back(ci ? *ci : WSCloseInfo{0, m.error().Text()});
        return;
      }
      if (m->second == "bye") {
        (void)(*ws)->Close(4000, "done");
        return;
      }
      if (!(*ws)->WriteMessage(m->first, m->second)) return;
    }
  });
  testing::LiveServer s(mux);
  std::string script = "/tmp/lw_ws_client_" + std::to_string(::getpid()) + ".py";
  testing::WriteText(script, kPyClient);
  auto r = Shell("timeout 30 " + testing::Python() + " " + script + " ws://" + s.addr + "/ws 2>&1");
  std::filesystem::remove(script);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out,
            "text hello\nbinary 000102\npong ok\nnear-limit 60000\nclosed 1009\nserver closed 4000 done\n");
  std::lock_guard l(mu);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].code, kCloseTooBig);

  // Not an upgrade: the standard refusal.
  auto plain = Shell("curl -s -o /dev/null -w '%{http_code}' http://" + s.addr + "/ws");
  EXPECT_EQ(plain.out, "400");
}

const char* kPyServer = R"PY(
import asyncio, ssl, sys, websockets
done = None
async def handler(ws, path):
    try:
        async for m in ws:
            if m == "big":
                await ws.send("y" * (1 << 20))
            else:
                await ws.send(path + " " + m)
    except websockets.ConnectionClosed:
        pass
    print("closed", ws.close_code, flush=True)
    done.set_result(None)
async def main():
    global done
    done = asyncio.get_running_loop().create_future()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, max_size=None) as srv:
        print(srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.wait_for(done, 30)
asyncio.run(main())
)PY";

TEST(HttpWebSocketTest, WssClientTalksToPythonServer) {
  TestCA ca;
  std::string base = ca.Issue("localhost");
  std::string script = ca.dir() + "/server.py";
  testing::WriteText(script, kPyServer);
  FILE* py = ::popen(("timeout 40 " + testing::Python() + " " + script + " " + base + ".pem " + base + ".key 2>&1").c_str(), "r");
  ASSERT_NE(py, nullptr);
  char line[256] = {0};
  ASSERT_NE(fgets(line, sizeof line, py), nullptr);
  int port = std::atoi(line);
  ASSERT_GT(port, 0) << line;
  std::string url = "wss://localhost:" + std::to_string(port) + "/echo";
  auto bg = base::Context::Background();

  // Without the test CA the certificate is refused.
  base::SetExtraCAFile("");
  auto refused = DialWebSocket(bg, url);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("certificate verify failed"), std::string::npos) << refused.error().Text();

  base::SetExtraCAFile(ca.caFile());
  WSDialOptions opts;
  opts.ws.max_message = 64 * 1024;
  auto ws = DialWebSocket(bg, url, opts);
  base::SetExtraCAFile(std::nullopt);
  ASSERT_TRUE(ws) << ws.error().Text();

  // Several writers at once: every message arrives whole.
  std::atomic<int> pongs{0};
  (*ws)->SetPongHandler([&](std::string_view p) {
    if (p == "hb") pongs++;
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; t++)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        ASSERT_TRUE((*ws)->WriteText(fmt::format("{}-{}-{}", t, i, std::string(1000 + i * 37, 'q'))));
        if (i % 10 == 0) {
          ASSERT_TRUE((*ws)->Ping("hb"));
        }
      }
    });
  std::set<std::string> got;
  for (int i = 0; i < 200; i++) {
    auto m = (*ws)->ReadMessage();
    ASSERT_TRUE(m) << m.error().Text();
    ASSERT_TRUE(m->second.starts_with("/echo ")) << m->second.substr(0, 40);
    got.insert(m->second.substr(6, m->second.find('-', m->second.find('-') + 1) - 6));
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(got.size(), 200u);

  // A 1 MiB message over our 64 KiB limit: refused with 1009.
  ASSERT_TRUE((*ws)->WriteText("big"));
  auto big = (*ws)->ReadMessage();
  ASSERT_FALSE(big);
  ASSERT_NE(big.error().As<WSCloseInfo>(), nullptr) << big.error().Text();
  EXPECT_EQ(big.error().As<WSCloseInfo>()->code, kCloseTooBig);
  EXPECT_EQ(pongs.load(), 20);

  std::string rest;
  while (fgets(line, sizeof line, py)) rest += line;
  ::pclose(py);
  EXPECT_EQ(rest, "closed 1009\n");
}

}  // namespace
}  // namespace http
