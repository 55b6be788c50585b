// The tunnel and what runs inside it: starting the WireGuard device, the TLS
// router serving the hub, the relay multiplexer; installing them as they come
// up (each start is tied to the tunnel generation it served); wiring the hub;
// the supervisor that re-registers a tunnel whose handshakes went stale; and
// the teardown every stop path shares.
#include <fmt/format.h>

#include "base/text.h"
#include "core/app.h"
#include "core/statefiles.h"
#include "relay/frame.h"

namespace core {

using std::chrono::steady_clock;

bool RelayTicketsDemanded() {
  const char* v = std::getenv("LANTERNWEIR_RELAY_TICKETS");
  if (v == nullptr) return true;
  std::string s = base::ToLower(base::TrimSpace(v));
  return !(s == "off" || s == "0" || s == "false");
}

void App::Running::Stop() {
  // Order: what serves inside the tunnel first, the device last. Nothing
  // here runs under an App lock (hub handlers take the read lock).
  if (drainCancel) drainCancel();
  drainCancel = nullptr;
  if (mux) mux->Stop();
  if (rtr) rtr->Stop();
  if (hub) hub->Close();
  for (auto& ln : lns) (void)ln->Close();  // a listener that fails to close is gone from the App either way
  if (mgr) {
    mgr->Close();
    if (live) (*live)--;
  }
  mux.reset();
  rtr.reset();
  hub.reset();
  lns.clear();
  mgr.reset();
}

App::Running App::takeTunnelLocked() {
  Running r;
  r.mux = std::move(relayMux_);
  r.rtr = std::move(tlsRtr_);
  r.hub = std::move(apiHub_);
  r.drainCancel = std::move(drainCancel_);
  drainCancel_ = nullptr;
  r.lns = takeForwardsLocked();
  r.mgr = std::move(wgMgr_);
  relayMux_.reset();
  tlsRtr_.reset();
  apiHub_.reset();
  wgMgr_.reset();
  r.live = &liveDevices_;
  ++tunnelGen_;  // starts still in flight belong to the old tunnel
  std::lock_guard<std::mutex> c(chainMu_);
  chain_.reset();
  return r;
}

void App::teardownTunnel() {
  Running r;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    r = takeTunnelLocked();
  }
  r.Stop();
}

void App::startWG(IdentityPtr id, TokenPtr tok) {
  int64_t gen;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    gen = ++tunnelGen_;
  }
  if (!id || !tok) return;
  spawn("tunnel", [this, gen, id, tok](const base::Context&) {
    wgDone res;
    res.gen = gen;
    if (auto r = wg::Start(base::Context::Background(), *id, *tok)) {
      liveDevices_++;
      res.mgr = r->first;
      res.ip = r->second;
    } else {
      res.err = r.error();
    }
    auto mgr = res.mgr;
    if (!sendWork(std::move(res)) && mgr) {  // the run has ended: nobody installs it
      mgr->Close();
      liveDevices_--;
    }
  });
}

void App::on(const wgDone& r) {
  TokenPtr tok;
  Forwards fw;
  std::vector<relay::Route> routes;
  Running old;
  old.live = &liveDevices_;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    if (r.gen != tunnelGen_) {
      l.unlock();
      if (r.mgr) {
        r.mgr->Close();
        liveDevices_--;
      }
      return;
    }
    if (r.err || !r.mgr) {
      wgSt_ = WGStatus::Failed;
      wgErr_ = r.err;
      l.unlock();
      emit(EvWGStatus{WGStatus::Failed, "", r.err});
      return;
    }
    old.mgr = std::move(wgMgr_);  // never two devices: every start path took the old one already
    wgMgr_ = r.mgr;
    wgSt_ = WGStatus::Up;
    wgIP_ = r.ip;
    wgErr_.reset();
    wgUpAt_ = steady_clock::now();
    tok = tok_;
    fw = forwards_;
    routes = activeRoutesLocked();
  }
  old.Stop();
  setChainLink(r.mgr, tok);
  emit(EvWGStatus{WGStatus::Up, r.ip, {}});
  if (!fw.empty()) startForwards(r.mgr, r.ip, fw);
  // A forward that takes 80 or 443 is the owner's choice to serve those
  // ports with a service of their own: no router, no hub.
  if (tok && !tok->Domain.empty() && !fw.contains(80) && !fw.contains(443)) {
    startRouter(r.gen, r.mgr, tok->Domain, r.ip);
  }
  if (tok && tok->RelayPort != 0) startRelay(r.gen, r.mgr, r.ip, tok->RelayPort, std::move(routes));
}

void App::startRouter(int64_t gen, wg::ManagerPtr mgr, std::string domain, std::string ip) {
  std::string ui;
  IdentityPtr id;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    ui = uiToken_;
    id = id_;
  }
  if (ui.empty()) {
    // An empty token would open the owner's pages to everyone who reaches
    // the tunnel: no token, no router. Made here, on the loop, so that the
    // hub and State show the same token.
    auto made = makeUIToken_ ? makeUIToken_(dataDir_) : loadOrCreateUIToken(dataDir_);
    if (!made || made->empty()) {
      base::Error err = made ? base::Error("router: no UI token") : base::Prefix("router: no UI token: ", made.error());
      logLine(err.Text() + "; the hub is not served");
      routerDone res;
      res.gen = gen;
      res.err = err;
      on(res);  // reported as any failed router start
      return;
    }
    std::unique_lock<std::shared_mutex> l(mu_);
    if (uiToken_.empty()) uiToken_ = *made;
    ui = uiToken_;
  }
  spawn("router", [this, gen, mgr, domain, ip, token = ui, id](const base::Context&) {
    routerDone res;
    res.gen = gen;
    auto hub = api::Hub::New("", token);
    if (!hub) {
      res.err = hub.error();
      (void)sendWork(std::move(res));  // nothing was started
      return;
    }
    if (id) (*hub)->SetInviteKey(std::vector<uint8_t>(id->Ed25519Public.begin(), id->Ed25519Public.end()));
    router::EventQueue events(router::kEventQueue);
    auto rtr = router::Router::New(domain, ip, dataDir_, {}, router::TunnelDialer(mgr), events);
    if (auto st = rtr->Start(*hub); !st) {
      rtr->Stop();
      (*hub)->Close();
      res.err = st.error();
      (void)sendWork(std::move(res));  // both were stopped already
      return;
    }
    res.r = rtr;
    res.hub = *hub;
    if (!sendWork(std::move(res))) {  // the run has ended: nobody installs them
      rtr->Stop();
      (*hub)->Close();
    }
  });
}

void App::on(const routerDone& r) {
  Running old;
  std::string https;
  base::Context drainCtx = base::Context::Background();
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    if (r.gen != tunnelGen_) {
      old.rtr = r.r;
      old.hub = r.hub;
      l.unlock();
      old.Stop();
      return;
    }
    if (r.err || !r.r) {
      listenAddr_ = "err: " + (r.err ? r.err->Text() : std::string("no router"));
      l.unlock();
      emit(EvRouterErr{r.err});
      return;
    }
    old.rtr = std::move(tlsRtr_);
    old.hub = std::move(apiHub_);
    tlsRtr_ = r.r;
    old.drainCancel = installHubLocked(r.hub, drainCtx);
    listenAddr_ = "80,443";
    https = pubCfg_.HTTPSTarget;
  }
  old.Stop();
  r.hub->SetPublicHTTPS(https);
  emit(EvRouterUp{});
  // The router closes its queue when it stops, which ends this task.
  spawn("router events", [this, events = r.r->Events()](const base::Context&) {
    while (auto ev = events.Recv()) {
      (void)sendWork(connLine{fmt::format("connect {} → :{}", ev->RemoteAddr, ev->Port)});  // false: the run ended
    }
  });
  startDrain(r.hub, drainCtx);
  updateHubRelayInfo();
}

base::CancelFunc App::installHubLocked(const api::HubPtr& hub, base::Context& drainCtx) {
  base::CancelFunc previous = std::move(drainCancel_);
  apiHub_ = hub;
  auto [ctx, cancel] = base::Context::WithCancel(tasks_.Ctx());
  drainCancel_ = cancel;
  drainCtx = ctx;
  return previous;
}

void App::startDrain(const api::HubPtr& hub, const base::Context& drainCtx) {
  // The hub never closes its event queue: the drain ends when this hub is
  // taken out (its cancel) or when the loop ends.
  spawn("hub events", [this, hub, drainCtx](const base::Context&) { drainSignalEvents(drainCtx, hub); });
}

void App::startRelay(int64_t gen, wg::ManagerPtr mgr, std::string ip, uint16_t port, std::vector<relay::Route> routes) {
  spawn("relay", [this, gen, mgr, ip, port, routes](const base::Context&) {
    relayDone res;
    res.gen = gen;
    const std::string addr = base::JoinHostPort(ip, port);
    auto udp = mgr->ListenPacket(addr);
    if (!udp) {
      res.err = base::Wrapf(udp.error(), "relay udp listen {}: {}", addr, udp.error().Text());
      (void)sendWork(std::move(res));  // nothing was opened
      return;
    }
    auto tcp = mgr->Listen(addr);
    if (!tcp) {
      (void)(*udp)->Close();  // the start failed; its socket goes with it
      res.err = base::Wrapf(tcp.error(), "relay tcp listen {}: {}", addr, tcp.error().Text());
      (void)sendWork(std::move(res));
      return;
    }
    auto mux = relay::Mux::New(*udp, *tcp, routes);
    // The multiplexer's own loop; it returns once Stop has run.
    spawn("relay mux", [mux](const base::Context&) { mux->Start(); });
    res.m = mux;
    if (!sendWork(std::move(res))) mux->Stop();  // the run has ended: nobody installs it
  });
}

relay::VerifyTicketFunc App::ticketCheck(const IdentityPtr& id) const {
  if (!id) return [](uint16_t, std::span<const uint8_t>) { return false; };
  base::Bytes pub = id->Ed25519Public;  // the key as it is now; no lock on the way
  return [pub, revoked = revoked_](uint16_t ch, std::span<const uint8_t> ticket) {
    {
      std::lock_guard<std::mutex> l(revoked->mu);
      if (revoked->set.contains(std::string(ticket.begin(), ticket.end()))) return false;
    }
    return relay::VerifyTicket(pub, ch, ticket);
  };
}

void App::on(const relayDone& r) {
  Running old;
  public_::Config pub;
  IdentityPtr id;
  bool firstRejoin = false;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    if (r.gen != tunnelGen_) {
      old.mux = r.m;
      l.unlock();
      old.Stop();
      return;
    }
    if (r.err || !r.m) {
      l.unlock();
      emit(EvRelayErr{r.err});
      return;
    }
    old.mux = std::move(relayMux_);
    relayMux_ = r.m;
    pub = pubCfg_;
    id = id_;
    if (!autoRejoinSent_) autoRejoinSent_ = firstRejoin = true;
  }
  old.Stop();
  if (RelayTicketsDemanded()) r.m->SetVerifyTicket(ticketCheck(id));
  r.m->SetRawTCP(pub.TCPTarget);
  r.m->SetRawUDP(pub.UDPTarget);
  emit(EvRelayUp{});
  if (firstRejoin) emit(EvAutoRejoin{});
  updateHubRelayInfo();
}

void App::updateHubRelayInfo() {
  api::HubPtr hub;
  std::shared_ptr<relay::Mux> mux;
  TokenPtr tok;
  std::string ip;
  std::vector<Channel> chs;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    hub = apiHub_;
    mux = relayMux_;
    tok = tok_;
    ip = wgIP_;
    chs = chStore_.All();
  }
  if (!hub) return;
  // The hub calls these on its own tasks; the App outlives the hub (every
  // stop path closes it before the App goes).
  hub->SetRouteFunc([this](uint16_t chID) -> std::optional<std::string> {
    std::shared_lock<std::shared_mutex> l(mu_);
    for (const auto& c : chStore_.All()) {
      if (c.ID == chID) return c.Inactive ? std::nullopt : std::optional<std::string>(c.LocalAddr);
    }
    return std::nullopt;
  });
  hub->SetBusyCheck([this] { return IsHostBusy(); });
  hub->SetFileLookup([this](const filepool::FileRequest& req) { return lookupHostedFile(req); });
  hub->SetFileByHashLookup(
      [this](uint16_t chID, const std::string& hash) { return lookupHostedFileByHash(chID, hash); });
  if (!mux || !tok) return;  // the later of router and relay wires the relay
  api::RelayInfo info;
  info.ExternalAddr = base::JoinHostPort(tok->NodePublicIP(), tok->RelayPort);
  info.WGAddr = base::JoinHostPort(ip, tok->RelayPort);
  info.Channels.emplace();
  for (const auto& c : chs) info.Channels->push_back({c.ID, c.Name, c.LocalAddr});
  hub->SetRelayInfo(std::move(info));
  hub->SetProbeUDP([](const std::string& addr) -> base::Result<api::UDPProbe> {
    auto p = relay::Probe(addr);
    if (!p) return std::unexpected(p.error());
    return api::UDPProbe{p->ok, p->ms};
  });
  hub->SetRelayStats([weak = std::weak_ptr<relay::Mux>(mux)]() -> std::pair<uint64_t, uint64_t> {
    auto m = weak.lock();
    if (!m) return {0, 0};
    auto st = m->Stats();
    return {st.udpRecv, st.udpFwd};
  });
}

std::vector<relay::Route> App::activeRoutesLocked() const {
  // A paused channel has no route: its relay traffic stops with it.
  std::vector<relay::Route> out;
  for (const auto& r : chStore_.RelayRoutes()) {
    for (const auto& c : chStore_.All()) {
      if (c.ID == r.ChannelID) {
        if (!c.Inactive) out.push_back(r);
        break;
      }
    }
  }
  return out;
}

void App::applyRelayRoutes() {
  std::shared_ptr<relay::Mux> mux;
  std::vector<relay::Route> routes;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    mux = relayMux_;
    routes = activeRoutesLocked();
  }
  if (mux) mux->SetRoutes(routes);
}

void App::superviseTunnel(const base::Context& ctx) {
  for (;;) {
    if (ctx.WaitUntil(base::Clock::now() + timings_.superviseTick)) return;
    wg::ManagerPtr mgr;
    TokenPtr tok;
    IdentityPtr id;
    steady_clock::time_point upAt, lastTry;
    std::string upstream;
    WGStatus st;
    int64_t gen;
    {
      std::shared_lock<std::shared_mutex> l(mu_);
      gen = domainGen_;
      mgr = wgMgr_;
      tok = tok_;
      id = id_;
      upAt = wgUpAt_;
      lastTry = retunnelAt_;
      upstream = upstream_;
      st = wgSt_;
    }
    if (!mgr || !tok || !id || st != WGStatus::Up) continue;
    const auto now = steady_clock::now();
    if (lastTry != steady_clock::time_point{} && now - lastTry < timings_.retunnelGap) continue;
    auto [age, known] = handshakeAge_ ? handshakeAge_(*mgr) : mgr->LastHandshake();
    if (known && age < timings_.staleHandshake) continue;
    if (!known && now - upAt < timings_.staleHandshake) continue;
    {
      std::unique_lock<std::shared_mutex> l(mu_);
      retunnelAt_ = now;
    }
    const std::string target = upstream.empty() ? tok->Via : upstream;
    spawn("re-registration", [this, gen, target, domain = tok->Domain, id](const base::Context&) {
      retunnelDone res;
      res.gen = gen;
      if (auto t = registerAt(target, domain, *id)) {
        res.tok = std::make_shared<const InfraToken>(std::move(*t));
      } else {
        res.err = t.error();
      }
      (void)sendWork(std::move(res));  // false: the run has ended
    });
  }
}

namespace {
bool sameTunnel(const TokenPtr& a, const TokenPtr& b) {
  return a && b && a->AssignedIP == b->AssignedIP && a->RelayPort == b->RelayPort &&
         a->NodeEndpoint == b->NodeEndpoint && a->ServerWGPub == b->ServerWGPub;
}
}  // namespace

void App::on(const retunnelDone& r) {
  {
    // The domain changed (or was cleared) while this re-registration ran:
    // its token names the old domain, and saving or applying it would bring
    // that domain's tunnel back beside the new one.
    std::shared_lock<std::shared_mutex> l(mu_);
    if (r.gen != domainGen_ || !tok_) return;
  }
  if (r.err || !r.tok) {
    emit(EvRegisterErr{r.err ? r.err : Err(base::Error("register: no token"))});
    return;
  }
  if (auto st = r.tok->Save(dataDir_); !st) {
    emit(EvRegisterErr{st.error()});
    return;
  }
  IdentityPtr id;
  Running old;
  bool same;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    same = sameTunnel(tok_, r.tok);
    tok_ = r.tok;
    if (same) {
      wgUpAt_ = steady_clock::now();  // the handshake grace starts again
    } else {
      old = takeTunnelLocked();
      wgSt_ = WGStatus::Connecting;
    }
    id = id_;
  }
  if (same) {
    emit(EvTokenRegistered{r.tok});
    return;
  }
  old.Stop();
  emit(EvTokenRegistered{r.tok});
  emit(EvWGStatus{WGStatus::Connecting, "", {}});
  startWG(id, r.tok);
}

void App::on(const connLine& r) { logLine(r.text); }

}  // namespace core
