// The device itself, shared by the files that implement it: configuration,
// the index table, peers, the socket and the receive, transmit and timer
// threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/net/net.h"
#include "platform/wgdev/allowed_ips.h"
#include "platform/wgdev/cookie.h"
#include "platform/wgdev/crypto.h"
#include "platform/wgdev/peer.h"
#include "platform/wgdev/protocol.h"
#include "platform/wgdev/wgdev.h"

namespace wgdev {

class DeviceImpl : public Device, public std::enable_shared_from_this<DeviceImpl> {
 public:
  DeviceImpl(std::shared_ptr<Tun> tun, std::function<void(std::string_view)> logf);
  ~DeviceImpl() override;

  // ---- configuration (uapi.cpp) ----
  base::Status IpcSet(std::string_view text) override;
  base::Result<std::string> IpcGet() override;
  std::string IpcHandle(std::string_view request) override;

  // ---- life, socket and buffers (device.cpp) ----
  base::Status Up() override;
  void Close() override;
  base::Status Bind(uint16_t port);
  void StopSocket();
  BufPtr GetBuf();
  void PutBuf(BufPtr b);

  // ---- handshake (noise.cpp); peer.mu held where noted ----
  bool CreateInitiation(const PeerPtr& p, uint8_t* out);  // p.mu held
  PeerPtr ConsumeInitiation(const uint8_t* msg);
  bool CreateResponse(const PeerPtr& p, uint8_t* out);  // p.mu held
  PeerPtr ConsumeResponse(const uint8_t* msg);
  void BeginSession(const PeerPtr& p, bool initiator);  // p.mu held

  // ---- peers and the index table (peers.cpp) ----
  PeerPtr FindPeer(const Key& pub);
  PeerPtr NewPeer(const Key& pub);    // peersMu held exclusively
  void RemovePeer(const PeerPtr& p);  // peersMu held exclusively
  void ExpireKeypairs(Peer& p);       // p.mu held
  uint32_t NewIndex(const PeerPtr& p, const KeypairPtr& kp);
  void SetIndexKeypair(uint32_t idx, const KeypairPtr& kp);
  void RemoveIndex(uint32_t idx);
  struct IndexEntry {
    PeerPtr peer;
    KeypairPtr keypair;  // none while the index names a handshake
  };
  std::optional<IndexEntry> LookupIndex(uint32_t idx);

  // ---- sending (send.cpp) ----
  // Called by the tun for each outgoing packet.
  void SendPacket(std::span<const uint8_t> pkt, bool hold);
  // Routes, encrypts and sends a batch (at most kBatch items).
  static constexpr size_t kBatch = 64;
  struct TxItem {
    BufPtr buf;
    PeerPtr peer;  // set for staged packets and keepalives: no routing
  };
  void ProcessBatch(std::vector<TxItem>& batch);
  void Enqueue(TxItem item);
  void TxLoop();
  void SendHandshakeInitiation(const PeerPtr& p, bool retry);
  void SendKeepalive(const PeerPtr& p);
  void SendStaged(const PeerPtr& p);
  void SendTo(const net::Endpoint& to, std::span<const uint8_t> data);

  // ---- receiving (receive.cpp) ----
  void RxLoop();
  void HandleHandshakeMessage(uint8_t* msg, size_t len, const net::Endpoint& src);
  // Handshake load, for deciding when to demand cookies.
  bool UnderLoad();

  // ---- timers (timers.cpp); p.mu held for the events ----
  void TimersDataSent(Peer& p);
  void TimersDataReceived(Peer& p);
  void TimersAnySent(Peer& p);
  void TimersAnyReceived(Peer& p);
  void TimersTraversal(Peer& p);
  void TimersAnyTraversalAndSent(Peer& p);
  void TimersHandshakeInitiated(Peer& p);
  void TimersHandshakeComplete(Peer& p);
  void TimersSessionDerived(Peer& p);
  void TimerLoop();
  void OnTimers(const PeerPtr& p, Clock::time_point now);

  // ---- state ----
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

  std::mutex loadMu_;
  Clock::time_point loadWindow_{};
  int loadCount_ = 0;

  // Socket and threads.
  std::atomic<int> fd_{-1};
  std::shared_mutex sockMu_;  // held shared while sending on fd_, exclusively to close it
  bool v6Socket_ = false;
  bool up_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> rxStop_{false};
  std::thread rx_, tx_, timer_;

  std::mutex txMu_;
  std::condition_variable txCv_;
  std::deque<TxItem> txq_;
  static constexpr size_t kTxQueue = 1024;

  std::mutex poolMu_;
  std::vector<BufPtr> pool_;

  std::mutex timerMu_;
  std::condition_variable timerCv_;
};

}  // namespace wgdev
