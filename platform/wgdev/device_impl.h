// Internals of the device shared by its files: peers, keypairs, the
// handshake state, the cookie state, the index table and allowed IPs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/net/net.h"
#include "platform/wgdev/crypto.h"
#include "platform/wgdev/replay.h"
#include "platform/wgdev/wgdev.h"

namespace wgdev {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Protocol constants.
constexpr auto kRekeyAfterTime = 120s;
constexpr auto kRejectAfterTime = 180s;
constexpr auto kRekeyAttemptTime = 90s;
constexpr auto kRekeyTimeout = 5s;
constexpr auto kKeepaliveTimeout = 10s;
constexpr auto kCookieRefreshTime = 120s;
constexpr auto kHandshakeInitiationRate = 20ms;
constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
constexpr uint64_t kRejectAfterMessages = ReplayFilter::kRejectAfterMessages;
constexpr int kMaxTimerHandshakes = int(kRekeyAttemptTime / kRekeyTimeout);
constexpr size_t kMaxStaged = 128;

constexpr uint8_t kTypeInitiation = 1, kTypeResponse = 2, kTypeCookieReply = 3, kTypeTransport = 4;
constexpr size_t kInitiationSize = 148, kResponseSize = 92, kCookieReplySize = 64;
constexpr size_t kTransportHeader = 16, kMinTransportSize = kTransportHeader + kTagSize;
constexpr size_t kMaxPacket = 2048;  // tunnel packet plus header, padding and tag

// Little-endian field helpers.
inline uint32_t GetLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline uint64_t GetLe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}
inline void PutLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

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

// The cookie a peer's responder gave us, and the mac1 we last sent it.
struct CookieGenerator {
  Key mac1Key{};
  Key cookieKey{};
  Mac cookie{};
  std::optional<Clock::time_point> cookieSet;
  Mac lastMac1{};
  bool haveLastMac1 = false;
  void Init(const Key& peerPublic);
  // Fills the mac1 and mac2 fields at the end of msg.
  void AddMacs(std::span<uint8_t> msg);
  bool ConsumeReply(const uint8_t* msg);
};

// Our side: mac1 checks, mac2 cookies under load, cookie replies.
struct CookieChecker {
  Key mac1Key{};
  Key cookieKey{};
  Key secret{};
  std::optional<Clock::time_point> secretSet;
  std::mutex mu;
  void Init(const Key& ourPublic);
  bool CheckMac1(std::span<const uint8_t> msg);
  bool CheckMac2(std::span<const uint8_t> msg, const net::Endpoint& src);
  // A cookie reply to msg (an initiation or response) from src.
  std::array<uint8_t, kCookieReplySize> CreateReply(std::span<const uint8_t> msg, uint32_t receiver,
                                                    const net::Endpoint& src);

 private:
  Mac CookieFor(const net::Endpoint& src);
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

// Longest-prefix routing of tunnel addresses to peers.
class AllowedIPs {
 public:
  struct Prefix {
    bool v6 = false;
    std::array<uint8_t, 16> addr{};  // masked
    int bits = 0;
    bool operator<(const Prefix& o) const {
      return std::tie(v6, bits, addr) < std::tie(o.v6, o.bits, o.addr);
    }
    std::string String() const;
  };
  static std::optional<Prefix> Parse(std::string_view text);
  void Insert(const Prefix& p, const PeerPtr& peer);
  void RemoveByPeer(const Peer* peer);
  PeerPtr Lookup(bool v6, const uint8_t* addr) const;
  std::vector<Prefix> PrefixesOf(const Peer* peer) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<Prefix, PeerPtr> entries_;
  int countByBits_[2][129] = {};
};

class DeviceImpl : public Device, public std::enable_shared_from_this<DeviceImpl> {
 public:
  DeviceImpl(std::shared_ptr<Tun> tun, std::function<void(std::string_view)> logf);
  ~DeviceImpl() override;

  base::Status IpcSet(std::string_view text) override;
  base::Result<std::string> IpcGet() override;
  std::string IpcHandle(std::string_view request) override;
  base::Status Up() override;
  void Close() override;

  // Called by the tun for each outgoing packet.
  void SendPacket(std::span<const uint8_t> pkt, bool hold);
  // Routes, encrypts and sends a batch (at most kBatch items).
  static constexpr size_t kBatch = 64;

  // ---- handshake (noise.cpp); peer.mu held where noted ----
  bool CreateInitiation(const PeerPtr& p, uint8_t* out);  // p.mu held
  PeerPtr ConsumeInitiation(const uint8_t* msg);
  bool CreateResponse(const PeerPtr& p, uint8_t* out);  // p.mu held
  PeerPtr ConsumeResponse(const uint8_t* msg);
  void BeginSession(const PeerPtr& p, bool initiator);  // p.mu held

  // ---- sending and receiving (device.cpp) ----
  void SendHandshakeInitiation(const PeerPtr& p, bool retry);
  void SendKeepalive(const PeerPtr& p);
  void SendStaged(const PeerPtr& p);
  void SendTo(const net::Endpoint& to, std::span<const uint8_t> data);
  void ExpireKeypairs(Peer& p);  // p.mu held

  // Timer events (p.mu held).
  void TimersDataSent(Peer& p);
  void TimersDataReceived(Peer& p);
  void TimersAnySent(Peer& p);
  void TimersAnyReceived(Peer& p);
  void TimersTraversal(Peer& p);
  void TimersAnyTraversalAndSent(Peer& p);
  void TimersHandshakeInitiated(Peer& p);
  void TimersHandshakeComplete(Peer& p);
  void TimersSessionDerived(Peer& p);

  // Index table.
  uint32_t NewIndex(const PeerPtr& p, const KeypairPtr& kp);
  void SetIndexKeypair(uint32_t idx, const KeypairPtr& kp);
  void RemoveIndex(uint32_t idx);
  struct IndexEntry {
    PeerPtr peer;
    KeypairPtr keypair;  // none while the index names a handshake
  };
  std::optional<IndexEntry> LookupIndex(uint32_t idx);

  // Peers.
  PeerPtr FindPeer(const Key& pub);
  PeerPtr NewPeer(const Key& pub);  // peersMu held exclusively
  void RemovePeer(const PeerPtr& p);  // peersMu held exclusively

  BufPtr GetBuf();
  void PutBuf(BufPtr b);

  std::shared_ptr<Tun> tun_;
  std::function<void(std::string_view)> logf_;
  int mtu_;

  std::mutex cfgMu_;  // serialises configuration operations
  std::shared_mutex keyMu_;
  Key priv_{}, pub_{};
  bool havePriv_ = false;
  std::atomic<uint16_t> listenPort_{0};
  uint16_t wantPort_ = 0;

  std::shared_mutex peersMu_;
  std::vector<PeerPtr> peers_;  // in the order they were added
  std::map<Key, PeerPtr> byKey_;

  CookieChecker checker_;
  AllowedIPs allowed_;

  std::mutex idxMu_;
  std::unordered_map<uint32_t, IndexEntry> index_;

  // Handshake load, for deciding when to demand cookies.
  std::mutex loadMu_;
  Clock::time_point loadWindow_{};
  int loadCount_ = 0;
  bool UnderLoad();

  // Socket and threads.
  std::atomic<int> fd_{-1};
  std::shared_mutex sockMu_;  // held shared while sending on fd_, exclusively to close it
  bool v6Socket_ = false;
  bool up_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> rxStop_{false};
  std::thread rx_, tx_, timer_;
  base::Status Bind(uint16_t port);
  void StopSocket();
  void RxLoop();
  void TxLoop();
  void TimerLoop();
  void HandleHandshakeMessage(uint8_t* msg, size_t len, const net::Endpoint& src);
  void OnTimers(const PeerPtr& p, Clock::time_point now);

  struct TxItem {
    BufPtr buf;
    PeerPtr peer;  // set for staged packets and keepalives: no routing
  };
  void ProcessBatch(std::vector<TxItem>& batch);
  std::mutex txMu_;
  std::condition_variable txCv_;
  std::deque<TxItem> txq_;
  static constexpr size_t kTxQueue = 1024;
  void Enqueue(TxItem item);

  std::mutex poolMu_;
  std::vector<BufPtr> pool_;

  std::mutex timerMu_;
  std::condition_variable timerCv_;
};

}  // namespace wgdev
