// The domain loop: watches the domain's record, registers where the record
// (or the saved upstream) says once it lists this identity's key, and hands
// the token to the loop, which brings the tunnel up. One loop per start of the
// App with an identity and a domain, and one more per domain command; the
// newest generation is the only one that acts.
#include "core/app.h"
#include "dnsid/record.h"
#include "wg/register.h"

namespace core {

base::Result<InfraToken> registerAt(const std::string& target, const std::string& domain, const identity::Identity& id) {
  if (target.empty()) return wg::Register(domain, &id);
  return wg::RegisterVia(target, domain, &id);
}

std::pair<std::string, bool> registerTarget(const std::string& upstream, const dnsid::Record& rec) {
  if (!upstream.empty()) return {upstream, false};
  return {rec.ViaEndpoint(), rec.FallbackToNode()};
}

int64_t App::domainGeneration() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return domainGen_;
}

void App::startDomainLoop() {
  int64_t gen;
  IdentityPtr id;
  std::string domain, upstream;
  TokenPtr tok;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    gen = ++domainGen_;  // an older loop ends at its next wait
    id = id_;
    domain = domain_;
    upstream = upstream_;
    tok = tok_;
  }
  if (!id || domain.empty()) return;
  spawn("domain loop", [this, gen, id, domain, upstream, tok](const base::Context&) {
    domainLoop(gen, id, domain, upstream, tok);
  });
}

void App::domainLoop(int64_t gen, IdentityPtr id, std::string domain, std::string upstream, TokenPtr tok) {
  const base::Context& ctx = tasks_.Ctx();
  // A token for this very domain registers at once, without waiting for
  // the record; a refusal saying the record is not ready takes that away.
  bool tokenFlag = tok && tok->Domain == domain;
  std::string target = upstream;
  bool fallback = false;
  const std::string key = dnsid::KeyString(id->Ed25519Public);
  for (;;) {
    // The lookup has a limit of its own; it also ends with the run, so a
    // Close never waits for a resolver that does not answer.
    auto [lctx, cancel] = base::Context::WithTimeout(ctx, timings_.lookupLimit);
    auto look = dnsid::LookupRecord(lctx, domain);
    cancel();
    if (ctx.Done()) return;
    const bool published = look && look->Present && look->Rec.Keys.contains(key);
    if (look) {
      std::tie(target, fallback) = registerTarget(upstream, look->Rec);
    } else if (tokenFlag && upstream.empty()) {
      target = tok->Via;
      fallback = false;
    }  // else: where the previous pass would have gone

    std::chrono::milliseconds wait = timings_.recordRetry;
    bool doRegister = true;
    if (!tokenFlag) {
      if (!sendWork(domainCheckDone{gen, published, look ? Err{} : Err{look.error()}})) return;
      doRegister = published;
    }
    if (doRegister) {
      auto res = registerAt(target, domain, *id);
      // The node takes over only when the upstream did not answer; a
      // refusal is the upstream's decision and stands.
      if (!res && !target.empty() && fallback && !res.error().As<wg::RegisterError>()) {
        res = registerAt("", domain, *id);
      }
      if (res) {
        // Superseded while registering: the newer loop registers for what
        // is current, and must not find its token.json overwritten.
        if (domainGeneration() != gen) return;
        auto t = std::make_shared<const InfraToken>(std::move(*res));
        auto saved = t->Save(dataDir_);
        (void)sendWork(registerDone{gen, t, saved ? Err{} : Err{saved.error()}});  // false: the run has ended
        return;
      }
      const auto* refusal = res.error().As<wg::RegisterError>();
      if (refusal && refusal->RecordNotReady()) {
        tokenFlag = false;
        if (!sendWork(domainCheckDone{gen, false, res.error()})) return;
      } else {
        if (!sendWork(domainCheckDone{gen, true, res.error()})) return;
        wait = timings_.failRetry;
      }
    }
    if (ctx.WaitUntil(base::Clock::now() + wait)) return;
    if (domainGeneration() != gen) return;
  }
}

}  // namespace core
