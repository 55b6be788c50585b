// WebSocket against python3-websockets in both roles (our server with a
// Python client, our wss:// client with a Python TLS server), and our server
// against a raw Python socket client that sends what a library would not:
// broken close frames, bad UTF-8, reserved opcodes, floods of pings, silence.
#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <set>

#include "base/encoding.h"
#include "base/json.h"
#include "base/trust.h"
#include "platform/http/testing.h"
#include "platform/http/websocket.h"
#include "tests/testutil.h"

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
  EXPECT_EQ(r.out, "text hello\nbinary 000102\npong ok\nnear-limit 60000\nclosed 1009\nserver closed 4000 done\n");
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
  FILE* py = ::popen(
      ("timeout 40 " + testing::Python() + " " + script + " " + base + ".pem " + base + ".key 2>&1").c_str(), "r");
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

// A raw client: frames built by hand, masked as a client must. Modes:
//   cases FILE    for each case in the JSON file, a fresh connection to
//                 /ws/<name>; sends the frames, prints what the server sends
//                 back up to its close frame, one line per case
//   silent        upgrades, never writes, prints what arrives until the end
//   pingflood N FLAG  sends N pings and a text without reading anything; once
//                 FLAG exists, reads until the pong of the last ping arrives,
//                 then closes
//   noread FLAG   upgrades and reads nothing until FLAG exists
const char* kPyRaw = R"PY(
import base64, json, os, socket, struct, sys, time
addr = sys.argv[1]
host, port = addr.rsplit(":", 1)

class Conn:
    def __init__(self, path, rcvbuf=None):
        self.s = socket.socket()
        if rcvbuf:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.s.settimeout(20)
        self.s.connect((host, int(port)))
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, addr, key)).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            d = self.s.recv(4096)
            if not d:
                raise EOFError
            self.buf += d
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101"), head

    @staticmethod
    def frame(op, payload, fin=True):
        mask = os.urandom(4)
        b0 = (0x80 if fin else 0) | op
        n = len(payload)
        if n < 126:
            h = bytes([b0, 0x80 | n])
        elif n < 65536:
            h = bytes([b0, 0x80 | 126]) + struct.pack("!H", n)
        else:
            h = bytes([b0, 0x80 | 127]) + struct.pack("!Q", n)
        return h + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

    def readn(self, n):
        while len(self.buf) < n:
            d = self.s.recv(65536)
            if not d:
                raise EOFError
            self.buf += d
        r, self.buf = self.buf[:n], self.buf[n:]
        return r

    def next(self):
        b0, b1 = self.readn(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self.readn(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self.readn(8))[0]
        return b0 & 0x0F, self.readn(n)

    # What the server sends, up to and including its close frame.
    def transcript(self):
        out = []
        names = {1: "text", 2: "binary", 9: "ping", 10: "pong"}
        try:
            while True:
                op, p = self.next()
                if op == 8:
                    out.append("close %s" % (struct.unpack("!H", p[:2])[0] if len(p) >= 2 else "none"))
                    break
                out.append("%s %s" % (names.get(op, "op%d" % op), p.hex()))
        except EOFError:
            out.append("eof")
        except socket.timeout:
            out.append("timeout")
        return out

def wait_flag(flag):
    end = time.time() + 30
    while not os.path.exists(flag) and time.time() < end:
        time.sleep(0.01)

mode = sys.argv[2]
if mode == "cases":
    for case in json.load(open(sys.argv[3])):
        c = Conn("/ws/" + case["name"])
        for f in case["frames"]:
            c.s.sendall(Conn.frame(f["op"], bytes.fromhex(f["hex"]), f["fin"]))
        print(case["name"] + ": " + "; ".join(c.transcript()), flush=True)
        c.s.close()
elif mode == "silent":
    c = Conn("/ws/silent")
    print("; ".join(c.transcript()))
elif mode == "pingflood":
    n, flag = int(sys.argv[3]), sys.argv[4]
    c = Conn("/ws/pingflood", rcvbuf=4096)
    c.s.sendall(b"".join(Conn.frame(9, b"%08d" % i + b"." * 117) for i in range(n)))
    c.s.sendall(Conn.frame(1, b"after pings"))
    wait_flag(flag)
    last, pongs = b"%08d" % (n - 1) + b"." * 117, 0
    while True:
        op, p = c.next()
        if op == 10:
            pongs += 1
            if p == last:
                break
    c.s.sendall(Conn.frame(8, struct.pack("!H", 1000)))
    print("pongs %d last pong answers the last ping; %s" % (pongs, "; ".join(c.transcript())))
elif mode == "noread":
    c = Conn("/ws/noread", rcvbuf=4096)
    wait_flag(sys.argv[3])
)PY";

// One frame the raw client sends.
struct Frame {
  int op;
  std::string data;
  bool fin = true;
};

Frame Close(int code, std::string reason = {}) {
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return {8, p + reason};
}

struct WSCase {
  std::string name;
  std::vector<Frame> frames;
  std::string reply;   // what the server sends back, as the raw client prints it
  uint16_t serverEnd;  // the close code ReadMessage returns on the server
};

// A server on loopback whose handler, per path, echoes messages and records
// how ReadMessage ended.
struct EchoServer {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, base::Error> ends;
  std::map<std::string, std::vector<std::string>> got;
  int running = 0;  // handlers that have not returned
  std::unique_ptr<testing::LiveServer> live;

  explicit EchoServer(WSOptions o, bool echo = true, std::shared_ptr<net::TLSServer> tls = nullptr) {
    auto mux = std::make_shared<Mux>();
    mux->HandleFunc("/ws/", [this, o, echo](ResponseWriter& w, Request& r) {
      {
        std::lock_guard l(mu);
        running++;
      }
      serve(w, r, o, echo);
      std::lock_guard l(mu);
      running--;
      cv.notify_all();
    });
    live = std::make_unique<testing::LiveServer>(mux, ServerOptions{}, std::move(tls));
  }
  // The handlers end with their connections, which the peers have closed.
  ~EchoServer() {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(20), [&] { return running == 0; });
  }

  void serve(ResponseWriter& w, Request& r, WSOptions o, bool echo) {
    auto ws = Upgrade(w, r, o);
    if (!ws) return;
    for (;;) {
      auto m = (*ws)->ReadMessage();
      {
        std::lock_guard l(mu);
        if (!m) {
          ends.emplace(r.path, m.error());
          cv.notify_all();
          return;
        }
        got[r.path].push_back(m->second);
        cv.notify_all();
      }
      if (echo && !(*ws)->WriteMessage(m->first, m->second)) return;
    }
  }

  // How the connection on `path` ended, waiting for it at most `limit`.
  std::optional<base::Error> End(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock l(mu);
    cv.wait_for(l, limit, [&] { return ends.contains(path); });
    if (!ends.contains(path)) return std::nullopt;
    return ends.at(path);
  }
  bool Got(const std::string& path, const std::string& msg, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] {
      auto it = got.find(path);
      return it != got.end() && std::find(it->second.begin(), it->second.end(), msg) != it->second.end();
    });
  }
};

uint16_t EndCode(const base::Error& e) {
  const auto* ci = e.As<WSCloseInfo>();
  return ci ? ci->code : 0;
}

class HttpWebSocketRawTest : public ::testing::Test {
 protected:
  void SetUp() override { LW_REQUIRE_PEER(testutil::Have(testing::Python()), "python3 missing"); }
  std::string script() {
    std::string path = dir / "raw.py";
    testing::WriteText(path, kPyRaw);
    return testing::Python() + " " + path;
  }
  testutil::TempDir dir{"ws"};
};

TEST_F(HttpWebSocketRawTest, ProtocolViolationsGetTheirCloseCodes) {
  const std::vector<WSCase> cases = {
      // Close frames: codes a peer may not send, and a one-byte payload.
      {"close-0", {Close(0)}, "close 1002", kCloseProtocolError},
      {"close-999", {Close(999)}, "close 1002", kCloseProtocolError},
      {"close-1004", {Close(1004)}, "close 1002", kCloseProtocolError},
      {"close-1005", {Close(1005)}, "close 1002", kCloseProtocolError},
      {"close-1006", {Close(1006)}, "close 1002", kCloseProtocolError},
      {"close-1015", {Close(1015)}, "close 1002", kCloseProtocolError},
      {"close-1016", {Close(1016)}, "close 1002", kCloseProtocolError},
      {"close-2999", {Close(2999)}, "close 1002", kCloseProtocolError},
      {"close-5000", {Close(5000)}, "close 1002", kCloseProtocolError},
      {"close-65535", {Close(65535)}, "close 1002", kCloseProtocolError},
      {"close-one-byte", {{8, std::string(1, '\x03')}}, "close 1002", kCloseProtocolError},
      {"close-reason-not-utf8", {Close(1000, "a\xc3")}, "close 1007", kCloseInvalidData},
      // Close codes a peer may send are echoed.
      {"close-1000", {Close(1000, "bye")}, "close 1000", kCloseNormal},
      {"close-1003", {Close(1003)}, "close 1003", 1003},
      {"close-1007", {Close(1007)}, "close 1007", 1007},
      {"close-1014", {Close(1014)}, "close 1014", 1014},
      {"close-3000", {Close(3000)}, "close 3000", 3000},
      {"close-4999", {Close(4999)}, "close 4999", 4999},
      {"close-empty", {{8, ""}}, "close none", kCloseNoStatus},
      // Text must be UTF-8, judged across fragments.
      {"text-ff", {{1, "\xff"}}, "close 1007", kCloseInvalidData},
      {"text-overlong", {{1, "\xc0\xaf"}}, "close 1007", kCloseInvalidData},
      {"text-surrogate", {{1, "\xed\xa0\x80"}}, "close 1007", kCloseInvalidData},
      {"text-above-max", {{1, "\xf4\x90\x80\x80"}}, "close 1007", kCloseInvalidData},
      {"text-cut-short", {{1, "ok\xe2\x82"}}, "close 1007", kCloseInvalidData},
      {"text-split-valid", {{1, "\xce", false}, {0, "\xba"}, Close(1000)}, "text ceba; close 1000", kCloseNormal},
      {"text-split-4byte",
       {{1, "\xf0\x9f", false}, {0, "\x98", false}, {0, "\x80"}, Close(1000)},
       "text f09f9880; close 1000",
       kCloseNormal},
      {"text-split-surrogate", {{1, "ab\xed", false}, {0, "\xa0\x80"}}, "close 1007", kCloseInvalidData},
      // Refused as soon as the bad byte arrives, without waiting for the rest.
      {"text-bad-first-fragment", {{1, "\xc0", false}}, "close 1007", kCloseInvalidData},
      {"binary-any-bytes", {{2, "\xff\xfe"}, Close(1000)}, "binary fffe; close 1000", kCloseNormal},
      // Reserved opcodes are not messages.
      {"opcode-3", {{3, "x"}}, "close 1002", kCloseProtocolError},
      {"opcode-7", {{7, "x"}}, "close 1002", kCloseProtocolError},
      {"opcode-B", {{0xB, "x"}}, "close 1002", kCloseProtocolError},
      {"opcode-F", {{0xF, ""}}, "close 1002", kCloseProtocolError},
      {"opcode-B-inside-fragments", {{1, "ab", false}, {0xB, "x"}, {0, "cd"}}, "close 1002", kCloseProtocolError},
      // Control frames inside a fragmented message are fine.
      {"ping-inside-fragments",
       {{1, "ab", false}, {9, "hi"}, {0, "cd"}, Close(1000)},
       "pong 6869; text 61626364; close 1000",
       kCloseNormal},
  };
  EchoServer srv(WSOptions{});
  base::Json list = base::Json::array();
  for (const auto& c : cases) {
    base::Json frames = base::Json::array();
    for (const auto& f : c.frames) frames.push_back({{"op", f.op}, {"hex", base::HexEncode(f.data)}, {"fin", f.fin}});
    list.push_back({{"name", c.name}, {"frames", frames}});
  }
  testing::WriteText(dir / "cases.json", list.dump());
  auto r = testing::Shell("timeout 60 " + script() + " " + srv.live->addr + " cases " + (dir / "cases.json") + " 2>&1");
  ASSERT_EQ(r.code, 0) << r.out;
  std::map<std::string, std::string> replies;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto colon = line.find(": ");
    if (colon != std::string::npos) replies[line.substr(0, colon)] = line.substr(colon + 2);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replies[c.name], c.reply);
    auto end = srv.End("/ws/" + c.name);
    ASSERT_TRUE(end);
    EXPECT_EQ(EndCode(*end), c.serverEnd) << end->Text();
  }
}

TEST_F(HttpWebSocketRawTest, SilentPeerIsClosedByTheReadDeadline) {
  // The read deadline is twenty ping intervals, so the first ping goes out
  // before it even when a loaded machine runs the keep-alive task late.
  EchoServer srv(
      WSOptions{.ping_interval = std::chrono::milliseconds(100), .read_timeout = std::chrono::milliseconds(2000)});
  auto r = testing::Shell("timeout 30 " + script() + " " + srv.live->addr + " silent 2>&1");
  ASSERT_EQ(r.code, 0) << r.out;
  // Pings went out (the peer answered none), then the close for going away.
  EXPECT_TRUE(r.out.starts_with("ping ; ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("close 1001\n")) << r.out;
  auto end = srv.End("/ws/silent");
  ASSERT_TRUE(end);
  EXPECT_TRUE(net::IsTimeout(*end)) << end->Text();
}

TEST_F(HttpWebSocketRawTest, PeerAnsweringPingsStaysOpenPastTheReadDeadline) {
  EchoServer srv(
      WSOptions{.ping_interval = std::chrono::milliseconds(100), .read_timeout = std::chrono::milliseconds(400)});
  // Idle for five read deadlines; only its answers to our pings keep it open.
  testing::WriteText(dir / "idle.py", R"PY(
import asyncio, sys, websockets
async def main(url):
    async with websockets.connect(url, ping_interval=None) as ws:
        await asyncio.sleep(2)
        await ws.send("still here")
        print(await ws.recv())
asyncio.run(main(sys.argv[1]))
)PY");
  auto r = testing::Shell("timeout 30 " + testing::Python() + " " + (dir / "idle.py") + " ws://" + srv.live->addr +
                          "/ws/idle 2>&1");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "still here\n");
}

// A peer that floods pings and reads nothing: its pongs pile up unsent, yet
// the reader goes on (no write deadline here, so only that keeps it going),
// and once the peer reads, the pong it gets last answers its last ping.
TEST_F(HttpWebSocketRawTest, PeerThatNeverReadsCannotBlockTheReaderWithPongs) {
  EchoServer srv(
      WSOptions{.ping_interval = std::chrono::milliseconds(0), .write_timeout = std::chrono::milliseconds(0)},
      /*echo=*/false);
  const int pings = 100000;  // 12 MB of pongs: far more than the socket buffers hold
  std::string flag = dir / "flag";
  testing::RunResult r;
  std::thread py([&] {
    r = testing::Shell("timeout 60 " + script() + " " + srv.live->addr + " pingflood " + std::to_string(pings) + " " +
                       flag + " 2>&1");
  });
  EXPECT_TRUE(srv.Got("/ws/pingflood", "after pings"));
  testing::WriteText(flag, "");
  py.join();
  auto end = srv.End("/ws/pingflood");
  ASSERT_TRUE(end);
  EXPECT_EQ(EndCode(*end), kCloseNormal) << end->Text();
  const std::string& out = r.out;
  int pongs = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "pongs %d", &pongs), 1) << out;
  EXPECT_LT(pongs, pings) << "pongs were queued, not coalesced";
  EXPECT_NE(out.find("last pong answers the last ping; close 1000"), std::string::npos) << out;
}

TEST_F(HttpWebSocketRawTest, PeerThatNeverReadsIsClosedByTheWriteDeadline) {
  std::promise<base::Error> writeErr, readErr;
  auto mux = std::make_shared<Mux>();
  mux->HandleFunc("/ws/noread", [&](ResponseWriter& w, Request& r) {
    auto ws = Upgrade(
        w, r,
        WSOptions{.ping_interval = std::chrono::milliseconds(0), .write_timeout = std::chrono::milliseconds(300)});
    if (!ws) return;
    std::string chunk(64 * 1024, 'x');
    for (;;) {
      if (auto st = (*ws)->WriteText(chunk); !st) {
        writeErr.set_value(st.error());
        break;
      }
    }
    auto m = (*ws)->ReadMessage();
    readErr.set_value(m ? base::Error("read a message") : m.error());
  });
  testing::LiveServer s(mux);
  std::string flag = dir / "flag";
  std::thread py([&] { (void)testing::Shell("timeout 60 " + script() + " " + s.addr + " noread " + flag); });
  auto wf = writeErr.get_future(), rf = readErr.get_future();
  ASSERT_EQ(wf.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(net::IsTimeout(wf.get()));
  // The failed write closed the connection: reading ends at once too.
  ASSERT_EQ(rf.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(rf.get().Text(), "read a message");
  testing::WriteText(flag, "");
  py.join();
}

// The pings of every connection keep going out while one peer reads nothing
// and a write to it is stuck: the keep-alive work those connections share is
// not held up by it.
TEST_F(HttpWebSocketRawTest, PingsKeepFlowingWhileOnePeerStopsReading) {
  const WSOptions o{.ping_interval = std::chrono::milliseconds(50),
                    .read_timeout = std::chrono::milliseconds(0),
                    .write_timeout = std::chrono::milliseconds(30000)};
  std::atomic<int64_t> writeSince{0};  // steady ticks when the current write began, 0 between writes
  std::promise<WebSocketPtr> stuckWS;
  auto mux = std::make_shared<Mux>();
  mux->HandleFunc("/ws/noread", [&](ResponseWriter& w, Request& r) {
    auto ws = Upgrade(w, r, o);
    if (!ws) return;
    stuckWS.set_value(*ws);
    const std::string chunk(64 * 1024, 'x');
    for (;;) {
      writeSince = base::Clock::now().time_since_epoch().count();
      auto st = (*ws)->WriteText(chunk);
      writeSince = 0;
      if (!st) return;
    }
  });
  mux->HandleFunc("/ws/live", [&](ResponseWriter& w, Request& r) {
    auto ws = Upgrade(w, r, o);
    if (!ws) return;
    while ((*ws)->ReadMessage()) {
    }
  });
  testing::LiveServer s(mux);

  constexpr int kLive = 16;
  std::array<std::atomic<int>, kLive> pings{};
  std::vector<WebSocketPtr> live;
  std::vector<std::thread> readers;
  for (int i = 0; i < kLive; i++) {
    auto ws = DialWebSocket(base::Context::Background(), "ws://" + s.addr + "/ws/live");
    ASSERT_TRUE(ws) << ws.error().Text();
    WebSocket* raw = ws->get();
    (*ws)->SetPingHandler([&pings, i, raw](std::string_view p) {
      pings[i]++;
      raw->Pong(p);
      return base::Status{};
    });
    live.push_back(*ws);
    readers.emplace_back([ws = *ws] {
      while (ws->ReadMessage()) {
      }
    });
  }
  std::string flag = dir / "flag";
  std::thread py([&] { (void)testing::Shell("timeout 60 " + script() + " " + s.addr + " noread " + flag); });
  auto stuckF = stuckWS.get_future();
  ASSERT_EQ(stuckF.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  WebSocketPtr stuck = stuckF.get();

  // Wait until a write to the peer that does not read has hung for a while:
  // its own pings now wait behind that write.
  auto stuckFor = [&] {
    int64_t since = writeSince;
    return since == 0 ? base::Clock::duration(0)
                      : base::Clock::now() - base::Clock::time_point(base::Clock::duration(since));
  };
  auto deadline = base::Clock::now() + std::chrono::seconds(20);
  while (stuckFor() < std::chrono::milliseconds(500) && base::Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(stuckFor(), std::chrono::milliseconds(500)) << "the write to the silent peer never blocked";

  std::array<int, kLive> from{};
  for (int i = 0; i < kLive; i++) from[i] = pings[i];
  auto allPinged = [&] {
    for (int i = 0; i < kLive; i++)
      if (pings[i] < from[i] + 3) return false;
    return true;
  };
  deadline = base::Clock::now() + std::chrono::seconds(10);
  while (!allPinged() && base::Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(allPinged()) << "pings stopped while one write was stuck";
  EXPECT_GE(stuckFor(), std::chrono::milliseconds(500)) << "the write ended early: nothing was shown";

  (void)stuck->Close();  // cuts the stuck write short
  testing::WriteText(flag, "");
  py.join();
  for (auto& ws : live) EXPECT_TRUE(ws->Close());
  for (auto& t : readers) t.join();
}

// Messages of every size, each arriving after the one before was read (so
// the reader starts from an empty buffer) and all sent at once (several
// frames in one read), come back whole: in the clear, and over TLS with both
// readers giving back their thread's memory before each wait.
TEST(HttpWebSocketTest, MessagesOfEverySizeComeBackWhole) {
  const std::vector<size_t> sizes = {0,     1,     2,     125,   126,   127,   511,   512,    513,
                                     1024,  4096,  16383, 16384, 16385, 65535, 65536, 65537, 300000};
  auto body = [](size_t n, size_t seed) {
    std::string m(n, '\0');
    for (size_t i = 0; i < n; i++) m[i] = static_cast<char>((i * 31 + seed * 7) & 0xFF);
    return m;
  };
  testing::TestCA ca;
  for (bool lean : {false, true}) {
    SCOPED_TRACE(lean ? "wss, lean waits" : "ws");
    WSOptions so;
    so.lean_wait = lean;
    EchoServer srv(so, true, lean ? testing::TLSFor(ca.Cert("127.0.0.1"), {"http/1.1"}) : nullptr);
    WSDialOptions dial;
    dial.ws.lean_wait = lean;
    dial.tls.ca_file = ca.caFile();
    for (bool pipelined : {false, true}) {
      SCOPED_TRACE(pipelined ? "all at once" : "one at a time");
      auto ws = DialWebSocket(base::Context::Background(),
                              std::string(lean ? "wss://" : "ws://") + srv.live->addr + "/ws/sizes", dial);
      ASSERT_TRUE(ws) << ws.error().Text();
      std::vector<std::string> back;  // the reader's until it ends
      std::atomic<size_t> arrived{0};
      std::thread reader([&] {
        while (back.size() < sizes.size()) {
          auto m = (*ws)->ReadMessage();
          if (!m) return;
          back.push_back(std::move(m->second));
          arrived++;
        }
      });
      for (size_t k = 0; k < sizes.size(); k++) {
        ASSERT_TRUE((*ws)->WriteMessage(WSMessageType::Binary, body(sizes[k], k)));
        if (pipelined) continue;
        auto until = base::Clock::now() + std::chrono::seconds(10);
        while (arrived <= k && base::Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      reader.join();
      ASSERT_EQ(back.size(), sizes.size());
      for (size_t k = 0; k < sizes.size(); k++) {
        EXPECT_EQ(back[k].size(), sizes[k]) << "message " << k;
        EXPECT_TRUE(back[k] == body(sizes[k], k)) << "message " << k << " of " << sizes[k] << " bytes differs";
      }
      EXPECT_TRUE((*ws)->Close());
    }
  }
}

}  // namespace
}  // namespace http
