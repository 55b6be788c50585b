/*
 * Checks how a Manager talks to its device and its network stack, how Serve and Start build one,
 * and how tokens are stored. The first manager tests put a fake device under it: canned "get" text
 * goes in and parsed ports, peers and handshake ages come out, while the "set" texts it sends are
 * kept and compared word for word. The Serve and Start tests run the devices those functions
 * create, so they read results back through the manager and must close it. Errors are compared by
 * text, which makes their wording part of the contract.
 */
#include "wg/wg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sys/stat.h>

#include "base/crypto.h"

namespace {

using namespace std::chrono_literals;

// A device that answers "get" with fixed text and records "set" texts.
class FakeDevice : public wgdev::Device {
 public:
  std::string get;
  // Kept in call order, since tests pick the entries by index.
  std::vector<std::string> sets;
  base::Status IpcSet(std::string_view text) override {
    // Success is returned whatever the text, so an error from AddPeer or RemovePeer on this device
    // comes from the manager's own checks.
    sets.emplace_back(text);
    return {};
  }
  base::Result<std::string> IpcGet() override { return get; }
  std::string IpcHandle(std::string_view) override { return ""; }
  base::Status Up() override { return {}; }
  void Close() override {}
};

// Only the low four bits of fill count: 10 gives 64 times the digit "a", the hex form of the key
// Key32(10).
std::string Hex32(uint8_t fill) { return std::string(64, "0123456789abcdef"[fill & 15]); }
base::Bytes Key32(uint8_t fill) {
  // Multiplying by 17 repeats the hex digit in both halves of the byte: 10 * 17 = 170 = 0xaa. This
  // keeps Key32 and Hex32 in step for the same fill.
  uint8_t b = uint8_t((fill & 15) * 17);
  return base::Bytes(32, b);
}

TEST(ParseUAPI, Table) {
  struct Case {
    std::string name, text;
    int port;
    std::vector<wg::Peer> peers;
  };
  auto peer = [](uint8_t k, std::string ep, int64_t hs, int64_t rx, int64_t tx) {
    // A handshake second of 0 becomes a default SysTime, the value a peer without a handshake must
    // carry.
    return wg::Peer{Key32(k), std::move(ep), hs ? base::FromUnix(hs) : base::SysTime{}, rx, tx};
  };
  // A public_key line opens a peer, and the lines after it belong to that peer until the next one.
  // After a malformed key they belong to nobody: rx_bytes=99 is lost and the next peer gets only
  // its own 5. Numbers must parse whole, so "12x" counts as 0 and not 12.
  std::vector<Case> cases = {
      {"empty", "", 0, {}},
      {"port only", "private_key=" + Hex32(1) + "\nlisten_port=51820\n", 51820, {}},
      {"two peers",
       "listen_port=7\npublic_key=" + Hex32(1) +
           "\nendpoint=1.2.3.4:5\nlast_handshake_time_sec=100\nrx_bytes=10\n"
           "tx_bytes=20\npublic_key=" +
           Hex32(2) + "\nlast_handshake_time_sec=200\n",
       7,
       {peer(1, "1.2.3.4:5", 100, 10, 20), peer(2, "", 200, 0, 0)}},
      {"malformed key drops its lines",
       "public_key=xyz\nrx_bytes=99\npublic_key=" + Hex32(3) + "\nrx_bytes=5\n",
       0,
       {peer(3, "", 0, 5, 0)}},
      {"short key", "public_key=" + Hex32(3).substr(2) + "\nrx_bytes=5\n", 0, {}},
      {"zero and negative handshake mean none",
       "public_key=" + Hex32(1) + "\nlast_handshake_time_sec=0\npublic_key=" + Hex32(2) +
           "\nlast_handshake_time_sec=-5\n",
       0,
       {peer(1, "", 0, 0, 0), peer(2, "", 0, 0, 0)}},
      {"unparsable counters are 0",
       "public_key=" + Hex32(1) + "\nrx_bytes=lots\ntx_bytes=12x\n",
       0,
       {peer(1, "", 0, 0, 0)}},
      {"listen port after a peer is ignored",
       "public_key=" + Hex32(1) + "\nlisten_port=9\n",
       0,
       {peer(1, "", 0, 0, 0)}},
      {"trimmed lines, no-equals lines skipped, unknown keys ignored",
       "  listen_port=42  \nnonsense\nfwmark=3\npublic_key=" + Hex32(4) + "\r\n  endpoint=[::1]:9 \n",
       42,
       {peer(4, "[::1]:9", 0, 0, 0)}},
      {"bad listen port", "listen_port=port\n", 0, {}},
  };
  for (const auto& c : cases) {
    auto [port, peers] = wg::parseUAPI(c.text);
    EXPECT_EQ(port, c.port) << c.name;
    // Peers are compared as a list, so their order in the text must be kept too.
    EXPECT_EQ(peers, c.peers) << c.name;
  }
}

TEST(Manager, HandshakeTimesFromGetText) {
  auto dev = std::make_shared<FakeDevice>();
  int64_t now = base::UnixSeconds(base::Now());
  // The newest time sits in the middle of three peers, so taking simply the first or the last one
  // would fail.
  dev->get = fmt::format(
      "listen_port=1\npublic_key={}\nlast_handshake_time_sec={}\npublic_key={}\n"
      "last_handshake_time_sec={}\npublic_key={}\nlast_handshake_time_sec=0\n",
      Hex32(1), now - 100, Hex32(2), now - 20, Hex32(3));
  // No stack is given, as these queries need only the device.
  wg::Manager m(dev, nullptr);
  auto [last, ok] = m.LastHandshake();
  ASSERT_TRUE(ok);
  // The newest handshake (20 s ago), not the oldest; the bound leaves room
  // for a busy machine between writing the text and reading it.
  EXPECT_GE(last, 20s);
  EXPECT_LT(last, 60s);
  auto [first, ok1] = m.PeerHandshake(Key32(1));
  ASSERT_TRUE(ok1);
  EXPECT_GE(first, 100s);
  EXPECT_LT(first, 140s);
  EXPECT_FALSE(m.PeerHandshake(Key32(3)).second);  // handshake second 0
  EXPECT_FALSE(m.PeerHandshake(Key32(9)).second);  // unknown peer
  // The test still shares the device with the manager, so new text here must show in the next
  // call; a cached answer would fail.
  dev->get = "listen_port=0\n";
  EXPECT_FALSE(m.LastHandshake().second);
  auto lp = m.ListenPort();
  // Port 0 is reported as an error, so callers never take it for a usable port.
  ASSERT_FALSE(lp.has_value());
  EXPECT_EQ(lp.error().Text(), "wg: device has no listen port");
}

TEST(Manager, AddAndRemovePeerTexts) {
  auto dev = std::make_shared<FakeDevice>();
  wg::Manager m(dev, nullptr);
  base::Bytes key = Key32(10);
  ASSERT_TRUE(m.AddPeer(key, *wg::Prefix::Parse("10.201.0.7/24")).has_value());
  ASSERT_TRUE(m.AddPeer(key, *wg::Prefix::Parse("10.201.0.7/32")).has_value());
  ASSERT_TRUE(m.RemovePeer(key).has_value());
  ASSERT_EQ(dev->sets.size(), 3u);
  // replace_allowed_ips=true makes a device drop the peer's earlier ranges. Without it, the second
  // AddPeer would add the /32 beside the /24 instead of narrowing the peer to one address.
  EXPECT_EQ(dev->sets[0], "public_key=" + Hex32(10) + "\nreplace_allowed_ips=true\nallowed_ip=10.201.0.0/24\n");
  EXPECT_EQ(dev->sets[1], "public_key=" + Hex32(10) + "\nreplace_allowed_ips=true\nallowed_ip=10.201.0.7/32\n");
  EXPECT_EQ(dev->sets[2], "public_key=" + Hex32(10) + "\nremove=true\n");
  EXPECT_EQ(m.AddPeer(base::Bytes(31), *wg::Prefix::Parse("10.0.0.1/32")).error().Text(),
            "wg: peer key is not 32 bytes");
  // The key is valid here, so the default Prefix alone causes the refusal.
  EXPECT_EQ(m.AddPeer(key, wg::Prefix{}).error().Text(), "wg: no allowed address");
  EXPECT_EQ(m.RemovePeer(base::Bytes(5)).error().Text(), "wg: peer key is not 32 bytes");
}

TEST(Manager, WithoutDeviceOrStack) {
  wg::Manager m;
  EXPECT_EQ(m.AddPeer(Key32(1), *wg::Prefix::Parse("10.0.0.1/32")).error().Text(), "wg: no device");
  EXPECT_EQ(m.RemovePeer(Key32(1)).error().Text(), "wg: no device");
  EXPECT_EQ(m.ListenPort().error().Text(), "wg: no device");
  EXPECT_EQ(m.Peers().error().Text(), "wg: no device");
  // The handshake queries have no error to return, so a missing device shows as false, just like a
  // missing handshake.
  EXPECT_FALSE(m.LastHandshake().second);
  EXPECT_FALSE(m.PeerHandshake(Key32(1)).second);
  // Calls that need the stack fail with a different text from those that need the device.
  EXPECT_EQ(m.Dial(base::Context::Background(), "tcp", "10.0.0.1:80").error().Text(), "tunnel not ready");
  EXPECT_EQ(m.Listen("10.0.0.1:80").error().Text(), "tunnel not ready");
  EXPECT_EQ(m.ListenPacket("10.0.0.1:80").error().Text(), "tunnel not ready");
  m.Close();
}

TEST(Serve, ArgumentsAndPortZero) {
  auto id = identity::Generate();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(wg::Serve(nullptr, "10.201.0.1/24", 0).error().Text(), "serve: no identity");
  // Only the private key is cut, to 16 bytes; a key of the wrong length is refused with the same
  // error as a null identity.
  identity::Identity shortKey = *id;
  shortKey.WGPrivate.resize(16);
  EXPECT_EQ(wg::Serve(&shortKey, "10.201.0.1/24", 0).error().Text(), "serve: no identity");
  auto bad = wg::Serve(&*id, "10.201.0.1", 0);
  ASSERT_FALSE(bad.has_value());
  // rfind with position 0 tests for a prefix, which leaves the parser's own wording after it free
  // to change.
  EXPECT_EQ(bad.error().Text().rfind("serve: address \"10.201.0.1\": ", 0), 0u) << bad.error().Text();
  // 65536 is one above the largest port, so both ends of the range are tested. Port 0 stays valid
  // and lets the system choose.
  EXPECT_EQ(wg::Serve(&*id, "10.201.0.1/24", 65536).error().Text(), "serve: listen port 65536 out of range");
  EXPECT_EQ(wg::Serve(&*id, "10.201.0.1/24", -1).error().Text(), "serve: listen port -1 out of range");

  auto m = wg::Serve(&*id, "10.201.0.1/24", 0);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  auto port = (*m)->ListenPort();
  ASSERT_TRUE(port.has_value()) << port.error().Text();
  // The manager must report the port really bound, not the 0 that was asked for.
  EXPECT_GT(*port, 0);
  auto peers = (*m)->Peers();
  ASSERT_TRUE(peers.has_value());
  EXPECT_TRUE(peers->empty());
  // The device's private key is ours.
  auto get = (*m)->Device()->IpcGet();
  EXPECT_NE(get->find("private_key=" + base::HexEncode(id->WGPrivate)), std::string::npos);

  // A host name is refused because listening takes a literal address; the next case has an address
  // but no port.
  auto l = (*m)->Listen("localhost:80");
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().Text().rfind("invalid addrport: ", 0), 0u) << l.error().Text();
  auto lp = (*m)->ListenPacket("10.201.0.1");
  ASSERT_FALSE(lp.has_value());
  EXPECT_EQ(lp.error().Text().rfind("invalid addrport: ", 0), 0u);
  // Listeners end with the manager.
  auto ok = (*m)->Listen("10.201.0.1:0");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  // Accept should already be blocked when Close runs, hence the pause below. Close must wake it
  // with an error, or the join would hang.
  std::thread t([&] { EXPECT_FALSE((*ok)->Accept().has_value()); });
  std::this_thread::sleep_for(50ms);
  (*m)->Close();
  t.join();
  EXPECT_FALSE((*m)->ListenPort().has_value());
}

TEST(Start, AddressAndServerKeyRules) {
  auto id = identity::Generate();
  ASSERT_TRUE(id.has_value());
  wg::InfraToken tok;
  tok.AssignedIP = "10.9.0.5/32";
  tok.NodeEndpoint = "127.0.0.1:9";
  // A server key of the wrong length is no error for Start: the device comes up with an empty peer
  // list.
  tok.ServerWGPub = base::Bytes(31, 1);  // not 32 bytes: no peer
  auto r = wg::Start(base::Context::Background(), *id, tok);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The second result is the assigned address without its prefix length.
  EXPECT_EQ(r->second, "10.9.0.5");
  auto peers = r->first->Peers();
  ASSERT_TRUE(peers.has_value());
  EXPECT_TRUE(peers->empty());
  EXPECT_NE(r->first->Device()->IpcGet()->find("private_key="), std::string::npos);
  r->first->Close();

  tok.AssignedIP = "10.9.0.5";
  auto bad = wg::Start(base::Context::Background(), *id, tok);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("invalid assigned IP: ", 0), 0u) << bad.error().Text();

  // Address and key are both valid now, so the failure can come only from the endpoint.
  tok.AssignedIP = "10.9.0.6/24";
  tok.ServerWGPub = base::Bytes(32, 7);
  tok.NodeEndpoint = "node.example:51820";  // not an address: the device refuses it
  auto ipc = wg::Start(base::Context::Background(), *id, tok);
  ASSERT_FALSE(ipc.has_value());
  EXPECT_EQ(ipc.error().Text().rfind("ipc: ", 0), 0u) << ipc.error().Text();
  // The private key is part of the device's settings, so the error must not carry its hex form to
  // wherever errors are shown.
  EXPECT_EQ(ipc.error().Text().find(base::HexEncode(id->WGPrivate)), std::string::npos);
}

TEST(Status, Names) {
  EXPECT_EQ(wg::StatusName(wg::Status::Idle), "idle");
  EXPECT_EQ(wg::StatusName(wg::Status::Connecting), "connecting");
  EXPECT_EQ(wg::StatusName(wg::Status::Up), "up");
  EXPECT_EQ(wg::StatusName(wg::Status::Failed), "failed");
  // 4 is one past Failed; a value outside the enum must still give a name.
  EXPECT_EQ(wg::StatusName(static_cast<wg::Status>(4)), "unknown");
  EXPECT_EQ(int(wg::Status::Failed), 3) << "the numbers the interfaces show";
}

TEST(Token, FileRoundTripAndOmittedKeys) {
  // The process id keeps test runs side by side out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("lwtok{}", getpid());
  std::filesystem::create_directories(dir);
  auto none = wg::LoadToken(dir.string());
  ASSERT_TRUE(none.has_value());
  // A missing file is a success holding no token, which callers can tell apart from a failed read.
  EXPECT_FALSE(none->has_value());

  wg::InfraToken t;
  t.Domain = "example.com";
  t.NodeEndpoint = "[2001:db8::1]:51820";
  t.ServerWGPub = base::Bytes(32, 1);
  t.AssignedIP = "10.9.0.5/32";
  t.RelayPort = 7000;
  t.ExpiresAt = 1700000000;
  std::string text = wg::EncodeToken(t);
  // Via and PaidAt are still unset, so their keys are left out, while the empty token and
  // node_wg_ip are written as empty strings.
  EXPECT_EQ(text,
            "{\n  \"token\": \"\",\n  \"domain\": \"example.com\",\n  \"node_endpoint\": \"[2001:db8::1]:51820\",\n"
            "  \"node_wg_ip\": \"\",\n  \"server_wg_pub\": \"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\",\n"
            "  \"assigned_ip\": \"10.9.0.5/32\",\n  \"relay_port\": 7000,\n  \"expires_at\": 1700000000\n}");
  // Set only after the exact text was compared, so the round trip covers the optional keys as
  // well.
  t.Via = "up.example:8443";
  t.PaidAt = 5;
  ASSERT_TRUE(t.Save(dir.string()).has_value());
  struct stat st;
  ASSERT_EQ(stat((dir / "token.json").c_str(), &st), 0);
  // The token file must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = wg::LoadToken(dir.string());
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, t);
  // Port and brackets are both removed; an endpoint without a port comes back whole, as the next
  // check shows.
  EXPECT_EQ(t.NodePublicIP(), "2001:db8::1");
  t.NodeEndpoint = "no-port-here";
  EXPECT_EQ(t.NodePublicIP(), "no-port-here");
  // 70000 does not fit in 16 bits and must be refused, not wrapped to 70000 - 65536 = 4464.
  EXPECT_FALSE(wg::DecodeToken("{\"relay_port\": 70000}").has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
