// The headless runner: provisions a daemon's core from its settings, one stage
// at a time (identity, forwards, domain, public routing), then keeps logging
// what the core reports. It drives the core only as an interface does
// (Dispatch, Events, State) and sends a command only when the core's state
// differs from what the settings ask for, so a daemon restarted with the same
// settings sends none. A stage that takes too long, or a fault that needs the
// operator, ends the run with an error; the entry exits 1 with its text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "core/events.h"
#include "main/flags.h"

namespace core {
class App;
}

namespace headless {

// What the runner needs of the core; core::App through AppPortOf, a
// recording stand-in in tests.
class AppPort {
 public:
  virtual ~AppPort() = default;
  virtual void Dispatch(core::Command c) = 0;
  // The primary event queue; the runner is its only reader.
  virtual base::Chan<core::EventPtr> Events() = 0;
  virtual core::State State() = 0;
};
std::unique_ptr<AppPort> AppPortOf(std::shared_ptr<core::App> app);

inline constexpr std::chrono::seconds kStageTimeout{90};
inline constexpr std::chrono::hours kDomainTimeout{24};

struct Options {
  std::string Domain;    // the domain to carry; empty: keep the saved one
  std::string Upstream;  // the upstream to register with; empty: keep the saved one
  bool ForwardsSet = false;
  core::Forwards Forwards;
  bool PublicSet = false;
  std::string HTTPSTarget, TCPTarget, UDPTarget;
  // Zero or less: kStageTimeout and kDomainTimeout.
  std::chrono::nanoseconds StageTimeout{0};
  std::chrono::nanoseconds DomainTimeout{0};
};

enum class Stage { Identity = 0, Forwards = 1, Domain = 2, Public = 3, Running = 4 };
// "identity", "forwards", "domain", "public", "running".
std::string_view StageName(Stage s);

// Receives each finished log line, date and time prefix and line end included.
using LogSink = std::function<void(const std::string&)>;

// Runs until ctx ends or the core's event queue closes (no error), a stage
// passes its deadline, or the core reports a fault that needs the operator.
// Log lines begin with the date and time in UTC ("2006/01/02 15:04:05 ").
base::Status Run(const base::Context& ctx, AppPort& app, const LogSink& log, Options opts);

// The domain as the core stores it: surrounding white space removed, letters
// lowered. Settings are compared with the core's state in this form, so a
// domain given as " Example.COM " is seen as carried once it is registered.
std::string NormalizeDomain(std::string_view domain);

// The line the runner logs for an event, or none for kinds it does not report.
std::optional<std::string> Describe(const core::Event& e);
// "https=… tcp=… udp=…" for the non-empty targets, "none" when all are empty.
std::string DescribeTargets(std::string_view https, std::string_view tcp, std::string_view udp);

// The stage deadlines' settings for tests and unusual hosts:
// LANTERNWEIR_STAGE_TIMEOUT and LANTERNWEIR_DOMAIN_TIMEOUT, a whole number
// with the unit ms, s, m or h ("90s", "1500ms", "24h"). Empty gives zero (the
// runner's default).
base::Result<std::chrono::nanoseconds> ParseTimeout(std::string_view text);

// The runner's settings from the provisioning flags: --domain, --upstream,
// --forward (parsed; an invalid list is an error), the three targets, and the
// stage deadlines from LANTERNWEIR_STAGE_TIMEOUT and LANTERNWEIR_DOMAIN_TIMEOUT
// (an unreadable value is an error).
base::Result<Options> OptionsFromFlags(const lwmain::Flags& f, lwmain::EnvFn env);

}  // namespace headless
