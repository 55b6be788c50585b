/*
 * Runs the app without a TUI: it provisions the core stage by stage, then goes on logging events
 * until the context ends, the event channel closes or an error stops it. Each stage compares the
 * core's snapshot with the wanted options and sends a command only where they differ; the event
 * that answers it starts the next comparison. A deadline set with each command ends the run when
 * the answer stays out. Options come from OptionsFromFlags, and Run fills in the default timeouts
 * before the loop starts.
 */
#include "main/headless.h"

#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "core/app.h"
#include "core/statefiles.h"
#include "dnsid/record.h"
#include "identity/identity.h"
#include "public/public.h"
#include "wg/register.h"

namespace headless {

namespace {

using Clock = base::Clock;

// Passes the AppPort calls straight on to the core app. It shares ownership, so the app lives at
// least as long as the port.
class CorePort final : public AppPort {
 public:
  explicit CorePort(std::shared_ptr<core::App> app) : app_(std::move(app)) {}
  void Dispatch(core::Command c) override { app_->Dispatch(std::move(c)); }
  base::Chan<core::EventPtr> Events() override { return app_->Events(); }
  core::State State() override { return app_->State(); }

 private:
  std::shared_ptr<core::App> app_;
};

// An event without an error gives empty text, so the callers need no check of their own.
std::string errText(const core::Err& e) { return e ? e->Text() : std::string(); }

std::string fingerprintOf(const core::State& s) {
  return s.Identity ? identity::Fingerprint(s.Identity->Ed25519Public) : "none";
}

// The domain a snapshot carries: the saved one, else the token's.
std::string domainOf(const core::State& s) {
  if (!s.Domain.empty()) return s.Domain;
  if (s.Token && !s.Token->Domain.empty()) return s.Token->Domain;
  return "none";
}

std::string targetsOf(const core::State& s) {
  return DescribeTargets(s.Public.HTTPSTarget, s.Public.TCPTarget, s.Public.UDPTarget);
}

// A missing token and an expiry of zero both read "unknown"; formatting the zero would print a
// date in 1970.
std::string expiryOf(const core::TokenPtr& t) {
  if (!t || t->ExpiresAt == 0) return "unknown";
  return base::FormatRFC3339(base::FromUnix(t->ExpiresAt), true);
}

// Ports 80 and 443 give "[80 443]", no ports give "[]".
std::string portList(const std::vector<int>& ports) {
  std::string out = "[";
  for (size_t i = 0; i < ports.size(); ++i) out += (i ? " " : "") + std::to_string(ports[i]);
  return out + "]";
}

// Ends the run with `cause`, its text after `prefix`, the cause kept.
std::unexpected<base::Error> fatal(std::string_view prefix, const base::Error& cause) {
  return std::unexpected(base::Prefix(prefix, cause));
}

// The state machine of a single run. stage_ only moves forward, and it is used without a lock
// because everything here happens on the thread that called Run. The port and the sink are held by
// reference and have to outlive the object.
class Runner {
 public:
  Runner(AppPort& app, const LogSink& sink, Options o) : app_(app), sink_(sink), o_(std::move(o)) {}

  base::Status Run(const base::Context& ctx) {
    auto events = app_.Events();
    core::State s = app_.State();
    log(fmt::format("headless: starting; identity={} domain={} registered={}", fingerprintOf(s), domainOf(s),
                    s.Token ? "true" : "false"));
    // Stages already met by the saved state are passed here, before any event is read, so a fully
    // provisioned instance reaches running without sending a command.
    if (auto st = advance(); !st) return st;
    auto nextTick = Clock::now() + std::chrono::seconds(1);
    for (;;) {
      // Wake at the next tick, or at the stage deadline when that is earlier,
      // so a short deadline is noticed when it passes.
      auto wake = nextTick;
      if (deadline_ && *deadline_ < wake) wake = *deadline_;
      auto [wctx, cancel] = base::Context::WithDeadline(ctx, wake);
      std::optional<core::EventPtr> ev;
      bool closed = false;
      int fired = base::Select(wctx, {base::OnRecv(events, [&](std::optional<core::EventPtr> v) {
                                 if (v) ev = std::move(*v);
                                 else closed = true;
                               })});
      cancel();
      // The caller's context is tested before the result of the select, because its end also ends
      // wctx and would otherwise pass for a tick. An event received in the same pass is dropped
      // without a log line.
      if (ctx.Done()) {
        log("headless: shutting down");
        return {};
      }
      // No event arrived, so the wake time has come. nextTick moves only once it is reached, since
      // the wake may have been for an earlier deadline.
      if (fired < 0) {
        if (Clock::now() >= nextTick) nextTick = Clock::now() + std::chrono::seconds(1);
        if (auto st = checkDeadline(); !st) return st;
        continue;
      }
      // A closed channel ends the run with success, even in the middle of provisioning.
      if (closed) {
        log("headless: core stopped");
        return {};
      }
      if (!*ev) continue;
      // Logged before onEvent, so the event that ends the run still leaves its line.
      if (auto line = Describe(**ev)) log(*line);
      if (auto st = onEvent(**ev); !st) return st;
      // Checked after events too, because a steady flow of them could keep the loop away from the
      // tick branch. onEvent goes first, so an answer that completes the stage is honoured even
      // when the deadline has just passed.
      if (auto st = checkDeadline(); !st) return st;
    }
  }

 private:
  void log(std::string_view text) {
    // Event texts carry what nodes and upstreams answered: no terminal controls.
    std::string line = base::Logger::Prefix(base::Now(), true) + base::SafeText(text) + "\n";
    if (sink_) sink_(line);
  }

  // The domain stage has its own limit, as it can include the wait for DNS records the operator
  // has yet to publish.
  std::chrono::nanoseconds timeoutOf(Stage s) const {
    return s == Stage::Domain ? o_.DomainTimeout : o_.StageTimeout;
  }

  // Passes while no deadline is set, which is the case before the first command and after running
  // is reached. The message gives the configured limit, not the time that went by.
  base::Status checkDeadline() {
    if (!deadline_ || Clock::now() < *deadline_) return {};
    return base::Failf("headless: stage {} timed out after {}", StageName(stage_),
                       base::FormatDuration(timeoutOf(stage_)));
  }

  // Restarts the deadline with the current stage's timeout, so stage_ must already be the stage
  // the command belongs to. As advance stops only at a send, a failure or running, a deadline
  // never outlasts its stage.
  void send(core::Command c) {
    app_.Dispatch(std::move(c));
    deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeoutOf(stage_));
  }

  // Moves through the stages that are already satisfied; stops at the first
  // that needs a command (sent here), at a failure, or at running.
  base::Status advance() {
    for (;;) {
      // Read afresh for each stage. In the cases below, "break" means the stage is satisfied and
      // moves on, while "return" waits for an event or ends the run.
      core::State s = app_.State();
      switch (stage_) {
        case Stage::Identity:
          if (s.Identity) break;
          log("headless: no identity on disk, creating one");
          send(core::CmdCreateIdentity{});
          return {};
        case Stage::Forwards: {
          // Without a forward option the saved forwards stay as they are.
          if (!o_.ForwardsSet) break;
          auto want = core::NormalizeForwards(o_.Forwards);
          if (!want) return fatal("headless: ", want.error());
          // Both sides are compared in normalised form, so another spelling of the same forwards
          // sends no command.
          if (core::SameForwards(*want, s.Forwards)) break;
          log(fmt::format("headless: forwards {} -> {}", core::DescribeForwards(s.Forwards),
                          core::DescribeForwards(*want)));
          send(core::CmdSetForwards{*want});
          return {};
        }
        case Stage::Domain: {
          // Compared as the core stores it: a domain given in capitals or
          // with blanks is otherwise never "the token's domain", and every
          // registration would be followed by another domain command.
          std::string domain = NormalizeDomain(o_.Domain);
          // An option left out falls back on the saved value, here and for the upstream below, so
          // a restart without these flags keeps the earlier registration.
          if (domain.empty()) domain = s.Domain;
          auto up = core::NormalizeUpstream(o_.Upstream);
          if (!up) return fatal("headless: ", up.error());
          std::string upstream = up->empty() ? s.Upstream : *up;
          if (domain.empty())
            return base::Failf("headless: no domain configured and none saved for identity {}", fingerprintOf(s));
          // The token must be for this domain and the upstream unchanged. With the same domain but
          // a new upstream, the instance registers again.
          if (s.Token && s.Token->Domain == domain && s.Upstream == upstream) break;
          if (!upstream.empty()) {
            log(fmt::format("headless: registering {} with its upstream {}", domain, upstream));
          } else {
            log(fmt::format("headless: registering {} with the regional node", domain));
          }
          // The operator's own text when given: the core normalises it the same
          // way, and quotes it as given when it is no domain name.
          send(core::CmdSetDomain{o_.Domain.empty() ? domain : o_.Domain, upstream});
          return {};
        }
        case Stage::Public: {
          // Set when at least one of the three targets is given. All three are then compared and
          // sent together, the ones left out as empty strings.
          if (!o_.PublicSet) break;
          public_::Config want;
          for (auto [from, to] : {std::pair{&o_.HTTPSTarget, &want.HTTPSTarget}, std::pair{&o_.TCPTarget, &want.TCPTarget},
                                  std::pair{&o_.UDPTarget, &want.UDPTarget}}) {
            auto t = public_::NormalizeTarget(*from);
            if (!t) return fatal("headless: ", t.error());
            *to = *t;
          }
          if (want == s.Public) break;
          log(fmt::format("headless: public routing {} -> {}", targetsOf(s),
                          DescribeTargets(want.HTTPSTarget, want.TCPTarget, want.UDPTarget)));
          // The option texts go out as given; want serves only the comparison and the log line.
          send(core::CmdSetPublicConfig{o_.HTTPSTarget, o_.TCPTarget, o_.UDPTarget});
          return {};
        }
        case Stage::Running:
          log(fmt::format("headless: provisioned; domain={} public={}", domainOf(s), targetsOf(s)));
          // Without the reset, the deadline of the last command would end a run that is already
          // provisioned.
          deadline_.reset();
          return {};
      }
      // Relies on the declared order of Stage: a new stage has to stand in the enum where it
      // should run.
      stage_ = Stage(int(stage_) + 1);
    }
  }

  // An event moves the run on only while its own stage is current; later ones of the same type are
  // just logged. Errors from identity, forwards and public routing end the run at whatever stage
  // they arrive.
  base::Status onEvent(const core::Event& e) {
    return std::visit(
        [&](const auto& ev) -> base::Status {
          using E = std::remove_cvref_t<decltype(ev)>;
          if constexpr (std::is_same_v<E, core::EvIdentityLoaded>) {
            if (stage_ == Stage::Identity) return advance();
          } else if constexpr (std::is_same_v<E, core::EvIdentityErr>) {
            return fatal("headless: identity: ", ev.Err.value_or(base::Error("unknown error")));
          } else if constexpr (std::is_same_v<E, core::EvForwardsUpdated>) {
            if (ev.Err) return fatal("headless: forwards: ", *ev.Err);
            if (stage_ == Stage::Forwards) return advance();
          } else if constexpr (std::is_same_v<E, core::EvTokenRegistered>) {
            // The event alone does not complete the stage. advance compares the token in the
            // snapshot with the wanted domain, and when they differ it sends the domain command
            // again with a new deadline.
            if (stage_ == Stage::Domain) return advance();
          } else if constexpr (std::is_same_v<E, core::EvPublicConfigUpdated>) {
            if (ev.Err) return fatal("headless: public routing: ", *ev.Err);
            if (stage_ == Stage::Public) return advance();
          } else if constexpr (std::is_same_v<E, core::EvRegisterErr>) {
            // Only a node that no longer serves this version needs the
            // operator; anything else is retried by the core until the
            // domain stage's deadline.
            if (ev.Err) {
              // The "template" keyword is needed because the type of ev depends on the lambda's
              // parameter.
              const auto* refusal = ev.Err->template As<wg::RegisterError>();
              if (refusal && refusal->Reason == "client_too_old") return fatal("headless: ", *ev.Err);
            }
          } else if constexpr (std::is_same_v<E, core::EvDomainStatus>) {
            noteDomain(ev.Status);
          }
          return {};
        },
        e);
  }

  // Describe has no line for domain statuses, so what is logged about them comes from here. The
  // fields it keeps stop repeated statuses from repeating the same lines.
  void noteDomain(const core::DomainStatus& st) {
    if (st.Registered) return;
    if (st.Published) {
      if (!registeringNoted_) log(fmt::format("domain: {} lists this identity; registering", st.RecordName));
      registeringNoted_ = true;
      return;
    }
    if (!instructionsShown_) {
      instructionsShown_ = true;
      log("domain: waiting for DNS. Publish these records, then nothing else is needed:");
      log(fmt::format("domain:   {}  TXT  {}", st.RecordName, base::Quote(st.RecordValue)));
      log(fmt::format("domain:   {}  CNAME  {}", st.Domain, dnsid::Cluster()));
      // Returning here leaves a lookup error in this first status unlogged; only later statuses
      // get to the lines below.
      return;
    }
    if (!st.Err) return;
    auto now = Clock::now();
    // At most one lookup line a minute, whatever the error: after one at 0 s, those at 30 s and 60
    // s are dropped and one at 61 s is logged.
    if (lastLookupLog_ && now - *lastLookupLog_ <= std::chrono::seconds(60)) return;
    log("domain: lookup: " + st.Err->Text());
    lastLookupLog_ = now;
  }

  AppPort& app_;
  const LogSink& sink_;
  Options o_;
  Stage stage_ = Stage::Identity;
  // Empty while no command is waiting for its answer.
  std::optional<Clock::time_point> deadline_;
  bool instructionsShown_ = false;
  bool registeringNoted_ = false;
  std::optional<Clock::time_point> lastLookupLog_;
};

}  // namespace

std::unique_ptr<AppPort> AppPortOf(std::shared_ptr<core::App> app) { return std::make_unique<CorePort>(std::move(app)); }

std::string_view StageName(Stage s) {
  switch (s) {
    case Stage::Identity: return "identity";
    case Stage::Forwards: return "forwards";
    case Stage::Domain: return "domain";
    case Stage::Public: return "public";
    default: return "running";
  }
}

std::string NormalizeDomain(std::string_view domain) { return base::ToLower(base::TrimSpace(domain)); }

// Empty targets are left out: with only https "a:443" and udp "b:53" the text is "https=a:443
// udp=b:53". With none set it is "none".
std::string DescribeTargets(std::string_view https, std::string_view tcp, std::string_view udp) {
  std::string out;
  for (auto [word, t] : {std::pair{"https", https}, std::pair{"tcp", tcp}, std::pair{"udp", udp}}) {
    if (t.empty()) continue;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}={}", word, t);
  }
  return out.empty() ? "none" : out;
}

std::optional<std::string> Describe(const core::Event& e) {
  return std::visit(
      [](const auto& ev) -> std::optional<std::string> {
        using E = std::remove_cvref_t<decltype(ev)>;
        if constexpr (std::is_same_v<E, core::EvIdentityLoaded>) {
          return "identity: " + (ev.Identity ? identity::Fingerprint(ev.Identity->Ed25519Public) : "none");
        } else if constexpr (std::is_same_v<E, core::EvIdentityErr>) {
          return "identity error: " + errText(ev.Err);
        } else if constexpr (std::is_same_v<E, core::EvRegisterErr>) {
          return "domain: registration: " + errText(ev.Err);
        } else if constexpr (std::is_same_v<E, core::EvTokenRegistered>) {
          const auto& t = ev.Token;
          // An event without a token prints empty and zero fields instead of dereferencing null.
          return fmt::format("domain: registered domain={} relay_port={} wg_ip={} expires={}", t ? t->Domain : "",
                             t ? t->RelayPort : 0, t ? t->AssignedIP : "", expiryOf(t));
        } else if constexpr (std::is_same_v<E, core::EvWGStatus>) {
          std::string line = "wireguard: " + std::string(wg::StatusName(ev.Status));
          if (ev.Err) line += ": " + ev.Err->Text();
          return line;
        } else if constexpr (std::is_same_v<E, core::EvRouterUp>) {
          return std::string("router: listening on :80 and :443 inside the tunnel");
        } else if constexpr (std::is_same_v<E, core::EvRouterErr>) {
          return "router error: " + errText(ev.Err);
        } else if constexpr (std::is_same_v<E, core::EvRelayUp>) {
          return std::string("relay: up");
        } else if constexpr (std::is_same_v<E, core::EvRelayErr>) {
          return "relay error: " + errText(ev.Err);
        } else if constexpr (std::is_same_v<E, core::EvForwardsUpdated>) {
          if (ev.Err) return "forwards error: " + ev.Err->Text();
          return "forwards: " + core::DescribeForwards(ev.Forwards);
        } else if constexpr (std::is_same_v<E, core::EvForwardsUp>) {
          return fmt::format("forwards: listening on {} inside the tunnel", portList(ev.Ports));
        } else if constexpr (std::is_same_v<E, core::EvForwardErr>) {
          return fmt::format("forward :{} error: {}", ev.Port, errText(ev.Err));
        } else if constexpr (std::is_same_v<E, core::EvPublicConfigUpdated>) {
          if (ev.Err) return "public routing error: " + ev.Err->Text();
          return "public routing: " + DescribeTargets(ev.Config.HTTPSTarget, ev.Config.TCPTarget, ev.Config.UDPTarget);
        } else if constexpr (std::is_same_v<E, core::EvLogLine>) {
          return ev.Text;
        } else {
          // Events without a branch above give no log line. A type newly added to the variant also
          // lands here without a compile error.
          return std::nullopt;
        }
      },
      e);
}

// Takes one number and one unit: "90s" is accepted, while "1h30m" leaves the unit "h30m" and
// fails, as do "1.5s" and a bare "10". Empty text gives zero, which Run replaces with the default.
base::Result<std::chrono::nanoseconds> ParseTimeout(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::chrono::nanoseconds(0);
  size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  auto n = base::ParseUint(t.substr(0, digits), uint64_t(1) << 31);
  std::string_view unit = t.substr(digits);
  using namespace std::chrono;
  if (n) {
    if (unit == "ms") return duration_cast<nanoseconds>(milliseconds(*n));
    if (unit == "s") return duration_cast<nanoseconds>(seconds(*n));
    if (unit == "m") return duration_cast<nanoseconds>(minutes(*n));
    if (unit == "h") return duration_cast<nanoseconds>(hours(*n));
  }
  return base::Failf("not a duration: {} (want a whole number with ms, s, m or h)", base::Quote(text));
}

// An empty flag counts as not given, so an empty value cannot be used to clear saved forwards or
// targets. The first text that does not parse ends the conversion with its error.
base::Result<Options> OptionsFromFlags(const lwmain::Flags& f, lwmain::EnvFn env) {
  Options o;
  o.Domain = f.domain;
  o.Upstream = f.upstream;
  o.ForwardsSet = !f.forward.empty();
  auto fw = core::ParseForwards(f.forward);
  if (!fw) return std::unexpected(fw.error());
  o.Forwards = std::move(*fw);
  o.PublicSet = !f.httpsTarget.empty() || !f.tcpTarget.empty() || !f.udpTarget.empty();
  o.HTTPSTarget = f.httpsTarget;
  o.TCPTarget = f.tcpTarget;
  o.UDPTarget = f.udpTarget;
  // The timeouts are read from the environment only. The variable's name is put before the error,
  // as the parser's message does not say where the text came from.
  for (auto [name, to] : {std::pair{"LANTERNWEIR_STAGE_TIMEOUT", &o.StageTimeout},
                          std::pair{"LANTERNWEIR_DOMAIN_TIMEOUT", &o.DomainTimeout}}) {
    auto d = ParseTimeout(env(name));
    if (!d) return std::unexpected(base::Prefix(std::string(name) + ": ", d.error()));
    *to = *d;
  }
  return o;
}

// Blocks until the run ends. A timeout of zero or less means the default, so a stage cannot be
// left without a limit.
base::Status Run(const base::Context& ctx, AppPort& app, const LogSink& log, Options opts) {
  if (opts.StageTimeout <= std::chrono::nanoseconds::zero()) opts.StageTimeout = kStageTimeout;
  if (opts.DomainTimeout <= std::chrono::nanoseconds::zero()) opts.DomainTimeout = kDomainTimeout;
  Runner r(app, log, std::move(opts));
  return r.Run(ctx);
}

}  // namespace headless
