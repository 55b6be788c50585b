// The userspace configuration text: "set" lines applied to the device, and
// the "get" text that reports it. Error texts never repeat a value that may
// be key material.
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/encoding.h"
#include "platform/wgdev/device_impl.h"

namespace wgdev {
namespace {

// The attached code is what IpcHandle later reports as errno.
base::Error IpcErr(int64_t code, std::string text) { return base::Error("wgdev: " + text).With(IpcErrno{code}); }

// Takes exactly 64 hex digits of either case, high digit first: "1f" gives 1 << 4 | 15 = 31. On a
// bad digit, the bytes before it have already been written to out.
bool ParseKey(std::string_view hex, Key* out) {
  if (hex.size() != 64) return false;
  auto h = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; i++) {
    int a = h(hex[2 * i]), b = h(hex[2 * i + 1]);
    if (a < 0 || b < 0) return false;
    (*out)[i] = uint8_t(a << 4 | b);
  }
  return true;
}

std::string HexKey(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s(64, '0');
  for (size_t i = 0; i < 32; i++) {
    s[2 * i] = d[k[i] >> 4];
    s[2 * i + 1] = d[k[i] & 15];
  }
  return s;
}

// The whole text must be a decimal number that fits T. For a uint16_t, "7000" passes, while an
// empty value, "80x" and "70000" fail.
template <class T>
bool ParseNum(std::string_view v, T* out) {
  auto r = std::from_chars(v.data(), v.data() + v.size(), *out);
  return r.ec == std::errc() && r.ptr == v.data() + v.size();
}

// Reads every byte with no early exit, so the time taken does not tell where the first nonzero
// byte is.
bool IsZero(const Key& k) {
  uint8_t acc = 0;
  for (uint8_t b : k) acc |= b;
  return acc == 0;
}

}  // namespace

// Lines take effect one by one while cfgMu_ is held, so an error return leaves the lines before it
// applied. The section state is peer plus dummy: both unset means device keys, otherwise peer
// keys.
base::Status DeviceImpl::IpcSet(std::string_view text) {
  std::lock_guard cl(cfgMu_);
  if (closed_) return base::Fail(IpcErr(-EIO, "device closed"));
  PeerPtr peer;                   // the peer being configured
  bool dummy = false;             // lines for our own key are ignored
  bool created = false;           // the current peer was made by this section
  std::vector<PeerPtr> announce;  // peers whose keepalive was switched on

  // Closes a peer section. Any peer left with a positive interval is queued while the device is
  // up, even if this section did not change the interval. The keepalives wait until all lines are
  // applied.
  auto endPeer = [&] {
    if (peer && !peer->removed) {
      std::lock_guard l(peer->mu);
      if (peer->persistentKeepalive > 0 && up_) announce.push_back(peer);
    }
    peer.reset();
    dummy = false;
    created = false;
  };

  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line without a newline is still read in full.
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // An empty line ends the configuration; text after it is ignored.
    if (line.empty()) break;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return base::Fail(IpcErr(-EPROTO, "line without \"=\" in configuration"));
    std::string_view key = line.substr(0, eq), val = line.substr(eq + 1);

    if (key == "public_key") {
      endPeer();
      Key pub;
      if (!ParseKey(val, &pub)) return base::Fail(IpcErr(-EINVAL, "invalid peer public key"));
      {
        std::shared_lock l(keyMu_);
        // With dummy set and peer null, the section's remaining lines are still checked for valid
        // values but change nothing.
        dummy = havePriv_ && pub == pub_;
      }
      if (dummy) continue;
      // cfgMu_ keeps another IpcSet from adding the same key between this lookup and the insertion
      // below.
      peer = FindPeer(pub);
      if (!peer) {
        std::unique_lock l(peersMu_);
        peer = NewPeer(pub);
        created = true;
      }
      continue;
    }

    // Once a public_key line has been read, device keys are no longer accepted: update_only and
    // remove set dummy when they drop the peer, so the section stays in peer mode.
    if (!peer && !dummy) {
      // Device keys.
      if (key == "private_key") {
        Key priv;
        if (!ParseKey(val, &priv)) return base::Fail(IpcErr(-EINVAL, "invalid private key"));
        Key pub{};
        // Tested before clamping, which sets a bit in the last byte and would make a zero key look
        // nonzero. A zero key unsets the private key.
        bool zero = IsZero(priv);
        if (!zero) {
          // Curve25519 clamping: a first byte of 0xff becomes 0xf8, and a last byte of 0xff
          // becomes 0x7f.
          priv[0] &= 248;
          priv[31] = (priv[31] & 127) | 64;
          if (!PublicKey(priv, &pub)) return base::Fail(IpcErr(-EINVAL, "invalid private key"));
        }
        {
          std::unique_lock l(keyMu_);
          // Setting the same key again returns to the next line here, so running sessions are not
          // expired.
          if (havePriv_ && priv == priv_) continue;
          priv_ = priv;
          pub_ = pub;
          havePriv_ = !zero;
        }
        Wipe(priv);
        checker_.Init(pub);
        std::unique_lock pl(peersMu_);
        // A peer holding our own new public key is dropped, matching the rule that a section for
        // our own key is ignored.
        if (auto it = byKey_.find(pub); !zero && it != byKey_.end()) RemovePeer(it->second);
        for (auto& p : peers_) {
          std::lock_guard l(p->mu);
          // The shared secret depends on our private key, so it is worked out again for each peer,
          // and keypairs made under the old identity are expired.
          p->staticStaticOK = !zero && Dh(priv_, p->publicKey, &p->staticStatic);
          ExpireKeypairs(*p);
        }
      } else if (key == "listen_port") {
        uint16_t port;
        if (!ParseNum(val, &port)) return base::Fail(IpcErr(-EINVAL, "invalid listen port"));
        // Kept even while the device is down, when IpcGet reports it in place of a bound port.
        wantPort_ = port;
        if (up_ && port != listenPort_) {
          // The old receive thread must be joined by the time rx_ is assigned below, since
          // assigning over a joinable std::thread terminates the process.
          StopSocket();
          if (auto s = Bind(port); !s) return s;
          rx_ = std::thread([this] { RxLoop(); });
        }
      } else if (key == "fwmark") {
        uint32_t mark;
        if (!ParseNum(val, &mark)) return base::Fail(IpcErr(-EINVAL, "invalid fwmark"));
      } else if (key == "replace_peers") {
        if (val != "true") return base::Fail(IpcErr(-EINVAL, "invalid replace_peers value"));
        // RemovePeer is called with peersMu_ held here, as in the other branches. The loop ends
        // only because each call takes the peer out of peers_.
        std::unique_lock pl(peersMu_);
        while (!peers_.empty()) RemovePeer(peers_.back());
      } else {
        return base::Fail(IpcErr(-EINVAL, fmt::format("invalid device key {:?}", std::string(key))));
      }
      continue;
    }

    // Peer keys.
    if (key == "update_only") {
      if (val != "true") return base::Fail(IpcErr(-EINVAL, "invalid update_only value"));
      // Only a peer made by this very section is taken back; one that existed before stays and
      // goes on being configured.
      if (created && peer) {
        std::unique_lock pl(peersMu_);
        RemovePeer(peer);
        peer.reset();
        dummy = true;
      }
    } else if (key == "remove") {
      if (val != "true") return base::Fail(IpcErr(-EINVAL, "invalid remove value"));
      if (peer) {
        std::unique_lock pl(peersMu_);
        RemovePeer(peer);
        peer.reset();
      }
      // The rest of the section then applies to nothing, instead of being read as device keys.
      dummy = true;
    } else if (key == "preshared_key") {
      Key psk;
      if (!ParseKey(val, &psk)) return base::Fail(IpcErr(-EINVAL, "invalid preshared key"));
      if (peer) {
        std::lock_guard l(peer->mu);
        peer->presharedKey = psk;
      }
      Wipe(psk);
    } else if (key == "endpoint") {
      auto ep = net::Endpoint::Parse(val);
      if (!ep) return base::Fail(IpcErr(-EINVAL, fmt::format("invalid endpoint {:?}", std::string(val))));
      if (peer) {
        std::lock_guard l(peer->mu);
        peer->endpoint = *ep;
      }
    } else if (key == "persistent_keepalive_interval") {
      uint16_t secs;
      if (!ParseNum(val, &secs)) return base::Fail(IpcErr(-EINVAL, "invalid persistent keepalive interval"));
      if (peer) {
        std::lock_guard l(peer->mu);
        peer->persistentKeepalive = secs;
        // Zero also drops a deadline already armed. A positive interval leaves it as it is;
        // endPeer queues the keepalive.
        if (secs == 0) peer->timers.persistentKeepalive.reset();
      }
    } else if (key == "replace_allowed_ips") {
      if (val != "true") return base::Fail(IpcErr(-EINVAL, "invalid replace_allowed_ips value"));
      // Lines run in order, so this must come before the section's allowed_ip lines or it removes
      // the ones just added.
      if (peer) allowed_.RemoveByPeer(peer.get());
    } else if (key == "allowed_ip") {
      auto pfx = AllowedIPs::Parse(val);
      if (!pfx) return base::Fail(IpcErr(-EINVAL, fmt::format("invalid allowed IP {:?}", std::string(val))));
      if (peer) allowed_.Insert(*pfx, peer);
    } else if (key == "protocol_version") {
      if (val != "1") return base::Fail(IpcErr(-EINVAL, "invalid protocol version"));
    } else {
      return base::Fail(IpcErr(-EINVAL, fmt::format("invalid peer key {:?}", std::string(key))));
    }
  }
  // The last section has no public_key line after it to close it.
  endPeer();
  for (auto& p : announce) SendKeepalive(p);
  return {};
}

// The text includes the private and preshared keys in plain hex, so callers must treat it as
// secret.
base::Result<std::string> DeviceImpl::IpcGet() {
  std::lock_guard cl(cfgMu_);
  if (closed_) return base::Fail(IpcErr(-EIO, "device closed"));
  std::string out;
  {
    std::shared_lock l(keyMu_);
    if (havePriv_) out += "private_key=" + HexKey(priv_) + "\n";
  }
  out += fmt::format("listen_port={}\n", up_ ? listenPort_.load() : wantPort_);
  std::vector<PeerPtr> ps;
  {
    std::shared_lock l(peersMu_);
    // Copies the list so that peersMu_ is not held while each peer is locked and formatted.
    ps = peers_;
  }
  for (auto& p : ps) {
    std::lock_guard l(p->mu);
    out += "public_key=" + HexKey(p->publicKey) + "\n";
    out += "preshared_key=" + HexKey(p->presharedKey) + "\n";
    out += "protocol_version=1\n";
    if (p->endpoint) out += "endpoint=" + p->endpoint->String() + "\n";
    int64_t sec = 0, nsec = 0;
    if (p->lastHandshake) {
      // Splits the time into whole seconds and the rest: 1500000000 ns gives 1 and 500000000. A
      // peer with no handshake yet reports 0 for both.
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(p->lastHandshake->time_since_epoch()).count();
      sec = ns / 1000000000;
      nsec = ns % 1000000000;
    }
    out += fmt::format("last_handshake_time_sec={}\nlast_handshake_time_nsec={}\n", sec, nsec);
    out += fmt::format("tx_bytes={}\nrx_bytes={}\n", p->txBytes.load(), p->rxBytes.load());
    out += fmt::format("persistent_keepalive_interval={}\n", p->persistentKeepalive);
    for (const auto& pfx : allowed_.PrefixesOf(p.get())) out += "allowed_ip=" + pfx.String() + "\n";
  }
  return out;
}

// The first line selects the operation and the rest is its body; with no newline the body is
// empty. Each reply ends with an errno line and a blank line.
std::string DeviceImpl::IpcHandle(std::string_view request) {
  size_t nl = request.find('\n');
  std::string_view op = request.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : request.substr(nl + 1);
  if (op == "get=1") {
    auto r = IpcGet();
    // Codes are negative errno values; an error that carries none is reported as -EIO.
    if (!r) return fmt::format("errno={}\n\n", r.error().As<IpcErrno>() ? r.error().As<IpcErrno>()->code : -EIO);
    return *r + "errno=0\n\n";
  }
  if (op == "set=1") {
    auto s = IpcSet(body);
    if (!s) return fmt::format("errno={}\n\n", s.error().As<IpcErrno>() ? s.error().As<IpcErrno>()->code : -EIO);
    return "errno=0\n\n";
  }
  return fmt::format("errno={}\n\n", -EINVAL);
}

}  // namespace wgdev
