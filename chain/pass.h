// Passed ports: public TCP ports of a serve-mode instance carried through the
// tunnel to the downstream of its first served domain. "proxy+tempfail"
// splices each connection to the same port on the downstream behind a PROXY
// protocol v2 header, or answers an SMTP temporary failure when the
// downstream is not reachable; "acme" passes HTTP-01 challenges to the
// downstream's port 80 and redirects everything else to HTTPS.
//
// The serving side (ServePass, dial, proxyOrTempfail, acmeHandler) is part of
// chain::Server (chain/server.h); this header holds the rules and counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace chain {

inline constexpr std::string_view kModeProxyTempfail = "proxy+tempfail";
inline constexpr std::string_view kModeACME = "acme";

// The SMTP reply a client of a "proxy+tempfail" port gets while the
// downstream is down: code 421 with enhanced status 4.3.2, 50 bytes.
inline constexpr std::string_view kTempfailLine = "421 4.3.2 Service not available, try again later\r\n";

// The path prefix of ACME HTTP-01 challenge requests.
inline constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

// One passed port.
struct PassRule {
  int Port = 0;      // 1-65535; also the downstream's port in "proxy+tempfail" mode
  std::string Mode;  // kModeProxyTempfail or kModeACME
  bool operator==(const PassRule&) const = default;
};

// The counters of one port; they only grow.
struct passCounters {
  std::atomic<uint64_t> proxied{0};     // connections handed to the downstream
  std::atomic<uint64_t> tempfailed{0};  // connections answered with kTempfailLine
  std::atomic<uint64_t> passed{0};      // challenge requests forwarded
  std::atomic<uint64_t> redirected{0};  // requests redirected to HTTPS
};

// What the dashboard shows per passed port.
struct PassCount {
  int Port = 0;
  std::string Mode;
  uint64_t Proxied = 0, Tempfailed = 0, Passed = 0, Redirected = 0;
  bool operator==(const PassCount&) const = default;
};

// Parses "25:proxy+tempfail,80:acme": items split at commas, trimmed, empty
// ones skipped; rules in item order. Errors name the offending item.
base::Result<std::vector<PassRule>> ParsePass(std::string_view text);

}  // namespace chain
