/*
 * Checks the PROXY v2 header code and the splice byte for byte against hex text, through a fake
 * connection, and over loopback sockets with threads at the far ends. A real nginx also reads the
 * header that ProxyTo writes, so the encoder is judged by more than the decoder next to it.
 * Listeners ask for port 0 and the dialling side takes the real address from them. Where a thread
 * hands back a value, it is joined before that value is read.
 */
#include "forward/forward.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "base/file.h"
#include "tests/testutil.h"

using namespace std::chrono_literals;

namespace {
// An empty string gives no address, which the tables use to ask for a LOCAL header. Text that does
// not parse gives none too, without an error.
forward::AddrPort EP(const char* s) { return forward::ParseAddrPort(s); }

std::string hexOf(const base::Bytes& b) { return base::HexEncode(b); }
// This copy of the signature is separate from the one in forward.cpp, so changing a byte there
// fails the tests.
const std::string kSig = "0d0a0d0a000d0a515549540a";

// A fake Conn with fixed addresses whose writes can fail.
class FakeConn : public net::Conn {
 public:
  FakeConn(std::string local, std::string remote, bool failWrite = false)
      : local_(std::move(local)), remote_(std::move(remote)), failWrite_(failWrite) {}
  // Zero bytes mean end of stream, so a copy that reads from this connection ends at once.
  base::Result<size_t> Read(std::span<uint8_t>) override { return size_t(0); }
  base::Result<size_t> Write(std::span<const uint8_t> b) override {
    // Counted before the failure check, so a failed attempt is a write too.
    writes++;
    if (failWrite_) return base::Fail("write: broken pipe");
    written.insert(written.end(), b.begin(), b.end());
    return b.size();
  }
  base::Status Close() override {
    closed = true;
    return {};
  }
  // Leaves closed alone, so that flag proves a full Close.
  base::Status CloseWrite() override { return {}; }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  bool closed = false;
  int writes = 0;
  base::Bytes written;

 private:
  std::string local_, remote_;
  bool failWrite_;
};
}  // namespace

TEST(ProxyV2, EncodeShapes) {
  struct {
    const char *src, *dst;
    std::string want;
  } cases[] = {
      {"203.0.113.5:40000", "10.201.0.1:25",
       kSig + "21"
              "11"
              "000c"
              "cb007105"
              "0ac90001"
              "9c40"
              "0019"},
      {"", "10.201.0.1:25", kSig + "20000000"},
      {"[2001:db8::1]:443", "10.0.0.1:80",
       kSig + "21"
              "21"
              "0024"
              "20010db8000000000000000000000001"
              "00000000000000000000ffff0a000001"
              "01bb"
              "0050"},
      {"[::ffff:1.2.3.4]:1", "[::ffff:5.6.7.8]:2",
       kSig + "21"
              "11"
              "000c"
              "01020304"
              "05060708"
              "0001"
              "0002"},
  };
  for (auto& c : cases) {
    auto b = forward::EncodeV2(EP(c.src), EP(c.dst));
    EXPECT_EQ(hexOf(b), c.want) << c.src << " -> " << c.dst;
  }
  EXPECT_EQ(forward::EncodeV2(EP("1.2.3.4:5"), EP("6.7.8.9:10")).size(), 28u);
  EXPECT_EQ(forward::EncodeV2(EP("[::1]:5"), EP("[::1]:10")).size(), 52u);
}

TEST(ProxyV2, HeaderForNonIPAddressIsLocal) {
  FakeConn c("10.0.0.1:80", "pipe");
  auto h = forward::HeaderFor(c);
  // "pipe" has no IP and port, so the source is none. The destination is valid, but half a pair is
  // not sent, hence the 16 bytes below.
  EXPECT_FALSE(h.Src);
  EXPECT_EQ(forward::EncodeV2(h.Src, h.Dst).size(), 16u);
  EXPECT_TRUE(EP("[fe80::1%eth0]:22"));  // zone dropped
}

TEST(ProxyV2, FailedHeaderWriteClosesBoth) {
  auto client = std::make_shared<FakeConn>("10.0.0.1:80", "1.2.3.4:5");
  auto up = std::make_shared<FakeConn>("x:1", "y:2", true);
  // The header write fails before Splice is reached, so no bytes are copied and both closes come
  // from ProxyTo itself.
  auto st = forward::ProxyTo(client, up);
  EXPECT_FALSE(st);
  EXPECT_TRUE(client->closed);
  EXPECT_TRUE(up->closed);
  EXPECT_EQ(up->writes, 1);  // the header goes in a single write
}

// client <-> [ln accepts, splices] <-> echo-ish upstream
TEST(Splice, HalfClosePassesOnWhileReverseFlows) {
  auto upLn = *net::ListenTCP("127.0.0.1:0");
  auto frontLn = *net::ListenTCP("127.0.0.1:0");
  std::thread upstream([&] {
    auto c = *upLn->Accept();
    std::string got;
    uint8_t buf[1024];
    for (;;) {
      auto n = c->Read(buf);
      // The end seen here is the client's half-close, passed on by the splice. If it were not
      // passed on, this read would keep waiting and no answer would be sent.
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    // The client's end of stream reached us; the answer still goes back.
    (void)c->Write("got:" + got);
    (void)c->Close();
  });
  std::thread front([&] {
    auto c = *frontLn->Accept();
    auto u = *net::DialTCP(upLn->Addr(), 10s);
    forward::Splice(c, u);
  });
  // The client talks only to the front listener; the splice makes the second connection to the
  // upstream.
  auto cl = *net::DialTCP(frontLn->Addr(), 10s);
  (void)cl->Write(std::string_view("hello"));
  (void)cl->CloseWrite();
  std::string answer;
  uint8_t buf[64];
  // The client has ended its sending side but can still read. The loop stops when the upstream's
  // close arrives as an end of stream.
  for (;;) {
    auto n = cl->Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    answer.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(answer, "got:hello");
  upstream.join();
  // Splice returns only after both directions have ended, so this join also shows that it
  // finishes.
  front.join();
}

// nginx with proxy_protocol behind our ProxyTo reports the original client.
class NginxProxyProtocol : public ::testing::TestWithParam<const char*> {};

TEST_P(NginxProxyProtocol, ReportsOriginalClient) {
  LW_REQUIRE_PEER(testutil::Have("nginx") && testutil::Have("curl"), "nginx or curl missing");
  std::string frontAddr = GetParam();
  testutil::TempDir d("nginx");
  auto probe = *net::ListenTCP("127.0.0.1:0");
  // The nginx configuration needs a port number in advance, so a listener borrows a free one and
  // is closed before nginx has to bind it.
  std::string port = probe->Addr().substr(probe->Addr().rfind(':') + 1);
  (void)probe->Close();
  // The temporary paths point into the test's own folder, so nginx needs no access to its default
  // ones. With "daemon off" it stays in the foreground as the started process. The response body
  // holds the address and port taken from the PROXY header, not those of the socket.
  std::ofstream(d / "nginx.conf") << "worker_processes 1; daemon off; pid " << (d / "nginx.pid") << "; error_log "
                                  << (d / "error.log") << ";\n"
                                  << "events { worker_connections 64; }\n"
                                  << "http { access_log off; client_body_temp_path " << (d / "b")
                                  << "; proxy_temp_path " << (d / "p") << "; fastcgi_temp_path " << (d / "f")
                                  << "; uwsgi_temp_path " << (d / "u") << "; scgi_temp_path " << (d / "s") << ";\n"
                                  << " server { listen 127.0.0.1:" << port << " proxy_protocol;\n"
                                  << "  location / { return 200 \"$proxy_protocol_addr $proxy_protocol_port\"; } } }\n";
  // exec replaces the shell, so the process held here is nginx itself.
  testutil::Process nginx("exec nginx -p " + d.path + " -c " + (d / "nginx.conf") + " 2>" + (d / "stderr"));
  std::string upAddr = "127.0.0.1:" + port;
  // The probe only connects and sends no header, which is enough to learn that the port is being
  // served.
  ASSERT_TRUE(testutil::ReadyUnlessExited(nginx, [&] { return net::DialTCP(upAddr, 1s).has_value(); }))
      << base::ReadFile(d / "stderr").value_or("");
  auto frontLn = net::ListenTCP(frontAddr);
  ASSERT_TRUE(frontLn) << frontLn.error().Text();
  std::string clientPort;
  std::thread front([&] {
    auto c = *(*frontLn)->Accept();
    // This is the port curl connected from. The connection to nginx has another, so nginx can
    // answer with this one only by reading it from the header.
    clientPort = c->RemoteAddr().substr(c->RemoteAddr().rfind(':') + 1);
    auto u = *net::DialTCP(upAddr, 10s);
    (void)forward::ProxyTo(c, u);
  });
  std::string url = "http://" + (*frontLn)->Addr() + "/";
  // -g turns off curl's globbing, which would otherwise take the brackets of an IPv6 address for a
  // range.
  auto out = testutil::Run("curl -s --max-time 30 -g " + url);
  // clientPort is written by the thread, so it may be read only after this join.
  front.join();
  // nginx prints an IPv6 address without brackets.
  std::string host = frontAddr.rfind("[", 0) == 0 ? "::1" : "127.0.0.1";
  EXPECT_EQ(out.out, host + " " + clientPort);
}

// Only the front listener changes family. nginx listens on IPv4 both times, so the second run
// carries IPv6 addresses over an IPv4 connection.
INSTANTIATE_TEST_SUITE_P(Families, NginxProxyProtocol, ::testing::Values("127.0.0.1:0", "[::1]:0"));

// Incoming headers: what the accepting side makes of the first bytes.
TEST(ProxyV2, DecodeAcceptsWhatEncodeWritesAndRefusesMalformed) {
  auto hex = [](std::string_view h) { return *base::HexDecode(h); };
  // In the TLV case length 000f is 15: 12 bytes of addresses and ports, then 3 of TLV. The unix
  // case needs 00d8, or 216 bytes, which is 432 hex digits. Length 000d promises 13 bytes where 12
  // follow, and a mismatch is refused even though the addresses are complete.
  struct {
    const char* name;
    base::Bytes in;
    std::string src, dst;  // "" = none; "bad" = malformed
  } cases[] = {
      {"v4", forward::EncodeV2(EP("203.0.113.5:40000"), EP("10.201.0.1:443")), "203.0.113.5:40000",
       "10.201.0.1:443"},
      {"v6", forward::EncodeV2(EP("[2001:db8::1]:5"), EP("[2001:db8::2]:443")), "[2001:db8::1]:5",
       "[2001:db8::2]:443"},
      {"v4 mapped in v6", forward::EncodeV2(EP("[2001:db8::1]:5"), EP("10.0.0.1:80")), "[2001:db8::1]:5",
       "10.0.0.1:80"},
      {"local", forward::EncodeV2(std::nullopt, std::nullopt), "", ""},
      {"v4 with a TLV after the addresses", hex(kSig + "2111000f" "01020304" "05060708" "0001" "0002" "030000"),
       "1.2.3.4:1", "5.6.7.8:2"},
      {"unix family: no IP", hex(kSig + "213100d8" + std::string(432, '0')), "", ""},
      {"unspecified family", hex(kSig + "21000000"), "", ""},
      {"version 1 nibble", hex(kSig + "1111000c" "01020304" "05060708" "0001" "0002"), "bad", ""},
      {"command 2", hex(kSig + "2211000c" "01020304" "05060708" "0001" "0002"), "bad", ""},
      {"family 4", hex(kSig + "2141000c" "01020304" "05060708" "0001" "0002"), "bad", ""},
      {"v4 too short for its addresses", hex(kSig + "21110008" "01020304" "05060708"), "bad", ""},
      {"v6 too short for its addresses", hex(kSig + "2121000c" "01020304" "05060708" "0001" "0002"), "bad", ""},
      {"length larger than the bytes", hex(kSig + "2111000d" "01020304" "05060708" "0001" "0002"), "bad", ""},
      {"signature off by one byte", hex("0d0a0d0a000d0a515549540b" "2111000c" "01020304" "05060708" "0001" "0002"),
       "bad", ""},
      {"only the signature", hex(kSig), "bad", ""},
  };
  for (auto& c : cases) {
    auto h = forward::DecodeV2(c.in);
    if (c.src == "bad") {
      ASSERT_FALSE(h) << c.name;
      // The kind is checked as well as the failure, because callers use it to tell a bad header
      // from a failed read.
      EXPECT_TRUE(forward::IsMalformedV2(h.error())) << c.name;
      continue;
    }
    ASSERT_TRUE(h) << c.name << ": " << h.error().Text();
    EXPECT_EQ(h->Src ? h->Src->String() : "", c.src) << c.name;
    EXPECT_EQ(h->Dst ? h->Dst->String() : "", c.dst) << c.name;
  }
}

// Over a real socket, with the bytes arriving in pieces: the header is taken
// off and every byte after it is handed back; a stream without one loses
// nothing.
TEST(ProxyV2, ReadTakesTheHeaderOffAStreamInAnyPieces) {
  base::Bytes header = forward::EncodeV2(EP("198.51.100.7:5555"), EP("10.0.0.1:443"));
  std::string hdr(header.begin(), header.end());
  // The signature starts with a blank line, so "\r\n\r\nGET /" matches four bytes and differs at
  // the fifth. Five matching bytes before the end are still no header, while 20 bytes contain the
  // full signature and so count as cut short. Explicit lengths keep the embedded zero byte: 5 for
  // the input, 7 with "-|" in front.
  struct {
    const char* name;
    std::vector<std::string> pieces;  // written in turn, then the writer half-closes
    std::string want;  // "src|what follows", "-|..." when no header, "bad" when malformed
  } cases[] = {
      {"header and data at once", {hdr + "\x16\x03\x01hello"}, "198.51.100.7:5555|\x16\x03\x01hello"},
      {"header byte by byte, then data", [&] {
         std::vector<std::string> v;
         // Single bytes make ReadV2 go round its loop with part of a signature, then part of the
         // fixed fields, then part of the addresses.
         for (char ch : hdr) v.push_back(std::string(1, ch));
         v.push_back("GET / HTTP/1.1\r\n");
         return v;
       }(), "198.51.100.7:5555|GET / HTTP/1.1\r\n"},
      {"header then end of stream", {hdr}, "198.51.100.7:5555|"},
      {"TLS record", {"\x16\x03\x01\x02\x00"}, "-|\x16\x03\x01\x02\x00"},
      {"HTTP request", {"GET / HTTP/1.1\r\n"}, "-|GET / HTTP/1.1\r\n"},
      {"blank line then request", {"\r\n\r\nGET /"}, "-|\r\n\r\nGET /"},
      {"signature prefix then end of stream", {std::string("\r\n\r\n\0", 5)}, std::string("-|\r\n\r\n\0", 7)},
      {"empty stream", {}, "-|"},
      {"header cut short", {hdr.substr(0, 20)}, "bad"},
  };
  auto ln = *net::ListenTCP("127.0.0.1:0");
  for (auto& c : cases) {
    // Connecting before accepting works on one thread, because the system completes the connection
    // in the listener's queue.
    auto cl = *net::DialTCP(ln->Addr(), 10s);
    auto sv = *ln->Accept();
    std::thread w([&] {
      for (auto& p : c.pieces) {
        (void)cl->Write(p);
        std::this_thread::sleep_for(1ms);  // pacing, so pieces tend to arrive apart
      }
      (void)cl->CloseWrite();
    });
    // Bounds the wait, so a ReadV2 that asks for more than it needs ends in an error and does not
    // hang the test.
    sv->SetReadDeadline(base::Clock::now() + 30s);
    base::Bytes rest;
    auto h = forward::ReadV2(*sv, rest);
    std::string got;
    if (!h) {
      got = forward::IsMalformedV2(h.error()) ? "bad" : "error: " + h.error().Text();
    } else {
      // What ReadV2 handed back, then what it left on the stream.
      got = (*h && (*h)->Src ? (*h)->Src->String() : "-") + "|" + std::string(rest.begin(), rest.end());
      uint8_t buf[256];
      // How many later bytes ReadV2 already took depends on timing, so the remainder is read up to
      // the half-close and appended. Only the joined text is fixed.
      for (;;) {
        auto n = sv->Read(buf);
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<char*>(buf), *n);
      }
    }
    // The writer still uses cl, so it must finish before the connection is closed below.
    w.join();
    EXPECT_EQ(got, c.want) << c.name;
    (void)cl->Close();
    (void)sv->Close();
  }
}
