// Test access to the App's insides: emitting, sending worker results and
// changing state the way the loop's handlers will.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "core/app.h"

namespace core {

struct AppTestAccess {
  template <class E>
  static void Emit(App& a, E e) {
    a.emit(std::move(e));
  }
  static bool SendWork(App& a, Work w) { return a.sendWork(std::move(w)); }
  // Starts a task the App owns, as a handler would.
  static base::Status Go(App& a, std::function<void(const base::Context&)> fn) { return a.tasks_.Go(std::move(fn)); }
  // The deep-link listener's address; read it only once the loop has answered
  // something (the listener is opened before the loop takes anything).
  static std::string IPCAddr(const App& a) { return a.ipc_ ? a.ipc_->Addr() : ""; }
  static bool HasProcessTracker(const App& a) { return a.procs_ != nullptr; }
  static void SetJoinHistory(App& a, std::vector<JoinHistoryEntry> h) {
    std::unique_lock<std::shared_mutex> l(a.mu_);
    a.joinHistory_ = std::move(h);
  }
  // Before the loop starts.
  static void SetTimings(App& a, Timings t) { a.timings_ = t; }
  static void SetHandshakeAge(App& a, std::function<std::pair<std::chrono::nanoseconds, bool>(const wg::Manager&)> f) {
    a.handshakeAge_ = std::move(f);
  }
  // Before the loop starts: the App as New leaves it when the UI token could
  // not be made (none in memory), and `make` for every later try.
  static void SetUITokenMaker(App& a, std::function<base::Result<std::string>(const std::string&)> make) {
    std::unique_lock<std::shared_mutex> l(a.mu_);
    a.uiToken_.clear();
    a.makeUIToken_ = std::move(make);
  }
  // Whether a router or a hub is installed.
  static bool Serving(App& a) {
    std::shared_lock<std::shared_mutex> l(a.mu_);
    return a.tlsRtr_ != nullptr || a.apiHub_ != nullptr;
  }
  static api::HubPtr Hub(App& a) {
    std::shared_lock<std::shared_mutex> l(a.mu_);
    return a.apiHub_;
  }
  // Tunnel devices started and not closed yet.
  static int LiveDevices(const App& a) { return a.liveDevices_.load(); }
  static int64_t TunnelGen(App& a) {
    std::shared_lock<std::shared_mutex> l(a.mu_);
    return a.tunnelGen_;
  }
  static int64_t DomainGen(App& a) {
    std::shared_lock<std::shared_mutex> l(a.mu_);
    return a.domainGen_;
  }
  // Serves `hub` as the router's bring-up would (its event drain, routes
  // and file lookups), with `tok` as the registration, on a running loop.
  static void ServeHub(App& a, api::HubPtr hub, TokenPtr tok) {
    base::Context drainCtx = base::Context::Background();
    base::CancelFunc old;
    {
      std::unique_lock<std::shared_mutex> l(a.mu_);
      a.tok_ = std::move(tok);
      old = a.installHubLocked(hub, drainCtx);
    }
    if (old) old();
    a.startDrain(hub, drainCtx);
    a.updateHubRelayInfo();
  }
  // Makes `mux` the App's relay multiplexer, checking tickets against the
  // App's identity; its loop is the caller's.
  static void ServeRelay(App& a, std::shared_ptr<relay::Mux> mux) {
    IdentityPtr id;
    {
      std::unique_lock<std::shared_mutex> l(a.mu_);
      a.relayMux_ = mux;
      id = a.id_;
    }
    mux->SetVerifyTicket(a.ticketCheck(id));
    a.applyRelayRoutes();
  }
  // A registration without the tunnel it would bring up.
  static void SetToken(App& a, TokenPtr tok) {
    std::unique_lock<std::shared_mutex> l(a.mu_);
    a.tok_ = std::move(tok);
  }
  static base::Result<api::OpenedFile> LookupFile(const App& a, const filepool::FileRequest& r) {
    return a.lookupHostedFile(r);
  }
  static base::Result<api::OpenedFile> LookupFileByHash(const App& a, uint16_t ch, const std::string& hash) {
    return a.lookupHostedFileByHash(ch, hash);
  }
  // Sizes of the tables keyed by signalling connection: addresses that asked
  // to join, active peers, join checks in flight.
  struct ConnTableSizes {
    size_t joinConns = 0, activePeers = 0, joinChecks = 0;
  };
  static ConnTableSizes ConnTables(App& a) {
    std::shared_lock<std::shared_mutex> l(a.mu_);
    return {a.joinConns_.size(), a.activePeers_.size(), a.joinChecks_.size()};
  }
  static std::vector<Channel> Channels(App& a) {
    std::shared_lock<std::shared_mutex> l(a.mu_);
    return a.chStore_.All();
  }
  static void SetChannels(App& a, std::vector<Channel> chs) {
    std::unique_lock<std::shared_mutex> l(a.mu_);
    a.chStore_ = channel::Store{};
    for (auto& c : chs) (void)a.chStore_.Add(std::move(c));
  }
};

}  // namespace core
