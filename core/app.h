// App: the single owner of the app's runtime state. One loop (Run) applies
// commands from the user interfaces and results from worker tasks, persists
// what changed and reports events. Interfaces talk to it only through
// Dispatch, Events, Subscribe, State, Close, DataDir, RelayStats, IsHostBusy.
//
// Where things happen:
//   App::handleCmd  (app_commands.cpp) - the one place a command is routed;
//   App::handleWork (app_work.cpp)     - the one place a worker result is applied;
//   App::emit       (app.cpp)          - the one place events leave the core.
// Both routes end in one handler per kind, App::on(const <Kind>&), kept in
// the file of its area (listed with the handlers below): a command's or a
// result's path is found from its name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/taskgroup.h"
#include "core/events.h"
#include "core/files_sync.h"
#include "core/ipc.h"
#include "core/join_session.h"
#include "core/work.h"
#include "dnsid/record.h"
#include "platform/http/websocket.h"
#include "platform/net/net.h"
#include "platform/webrtc/webrtc.h"
#include "processes/processes.h"
#include "relay/joiner.h"
#include "relay/mux.h"
#include "router/router.h"
#include "api/hub.h"
#include "store/store.h"
#include "filepool/request.h"
#include "filepool/shortcuts.h"
#include "wg/wg.h"

namespace core {

inline constexpr size_t kCommandQueue = 16;
inline constexpr size_t kEventQueue = 64;
inline constexpr size_t kWorkQueue = 32;

// Unsubscribes and closes a subscriber's queue; later calls do nothing.
using Unsubscribe = std::function<void()>;

// The waits of the domain loop and of the tunnel supervisor. Fixed for a
// run; tests shorten them (AppTestAccess) before the loop starts.
struct Timings {
  std::chrono::milliseconds lookupLimit{10000};     // one DNS lookup of the domain's record
  std::chrono::milliseconds recordRetry{15000};     // next pass while the record is not ready
  std::chrono::milliseconds failRetry{30000};       // next pass after any other failure
  std::chrono::milliseconds superviseTick{30000};   // the supervisor's look at the tunnel
  std::chrono::milliseconds retunnelGap{90000};     // least time between two re-registrations
  std::chrono::milliseconds staleHandshake{150000}; // a handshake this old (or none this long) is dead
  std::chrono::milliseconds forwardDial{10000};     // a forward's dial of its local target
};

// The relay tickets setting: LANTERNWEIR_RELAY_TICKETS "off", "0" or "false"
// (any case, surrounding blanks ignored) turns the check off; anything else,
// unset included, demands a ticket for every channel.
bool RelayTicketsDemanded();

// What a hosting instance holds while its tunnel was obtained through an
// upstream instance: the device and the upstream's tunnel address.
struct ChainLink {
  wg::ManagerPtr mgr;
  std::string upstream;
};

class App : public std::enable_shared_from_this<App> {
 public:
  // Builds the App over the identity data directory, the base data directory
  // and the IPC address. Never fails: every record that can't be loaded counts
  // as missing.
  static std::shared_ptr<App> New(const std::string& dataDir, const std::string& baseDataDir, const std::string& addr);

  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // The loop, on a task of the App's own (see Close); called once, and only
  // when Run was not. Fails when the task can't be started; the App then
  // counts as stopped.
  base::Status Start(const base::Context& ctx);
  // The loop on the caller's task; called once. Returns after the shutdown,
  // once Close was called or ctx ended; the tasks it started are cancelled
  // then, and waited for by Close.
  void Run(const base::Context& ctx);
  // Asks the loop to stop (only the first call signals) and waits for the end
  // of Run, then for the end of every task the App started: the loop itself
  // when Start ran it, the deep-link listener's tasks (closed by the loop
  // before it ends), the process reaper, the content store's
  // collection (which runs to its end) and every worker. When Close returns
  // no thread of the App's is left. Only for an App whose loop was started,
  // and never from one of the App's own tasks. Destroying the App without
  // Close stops and waits the same way.
  void Close();

  // Never waits: a command that finds 16 waiting is dropped.
  void Dispatch(Command c);
  // The primary event queue, read by exactly one consumer; closed when Run ends.
  base::Chan<EventPtr> Events() const { return evts_; }
  // A new subscriber queue (64) and the function that removes and closes it.
  // Subscriber queues are not closed when Run ends.
  std::pair<base::Chan<EventPtr>, Unsubscribe> Subscribe();
  // A snapshot taken under the read lock; the caller's own copy.
  core::State State() const;
  std::string DataDir() const { return dataDir_; }
  std::string Addr() const { return addr_; }
  // Datagrams received and forwarded by the relay multiplexer; (0, 0) without one.
  std::pair<uint64_t, uint64_t> RelayStats() const;
  // Whether a launched program that blocks sharing runs.
  bool IsHostBusy() const;
  // Dials TCP `port` of the chain upstream through the tunnel; fails with
  // "not connected to a chain upstream" while no tunnel through one is up.
  base::Result<net::ConnPtr> ChainDial(const base::Context& ctx, int port) const;

 private:
  friend struct AppTestAccess;
  friend struct JoinTestAccess;
  App(std::string dataDir, std::string baseDataDir, std::string addr);

  // ---- the three places ----
  void handleCmd(const Command& c);
  void handleWork(const Work& w);
  void emitPtr(EventPtr e);
  template <class E>
  void emit(E e) {
    emitPtr(MakeEvent(std::move(e)));
  }
  // An EvLogLine stamped now.
  void logLine(std::string text, uint16_t channelID = 0, std::string domain = "");

  // Workers: waits while the work queue is full; false (and no wait) once the
  // loop has ended, so a late result is dropped.
  bool sendWork(Work w);
  // Starts fn as a task of the App (it gets the tasks' context, which ends
  // when the loop does); a task that can't start is reported with `what`.
  void spawn(std::string_view what, std::function<void(const base::Context&)> fn);

  // ---- one handler per kind, by area ----
  // A kind without a handler here does not compile: the deleted template
  // catches it, and keeps a kind from reaching another kind's handler through
  // a conversion.
  template <class K>
  void on(const K&) = delete;

  // Identity and domain (app_identity.cpp).
  void on(const CmdCreateIdentity&);
  void on(const CmdSetDomain&);
  void on(const CmdSetForwards&);
  void on(const CmdSetPublicConfig&);
  void on(const identityDone&);
  void on(const domainCheckDone&);
  void on(const registerDone&);

  // Hosted channels, members and chat (app_hosted.cpp).
  void on(const CmdAddChannel&);
  void on(const CmdRemoveChannel&);
  void on(const CmdToggleChannel&);
  void on(const CmdSetChannelTarget&);
  void on(const CmdGenerateInvite&);
  void on(const CmdAdmitJoiner&);
  void on(const CmdDenyJoiner&);
  void on(const CmdKickMember&);
  void on(const CmdRemoveMember&);
  void on(const CmdSendChat&);
  void on(const joinRequest&);
  void on(const peerTransport&);
  void on(const peerLeft&);
  void on(const chatMsg&);
  void on(const signalLine&);

  // Files and launches: publish, sync, the content store, shortcuts,
  // commands and folders (app_files.cpp).
  void on(const CmdPublish&);
  void on(const CmdSync&);
  void on(const CmdRunCommand&);
  void on(const CmdRunShortcut&);
  void on(const CmdOpenFolder&);
  void on(const publishDone&);
  void on(const syncDone&);
  void on(const gcDone&);
  // The channel folder a launch command names, and its launch variables.
  std::string commandDir(uint16_t channelID, bool isHosted, const std::string& domain) const;
  std::map<std::string, std::string> launchVars(uint16_t channelID, bool isHosted, const std::string& domain,
                                                const std::string& dir) const;

  // Joined channels (app_joined.cpp).
  void on(const CmdJoinChannel&);
  void on(const CmdLeaveSession&);
  void on(const CmdClearActiveSession&);
  void on(const CmdForgetHistory&);
  void on(const joinLeft&);
  void on(const manifestSave&);
  void on(const shortcutsSave&);

  // Tunnel: bring-up, supervision and re-registration, the router's
  // notices (app_tunnel.cpp); forwards and the chain link (app_forwards.cpp).
  void on(const retunnelDone&);
  void on(const wgDone&);
  void on(const routerDone&);
  void on(const relayDone&);
  void on(const forwardsDone&);
  void on(const joinDone&);
  void on(const connLine&);

  // The join session (join_session.cpp): one task per joined channel, from
  // the invite token to the end of the session; it reports through the
  // work queue and emits its own ending events.
  void doJoin(const base::Context& ctx, std::string token, uint16_t localPort);
  // The WebRTC stack of the joined sessions, made on first use.
  base::Result<webrtc::APIPtr> joinRTC();

  // The notice of a command whose handler has not landed yet: reported,
  // never silently swallowed.
  template <class C>
  void notAvailable(const C&) {
    logLine(std::string(C::kName) + ": not available yet");
  }

  // The domain loop (app_domain.cpp): a new generation and, with an identity
  // and a domain, a task that registers once the record allows it.
  void startDomainLoop();
  void domainLoop(int64_t gen, IdentityPtr id, std::string domain, std::string upstream, TokenPtr tok);
  // The generation of the newest domain loop, read under the read lock.
  int64_t domainGeneration() const;

  // Tunnel bring-up (app_tunnel.cpp). Each start names the tunnel generation
  // it serves; its result is applied only while that generation is current.
  void startWG(IdentityPtr id, TokenPtr tok);
  void startRouter(int64_t gen, wg::ManagerPtr mgr, std::string domain, std::string ip);
  void startRelay(int64_t gen, wg::ManagerPtr mgr, std::string ip, uint16_t port, std::vector<relay::Route> routes);
  void superviseTunnel(const base::Context& ctx);
  // What the tunnel runs, taken out of the App in one piece so that it is
  // stopped after the write lock is released: stopping a router or hub waits
  // for its handlers, and those take the read lock.
  struct Running {
    wg::ManagerPtr mgr;
    std::shared_ptr<router::Router> rtr;
    api::HubPtr hub;
    std::shared_ptr<relay::Mux> mux;
    std::vector<net::ListenerPtr> lns;
    base::CancelFunc drainCancel;      // ends the hub's event drain
    std::atomic<int>* live = nullptr;  // the App's count of open devices
    void Stop();
  };
  // Under the write lock: takes the tunnel, router, hub, multiplexer and
  // forward listeners out, clears the chain link and moves the tunnel and
  // forward generations on, so that starts still in flight are dropped.
  Running takeTunnelLocked();
  void teardownTunnel();
  void updateHubRelayInfo();
  // The relay multiplexer's routes follow the active channels.
  void applyRelayRoutes();
  std::vector<relay::Route> activeRoutesLocked() const;
  // Admission (app_admission.cpp): the hub's event drain, the check of one
  // join request, the "admitted" message, and the hub's file lookups.
  void drainSignalEvents(const base::Context& ctx, api::HubPtr hub);
  // Under the write lock: makes `hub` the App's hub and gives its drain a
  // context of its own; returns the cancel of the previous hub's drain.
  base::CancelFunc installHubLocked(const api::HubPtr& hub, base::Context& drainCtx);
  void startDrain(const api::HubPtr& hub, const base::Context& drainCtx);
  // The checks of one join request: the request to answer, or none when a
  // check fails.
  std::optional<joinRequest> verifyJoinRequest(const api::SignalEvent& ev);
  // Ends one join check of `conn` (write lock held); true when the
  // connection left while it ran.
  bool endJoinCheckLocked(api::ConnID conn);
  // Makes `conn` an active peer of the channel and, with a hub and a token,
  // admits it there with a fresh relay ticket. Loop task only.
  void admitPeer(api::ConnID conn, const std::string& remoteAddr, uint16_t chID, const std::string& pubKeyB64,
                 const std::string& nickname);
  std::optional<std::vector<filepool::Shortcut>> joinerShortcuts(uint16_t chID) const;
  base::Result<api::OpenedFile> lookupHostedFile(const filepool::FileRequest& req) const;
  base::Result<api::OpenedFile> lookupHostedFileByHash(uint16_t chID, const std::string& hash) const;
  // Saves channels.json unless this run must keep the file; under the lock.
  void saveChannelsLocked();
  // Ends an active peer's access: "kicked"/"channel_deactivated" already
  // queued, its connection is forgotten (WebSocket and peer connection
  // closed) and the relay tickets it was given stop admitting.
  void cutPeer(api::ConnID conn);
  // The ticket check for the relay multiplexer, or none when tickets are off.
  relay::VerifyTicketFunc ticketCheck(const IdentityPtr& id) const;

  // Forwards and the chain link (app_forwards.cpp).
  void startForwards(wg::ManagerPtr mgr, std::string ip, Forwards fw);
  void serveForward(const base::Context& ctx, net::ListenerPtr ln, std::string target);
  // Under the write lock: the listeners to close (after the lock) and a new
  // forward generation.
  std::vector<net::ListenerPtr> takeForwardsLocked();
  void setChainLink(const wg::ManagerPtr& mgr, const TokenPtr& tok);
  std::shared_ptr<const ChainLink> chainLink() const;

  void loop(const base::Context& ctx);
  void shutdown();
  // After the last task: stops what results left on the work queue carry.
  void discardWork();
  // The last steps of every run: closes the primary queue and `done`.
  void finishRun();

  // Deep-link IPC (ipc.cpp): one message from the listener becomes EvDeeplink.
  void raiseDeeplink(DeeplinkMessage msg, base::SysTime at);

  // ---- fixed at New ----
  const std::string dataDir_;
  const std::string baseDataDir_;
  // The content store shared by every identity; none when <base>/store can't be made.
  std::optional<store::Store> fileStore_;
  // Launched programs, in <base>/processes.json; none when neither the file
  // nor, after moving a damaged one aside, a fresh one can be used.
  std::shared_ptr<processes::Tracker> procs_;
  const std::string addr_;

  base::Chan<Command> cmds_{kCommandQueue};
  base::Chan<EventPtr> evts_{kEventQueue};
  base::Chan<Work> work_{kWorkQueue};

  std::mutex subsMu_;  // guards subs_ and the closing of evts_
  std::map<uint64_t, base::Chan<EventPtr>> subs_;
  uint64_t nextSub_ = 0;
  bool evtsClosed_ = false;

  std::once_flag closeOnce_;
  base::Chan<bool> quit_{1};  // closed by Close
  base::Chan<bool> done_{1};  // closed when Run has ended
  std::atomic<bool> running_{false};

  // ---- runtime state, guarded by mu_ ----
  mutable std::shared_mutex mu_;
  std::string upstream_;
  Forwards forwards_;
  IdentityPtr id_;
  TokenPtr tok_;
  channel::Store chStore_;
  // channels.json could not be read and could not be moved aside either: the
  // store starts empty and must not be saved over the file this run.
  bool chStoreKeepFile_ = false;
  // What New found wrong with the records (a damaged channels.json or
  // processes.json), logged when the loop starts.
  std::vector<std::string> startNotices_;
  public_::Config pubCfg_;
  WGStatus wgSt_ = WGStatus::Idle;
  std::string wgIP_;
  Err wgErr_;
  std::string domain_;
  DomainStatus domainSt_;
  int64_t domainGen_ = 0;
  std::string listenAddr_;
  std::string uiToken_;
  std::vector<JoinHistoryEntry> joinHistory_;
  bool autoRejoinSent_ = false;
  bool identityPending_ = false;  // an identity task runs (loop task only)
  Timings timings_;
  // Test hook: makes the UI token over the data directory when the App has
  // none (loadOrCreateUIToken when unset).
  std::function<base::Result<std::string>(const std::string&)> makeUIToken_;
  // Test hook: the age of the tunnel's latest handshake; the device's own
  // count when unset.
  std::function<std::pair<std::chrono::nanoseconds, bool>(const wg::Manager&)> handshakeAge_;
  int64_t tunnelGen_ = 0;    // moved on by every tunnel start and teardown
  int64_t forwardsGen_ = 0;  // moved on by every forwards start and close
  wg::ManagerPtr wgMgr_;
  std::chrono::steady_clock::time_point wgUpAt_{};
  std::chrono::steady_clock::time_point retunnelAt_{};
  std::shared_ptr<router::Router> tlsRtr_;
  api::HubPtr apiHub_;
  std::vector<net::ListenerPtr> forwardLns_;
  // Tunnel devices started and not closed yet, for the leak checks.
  std::atomic<int> liveDevices_{0};
  mutable std::mutex chainMu_;  // guards chain_ alone: readers take no App lock
  std::shared_ptr<const ChainLink> chain_;
  std::shared_ptr<relay::Mux> relayMux_;                                   // the host side of the relay port
  std::map<uint16_t, std::shared_ptr<relay::JoinerProxy>> joinerProxies_;  // by joined channel ID
  std::map<uint16_t, base::Chan<std::string>> chatConns_;                 // joined sessions' outgoing chat, by channel ID
  // One admitted, connected joiner of a hosted channel.
  struct peerInfo {
    uint16_t channelID = 0;
    std::string pubKeyB64;  // canonical standard Base64 of the key
    std::string nickname;   // as recorded at admission
    std::string remoteAddr;
    std::vector<std::string> tickets;  // relay tickets handed to it
  };
  // Active peers by the hub's connection ID.
  std::map<api::ConnID, peerInfo> activePeers_;
  // Signalling connections that asked to join and have not left, by the
  // remote address the user's commands name them with.
  std::map<std::string, api::ConnID> joinConns_;
  // Join checks in flight by connection, and whether the connection left
  // meanwhile: a request whose connection has gone is dropped, so it leaves
  // no address or peer entry that no departure would clear (the drain and
  // the loop, under the write lock).
  struct joinChecks {
    int inFlight = 0;
    bool left = false;
  };
  std::map<api::ConnID, joinChecks> joinChecks_;
  // Relay tickets of kicked members and of peers of deactivated channels:
  // the relay check refuses them until they expire.
  struct RevokedTickets {
    std::mutex mu;
    std::set<std::string> set;
  };
  const std::shared_ptr<RevokedTickets> revoked_ = std::make_shared<RevokedTickets>();
  base::CancelFunc drainCancel_;
  // The seconds the relay tickets handed out were made at, by channel: no two
  // admissions share a ticket (loop task, under the write lock).
  std::map<uint16_t, std::set<int64_t>> ticketSeconds_;
  // Joined sessions, by channel ID: the WebSocket of an admitted session
  // (closed by a leave), the leave marks a session reads at its end, and the
  // sessions still signing in (a leave then marks them too).
  std::map<uint16_t, http::WebSocketPtr> leaveConns_;
  std::set<uint16_t> voluntaryLeave_;
  std::multiset<uint16_t> joining_;
  // Joined sessions' peer connections by "<domain>/<channel ID>".
  std::map<std::string, webrtc::PeerConnPtr> joinedPCs_;
  // Fixed for a run (tests change them before the loop starts).
  JoinTimings joinTimings_;
  SignalURLFunc signalURL_ = DefaultSignalURL;
  std::mutex rtcMu_;  // guards rtcAPI_ alone
  webrtc::APIPtr rtcAPI_;

  std::unique_ptr<IPCListener> ipc_;  // started and closed by the loop

  // Files (app_files.cpp); a sync tries the "file:" data channels of the
  // channel's entry in joinedPCs_ before HTTPS.
  // Publish and sync tasks of one channel folder run one after the other.
  const std::shared_ptr<files::FolderLocks> folderLocks_ = std::make_shared<files::FolderLocks>();
  // The hosted manifests' hashes, for the hub's file lookups.
  const std::shared_ptr<files::ManifestHashes> hostedManifests_ = std::make_shared<files::ManifestHashes>();
  files::FetchLimits fetchLimits_;  // fixed for a run; tests shorten them

  // Every task the App starts. Its context ends when the loop ends, which is
  // also when late workers stop waiting on the work queue. Tasks hold the App
  // by plain pointer: the App outlives them, since Close and the destructor
  // wait for them.
  base::TaskGroup tasks_;
};

// Registers the domain's identity: with the node behind the domain when
// `target` is empty, else through the upstream instance at `target`.
base::Result<InfraToken> registerAt(const std::string& target, const std::string& domain, const identity::Identity& id);
// Where a registration goes and whether the node may take over when that
// target cannot be reached: a saved upstream wins (no fallback); else the
// record's via (port 8443) and its fallback rule.
std::pair<std::string, bool> registerTarget(const std::string& upstream, const dnsid::Record& rec);

// The headless mode's egress proxy: a TCP listener on the host's network at
// `addr` whose every connection is passed to the chain upstream's SOCKS5
// egress (port 1080) through the tunnel; while there is no chain link a
// client gets the two-byte "no acceptable method" answer. Returns when ctx
// ends (no error) or when accepting fails.
base::Status ServeEgressProxy(const base::Context& ctx, const App& app, const std::string& addr,
                              std::function<void(const std::string&)> log);

// The status of a domain before any check: the domain, and the record to
// publish when there is both a domain and an identity.
DomainStatus newDomainStatus(const std::string& domain, const IdentityPtr& id);

}  // namespace core
