// The serve-mode instance: its start in order, its shutdown, and the
// snapshots and rechecks its dashboard reads.
#include "chain/server.h"

#include <unistd.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/log.h"
#include "chain/register_api.h"
#include "dnsid/record.h"
#include "platform/net/tls.h"

namespace chain {

namespace {

// Both ways a key can fail to decode end as nullopt, so callers need only one test: Restore skips
// the entry, Live gives nothing, and Peers still lists it but without a handshake.
std::optional<base::Bytes> decodeKey(std::string_view b64) {
  auto k = base::Base64Decode(b64);
  if (!k) return std::nullopt;
  return *k;
}

// The line logger of a run: local date and time, a blank, the text.
class lineLog {
 public:
  explicit lineLog(LogSink sink) : sink_(std::move(sink)) {}
  template <class... Args>
  void operator()(fmt::format_string<Args...> f, Args&&... args) {
    std::string line = base::Logger::Prefix(base::Now(), false) + fmt::format(f, std::forward<Args>(args)...) + "\n";
    // Held until the whole line is out, so lines from different tasks don't mix. The sink runs
    // under this lock too: it must not log through the same object.
    std::lock_guard l(mu_);
    if (sink_) {
      sink_(line);
      return;
    }
    size_t off = 0;
    // write may take only part of the line, so the rest is offered again from `off`. On an error
    // or zero the remainder is dropped; logging never fails the run.
    while (off < line.size()) {
      ssize_t n = ::write(2, line.data() + off, line.size() - off);
      if (n <= 0) return;
      off += size_t(n);
    }
  }

 private:
  std::mutex mu_;
  LogSink sink_;
};

// The first address of the network: its address masked, plus one.
net::Endpoint chainAddress(const Prefix& p) {
  net::Endpoint a = p.Masked().addr;
  for (int i = a.v6 ? 15 : 3; i >= 0; --i)
    if (++a.ip[i] != 0) break;
  return a;
}

}  // namespace

base::Result<SelfSignedPair> selfSigned(const std::string& name) {
  auto key = base::GenerateP256();
  if (!key) return base::Fail(key.error());
  // Key usage: digital signature (critical); extended key usage: server auth.
  std::vector<base::CertExtension> ext = {
      {"2.5.29.15", true, {0x03, 0x02, 0x07, 0x80}},
      {"2.5.29.37", false, {0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01}},
  };
  auto cert = base::SelfSignedCert(*key, {name}, 3650, ext);
  if (!cert) return base::Fail(cert.error());
  auto pem = base::PrivateKeyToPEM(*key);
  if (!pem) return base::Fail(pem.error());
  return SelfSignedPair{*cert, *pem};
}

Server::Server(identity::Identity id, wg::ManagerPtr mgr, std::shared_ptr<Registry> reg, std::string endpoint,
               std::string ip, const std::string& name, const std::vector<std::string>& domains, Prefix chainNet)
    : Server(std::move(id), std::move(mgr), std::move(reg), std::move(endpoint), std::move(ip), name, domains, chainNet,
             base::Now) {}

Server::Server(identity::Identity id, wg::ManagerPtr mgr, std::shared_ptr<Registry> reg, std::string endpoint,
               std::string ip, const std::string& name, const std::vector<std::string>& domains, Prefix chainNet,
               std::function<base::SysTime()> now)
    : id_(std::move(id)),
      mgr_(std::move(mgr)),
      reg_(std::move(reg)),
      endpoint_(std::move(endpoint)),
      ip_(std::move(ip)),
      name_(base::ToLower(name)),
      started_(base::Now()),
      egress_(ip_, chainNet) {
  // Names that differ only in case fall together here, and the set's order is what Info and the
  // registrar's list show.
  for (const auto& d : domains) domains_.insert(base::ToLower(d));
  // Holds its own reference to the manager instead of `this`. Tests may replace the function after
  // construction, since Peers and Live read the member at each call.
  handshakeAge = [m = mgr_](std::span<const uint8_t> key) { return m->PeerHandshake(key); };
  Registrar::Config rc;
  // A pointer into this object, as is the `this` taken for the lookup below. It holds because a
  // Server can't be copied or moved, and registrar_ is declared after id_ and so destroyed before
  // it.
  rc.id = &id_;
  rc.name = name_;
  rc.domains.assign(domains_.begin(), domains_.end());
  rc.endpoint = endpoint_;
  rc.chainIP = ip_;
  rc.reg = reg_;
  rc.ev = ev_;
  rc.dev = PeerDevice::Of(mgr_);
  rc.now = std::move(now);
  // Goes through the member at each call rather than copying it, so a `lookup` replaced later
  // serves both registration and RecheckOnce.
  rc.lookup = [this](const base::Context& ctx, std::string_view d) { return lookup(ctx, d); };
  registrar_ = std::make_unique<Registrar>(std::move(rc));
}

Server::~Server() { Stop(); }

// Run's finish calls this and the destructor calls it again, so every step here has to bear being
// repeated.
void Server::Stop() {
  std::vector<net::ConnPtr> conns;
  {
    std::lock_guard l(mu_);
    // Set under the same lock as the copy of conns_, so no connection can be added between the
    // two. The copy lets the closing below go on without mu_ held.
    stopped_ = true;
    conns.assign(conns_.begin(), conns_.end());
  }
  tasks_.Cancel();
  for (auto& c : conns) (void)c->Close();  // their splices end with them
  tasks_.Close();
  egress_.Stop();
}

// The registry is the lasting list and the device starts without peers, so each entry is added
// again under its old address. An unreadable entry is passed over, but a refusal by the device
// ends the loop at once and Run then gives up.
base::Status Server::Restore() {
  for (const auto& e : reg_->All()) {
    auto key = decodeKey(e.WGPubkey);
    if (!key) continue;
    // Only a hand-edited file holds an address that does not parse; such an
    // entry is left off the device rather than stopping the instance.
    auto allowed = wg::Prefix::Parse(e.IP + "/32");
    if (!allowed) continue;
    if (auto st = mgr_->AddPeer(*key, *allowed); !st) return st;
  }
  return {};
}

void Server::describe(int listenPort, std::string apiListen, std::vector<PassRule> pass) {
  listenPort_ = listenPort;
  apiListen_ = std::move(apiListen);
  pass_ = std::move(pass);
  // counts_ is outside what mu_ guards, so the map has to be complete before passed connections
  // look into it.
  for (const auto& r : pass_) counts_[r.Port] = std::make_unique<passCounters>();
}

http::HandlerPtr Server::RegistrationHandler() { return registrar_->Handler(); }

chain::Info Server::Info() const {
  chain::Info in;
  in.Name = name_;
  in.Endpoint = endpoint_;
  in.ChainIP = ip_;
  in.ListenPort = listenPort_;
  in.APIListen = apiListen_;
  in.Started = started_;
  in.Fingerprint = fingerprint(id_.Ed25519Public);
  in.Record = dnsid::RecordValue(id_.Ed25519Public);
  in.RecordName = dnsid::RecordName(name_);
  in.Palette = id_.Palette;
  in.Domains.assign(domains_.begin(), domains_.end());  // a std::set: already in byte order
  for (const auto& r : pass_) {
    PassCount pc{r.Port, r.Mode};
    // Looked up with find because operator[] would insert, which a const snapshot can't do; a port
    // without counters is listed with its defaults.
    if (auto it = counts_.find(r.Port); it != counts_.end()) {
      pc.Proxied = it->second->proxied;
      pc.Tempfailed = it->second->tempfailed;
      pc.Passed = it->second->passed;
      pc.Redirected = it->second->redirected;
    }
    in.Pass.push_back(pc);
  }
  in.Egress = egress_.egressInfo();
  return in;
}

std::vector<PeerView> Server::Peers() const {
  std::vector<PeerView> out;
  for (auto& e : reg_->All()) {
    PeerView v;
    // Copies the registry's fields into the base part of the view; the fields that PeerView adds
    // are filled in below.
    static_cast<Entry&>(v) = e;
    v.Fingerprint = keyFingerprint(e.IDPubkey);
    if (auto key = decodeKey(e.WGPubkey)) {
      auto [age, ok] = handshakeAge(*key);
      if (ok) {
        v.Handshake = age;
        v.HasHandshake = true;
        // The limit itself counts as live: 180 s is, 181 s is not. Live tests the same bound the
        // other way round, and the two must agree.
        v.Live = age <= kLiveHandshake;
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::optional<Entry> Server::Live(const std::string& domain) const {
  auto e = reg_->Get(domain);
  if (!e) return std::nullopt;
  auto key = decodeKey(e->WGPubkey);
  if (!key) return std::nullopt;
  auto [age, ok] = handshakeAge(*key);
  if (!ok || age > kLiveHandshake) return std::nullopt;
  return e;
}

void Server::RecheckOnce(const base::Context& ctx) {
  for (const auto& e : reg_->All()) {
    auto rec = lookup(ctx, e.Domain);
    if (!rec) continue;  // no answer is no verdict
    // An entry stays only if all three hold. A lookup that succeeds but finds no record is a
    // verdict, unlike a failed one, and leads to Revoke.
    if (rec->Present && rec->Rec.Keys.contains(e.IDPubkey) && rec->Rec.Via == name_) continue;
    // Judged on a copy: the registrar looks at the entry again under the
    // registry's lock and takes off the key it holds then.
    (void)registrar_->Revoke(e);  // false: registered again since, and that stands
  }
}

void Server::Recheck(const base::Context& ctx, std::chrono::nanoseconds period) {
  if (period <= std::chrono::nanoseconds::zero()) period = kDefaultRecheck;
  // Deadlines are counted from the previous deadline, not from the end of the work, so short
  // rechecks don't make the schedule drift.
  auto next = base::Clock::now() + period;
  while (!ctx.WaitUntil(next)) {
    RecheckOnce(ctx);
    next += period;
    // With a period of 10 minutes, a recheck begun at minute 10 and done at 35 has its next
    // deadline at 20, already past; it is moved to 45 instead of running several times in a row.
    if (auto now = base::Clock::now(); next < now) next = now + period;  // a long recheck skips missed ticks
  }
}

Subscription Server::Subscribe() { return ev_->subscribe(); }

std::vector<Event> Server::Recent() const { return ev_->recent(); }

base::Status Run(const base::Context& ctx, RunConfig cfg) {
  lineLog log(cfg.Log);

  // Settings, before anything is read or written.
  if (!dnsid::ValidDomain(cfg.Name))
    return base::Failf("serve: --chain-name {} is not a domain", base::Quote(cfg.Name));
  if (!net::Endpoint::Parse(cfg.Endpoint))
    return base::Failf("serve: --chain-endpoint {} is not ip:port", base::Quote(cfg.Endpoint));
  // A /30 has four addresses, of which this instance takes the second; a /31 or /32 would leave
  // too few to hand out.
  if (cfg.Net.bits > 30) return base::Fail("serve: --chain-net must be a network with room for peers");
  // Every downstream is given one /32 address: an IPv4 network only.
  if (cfg.Net.addr.v6) return base::Fail("serve: --chain-net must be an IPv4 network");
  if (!cfg.Pass.empty() && cfg.Domains.empty())
    return base::Fail("serve: --pass needs --serve-domain to know whose downstream to reach");
  // With any domain admitted, anyone able to publish a record would get a
  // way out through this host.
  if (cfg.Egress && cfg.Domains.empty())
    return base::Fail("serve: --egress needs --serve-domain: only named downstreams may leave through this host");
  if (cfg.RecheckEvery <= std::chrono::nanoseconds::zero()) cfg.RecheckEvery = kDefaultRecheck;

  // The identity; a damaged file stops the run instead of being replaced.
  auto loaded = identity::Load(cfg.DataDir);
  if (!loaded) return base::Fail(loaded.error());
  identity::Identity id;
  // Load has two layers: an error means the file could not be used, while an empty value means
  // there is none yet, and only then is a new identity made.
  if (*loaded) {
    id = **loaded;
  } else {
    auto g = identity::Generate();
    if (!g) return base::Fail(g.error());
    // Saved before it is used or logged: the operator publishes a record of this key, and one that
    // was not kept would no longer match after a restart.
    if (auto st = g->Save(cfg.DataDir); !st) return st;
    id = *g;
    log("serve: new identity {}", identity::Fingerprint(id.Ed25519Public));
  }
  log("serve: downstreams check this instance's answers against the record below; publish it once:");
  log("serve:   {}  TXT  {}", dnsid::RecordName(cfg.Name), base::Quote(dnsid::RecordValue(id.Ed25519Public)));

  // The device; from here every way out closes it last.
  std::string ip = chainAddress(cfg.Net).IP();
  auto mgrR = wg::Serve(&id, ip + "/" + std::to_string(cfg.Net.bits), cfg.ListenPort);
  if (!mgrR) return base::Fail(base::Wrapf(mgrR.error(), "serve: wireguard: {}", mgrR.error().Text()));
  wg::ManagerPtr mgr = *mgrR;

  std::unique_ptr<http::Server> api;
  std::unique_ptr<Server> srv;
  base::TaskGroup tasks(ctx);  // the derived context: ends with the run or its return
  // The order matters. Closing the api and cancelling make the tasks return, and srv->Stop ends
  // the passed connections. Only after tasks.Close may api and srv be destroyed, because the tasks
  // hold plain pointers to them. The device goes last, as the server still uses it. An early
  // failure finds api or srv null and skips it.
  auto finish = [&](base::Status st) -> base::Status {
    if (api) api->Close();
    tasks.Cancel();
    if (srv) srv->Stop();
    tasks.Close();
    api.reset();  // its handler belongs to the server
    srv.reset();
    mgr->Close();
    return st;
  };

  // Asked of the device because a configured port of 0 lets it choose; if it can't tell, 0 is
  // logged and shown.
  int port = 0;
  if (auto p = mgr->ListenPort()) port = *p;
  log("serve: wireguard on udp :{}, chain address {}, endpoint {}", port, ip, cfg.Endpoint);

  auto reg =
      LoadRegistry(cfg.DataDir + "/chain/peers.json", cfg.Net, [&](const std::string& line) { log("{}", line); });
  if (!reg) return finish(base::Fail(base::Wrapf(reg.error(), "serve: registry: {}", reg.error().Text())));

  srv = std::make_unique<Server>(id, mgr, *reg, cfg.Endpoint, ip, cfg.Name, cfg.Domains, cfg.Net);
  // Done before the registration interface opens, so known downstreams are back on the device
  // before new requests can change the registry.
  if (auto st = srv->Restore(); !st)
    return finish(base::Fail(base::Wrapf(st.error(), "serve: restoring peers: {}", st.error().Text())));
  for (const auto& e : (*reg)->All()) log("serve: restored {} at {}", e.Domain, e.IP);

  // The registration interface.
  auto pair = selfSigned(cfg.Name);
  if (!pair) return finish(base::Fail(pair.error()));
  auto cert = net::TLSCertificate::FromPEM(pair->certPEM, pair->keyPEM);
  if (!cert) return finish(base::Fail(cert.error()));
  net::TLSServerConfig tc;
  // The same certificate answers whatever server name the client sends.
  tc.get_certificate = [c = *cert](const net::ClientHello&) -> base::Result<net::TLSCertificatePtr> { return c; };
  // Goes with enable_h2 = false below: offering h2 here would let clients agree on a protocol the
  // server has turned off.
  tc.protocols = {"http/1.1"};
  auto tlsSrv = net::TLSServer::New(tc);
  if (!tlsSrv)
    return finish(
        base::Fail(base::Wrapf(tlsSrv.error(), "serve: api listen {}: {}", cfg.APIListen, tlsSrv.error().Text())));
  auto rawLn = net::ListenTCP(cfg.APIListen);
  if (!rawLn)
    return finish(
        base::Fail(base::Wrapf(rawLn.error(), "serve: api listen {}: {}", cfg.APIListen, rawLn.error().Text())));
  net::ListenerPtr apiLn = (*tlsSrv)->Listen(*rawLn);
  http::ServerOptions ho;
  // Keeps a client that connects and sends its headers slowly, or not at all, from holding a
  // connection for long.
  ho.read_header_timeout = std::chrono::seconds(10);
  ho.error_log = [](std::string_view) {};
  ho.enable_h2 = false;
  api = std::make_unique<http::Server>(srv->RegistrationHandler(), ho);
  // The plain pointer is good because finish closes the api and waits for this task before it
  // resets it.
  if (auto st = tasks.Go([a = api.get(), apiLn] {
        (void)a->Serve(apiLn); /* ends at Close */
      });
      !st) {
    (void)apiLn->Close();  // never served
    return finish(st);
  }
  log("serve: registration api on {} (self-signed; answers are signed)", cfg.APIListen);

  srv->describe(port, cfg.APIListen, cfg.Pass);
  // All passed ports go to the first domain in the configured order, not the sorted one:
  // B.example, a.example gives b.example. It is empty only when there are no rules, as checked at
  // the start.
  std::string target = cfg.Domains.empty() ? "" : base::ToLower(cfg.Domains.front());
  for (const auto& rule : cfg.Pass) {
    auto ln = net::ListenTCP(":" + std::to_string(rule.Port));
    // One port that can't be opened ends the whole start; finish also takes down the ports opened
    // before it.
    if (!ln) return finish(base::Fail(base::Wrapf(ln.error(), "serve: pass :{}: {}", rule.Port, ln.error().Text())));
    net::ListenerPtr l = *ln;
    auto st = tasks.Go([s = srv.get(), rule, l, target](const base::Context& c) {
      // The accept loop may be waiting when the run ends, and closing its listener is what wakes
      // it.
      uint64_t id = c.OnDone([l] { (void)l->Close(); });  // ends the accept loop
      s->ServePass(c, rule, l, target);
      // When the loop ended by itself, this takes the callback off, so it doesn't keep the
      // listener until the run is over.
      c.RemoveOnDone(id);
      (void)l->Close();  // done with it either way
    });
    if (!st) {
      (void)l->Close();  // never served
      return finish(st);
    }
    log("serve: passing :{} ({}) to {}", rule.Port, rule.Mode, target);
  }

  if (cfg.Egress) {
    // Opened on the tunnel's own network rather than the host's, so the proxy is reached through
    // the device and not at the host's public addresses.
    auto ln = mgr->Listen(base::JoinHostPort(ip, kEgressPort));
    if (!ln) return finish(base::Fail(base::Wrapf(ln.error(), "serve: egress: {}", ln.error().Text())));
    net::ListenerPtr l = *ln;
    auto st = tasks.Go([s = srv.get(), l](const base::Context& c) {
      uint64_t id = c.OnDone([l] { (void)l->Close(); });
      s->EgressPart().ServeEgress(c, l, s->EgressPart().defaultFilter());
      c.RemoveOnDone(id);
      (void)l->Close();
    });
    if (!st) {
      (void)l->Close();
      return finish(st);
    }
    log("serve: egress socks5 on {}:{} for admitted peers", ip, kEgressPort);
  }

  if (auto st = tasks.Go([s = srv.get(), every = cfg.RecheckEvery](const base::Context& c) { s->Recheck(c, every); });
      !st)
    return finish(st);

  // Called on this thread before the wait below, so a callback that blocks also holds up the
  // shutdown. The reference is good only until Run starts to finish.
  if (cfg.OnReady) cfg.OnReady(*srv);

  // Only the caller's context ends the run; a passed port whose listener fails just ends its own
  // task.
  ctx.Wait();
  log("serve: shutting down");
  return finish({});
}

}  // namespace chain
