#include "core/app.h"

#include <algorithm>
#include <random>

#include "base/encoding.h"
#include "base/file.h"
#include "base/text.h"
#include "core/statefiles.h"
#include "dnsid/record.h"
#include "filepool/pool.h"
#include "identity/identity.h"
#include "public/public.h"

namespace core {

DomainStatus newDomainStatus(const std::string& domain, const IdentityPtr& id) {
  DomainStatus st;
  st.Domain = domain;
  if (!domain.empty() && id) {
    st.RecordName = dnsid::RecordName(domain);
    st.RecordValue = dnsid::RecordValue(id->Ed25519Public);
  }
  return st;
}

namespace {

// The process tracker on `path`. A file the tracker can't load is moved aside
// (kept for a look, never overwritten) and the tracker starts empty: left in
// place, it would cost this run and every later one its tracker.
std::shared_ptr<processes::Tracker> openTracker(const std::string& path, std::vector<std::string>& notices) {
  auto tr = processes::Tracker::New(path);
  if (tr) return std::move(*tr);
  auto moved = base::MoveAside(path);
  if (!moved) {
    notices.push_back("processes.json: " + tr.error().Text() + "; " + moved.error().Text() +
                      "; no process tracker this run");
    return nullptr;
  }
  notices.push_back("processes.json: " + tr.error().Text() + "; set aside as " + *moved);
  auto fresh = processes::Tracker::New(path);
  if (!fresh) {
    notices.push_back("processes.json: " + fresh.error().Text() + "; no process tracker this run");
    return nullptr;
  }
  return std::move(*fresh);
}

}  // namespace

App::App(std::string dataDir, std::string baseDataDir, std::string addr)
    : dataDir_(std::move(dataDir)), baseDataDir_(std::move(baseDataDir)), addr_(std::move(addr)) {}

App::~App() {
  // A loop still running on the App's own task ends now; then every task.
  quit_.Close();
  tasks_.Close();
  discardWork();
}

std::shared_ptr<App> App::New(const std::string& dataDir, const std::string& baseDataDir, const std::string& addr) {
  std::shared_ptr<App> a(new App(dataDir, baseDataDir, addr));

  // The content store shared by every identity; without its folder there is
  // no store (and no garbage collection) for this run.
  if (auto st = store::New(baseDataDir + "/store")) a->fileStore_ = std::move(*st);
  a->procs_ = openTracker(baseDataDir + "/processes.json", a->startNotices_);

  // Queues and signals were made with the object. Now the records, each
  // failure counting as missing.
  if (auto id = identity::Load(dataDir); id && *id) {
    a->id_ = std::make_shared<const identity::Identity>(std::move(**id));
  }
  if (auto tok = wg::LoadToken(dataDir); tok && *tok) a->tok_ = std::make_shared<const InfraToken>(std::move(**tok));
  std::tie(a->domain_, a->upstream_) = loadDomain(dataDir);
  if (auto fw = loadForwards(dataDir)) a->forwards_ = std::move(*fw);

  a->domainSt_ = newDomainStatus(a->domain_, a->id_);

  // The hosted channels; an unreadable channels.json gives an empty store
  // (the file was moved aside, or is kept untouched when that failed).
  if (auto chs = channel::Load(dataDir)) {
    a->chStore_ = std::move(chs->Channels);
    if (!chs->Problem.empty()) {
      a->startNotices_.push_back("channels.json: " + chs->Problem + "; set aside as " + chs->MovedAside);
    }
  } else {
    a->chStoreKeepFile_ = true;
    a->startNotices_.push_back("channels.json: " + chs.error().Text());
  }
  for (const auto& ch : a->chStore_.All()) (void)filepool::InitHosted(dataDir, ch.ID);

  a->wgSt_ = (a->id_ && a->tok_) ? WGStatus::Connecting : WGStatus::Idle;

  // Without a UI token the owner's pages would be open to anyone: the
  // router is not started until one can be made (startRouter tries again).
  if (auto ui = loadOrCreateUIToken(dataDir)) {
    a->uiToken_ = *ui;
  } else {
    a->startNotices_.push_back("ui token: " + ui.error().Text() + "; the hub is not served until one is made");
  }
  a->joinHistory_ = loadJoinHistory(dataDir);
  if (auto pub = public_::Load(dataDir)) a->pubCfg_ = *pub;
  return a;
}

void App::Dispatch(Command c) { (void)cmds_.TrySend(std::move(c)); }

std::pair<base::Chan<EventPtr>, Unsubscribe> App::Subscribe() {
  base::Chan<EventPtr> ch(kEventQueue);
  uint64_t key;
  {
    std::lock_guard<std::mutex> l(subsMu_);
    key = nextSub_++;
    subs_.emplace(key, ch);
  }
  std::weak_ptr<App> weak = weak_from_this();
  auto once = std::make_shared<std::once_flag>();
  Unsubscribe unsub = [weak, key, ch, once] {
    std::call_once(*once, [&] {
      if (auto a = weak.lock()) {
        std::lock_guard<std::mutex> l(a->subsMu_);
        a->subs_.erase(key);
      }
      ch.Close();
    });
  };
  return {ch, unsub};
}

core::State App::State() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  core::State s;
  s.Identity = id_;
  s.Domain = domain_;
  s.Upstream = upstream_;
  s.Forwards = forwards_;
  s.DomainSt = domainSt_;
  s.Token = tok_;
  s.Channels = chStore_.All();
  s.WGStatus = wgSt_;
  s.WGIP = wgIP_;
  s.WGErr = wgErr_;
  s.ListenAddr = listenAddr_;
  s.UIToken = uiToken_;
  s.JoinHistory = joinHistory_;
  s.Public = pubCfg_;
  return s;
}

std::pair<uint64_t, uint64_t> App::RelayStats() const {
  std::shared_ptr<relay::Mux> m;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    m = relayMux_;
  }
  if (!m) return {0, 0};
  auto st = m->Stats();  // atomic counters, read outside the lock
  return {st.udpRecv, st.udpFwd};
}

bool App::IsHostBusy() const { return procs_ && procs_->IsBusy(); }

void App::emitPtr(EventPtr e) {
  std::lock_guard<std::mutex> l(subsMu_);
  if (evtsClosed_) return;  // the core has stopped: the event goes nowhere
  (void)evts_.TrySend(e);
  for (auto& [key, ch] : subs_) (void)ch.TrySend(e);
}

void App::logLine(std::string text, uint16_t channelID, std::string domain) {
  emit(EvLogLine{std::move(text), base::Now(), channelID, std::move(domain)});
}

bool App::sendWork(Work w) {
  const base::Context& ctx = tasks_.Ctx();
  if (ctx.Done()) return false;
  return work_.Send(ctx, std::move(w));
}

void App::spawn(std::string_view what, std::function<void(const base::Context&)> fn) {
  if (auto st = tasks_.Go(std::move(fn)); !st) logLine(std::string(what) + ": " + st.error().Text());
}

base::Status App::Start(const base::Context& ctx) {
  if (running_.exchange(true)) return base::Fail("core: the app was started already");
  auto st = tasks_.Go([this, ctx](const base::Context&) { loop(ctx); });
  if (!st) finishRun();  // no loop will run: Close must not wait for one
  return st;
}

void App::Run(const base::Context& ctx) {
  if (running_.exchange(true)) return;  // the loop runs once
  loop(ctx);
}

void App::loop(const base::Context& ctx) {
  bool startLoop, noToken;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    startLoop = id_ && !domain_.empty();
    noToken = !tok_;
  }
  if (noToken) {
    bool first = false;
    {
      std::unique_lock<std::shared_mutex> l(mu_);
      if (!autoRejoinSent_) autoRejoinSent_ = first = true;
    }
    if (first) emit(EvAutoRejoin{});
  }
  for (const auto& n : startNotices_) logLine(n);  // fixed since New
  if (!RelayTicketsDemanded()) {
    logLine("relay tickets: off (LANTERNWEIR_RELAY_TICKETS); unsafe: anyone who reaches the relay port reaches "
            "every channel's service");
  }
  // The domain loop runs on a task of its own; started after the auto-rejoin
  // check so that, without a token, EvAutoRejoin stays the first event.
  if (startLoop) startDomainLoop();
  spawn("tunnel supervisor", [this](const base::Context& c) { superviseTunnel(c); });

  // The content store's one-shot collection, reported as a gcDone result.
  if (fileStore_) {
    spawn("store collection", [this, st = *fileStore_](const base::Context&) {
      gcDone res;
      if (auto r = st.GC(baseDataDir_)) {
        res.removed = int(r->files);
        res.freed = uint64_t(r->bytes);
      } else {
        res.err = r.error();
      }
      (void)sendWork(std::move(res));  // false once the loop has ended: the result is moot then
    });
  }
  // The tracker's reaper ends with the App's tasks, when the loop ends.
  if (procs_) spawn("process reaper", [tr = procs_](const base::Context& c) { tr->Run(c); });

  // The deep-link port; when it is taken (another app of this identity runs)
  // the run goes on without it, silently.
  if (auto ln = net::ListenTCP(addr_)) {
    IPCOptions opt;
    opt.logPath = dataDir_ + "/messages.log";
    opt.log = [this](std::string_view text) { logLine(std::string(text)); };
    // The loop closes the listener (waiting for its tasks) before it ends,
    // and the App outlives its loop: every call from the listener finds it.
    ipc_ = IPCListener::Start(*ln, std::move(opt),
                              [this](DeeplinkMessage m, base::SysTime at) { raiseDeeplink(std::move(m), at); });
  }

  // Commands and results have no priority over each other: when several are
  // ready one is taken at random, so a stream of results can't starve commands.
  // The end of the context is one more case, so it takes its turn with the
  // others instead of waiting for the queues to run dry.
  base::Chan<bool> ctxDone(1);
  uint64_t onDone = ctx.OnDone([ctxDone] { ctxDone.Close(); });
  thread_local std::mt19937 rng{std::random_device{}()};
  bool stop = false;
  while (!stop) {
    std::vector<base::SelectCase> cases = {
        base::OnRecv(work_,
                     [&](std::optional<Work> w) {
                       if (w) handleWork(*w);
                     }),
        base::OnRecv(cmds_,
                     [&](std::optional<Command> c) {
                       if (c) handleCmd(*c);
                     }),
        base::OnRecv(quit_, [&](std::optional<bool>) { stop = true; }),
        base::OnRecv(ctxDone, [&](std::optional<bool>) { stop = true; }),
    };
    std::shuffle(cases.begin(), cases.end(), rng);
    (void)base::Select(base::Context::Background(), cases);
  }
  ctx.RemoveOnDone(onDone);

  // Every task sees the end now: the reaper stops, waiting workers drop their
  // results. Close waits for them.
  tasks_.Cancel();
  shutdown();
  if (ipc_) ipc_->Close();  // returns once its connections' tasks have ended
  finishRun();
}

void App::finishRun() {
  {
    std::lock_guard<std::mutex> l(subsMu_);
    evtsClosed_ = true;
    evts_.Close();
  }
  done_.Close();
}

void App::shutdown() {
  // Everything is taken out under the lock and stopped after it: stopping
  // waits for handlers that may take the read lock.
  Running tunnel;
  std::map<uint16_t, std::shared_ptr<relay::JoinerProxy>> proxies;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    proxies = std::move(joinerProxies_);
    joinerProxies_.clear();
    chatConns_.clear();
    tunnel = takeTunnelLocked();
  }
  for (auto& [id, p] : proxies) p->Stop();
  tunnel.Stop();
}

void App::discardWork() {
  // Results that were queued but never applied may carry running objects.
  Running r;
  r.live = &liveDevices_;
  while (auto w = work_.TryRecv()) {
    std::visit(
        [&](const auto& k) {
          using K = std::remove_cvref_t<decltype(k)>;
          if constexpr (std::is_same_v<K, wgDone>) {
            if (k.mgr) r.mgr = k.mgr;
          } else if constexpr (std::is_same_v<K, routerDone>) {
            r.rtr = k.r;
            r.hub = k.hub;
          } else if constexpr (std::is_same_v<K, relayDone>) {
            r.mux = k.m;
          } else if constexpr (std::is_same_v<K, forwardsDone>) {
            r.lns = k.lns;
          } else if constexpr (std::is_same_v<K, joinDone>) {
            if (k.proxy) k.proxy->Stop();
          }
        },
        *w);
    r.Stop();
  }
}

void App::Close() {
  std::call_once(closeOnce_, [&] { quit_.Close(); });
  (void)done_.Recv();  // nothing is ever sent: returns when done_ closes
  tasks_.Close();
  discardWork();
}

}  // namespace core
