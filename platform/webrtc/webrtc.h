// Peer connections and reliable data channels, our own small surface over the
// WebRTC stack. Nothing of the stack's own headers or types appears here.
//
// Threads: every handler runs on a thread of ours, never on one of the
// stack's, so a handler may call any function of this header.
// - Per data channel, the message and close handlers run in order on that
//   channel's thread. Messages that arrive before a message handler is
//   registered wait for it, even when the channel has closed meanwhile; a
//   handler that falls more than 64 MiB behind gets the channel closed.
// - The open handler runs on a thread of its own and may block (a file
//   stream waits there for buffer room).
// - Buffered-amount-low, new channels, local candidates and connection
//   states run on the peer connection's thread.
// After the close handler of a channel (or Close of a peer connection) the
// registered handlers are dropped, so they may hold the object they are
// registered on. A peer connection keeps its channels alive until they close.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace webrtc {

// ---- Settings --------------------------------------------------------------

// Environment variable that replaces the built-in STUN servers: a
// comma-separated list whose entries are "host", "host:port" or
// "stun:host[:port]" (port 19302 when absent). Set but empty means no STUN
// server at all (host candidates only).
inline constexpr const char* kStunServersEnv = "LANTERNWEIR_STUN_SERVERS";
inline constexpr uint16_t kStunDefaultPort = 19302;

// The two built-in STUN servers as "stun:" URLs.
std::vector<std::string> DefaultStunServers();
// Parses a list in the environment variable's form into "stun:" URLs;
// entries that are empty after trimming are skipped.
std::vector<std::string> ParseStunServers(std::string_view list);
// The environment override when the variable is set, else the defaults.
std::vector<std::string> StunServers();

// ---- Records ---------------------------------------------------------------

// A trickled ICE candidate in the candidate-init form of browsers.
struct CandidateInit {
  std::string candidate;  // "candidate:..." (empty: end of candidates)
  std::optional<std::string> sdpMid{};
  std::optional<int> sdpMLineIndex{};
  std::optional<std::string> usernameFragment{};
};

enum class PeerState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view PeerStateName(PeerState s);

// Payload on the errors of Offer and Answer: which step failed. The error's
// cause (when there is one) is the stack's own message, so a caller can build
// texts like "set remote description: <cause>".
enum class Step { kSetRemote, kCreate, kSetLocal, kGathering };

struct PeerConfig {
  // "stun:host:port" URLs (normally StunServers()).
  std::vector<std::string> stun_servers;
  // A STUN server that never answers would hold ICE gathering for about 40 s.
  // Once this long has passed since the local description was set and at
  // least one candidate is known, gathering counts as complete with the
  // candidates gathered so far.
  std::chrono::milliseconds stun_wait{3000};
};

// ---- Data channel ----------------------------------------------------------

class DataChan {
 public:
  virtual ~DataChan() = default;

  virtual std::string Label() const = 0;
  virtual bool IsOpen() const = 0;
  // The channel has closed (or never will open); Send fails from then on.
  virtual bool IsClosed() const = 0;

  // Each handler is registered once, before or after the event: an open or
  // close that already happened is reported to a handler registered later.
  virtual void OnOpen(std::function<void()> handler) = 0;
  virtual void OnClose(std::function<void()> handler) = 0;
  // Every message in order; `binary` is false for text messages.
  virtual void OnMessage(std::function<void(std::span<const uint8_t> data, bool binary)> handler) = 0;

  // Sends the bytes as one binary message (copied) without waiting for the
  // stack, except while more than 4 MiB is buffered: then it waits for room,
  // since the stack closes a channel whose queue overflows. Fails when the
  // channel is not open (yet or any more), and once either side has begun
  // to close it.
  virtual base::Status Send(std::span<const uint8_t> data) = 0;
  // The same for one text message, in order with the binary ones.
  virtual base::Status SendText(std::string_view text) = 0;

  // Bytes accepted by Send and not yet on the wire (0 once closed).
  virtual uint64_t BufferedAmount() const = 0;
  // The low-water mark: the handler runs each time the buffered amount falls
  // from above the threshold to at or below it.
  virtual void SetBufferedAmountLowThreshold(uint64_t bytes) = 0;
  virtual void OnBufferedAmountLow(std::function<void()> handler) = 0;

  // Closes the channel gracefully: every message Send accepted before reaches
  // the peer, in order, before the peer sees the close (a peer that makes no
  // progress for 10 s gets the close anyway, without the rest). The close
  // handlers of both sides then run.
  virtual void Close() = 0;
};
using DataChanPtr = std::shared_ptr<DataChan>;

// ---- Peer connection -------------------------------------------------------

class PeerConn {
 public:
  virtual ~PeerConn() = default;

  // Offering side: creates an offer, sets it as the local description and
  // returns its SDP once ICE gathering is complete (so it lists every
  // candidate). Gathering still running `limit` after the local description
  // was set fails with the text "webrtc: ICE gathering timeout" (payload
  // Step::kGathering).
  virtual base::Result<std::string> Offer(std::chrono::milliseconds limit) = 0;
  // Offering side: applies the peer's answer.
  virtual base::Status SetAnswer(std::string_view sdp) = 0;
  // Answering side: applies the peer's offer, creates the answer, sets it as
  // the local description and returns its SDP once gathering is complete.
  virtual base::Result<std::string> Answer(std::string_view offer_sdp, std::chrono::milliseconds limit) = 0;
  // Adds a trickled remote candidate; an empty candidate text is accepted and
  // ignored (end of candidates).
  virtual base::Status AddCandidate(const CandidateInit& c) = 0;

  // A reliable, ordered channel opened from this side.
  virtual base::Result<DataChanPtr> CreateDataChannel(std::string_view label) = 0;

  // Channels opened by the peer, with their labels.
  virtual void OnDataChannel(std::function<void(DataChanPtr)> handler) = 0;
  // Local candidates as they are gathered (for a peer that trickles).
  virtual void OnCandidate(std::function<void(const CandidateInit&)> handler) = 0;
  virtual void OnStateChange(std::function<void(PeerState)> handler) = 0;
  virtual PeerState State() const = 0;

  // Closes the connection and its channels, and returns once their close
  // handlers and this connection's own handlers have run (up to 10 s for a
  // handler that blocks), so the caller may then free what they use. From a
  // handler it does not wait for that handler's own thread. Safe to call more
  // than once.
  virtual void Close() = 0;
};
using PeerConnPtr = std::shared_ptr<PeerConn>;

// One WebRTC stack instance (its threads and factory); every peer connection
// is made from one. Peer connections keep it alive.
class API {
 public:
  virtual ~API() = default;
  static base::Result<std::shared_ptr<API>> New();
  virtual base::Result<PeerConnPtr> NewPeerConn(const PeerConfig& cfg) = 0;
};
using APIPtr = std::shared_ptr<API>;

}  // namespace webrtc
