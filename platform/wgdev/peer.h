// A peer and what it owns: its keypairs, handshake state, cookie, timers
// and the packets staged while it has no session; and the transport
// messages sealed and opened with a keypair.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/net/net.h"
#include "platform/wgdev/cookie.h"
#include "platform/wgdev/protocol.h"

namespace wgdev {

struct Peer;

// A packet buffer: the transport header's room, then the IP packet, with room
// for padding and the tag after it.
struct Buf {
  uint8_t data[kMaxPacket];
  size_t len = 0;  // of the IP packet at data + kTransportHeader
  uint8_t* packet() { return data + kTransportHeader; }
};
using BufPtr = std::unique_ptr<Buf>;

// One direction pair of transport keys from one handshake.
struct Keypair {
  std::mutex sendMu;  // guards send: packets leave from several threads
  Aead send;
  Aead recv;  // used by the receive thread only
  std::atomic<uint64_t> sendNonce{0};
  ReplayFilter replay;  // receive thread only
  bool isInitiator = false;
  Clock::time_point created;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  std::weak_ptr<Peer> peer;
};
using KeypairPtr = std::shared_ptr<Keypair>;

enum class HsState { Zeroed, InitiationCreated, InitiationConsumed, ResponseCreated, ResponseConsumed };

struct Handshake {
  HsState state = HsState::Zeroed;
  Hash hash{};
  Hash chainKey{};
  Key localEphemeral{};
  Key remoteEphemeral{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  std::array<uint8_t, 12> lastTimestamp{};
  std::optional<Clock::time_point> lastInitiationConsumed;
  std::optional<Clock::time_point> lastSentHandshake;
  void Clear() {
    Wipe(hash);
    Wipe(chainKey);
    Wipe(localEphemeral);
    Wipe(remoteEphemeral);
    state = HsState::Zeroed;
    localIndex = 0;
  }
};

struct Timers {
  std::optional<Clock::time_point> retransmitHandshake, sendKeepalive, newHandshake, zeroKeyMaterial,
      persistentKeepalive;
  bool needAnotherKeepalive = false;
  bool sentLastMinuteHandshake = false;
  int handshakeAttempts = 0;
};

struct Peer {
  Key publicKey{};
  std::atomic<bool> removed{false};

  std::mutex mu;  // guards everything below
  Key presharedKey{};
  Key staticStatic{};  // DH(our private, their public), zero when invalid
  bool staticStaticOK = false;
  Handshake hs;
  CookieGenerator cookie;
  KeypairPtr current, previous, next;
  std::optional<net::Endpoint> endpoint;
  uint16_t persistentKeepalive = 0;
  std::optional<std::chrono::system_clock::time_point> lastHandshake;
  Timers timers;
  std::deque<BufPtr> staged;

  std::atomic<uint64_t> rxBytes{0}, txBytes{0};
};
using PeerPtr = std::shared_ptr<Peer>;

// Transport data. SealTransport encrypts the IP packet of `len` bytes at
// data + kTransportHeader in place, after padding it, writes the header, and
// returns the message size. OpenTransport decrypts a message in place (the
// packet then starts at msg + kTransportHeader) and checks the counter
// against replays; it returns the padded plaintext size.
size_t SealTransport(Keypair& kp, uint64_t nonce, uint8_t* data, size_t len, size_t mtu);
std::optional<size_t> OpenTransport(Keypair& kp, uint8_t* msg, size_t len);

}  // namespace wgdev
