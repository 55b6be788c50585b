#include "chain/egress.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/fdlimit.h"
#include "base/text.h"
#include "forward/forward.h"

namespace chain {
namespace {

enum Reply : uint8_t {
  kOK = 0x00,
  kGeneral = 0x01,
  kNotAllowed = 0x02,
  kRefused = 0x05,
  kCmdUnsupported = 0x07,
  kAddrUnsupported = 0x08,
};

bool reply(net::Conn& c, uint8_t code) {
  uint8_t r[10] = {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  return bool(c.Write(std::span<const uint8_t>(r, 10)));
}

bool readN(net::Conn& c, uint8_t* p, size_t n) { return bool(net::ReadFull(c, {p, n})); }

}  // namespace

bool egressDeny(const net::Endpoint& ip, const Prefix& chainNet) {
  // net::Endpoint already holds IPv4-mapped addresses as IPv4.
  if (ip.IsLoopback() || ip.IsUnspecified()) return true;
  if (!ip.v6 && ip.ip[0] == 169 && ip.ip[1] == 254) return true;
  if (ip.v6 && ip.ip[0] == 0xFE && (ip.ip[1] & 0xC0) == 0x80) return true;
  return chainNet.Contains(ip);
}

base::Result<std::vector<net::Endpoint>> systemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Failf("lookup {}: {}", host, ::gai_strerror(rc));
  std::vector<net::Endpoint> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto e = net::Endpoint::FromSockaddr(ai->ai_addr);
    if (!e) continue;
    e->port = 0;
    if (std::find(out.begin(), out.end(), *e) == out.end()) out.push_back(*e);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return base::Failf("lookup {}: no addresses", host);
  return out;
}

// Name lookups on a few tasks of their own. The system resolver has no
// cancel: a client that stops waiting leaves its lookup to finish on a pool
// task (or takes it out of the queue), so slow answers hold at most `tasks`
// threads however many clients ask, and the queue refuses past `max`.
class Egress::lookupPool {
 public:
  lookupPool(size_t tasks, size_t max, EgressLookup fn)
      : tasks_(std::max<size_t>(tasks, 1)), max_(max), fn_(std::move(fn)) {}
  ~lookupPool() { Stop(); }

  base::Result<std::vector<net::Endpoint>> Resolve(const base::Context& ctx, const std::string& host) {
    auto job = std::make_shared<Job>();
    job->host = host;
    {
      std::lock_guard l(m_);
      if (stopped_) return base::Failf("lookup {}: egress stopped", host);
      if (queue_.size() + running_ >= max_) {
        refused_++;
        return base::Failf("lookup {}: too many lookups in flight", host);
      }
      queue_.push_back(job);
      // Idle tasks take one lookup each; a new task only for the rest.
      if (idle_ > 0) wake_.notify_one();
      if (workers_ < tasks_ && queue_.size() > idle_) startWorker();
    }
    uint64_t id = ctx.OnDone([job] {
      std::lock_guard l(job->m);
      job->cv.notify_all();
    });
    std::unique_lock jl(job->m);
    job->cv.wait(jl, [&] { return job->done || ctx.Done(); });
    bool done = job->done;
    jl.unlock();
    ctx.RemoveOnDone(id);
    if (!done) {
      // Still queued: it gives its place back. Running: its answer is dropped.
      std::lock_guard l(m_);
      std::erase(queue_, job);
      return base::Failf("lookup {}: {}", host, ctx.Err() ? ctx.Err()->Text() : "canceled");
    }
    return std::move(job->res);
  }

  // Refuses what waits; returns once every lookup task has ended.
  void Stop() {
    std::deque<std::shared_ptr<Job>> waiting;
    {
      std::lock_guard l(m_);
      stopped_ = true;
      waiting.swap(queue_);
    }
    wake_.notify_all();
    for (auto& j : waiting) finish(*j, base::Failf("lookup {}: egress stopped", j->host));
    group_.Close();
  }

  size_t InFlight() const {
    std::lock_guard l(m_);
    return queue_.size() + running_;
  }
  uint64_t Refused() const {
    std::lock_guard l(m_);
    return refused_;
  }

 private:
  struct Job {
    std::string host;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    base::Result<std::vector<net::Endpoint>> res = base::Fail("lookup: not done");
  };

  static void finish(Job& j, base::Result<std::vector<net::Endpoint>> r) {
    std::lock_guard l(j.m);
    j.res = std::move(r);
    j.done = true;
    j.cv.notify_all();
  }

  // Called with m_ held.
  void startWorker() {
    // Without a thread now the queued lookup waits for a running task, or
    // for its client's limit.
    if (group_.Go([this](const base::Context&) { work(); })) workers_++;
  }

  // Takes lookups as they come; ends after a while without any, or at Stop.
  void work() {
    std::unique_lock l(m_);
    while (!stopped_) {
      if (queue_.empty()) {
        idle_++;
        bool more = wake_.wait_for(l, kLinger, [&] { return stopped_ || !queue_.empty(); });
        idle_--;
        if (!more) break;
        continue;
      }
      auto job = queue_.front();
      queue_.pop_front();
      running_++;
      l.unlock();
      finish(*job, fn_(job->host));
      l.lock();
      running_--;
    }
    workers_--;
  }

  // How long an idle task waits for the next lookup before it ends: steady
  // traffic doesn't start a thread per lookup, and a quiet egress holds none.
  static constexpr std::chrono::milliseconds kLinger{2000};

  const size_t tasks_, max_;
  const EgressLookup fn_;
  mutable std::mutex m_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::condition_variable wake_;  // a lookup queued for an idle task, or Stop
  size_t running_ = 0, workers_ = 0, idle_ = 0;
  uint64_t refused_ = 0;
  bool stopped_ = false;
  base::TaskGroup group_;  // started on demand, each ending once idle for kLinger
};

namespace {

// Each client costs two connections (the client and its upstream), so the
// egress takes half the cap a server of one connection per client would.
size_t defaultMaxConns() { return std::max<size_t>(1, size_t(base::DefaultConnCap() / 2)); }

}  // namespace

Egress::Egress(std::string ip, Prefix chainNet) : ip_(std::move(ip)), chainNet_(chainNet.Masked()) {
  dial = [](const base::Context& ctx, const std::string& addr) { return net::DialTCP(ctx, addr); };
  lookup = systemLookup;
}

Egress::~Egress() { Stop(); }

AddrFilter Egress::defaultFilter() const {
  Prefix p = chainNet_;
  return [p](const net::Endpoint& ip) { return !egressDeny(ip, p); };
}

EgressCount Egress::egressInfo() const {
  EgressCount c;
  c.On = egressOn_.load();
  c.Addr = base::JoinHostPort(ip_, kEgressPort);
  c.Conns = egress_.conns.load();
  c.Refused = egress_.refused.load();
  return c;
}

EgressLoad Egress::egressLoad() const {
  EgressLoad l;
  std::lock_guard g(mu_);
  l.active = clients_;
  l.atCap = atCap_;
  l.cap = limits_.total;
  l.capPerSource = limits_.perSource;
  if (lookups_) {
    l.lookups = lookups_->InFlight();
    l.lookupsRefused = lookups_->Refused();
  }
  return l;
}

Egress::limits Egress::effectiveLimits() const {
  limits l{maxConns, maxConnsPerSource};
  if (l.total == 0) l.total = defaultMaxConns();
  if (l.perSource == 0) l.perSource = std::max<size_t>(1, l.total * 3 / 4);
  return l;
}

void Egress::Stop() {
  tasks_.Cancel();  // ends every ServeEgress context, which closes what it serves
  closeAll();
  tasks_.Close();
  serving_.Wait();
  std::unique_ptr<lookupPool> pool;
  {
    std::lock_guard l(mu_);
    pool = std::move(lookups_);
  }
  if (pool) pool->Stop();
}

void Egress::closeAll() {
  std::lock_guard l(mu_);
  for (const auto& ln : listeners_) (void)ln->Close();  // a close error changes nothing: the accept loop ends
  for (const auto& c : conns_) (void)c->Close();        // a close error changes nothing: the task ends
}

bool Egress::track(const net::ConnPtr& c) {
  std::lock_guard l(mu_);
  if (tasks_.Ctx().Done()) return false;
  conns_.insert(c);
  return true;
}

void Egress::untrack(const net::ConnPtr& c) {
  std::lock_guard l(mu_);
  conns_.erase(c);
}

bool Egress::admit(const net::ConnPtr& c, std::string& source) {
  auto ep = net::Endpoint::Parse(c->RemoteAddr());
  source = ep ? ep->IP() : c->RemoteAddr();
  std::lock_guard l(mu_);
  size_t& n = perSource_[source];
  if (tasks_.Ctx().Done() || clients_ >= limits_.total || n >= limits_.perSource) {
    if (n == 0) perSource_.erase(source);
    atCap_++;
    return false;
  }
  n++;
  clients_++;
  conns_.insert(c);
  return true;
}

void Egress::release(const net::ConnPtr& c, const std::string& source) {
  std::lock_guard l(mu_);
  conns_.erase(c);
  clients_--;
  auto it = perSource_.find(source);
  if (it != perSource_.end() && --it->second == 0) perSource_.erase(it);
}

base::Result<std::vector<net::Endpoint>> Egress::resolve(const base::Context& ctx, const std::string& host) {
  lookupPool* pool;
  {
    std::lock_guard l(mu_);
    pool = lookups_.get();
  }
  if (!pool) return base::Failf("lookup {}: egress stopped", host);
  return pool->Resolve(ctx, host);
}

void Egress::ServeEgress(const base::Context& ctx, const net::ListenerPtr& ln, AddrFilter filter) {
  serving_.Add(1);
  struct Done {
    base::WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{serving_};
  {
    std::lock_guard l(mu_);
    if (tasks_.Ctx().Done()) {
      (void)ln->Close();  // stopped: refused, nothing to report
      return;
    }
    limits_ = effectiveLimits();
    if (!lookups_) lookups_ = std::make_unique<lookupPool>(lookupTasks, maxLookups, lookup);
    listeners_.push_back(ln);
  }
  egressOn_ = true;
  if (!filter) filter = defaultFilter();
  // The clients' context ends with the caller's or at Stop; either way the
  // listener and every connection are closed so that every task returns.
  auto [sctx, scancel] = base::Context::WithCancel(ctx);
  uint64_t onStop = tasks_.Ctx().OnDone(scancel);
  uint64_t onEnd = sctx.OnDone([this] { closeAll(); });
  for (;;) {
    auto c = ln->Accept();
    if (!c) {
      if (sctx.Done() || net::IsClosed(c.error())) break;
      // Out of descriptors for a moment: let served clients end instead of
      // spinning on the error.
      sctx.WaitUntil(base::Clock::now() + std::chrono::milliseconds(50));
      continue;
    }
    net::ConnPtr conn = *c;
    std::string source;
    if (!admit(conn, source)) {
      (void)conn->Close();  // refused at the cap: nothing to report
      continue;
    }
    auto st = tasks_.Go([this, ctx = sctx, conn, filter, source](const base::Context&) {
      socks(ctx, conn, filter);
      release(conn, source);
    });
    if (!st) {  // no thread, or stopping: the client is refused like one past the cap
      release(conn, source);
      (void)conn->Close();  // refused: nothing to report
      std::lock_guard l(mu_);
      atCap_++;
    }
  }
  scancel();
  closeAll();
  tasks_.Wait();
  tasks_.Ctx().RemoveOnDone(onStop);
  sctx.RemoveOnDone(onEnd);
  std::lock_guard l(mu_);
  std::erase(listeners_, ln);
}

void Egress::socks(const base::Context& ctx, const net::ConnPtr& c, const AddrFilter& filter) {
  struct Closer {
    const net::ConnPtr& c;
    bool spliced = false;
    ~Closer() {
      if (!spliced) (void)c->Close();  // done with it: nothing to report
    }
  } closer{c};
  c->SetDeadline(base::Clock::now() + negotiateLimit);

  uint8_t hdr[2];
  if (!readN(*c, hdr, 2) || hdr[0] != 0x05 || hdr[1] == 0) return;
  uint8_t methods[255];
  if (!readN(*c, methods, hdr[1])) return;
  bool noAuth = false;
  for (int i = 0; i < hdr[1]; ++i) noAuth = noAuth || methods[i] == 0x00;
  if (!noAuth) {
    uint8_t r[2] = {0x05, 0xFF};
    (void)c->Write(std::span<const uint8_t>(r, 2));  // closed next either way
    return;
  }
  {
    uint8_t r[2] = {0x05, 0x00};
    if (!c->Write(std::span<const uint8_t>(r, 2))) return;
  }
  uint8_t req[4];
  if (!readN(*c, req, 4) || req[0] != 0x05) return;
  if (req[1] != 0x01) {
    reply(*c, kCmdUnsupported);
    return;
  }
  std::optional<net::Endpoint> ip;
  std::string host;
  switch (req[3]) {
    case 0x01: {
      net::Endpoint e;
      if (!readN(*c, e.ip.data(), 4)) return;
      ip = e;
      break;
    }
    case 0x03: {
      uint8_t len;
      if (!readN(*c, &len, 1) || len == 0) return;
      host.resize(len);
      if (!readN(*c, reinterpret_cast<uint8_t*>(host.data()), len)) return;
      break;
    }
    case 0x04: {
      net::Endpoint e;
      e.v6 = true;
      if (!readN(*c, e.ip.data(), 16)) return;
      // A mapped address is the IPv4 address it carries.
      auto norm = net::Endpoint::Parse(base::JoinHostPort(e.IP(), "0"));
      ip = norm ? *norm : e;
      break;
    }
    default: reply(*c, kAddrUnsupported); return;
  }
  uint8_t pb[2];
  if (!readN(*c, pb, 2)) return;
  uint16_t port = uint16_t(pb[0] << 8 | pb[1]);
  if (port == 0) {
    reply(*c, kAddrUnsupported);
    return;
  }

  auto [cctx, cancel] = base::Context::WithTimeout(ctx, connectLimit);
  std::vector<net::Endpoint> addrs;
  if (ip) {
    addrs.push_back(*ip);
  } else {
    auto r = resolve(cctx, host);
    if (!r) {
      cancel();
      egress_.refused++;
      reply(*c, kGeneral);
      return;
    }
    addrs = std::move(*r);
  }
  for (const auto& a : addrs) {
    if (!filter(a)) {
      cancel();
      egress_.refused++;
      reply(*c, kNotAllowed);
      return;
    }
  }
  net::ConnPtr up;
  std::optional<base::Error> last;
  for (const auto& a : addrs) {
    auto [actx, acancel] = base::Context::WithTimeout(cctx, connectLimit);
    auto d = dial(actx, base::JoinHostPort(a.IP(), port));
    acancel();
    if (d) {
      up = *d;
      break;
    }
    last = d.error();
  }
  cancel();
  if (!up) {
    egress_.refused++;
    reply(*c, last && net::IsTimeout(*last) ? kGeneral : kRefused);
    return;
  }
  // Stop closes the upstream too, which ends the splice.
  if (!track(up)) {
    (void)up->Close();  // stopping: nothing to report
    return;
  }
  egress_.conns++;
  c->SetDeadline(std::nullopt);
  if (!reply(*c, kOK)) {
    (void)up->Close();  // the client is gone: nothing to report
    untrack(up);
    return;
  }
  closer.spliced = true;
  forward::Splice(c, up);
  untrack(up);
}

}  // namespace chain
