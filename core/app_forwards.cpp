// Port forwards and the chain egress: listeners inside the tunnel whose
// connections go to services on the host's own network, and the link to the
// upstream instance a chained host registered through, with the local SOCKS5
// pass-through the headless mode offers.
#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "base/text.h"
#include "core/app.h"
#include "forward/forward.h"

namespace core {

namespace {

// Joins a and b until both directions end; ending `ctx` (the run) closes
// both, so no spliced connection outlives the App.
void spliceWithin(const base::Context& ctx, const net::ConnPtr& a, const net::ConnPtr& b) {
  uint64_t onDone = ctx.OnDone([a, b] {
    (void)a->Close();  // ends the splice; its own close afterwards is harmless
    (void)b->Close();
  });
  forward::Splice(a, b);
  ctx.RemoveOnDone(onDone);
}

}  // namespace

std::vector<net::ListenerPtr> App::takeForwardsLocked() {
  ++forwardsGen_;  // a forwards start still in flight is dropped when it reports
  return std::exchange(forwardLns_, {});
}

void App::startForwards(wg::ManagerPtr mgr, std::string ip, Forwards fw) {
  int64_t gen;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    gen = ++forwardsGen_;
  }
  spawn("forwards", [this, gen, mgr, ip, fw](const base::Context&) {
    forwardsDone res;
    res.gen = gen;
    for (const auto& [port, target] : fw) {
      auto ln = mgr->Listen(base::JoinHostPort(ip, uint16_t(port)));
      if (!ln) {
        res.errs.push_back({port, base::Wrapf(ln.error(), "forward :{}: {}", port, ln.error().Text())});
        continue;
      }
      res.lns.push_back(*ln);
      res.ports.push_back(port);
      spawn("forward", [this, ln = *ln, target](const base::Context& ctx) { serveForward(ctx, ln, target); });
    }
    std::sort(res.ports.begin(), res.ports.end());
    auto lns = res.lns;
    if (!sendWork(std::move(res))) {  // the run has ended: nobody installs them
      for (auto& ln : lns) (void)ln->Close();  // closing ends their accept loops; nothing else to do
    }
  });
}

void App::serveForward(const base::Context& ctx, net::ListenerPtr ln, std::string target) {
  // Closing the listener (a newer forwards result, teardown, shutdown) ends
  // this loop; so does the end of the run.
  uint64_t onDone = ctx.OnDone([ln] { (void)ln->Close(); });  // ends Accept below
  for (;;) {
    auto c = ln->Accept();
    if (!c) break;
    spawn("forward connection", [this, conn = *c, target](const base::Context& cctx) {
      auto [dctx, cancel] = base::Context::WithTimeout(cctx, timings_.forwardDial);
      auto up = net::DialTCP(dctx, target);
      cancel();
      if (!up) {
        (void)conn->Close();  // the target is not there: the tunnel side learns by the close
        return;
      }
      spliceWithin(cctx, conn, *up);  // no PROXY header on forwards
    });
  }
  ctx.RemoveOnDone(onDone);
}

void App::on(const forwardsDone& r) {
  std::vector<net::ListenerPtr> old;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    if (r.gen != forwardsGen_) {
      old = r.lns;  // started for a map or a tunnel that was replaced since
    } else {
      old = std::exchange(forwardLns_, r.lns);
    }
  }
  for (auto& ln : old) (void)ln->Close();  // gone from the App either way
  bool current = false;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    current = r.gen == forwardsGen_;
  }
  if (!current) return;
  for (const auto& e : r.errs) emit(EvForwardErr{e.port, e.err});
  if (!r.ports.empty()) emit(EvForwardsUp{r.ports});
}

void App::setChainLink(const wg::ManagerPtr& mgr, const TokenPtr& tok) {
  std::shared_ptr<const ChainLink> link;
  if (mgr && tok && !tok->Via.empty() && !tok->NodeWGIP.empty()) {
    link = std::make_shared<const ChainLink>(ChainLink{mgr, tok->NodeWGIP});
  }
  std::lock_guard<std::mutex> l(chainMu_);
  chain_ = std::move(link);
}

std::shared_ptr<const ChainLink> App::chainLink() const {
  std::lock_guard<std::mutex> l(chainMu_);
  return chain_;
}

base::Result<net::ConnPtr> App::ChainDial(const base::Context& ctx, int port) const {
  auto link = chainLink();
  if (!link) return base::Fail("not connected to a chain upstream");
  return link->mgr->Dial(ctx, "tcp", base::JoinHostPort(link->upstream, uint16_t(port)));
}

base::Status ServeEgressProxy(const base::Context& ctx, const App& app, const std::string& addr,
                              std::function<void(const std::string&)> log) {
  auto ln = net::ListenTCP(addr);
  if (!ln) return std::unexpected(base::Prefix("egress proxy: ", ln.error()));
  net::ListenerPtr l = *ln;
  uint64_t onDone = ctx.OnDone([l] { (void)l->Close(); });  // ends Accept below
  if (log) log(fmt::format("egress proxy: socks5 on {}, out through the chain upstream's :{}", l->Addr(), 1080));
  auto refused = std::make_shared<std::atomic<int64_t>>(0);
  base::TaskGroup conns(ctx);
  base::Status result;
  for (;;) {
    auto c = l->Accept();
    if (!c) {
      if (!ctx.Done()) result = std::unexpected(base::Prefix("egress proxy: ", c.error()));
      break;
    }
    auto st = conns.Go([&app, &log, refused, conn = *c](const base::Context& cctx) {
      auto [dctx, cancel] = base::Context::WithTimeout(cctx, std::chrono::seconds(10));
      auto up = app.ChainDial(dctx, 1080);
      cancel();
      if (up) {
        spliceWithin(cctx, conn, *up);
        return;
      }
      int64_t n = ++*refused;
      if (log && (n == 1 || n % 100 == 0)) log(fmt::format("egress proxy: refused {} ({})", n, up.error().Text()));
      static constexpr uint8_t kNoMethod[] = {0x05, 0xFF};  // SOCKS 5: no acceptable authentication method
      (void)conn->Write(std::span<const uint8_t>(kNoMethod));  // the client may be gone already
      (void)conn->Close();
    });
    if (!st) (void)(*c)->Close();  // no task for it: the client sees the close
  }
  ctx.RemoveOnDone(onDone);
  (void)l->Close();  // already closed when the context ended
  conns.Close();
  return result;
}

}  // namespace core
