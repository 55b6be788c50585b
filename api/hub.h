// The host's web front inside the tunnel: one HTTP handler that the TLS router
// serves on tunnel port 443. Under "/lanternweir/" it serves the signalling
// WebSocket through which joiners ask to join, chat and make WebRTC offers,
// the owner's diagnostics page, the invite page, the file endpoint, a health
// answer and two relay diagnostics; every other path goes to the public HTTPS
// reverse proxy.
//
// The hub decides nothing about membership. It reports what happens as
// SignalEvents on one queue the core drains, and the core drives it back
// through Admit, Forget and Send. It only refuses WebRTC offers and data
// channels from connections the core has not admitted.
//
// Every signalling connection gets a ConnID when it is accepted, unique for
// the life of the process (a later hub never reuses an earlier hub's IDs, so
// a join check that outlives its hub cannot reach the new hub's connection
// that happens to get the same number). Admit, Forget and Send are keyed by it, never by the
// remote address: an ip:port that is reused by a later connection must not
// inherit an earlier connection's admission or messages.
//
// Threads: each HTTP request runs on a task of the HTTP server (a signalling
// connection's reader is its request's task); each signalling connection has
// one writer task; WebRTC callbacks run on the WebRTC layer's tasks. `mu_`
// guards the connection table, `relayMu_` the relay snapshot and the hooks,
// `publicMu_` the public proxy; hooks are copied under their lock and called
// after it is released.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/bridge.h"
#include "api/messages.h"
#include "base/chan.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "filepool/request.h"
#include "platform/http/http.h"
#include "platform/http/websocket.h"
#include "platform/webrtc/webrtc.h"

namespace api {

// Identifies one signalling connection for the life of its hub; 0 is never
// a connection (events of plain HTTP requests carry 0).
using ConnID = uint64_t;

// Something that happened at the hub. The core tells the kinds apart by
// which fields are non-empty, in this order: a join request (JoinToken), a
// chat (ChatText), then Transport, Connected, a log line (Message), and with
// none of these a departure.
struct SignalEvent {
  ConnID Conn = 0;
  std::string RemoteAddr;                                    // "ip:port" as the HTTP server reports it; for display
  bool Connected = false;                                    // only on the event of a new connection
  std::string Message;                                       // a log line
  std::string Transport;                                     // "p2p" when a channel's traffic moved to a data channel
  std::string JoinToken, JoinPubKey, JoinSig, JoinNickname;  // a "join", as received
  std::string ChatNickname, ChatText;                        // a "chat", as received
  bool operator==(const SignalEvent&) const = default;
};

struct RelayChannel {
  uint16_t ID = 0;
  std::string Name;
  std::string LocalAddr;
  bool operator==(const RelayChannel&) const = default;
};

// What the relay check reports: a snapshot the core takes when the router
// or the relay multiplexer comes up.
struct RelayInfo {
  std::string ExternalAddr;                           // the node's public host and the relay port
  std::string WGAddr;                                 // the tunnel address and the relay port
  std::optional<std::vector<RelayChannel>> Channels;  // JSON null when never set
  bool operator==(const RelayInfo&) const = default;
};

// The outcome of one UDP probe of the relay port.
struct UDPProbe {
  bool ok = false;  // a matching echo came back
  int64_t ms = 0;   // elapsed, also when no echo came
};

// A hosted file opened for sending: its bytes and its size. Whoever receives
// it calls stream.close once it is done with it.
struct OpenedFile {
  FileSource stream;
  int64_t size = 0;
};

using ProbeUDPFunc = std::function<base::Result<UDPProbe>(const std::string& addr)>;
// (framed datagrams received, datagrams forwarded)
using RelayStatsFunc = std::function<std::pair<uint64_t, uint64_t>()>;
// A channel's local target, or nothing when the channel is unknown or inactive.
using RouteFunc = std::function<std::optional<std::string>(uint16_t chID)>;
// Opens the file a signed request names; the error text is what the
// requester sees after "forbidden: ".
using FileLookup = std::function<base::Result<OpenedFile>(const filepool::FileRequest& req)>;
// Opens a hosted file by its hash, looking only in the manifest of channel
// `chID` (the one the asking connection is admitted to): a member of one
// channel reaches no file of another.
using FileByHashLookup = std::function<base::Result<OpenedFile>(uint16_t chID, const std::string& hash)>;
using BusyCheck = std::function<bool()>;

struct HubOptions {
  // "stun:host:port" URLs for every peer connection the hub makes.
  std::vector<std::string> stun_servers = webrtc::StunServers();
  // A joiner's connection that sends no "join" within this is closed (the
  // owner's connection is exempt: the diagnostics page never joins).
  std::chrono::milliseconds join_wait{30000};
  // ICE gathering of an answer, counted from setting the local description.
  std::chrono::milliseconds gathering_limit{10000};
  // The hub's keep-alive ping on each signalling connection (the
  // WebSocket's own ping task sends it). A peer that sends nothing for
  // three intervals plus write_timeout, pongs included, is dropped; zero
  // sends no pings and drops nobody for silence.
  std::chrono::milliseconds ping_interval{10000};
  // The longest one message may take to write; a peer that stops reading is
  // dropped when it passes, and a waiting answer fails.
  std::chrono::milliseconds write_timeout{10000};
  // The invite page's links: the download site (ending with "/") and the
  // product's web site.
  std::string download_base = "https://lanternweir.net/download/";
  std::string web_site = "https://lanternweir.net/";
};

// Room in the event queue and in each connection's outgoing queue.
inline constexpr size_t kEventQueue = 32;
inline constexpr size_t kConnQueue = 32;
// Max-Age of the "lw_ui" cookie: 30 days.
inline constexpr int64_t kUICookieMaxAge = 2592000;

class Hub : public http::Handler, public std::enable_shared_from_this<Hub> {
 public:
  // Makes the route table and one WebRTC API object. A non-empty public URL
  // that parses becomes the public proxy's target unchanged (the core passes
  // "" and uses SetPublicHTTPS). An empty UI token leaves the owner's page
  // and the relay diagnostics closed to everyone.
  static base::Result<std::shared_ptr<Hub>> New(std::string_view publicURL, std::string uiToken, HubOptions opts = {});
  ~Hub() override;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  // The receiving side of the event queue; the hub never closes it.
  base::Chan<SignalEvent> Events() const { return events_; }
  // Open signalling connections.
  int ActiveConns() const;

  // Records that the connection is admitted to `chID` (and whether that
  // channel allows peer-to-peer), then queues `message` for it as Send does.
  // Does nothing when the connection has ended.
  void Admit(ConnID conn, uint16_t chID, bool allowP2P, std::string message);
  // Removes the connection's admission and closes its peer connection (with
  // every data channel on it) and its WebSocket: a kicked member or one of a
  // deactivated channel keeps nothing open. Messages queued before (the
  // "kicked" itself) are still written, each within the write timeout;
  // later Sends are dropped.
  void Forget(ConnID conn);
  // Queues one message (the exact text of a WebSocket message, see
  // messages.h); dropped when the connection has ended or has 32 unsent.
  void Send(ConnID conn, std::string message);

  // Set once before the hub serves: invite tokens on the invite page must be
  // signed with this 32-byte key; empty answers 404 for every token.
  void SetInviteKey(std::vector<uint8_t> key);
  void SetRelayInfo(RelayInfo info);
  void SetProbeUDP(ProbeUDPFunc f);
  void SetRelayStats(RelayStatsFunc f);
  void SetRouteFunc(RouteFunc f);
  void SetFileLookup(FileLookup f);
  void SetFileByHashLookup(FileByHashLookup f);
  void SetBusyCheck(BusyCheck f);
  // The public proxy's target "host:port" ("" for none). The same target
  // twice keeps the proxy; requests already proxied finish on the old one.
  void SetPublicHTTPS(std::string target);

  // Ends every signalling connection and peer connection and waits for their
  // tasks. Requests arriving afterwards are answered 503.
  void Close();

 private:
  struct Conn;  // one signalling connection
  using ConnPtr = std::shared_ptr<Conn>;
  struct Admission {
    uint16_t chID = 0;
    bool allowP2P = false;
  };

  Hub(std::string uiToken, HubOptions opts);
  void routes();

  // ---- hub.cpp: routes, UI token, owner's page, signalling ----
  bool uiAuthorized(const http::Request& r) const;
  bool ownerRequest(const http::Request& r) const;
  std::optional<Admission> admittedChannel(ConnID conn) const;
  bool hostBusy() const;
  void send(SignalEvent ev);  // never blocks; dropped when the queue is full
  void serveOwnerPage(http::ResponseWriter& w, http::Request& r);
  // Upgrades the request, registers the connection and reads it.
  void serveSignal(http::ResponseWriter& w, http::Request& r);
  // Reads and dispatches the connection's messages until it ends, then
  // departs. On the thread that accepted it (`accepting`) only until it has
  // joined: then a task of the hub's goes on reading.
  void readSignal(const ConnPtr& c, bool joined, bool accepting);
  // Hands the answer to the connection's writer, waiting for queue room;
  // fails with "connection closed" when the connection ends or its writer
  // fails first.
  base::Status sendAnswer(const ConnPtr& c, std::string message);
  // Acts on one message the reader decoded.
  void dispatch(const ConnPtr& c, const signalMsg& msg, bool& joined);
  // Writes a connection's queued messages out as text frames until none is
  // left. Run by a shared writer, after wakeWriter handed it the connection
  // because a message was queued or the queue closed.
  void writeLoop(const ConnPtr& c);
  void wakeWriter(const ConnPtr& c);
  // One of the shared writers: takes connections with something to write
  // until it has been idle for a while.
  void writerTask();
  // Closes the queue, the WebSocket and the end signal: the writer's last
  // steps.
  static void endWriting(const ConnPtr& c);
  // Closes the current peer connection and lets no new one become current.
  static void endPeerConn(const ConnPtr& c);
  // The reader's last steps once a read failed.
  void depart(const ConnPtr& c);

  // ---- answer.cpp: WebRTC answers and data channels ----
  // Makes a peer connection, answers the offer once gathering is complete
  // and installs the data-channel handler bound to `c`.
  base::Result<webrtc::PeerConnPtr> handleOffer(const ConnPtr& c, const std::string& sdp);
  void serveDataChannel(ConnID conn, const std::string& remote, const webrtc::DataChanPtr& dc);

  // ---- endpoints.cpp: plain HTTP endpoints and the public proxy ----
  void serveHealth(http::ResponseWriter& w, http::Request& r);
  void serveInvite(http::ResponseWriter& w, http::Request& r);
  void serveFile(http::ResponseWriter& w, http::Request& r);
  void serveRelayCheck(http::ResponseWriter& w, http::Request& r);
  void serveProbeUDP(http::ResponseWriter& w, http::Request& r);
  void servePublic(http::ResponseWriter& w, http::Request& r);
  // A reverse proxy to `url` that answers an unreachable target with a bare
  // 502 and logs nothing; null when the URL is not one.
  static http::HandlerPtr quietProxy(const std::string& url);

  const std::string uiToken_;
  const HubOptions opts_;
  http::Mux mux_;
  webrtc::APIPtr rtcAPI_;
  std::vector<uint8_t> inviteKey_;

  mutable std::mutex mu_;  // guards the three maps and closed_
  std::map<ConnID, ConnPtr> conns_;
  std::map<ConnID, Admission> admitted_;
  bool closed_ = false;
  int readers_ = 0;                    // signalling readers still running (guarded by mu_)
  std::condition_variable readersCv_;  // signalled when readers_ drops

  base::Chan<SignalEvent> events_{kEventQueue};

  mutable std::shared_mutex relayMu_;  // guards relayInfo_ and the hooks
  RelayInfo relayInfo_;
  ProbeUDPFunc probeUDP_;
  RelayStatsFunc relayStats_;
  RouteFunc routeFunc_;
  FileLookup fileLookup_;
  FileByHashLookup fileByHashLookup_;
  BusyCheck busyCheck_;

  mutable std::shared_mutex publicMu_;  // guards the two fields below
  http::HandlerPtr publicHTTPS_;
  std::string publicHTTPSTarget_;

  // The shared writers, started on demand: a connection with messages
  // queued waits in wrReady_ for one (each connection at most once, see
  // Conn::writing), so an idle connection costs no thread and a peer that
  // stops reading holds up only the writer serving it.
  std::mutex wrMu_;  // guards the fields below
  std::condition_variable wrCv_;
  std::deque<ConnPtr> wrReady_;
  size_t wrThreads_ = 0, wrIdle_ = 0;
  bool wrStop_ = false;

  base::TaskGroup tasks_;  // the signalling readers and the shared writers
};

using HubPtr = std::shared_ptr<Hub>;

}  // namespace api
