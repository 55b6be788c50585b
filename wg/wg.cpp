/*
 * Brings up a WireGuard device on an in-memory network stack and manages it through the device's
 * text configuration interface. Start, for a client with one server peer, and Serve, for a host
 * whose peers come later through AddPeer, both build a key=value config and hand it to Bring,
 * which returns a running Manager. The Manager's queries fetch the device's state as text and read
 * it with parseUAPI or EachKeyValue. Dial, Listen and ListenPacket go to the stack instead, so
 * they depend on net_ and the peer calls on dev_.
 */
#include "wg/wg.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace wg {
namespace {

constexpr std::string_view kNoDevice = "wg: no device";
constexpr std::string_view kNotReady = "tunnel not ready";

// Splits at line feeds, trims, splits at the first "="; lines without one are skipped.
template <class F>
void EachKeyValue(std::string_view text, F&& f) {
  // The loop runs while pos is at most the size, and the last line sets pos one past it to stop. A
  // text that ends in a line feed yields one more empty line, skipped for lack of "=". The views
  // passed to f point into text, so f must copy what it keeps.
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    line = base::TrimSpace(line);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    f(line.substr(0, eq), line.substr(eq + 1));
  }
}

// Text that isn't a number gives 0. Capping the magnitude at INT64_MAX means that the negation
// can't overflow.
int64_t ParseDecimal(std::string_view v) {
  bool neg = !v.empty() && v[0] == '-';
  auto u = base::ParseUint(neg ? v.substr(1) : v, uint64_t(INT64_MAX));
  if (!u) return 0;
  return neg ? -int64_t(*u) : int64_t(*u);
}

// Measured on the system clock, so the result can be negative if that clock was set back.
std::chrono::nanoseconds Since(int64_t unixSec) {
  return std::chrono::system_clock::now() - std::chrono::system_clock::time_point(std::chrono::seconds(unixSec));
}

}  // namespace

// ---- Prefix ----

base::Result<Prefix> Prefix::Parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return base::Failf("netip.ParsePrefix({}): no '/'", base::Quote(text));
  // inet_pton needs a terminated string, which a view doesn't promise.
  std::string ip(text.substr(0, slash));
  Prefix p;
  if (inet_pton(AF_INET, ip.c_str(), p.addr.data()) == 1) {
    p.v6 = false;
  } else if (ip.find('%') == std::string::npos && inet_pton(AF_INET6, ip.c_str(), p.addr.data()) == 1) {
    p.v6 = true;
  } else {
    return base::Failf("netip.ParsePrefix({}): bad address", base::Quote(text));
  }
  std::string_view bits = text.substr(slash + 1);
  auto b = base::ParseUint(bits, p.v6 ? 128 : 32);
  // Leading zeros are refused: "/8" and "/0" pass, "/08" does not. An empty length and one above
  // 32 or 128 fail too.
  if (!b || bits.empty() || (bits.size() > 1 && bits[0] == '0'))
    return base::Failf("netip.ParsePrefix({}): bad bits after slash: {}", base::Quote(text), base::Quote(bits));
  p.bits = int(*b);
  p.valid = true;
  return p;
}

Prefix Prefix::Masked() const {
  Prefix m = *this;
  int len = v6 ? 16 : 4;
  for (int i = 0; i < len; i++) {
    int keep = bits - 8 * i;
    if (keep >= 8) continue;
    m.addr[i] = keep <= 0 ? 0 : uint8_t(m.addr[i] & (0xff << (8 - keep)));
  }
  return m;
}

std::string Prefix::Addr() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, addr.data(), buf, sizeof buf);
  return buf;
}

std::string Prefix::String() const { return valid ? fmt::format("{}/{}", Addr(), bits) : "invalid Prefix"; }

// ---- parseUAPI ----

std::pair<int, std::vector<Peer>> parseUAPI(std::string_view text) {
  int port = 0;
  std::vector<Peer> peers;
  // Points at the peer being filled. push_back may move the vector's elements, so it is taken
  // afresh after each one.
  Peer* cur = nullptr;
  EachKeyValue(text, [&](std::string_view k, std::string_view v) {
    if (k == "public_key") {
      auto b = base::HexDecode(v);
      if (b && b->size() == 32) {
        peers.push_back(Peer{*b, "", {}, 0, 0});
        cur = &peers.back();
      } else {
        // Lines after an unreadable key are dropped until the next public_key, so they can't end
        // up on the peer before it.
        cur = nullptr;
      }
    } else if (k == "listen_port") {
      if (!cur) {
        auto p = base::ParseUint(v, 65535);
        port = p ? int(*p) : 0;
      }
    } else if (!cur) {
      return;
    } else if (k == "endpoint") {
      cur->Endpoint = std::string(v);
    } else if (k == "rx_bytes") {
      cur->RxBytes = ParseDecimal(v);
    } else if (k == "tx_bytes") {
      cur->TxBytes = ParseDecimal(v);
    } else if (k == "last_handshake_time_sec") {
      int64_t s = ParseDecimal(v);
      // Zero seconds means no handshake so far and leaves LastHandshake at its default, which
      // PeerHandshake tests for.
      if (s >= 1) cur->LastHandshake = base::FromUnix(s);
    }
  });
  return {port, peers};
}

// ---- Manager ----

// A manager dropped without Close still stops its threads here, on the caller's thread.
Manager::~Manager() { Close(); }

base::Status Manager::AddPeer(std::span<const uint8_t> key, const Prefix& allowed) const {
  if (!dev_) return base::Fail(std::string(kNoDevice));
  if (key.size() != 32) return base::Fail("wg: peer key is not 32 bytes");
  if (!allowed.valid) return base::Fail("wg: no allowed address");
  return dev_->IpcSet(fmt::format("public_key={}\nreplace_allowed_ips=true\nallowed_ip={}\n", base::HexEncode(key),
                                  allowed.Masked().String()));
}

base::Status Manager::RemovePeer(std::span<const uint8_t> key) const {
  if (!dev_) return base::Fail(std::string(kNoDevice));
  if (key.size() != 32) return base::Fail("wg: peer key is not 32 bytes");
  return dev_->IpcSet(fmt::format("public_key={}\nremove=true\n", base::HexEncode(key)));
}

base::Result<uint16_t> Manager::ListenPort() const {
  if (!dev_) return base::Fail(std::string(kNoDevice));
  auto text = dev_->IpcGet();
  if (!text) return std::unexpected(text.error());
  int port = parseUAPI(*text).first;
  // parseUAPI gives 0 both for a missing port and for an unreadable one, so the two end in the
  // same error.
  if (port == 0) return base::Fail("wg: device has no listen port");
  return uint16_t(port);
}

base::Result<std::vector<Peer>> Manager::Peers() const {
  if (!dev_) return base::Fail(std::string(kNoDevice));
  auto text = dev_->IpcGet();
  if (!text) return std::unexpected(text.error());
  return parseUAPI(*text).second;
}

// False covers a failed query, an unknown key and a peer without a handshake alike. The comparison
// includes the length, so a shorter key matches nothing.
std::pair<std::chrono::nanoseconds, bool> Manager::PeerHandshake(std::span<const uint8_t> key) const {
  auto peers = Peers();
  if (!peers) return {{}, false};
  for (const auto& p : *peers) {
    if (!std::equal(p.PublicKey.begin(), p.PublicKey.end(), key.begin(), key.end())) continue;
    if (p.LastHandshake == base::SysTime{}) return {{}, false};
    return {Since(base::UnixSeconds(p.LastHandshake)), true};
  }
  return {{}, false};
}

// Takes the newest handshake over all peers, straight from the text without building the list.
std::pair<std::chrono::nanoseconds, bool> Manager::LastHandshake() const {
  if (!dev_) return {{}, false};
  auto text = dev_->IpcGet();
  if (!text) return {{}, false};
  int64_t latest = 0;
  EachKeyValue(*text, [&](std::string_view k, std::string_view v) {
    if (k == "last_handshake_time_sec") latest = std::max(latest, ParseDecimal(v));
  });
  if (latest <= 0) return {{}, false};
  return {Since(latest), true};
}

// The device is closed before the stack it runs on. The destructor calls this again after an
// explicit Close, so closing either one twice has to be harmless.
void Manager::Close() const {
  if (dev_) dev_->Close();
  if (net_) net_->Close();
}

base::Result<net::ConnPtr> Manager::Dial(const base::Context& ctx, std::string_view network,
                                         std::string_view address) const {
  if (!net_) return base::Fail(std::string(kNotReady));
  return net_->Dial(ctx, network, address);
}

base::Result<net::ListenerPtr> Manager::Listen(std::string_view address) const {
  if (!net_) return base::Fail(std::string(kNotReady));
  auto ep = net::Endpoint::Parse(address);
  if (!ep) return base::Fail(base::Wrapf(ep.error(), "invalid addrport: {}", ep.error().Text()));
  return net_->ListenTCP(*ep);
}

base::Result<net::PacketConnPtr> Manager::ListenPacket(std::string_view address) const {
  if (!net_) return base::Fail(std::string(kNotReady));
  auto ep = net::Endpoint::Parse(address);
  if (!ep) return base::Fail(base::Wrapf(ep.error(), "invalid addrport: {}", ep.error().Text()));
  return net_->ListenUDP(*ep);
}

// ---- Start and Serve ----

namespace {

// The device on a fresh interface with `address`, configured with `config`
// and brought up; whatever was made is closed on failure.
base::Result<ManagerPtr> Bring(const std::string& address, const std::string& config) {
  // Until the Manager exists, a failure must close the stack by hand; from then on m->Close covers
  // device and stack together. The config is set before Up so that the device never runs without
  // its key.
  auto n = wgdev::NewNet(address, wgdev::kDefaultMTU);
  if (!n) return base::Fail(base::Wrapf(n.error(), "tun: {}", n.error().Text()));
  auto d = wgdev::NewDevice(*n);  // logging silenced
  if (!d) {
    (*n)->Close();
    return base::Fail(base::Wrapf(d.error(), "tun: {}", d.error().Text()));
  }
  auto m = std::make_shared<Manager>(*d, *n);
  if (auto s = (*d)->IpcSet(config); !s) {
    m->Close();
    return base::Fail(base::Wrapf(s.error(), "ipc: {}", s.error().Text()));
  }
  if (auto s = (*d)->Up(); !s) {
    m->Close();
    return base::Fail(base::Wrapf(s.error(), "device up: {}", s.error().Text()));
  }
  return m;
}

}  // namespace

base::Result<std::pair<ManagerPtr, std::string>> Start(const base::Context&, const identity::Identity& id,
                                                       const InfraToken& token) {
  auto pfx = Prefix::Parse(token.AssignedIP);
  if (!pfx) return base::Fail(base::Wrapf(pfx.error(), "invalid assigned IP: {}", pfx.error().Text()));
  std::string config = "private_key=" + base::HexEncode(id.WGPrivate) + "\n";
  // Without a 32-byte server key the device still comes up, but with no peer. With one, all IPv4
  // and IPv6 addresses are routed to it, and a keepalive every 25 seconds holds the path open
  // through NAT.
  if (token.ServerWGPub.size() == 32) {
    config += fmt::format(
        "public_key={}\nendpoint={}\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25\n",
        base::HexEncode(token.ServerWGPub), token.NodeEndpoint);
  }
  auto m = Bring(pfx->Addr(), config);
  // The config holds the private key in hex. It is wiped before the result is looked at, so a
  // failed start clears it too.
  OPENSSL_cleanse(config.data(), config.size());
  if (!m) return std::unexpected(m.error());
  return std::pair{*m, pfx->Addr()};
}

// The length in prefix is checked by Parse, but only the address goes to the interface. Port 0
// passes the range check; the port really in use can be read back with ListenPort.
base::Result<ManagerPtr> Serve(const identity::Identity* id, std::string_view prefix, int listenPort) {
  if (!id || id->WGPrivate.size() != 32) return base::Fail("serve: no identity");
  auto pfx = Prefix::Parse(prefix);
  if (!pfx)
    return base::Fail(base::Wrapf(pfx.error(), "serve: address {}: {}", base::Quote(prefix), pfx.error().Text()));
  if (listenPort < 0 || listenPort > 65535) return base::Failf("serve: listen port {} out of range", listenPort);
  std::string config = fmt::format("private_key={}\nlisten_port={}\n", base::HexEncode(id->WGPrivate), listenPort);
  auto m = Bring(pfx->Addr(), config);
  OPENSSL_cleanse(config.data(), config.size());
  return m;
}

}  // namespace wg
