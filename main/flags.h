// The app's command line: flags with one or two leading hyphens, the value as
// the next argument or after "=", each flag but the mode switches and
// --identity defaulting to its LANTERNWEIR_ environment variable.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lwmain {

struct Flags {
  std::string identity;
  bool headless = false;
  std::string domain, httpsTarget, tcpTarget, udpTarget, upstream, forward, ssh;
  bool serve = false;
  std::string chainName, serveDomain, chainEndpoint;
  int64_t chainListen = 51820;
  std::string chainNet = "10.201.0.0/24";
  std::string apiListen = ":8443";
  std::string pass;
  bool egress = false;
  std::string egressProxy;
};

enum class ParseOutcome { Ok, Help, Error };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::Ok;
  std::string error;  // with Error: the message, printed before the usage
  Flags flags;
};

// `env` looks up an environment variable (empty when unset).
using EnvFn = std::string (*)(const char*);
ParseResult ParseFlags(const std::vector<std::string>& args, EnvFn env);

// The usage listing, every flag with its type, help text and default.
std::string Usage(EnvFn env);

// `--serve-domain`: split at ",", items trimmed, empty items dropped.
std::vector<std::string> SplitDomains(const std::string& s);

}  // namespace lwmain
