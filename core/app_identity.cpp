// Identity and domain: creating the identity, the domain and upstream, the
// forwards and the public-routing targets; the identity task's result and the
// domain loop's checks and registration.
#include <filesystem>

#include "base/text.h"
#include "core/app.h"
#include "core/statefiles.h"
#include "dnsid/record.h"
#include "identity/identity.h"
#include "public/public.h"

namespace core {

void App::on(const CmdCreateIdentity&) {
  // One identity per data directory: a second one would overwrite the key
  // the domain's record lists, and two tasks racing would leave the adopted
  // identity different from the saved one.
  bool have;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    have = id_ != nullptr;
  }
  if (have || identityPending_) {
    logLine(have ? "create identity: refused, this instance has an identity already"
                 : "create identity: refused, one is being created");
    return;
  }
  identityPending_ = true;
  spawn("identity", [this](const base::Context&) {
    identityDone res;
    // Any file in the way is kept, a damaged one too: it may be the key the
    // domain's record lists, and only its owner can say it is not.
    std::error_code ec;
    if (std::filesystem::exists(dataDir_ + "/identity.json", ec) || ec) {
      res.err = base::Error("identity: " + dataDir_ + "/identity.json exists; not replaced");
    } else if (auto id = identity::Generate(); !id) {
      res.err = id.error();
    } else {
      res.id = std::make_shared<const identity::Identity>(std::move(*id));
      if (auto st = res.id->Save(dataDir_); !st) res.err = st.error();
    }
    (void)sendWork(std::move(res));  // false once the loop has ended: nothing left to adopt it
  });
}

void App::on(const identityDone& r) {
  identityPending_ = false;
  if (r.err || !r.id) {
    emit(EvIdentityErr{r.err ? r.err : Err(base::Error("identity: none made"))});
    return;
  }
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    id_ = r.id;
  }
  emit(EvIdentityLoaded{r.id});
}

void App::on(const CmdSetDomain& c) {
  IdentityPtr id;
  std::string curDomain, curUpstream;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    id = id_;
    curDomain = domain_;
    curUpstream = upstream_;
  }
  if (!id) {
    emit(EvRegisterErr{base::Error("no identity: create one before setting a domain")});
    return;
  }
  std::string domain = base::ToLower(base::TrimSpace(c.Domain));
  if (!dnsid::ValidDomain(domain)) {
    emit(EvRegisterErr{base::Error("not a domain name: " + base::Quote(c.Domain))});
    return;
  }
  auto upstream = NormalizeUpstream(c.Upstream);
  if (!upstream) {
    emit(EvRegisterErr{upstream.error()});
    return;
  }
  if (domain != curDomain || *upstream != curUpstream) {
    if (auto st = saveDomain(dataDir_, domain, *upstream); !st) {
      emit(EvRegisterErr{st.error()});
      return;
    }
    teardownTunnel();
    std::error_code ec;
    std::filesystem::remove(dataDir_ + "/token.json", ec);  // a token left behind names the old domain: ignored then
    std::unique_lock<std::shared_mutex> l(mu_);
    domain_ = domain;
    upstream_ = *upstream;
    tok_.reset();
    wgSt_ = WGStatus::Idle;
  }
  DomainStatus st;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    domainSt_ = newDomainStatus(domain, id_);
    st = domainSt_;
  }
  emit(EvDomainStatus{st});
  startDomainLoop();
}

void App::on(const CmdSetForwards& c) {
  auto fw = NormalizeForwards(c.Forwards);
  if (!fw) {
    Forwards cur;
    {
      std::shared_lock<std::shared_mutex> l(mu_);
      cur = forwards_;
    }
    emit(EvForwardsUpdated{cur, fw.error()});
    return;
  }
  wg::ManagerPtr mgr;
  std::string ip;
  WGStatus st;
  std::vector<net::ListenerPtr> old;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    forwards_ = *fw;
    mgr = wgMgr_;
    ip = wgIP_;
    st = wgSt_;
    old = takeForwardsLocked();
  }
  for (auto& ln : old) (void)ln->Close();  // a listener that fails to close is gone from the App either way
  auto saved = saveForwards(dataDir_, *fw);
  emit(EvForwardsUpdated{*fw, saved ? Err{} : Err{saved.error()}});
  if (st == WGStatus::Up && mgr && !fw->empty()) startForwards(mgr, ip, *fw);
}

void App::on(const CmdSetPublicConfig& c) {
  public_::Config cfg;
  base::Error bad;
  bool ok = true;
  for (auto [in, out] : {std::pair{&c.HTTPSTarget, &cfg.HTTPSTarget}, std::pair{&c.TCPTarget, &cfg.TCPTarget},
                         std::pair{&c.UDPTarget, &cfg.UDPTarget}}) {
    auto n = public_::NormalizeTarget(*in);
    if (!n) {
      bad = n.error();
      ok = false;
      break;
    }
    *out = *n;
  }
  if (!ok) {
    public_::Config cur;
    {
      std::shared_lock<std::shared_mutex> l(mu_);
      cur = pubCfg_;
    }
    emit(EvPublicConfigUpdated{cur, bad});
    return;
  }
  api::HubPtr hub;
  std::shared_ptr<relay::Mux> mux;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    pubCfg_ = cfg;
    hub = apiHub_;
    mux = relayMux_;
  }
  if (hub) hub->SetPublicHTTPS(cfg.HTTPSTarget);
  if (mux) {
    mux->SetRawTCP(cfg.TCPTarget);
    mux->SetRawUDP(cfg.UDPTarget);
  }
  auto saved = public_::Save(cfg, dataDir_);
  emit(EvPublicConfigUpdated{cfg, saved ? Err{} : Err{saved.error()}});
}

void App::on(const domainCheckDone& r) {
  DomainStatus st;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    if (r.gen != domainGen_) return;  // a superseded loop's report
    domainSt_.Published = r.published;
    domainSt_.Err = r.err;
    domainSt_.CheckedAt = base::Now();
    st = domainSt_;
  }
  emit(EvDomainStatus{st});
  if (r.err && r.published) emit(EvRegisterErr{r.err});
}

void App::on(const registerDone& r) {
  if (r.err || !r.tok) {
    emit(EvRegisterErr{r.err ? r.err : Err(base::Error("register: no token"))});
    return;
  }
  IdentityPtr id;
  DomainStatus st;
  Running old;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    // A loop superseded while it registered: the newer loop registers for
    // what is current now, and this token would bring up a second tunnel.
    if (r.gen != domainGen_) return;
    // A repeated domain command registers again while the tunnel runs:
    // the device of the earlier registration goes before the new one starts.
    old = takeTunnelLocked();
    tok_ = r.tok;
    wgSt_ = WGStatus::Connecting;
    domainSt_.Published = true;
    domainSt_.Registered = true;
    domainSt_.Err.reset();
    domainSt_.CheckedAt = base::Now();
    st = domainSt_;
    id = id_;
  }
  old.Stop();
  emit(EvDomainStatus{st});
  emit(EvTokenRegistered{r.tok});
  emit(EvWGStatus{WGStatus::Connecting, "", {}});
  startWG(id, r.tok);
}

}  // namespace core
