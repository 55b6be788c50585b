/*
 * Turns the argument list into a Flags value and builds the usage listing, both driven by one
 * table of flag definitions. Values come in layers: the built-in defaults, then non-empty
 * environment variables, then the arguments from left to right, so the command line wins. The
 * table gives a flag's kind and help text, while bind gives the field that holds its value; a flag
 * needs an entry in both, with the pointer its kind calls for.
 */
#include "main/flags.h"

#include <algorithm>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"

namespace lwmain {
namespace {

enum class Kind { Text, Int, Switch };

struct FlagDef {
  const char* name;
  Kind kind;
  // When false, defaults skips the flag, so setting its variable has no effect.
  bool fromEnv;
  const char* help;
};

// Sorted by name, the order of the usage listing.
const FlagDef kFlagDefs[] = {
    {"api-listen", Kind::Text, true, "where the registration API answers (serve)"},
    {"chain-endpoint", Kind::Text, true, "public ip:port downstreams dial for WireGuard (serve)"},
    {"chain-listen", Kind::Int, true, "WireGuard listen port (serve)"},
    {"chain-name", Kind::Text, true,
     "this instance's own domain; downstreams name it in --upstream and check its answers against its _lanternweir "
     "record (serve)"},
    {"chain-net", Kind::Text, true, "chain network; this instance takes its first address (serve)"},
    {"domain", Kind::Text, true, "domain this identity carries; publish its _lanternweir TXT record (headless)"},
    {"egress", Kind::Switch, true,
     "open a SOCKS5 egress on the chain address :1080 for admitted peers: their traffic leaves by this box (serve)"},
    {"egress-proxy", Kind::Text, true,
     "expose the chain upstream's SOCKS5 egress on this address for the LAN, e.g. :1080 (headless, chained)"},
    {"forward", Kind::Text, true,
     "tunnel ports passed to local targets, e.g. 25=192.168.8.111:25,80=192.168.8.111:80 (headless)"},
    {"headless", Kind::Switch, false, "run as a daemon with no TUI; provision from the flags below"},
    {"https-target", Kind::Text, true, "host:port fronted on :443 (headless)"},
    {"identity", Kind::Text, false, "identity fingerprint (sets data directory)"},
    {"pass", Kind::Text, true,
     "public ports passed to the served domain's downstream, e.g. 25:proxy+tempfail,80:acme (serve)"},
    {"serve", Kind::Switch, false,
     "run as a dedicated instance: admit downstream instances and pass public ports to them (no TUI)"},
    {"serve-domain", Kind::Text, true,
     "comma-separated downstream domains admitted; empty admits any with a valid record (serve)"},
    {"ssh", Kind::Text, true,
     "serve this instance's TUI over SSH at addr, e.g. :2222; keys in <data dir>/ssh/authorized_keys (headless)"},
    {"tcp-target", Kind::Text, true, "host:port fronted on the relay port, TCP (headless)"},
    {"udp-target", Kind::Text, true, "host:port fronted on the relay port, UDP (headless)"},
    {"upstream", Kind::Text, true, "host:port of the chain upstream to register with instead of the node (headless)"},
};

// Upper-cases the letters and turns hyphens into underscores: "chain-listen" is looked up as
// LANTERNWEIR_CHAIN_LISTEN.
std::string envName(const char* flag) {
  std::string n = "LANTERNWEIR_";
  for (const char* p = flag; *p; ++p) n += *p == '-' ? '_' : static_cast<char>(std::toupper(*p));
  return n;
}

// Matches these exact spellings only. Others, such as "yes" or "tRUE", give nullopt, which
// ParseFlags reports as an error.
std::optional<bool> parseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

// Where each flag's value lives in Flags.
struct Binding {
  // Each entry in bind sets one of the three pointers and leaves the other two null, so a caller
  // can test the pointers instead of the flag's kind.
  std::string* text = nullptr;
  int64_t* num = nullptr;
  bool* sw = nullptr;
};

// The pointers lead into f and are good only while f stays alive in place. A name that is not in
// the map makes at throw, so every row of kFlagDefs needs an entry here.
Binding bind(Flags& f, std::string_view name) {
  static const std::map<std::string_view, std::function<Binding(Flags&)>> m = {
      {"identity", [](Flags& f) { return Binding{&f.identity}; }},
      {"headless",
       [](Flags& f) {
         return Binding{nullptr, nullptr, &f.headless};
       }},
      {"domain", [](Flags& f) { return Binding{&f.domain}; }},
      {"https-target", [](Flags& f) { return Binding{&f.httpsTarget}; }},
      {"tcp-target", [](Flags& f) { return Binding{&f.tcpTarget}; }},
      {"udp-target", [](Flags& f) { return Binding{&f.udpTarget}; }},
      {"upstream", [](Flags& f) { return Binding{&f.upstream}; }},
      {"forward", [](Flags& f) { return Binding{&f.forward}; }},
      {"ssh", [](Flags& f) { return Binding{&f.ssh}; }},
      {"serve",
       [](Flags& f) {
         return Binding{nullptr, nullptr, &f.serve};
       }},
      {"chain-name", [](Flags& f) { return Binding{&f.chainName}; }},
      {"serve-domain", [](Flags& f) { return Binding{&f.serveDomain}; }},
      {"chain-endpoint", [](Flags& f) { return Binding{&f.chainEndpoint}; }},
      {"chain-listen",
       [](Flags& f) {
         return Binding{nullptr, &f.chainListen};
       }},
      {"chain-net", [](Flags& f) { return Binding{&f.chainNet}; }},
      {"api-listen", [](Flags& f) { return Binding{&f.apiListen}; }},
      {"pass", [](Flags& f) { return Binding{&f.pass}; }},
      {"egress",
       [](Flags& f) {
         return Binding{nullptr, nullptr, &f.egress};
       }},
      {"egress-proxy", [](Flags& f) { return Binding{&f.egressProxy}; }},
  };
  return m.at(name)(f);
}

// The defaults: built-in values overridden by non-empty environment variables.
Flags defaults(EnvFn env) {
  Flags f;
  for (const auto& s : kFlagDefs) {
    if (!s.fromEnv) continue;
    std::string v = env(envName(s.name).c_str());
    // An empty variable counts as unset, so the environment cannot blank a built-in default: an
    // empty LANTERNWEIR_API_LISTEN leaves ":8443".
    if (v.empty()) continue;
    Binding b = bind(f, s.name);
    if (b.text) *b.text = v;
    if (b.sw) *b.sw = true;  // any non-empty value, "0" and "false" included
    if (b.num) {
      if (auto n = base::ParseInt(v)) *b.num = *n;  // not a decimal integer: the built-in default
    }
  }
  return f;
}

// Exact match, null for an unknown name. "h" and "help" are not in the table, so ParseFlags
// handles them after a miss here.
const FlagDef* find(std::string_view name) {
  for (const auto& s : kFlagDefs) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

}  // namespace

// The list has to begin after the program name, because the first argument without a hyphen ends
// the parsing. A repeated flag overwrites its earlier value. Whatever follows the end of the flags
// is neither stored nor reported.
ParseResult ParseFlags(const std::vector<std::string>& args, EnvFn env) {
  ParseResult r;
  r.flags = defaults(env);
  // Returns a copy of r, so an error result still carries the flags set before the bad argument.
  auto fail = [&](std::string msg) {
    r.outcome = ParseOutcome::Error;
    r.error = std::move(msg);
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first argument that is no flag ends the flags
    size_t hyphens = a[1] == '-' ? 2 : 1;
    if (hyphens == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string body = a.substr(hyphens);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    // Splits at the first "=" only, so "--forward=25=host:25" gives the name "forward" and the
    // value "25=host:25".
    if (auto eq = body.find('='); eq != std::string::npos) {
      value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    const FlagDef* s = find(body);
    if (!s) {
      // Help ends the parsing at once, so a bad flag after it goes unnoticed, while one before it
      // has already returned an error.
      if (body == "h" || body == "help") {
        r.outcome = ParseOutcome::Help;
        return r;
      }
      return fail("flag provided but not defined: -" + body);
    }
    Binding b = bind(r.flags, s->name);
    // A switch never takes the next argument: "--serve false" turns serve on, and "false" then
    // ends the flags. Turning one off takes "=", as in "--egress=false", which also overrides the
    // environment.
    if (s->kind == Kind::Switch) {
      if (!value) {
        *b.sw = true;
      } else if (auto v = parseBool(*value)) {
        *b.sw = *v;
      } else {
        return fail(fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(*value), body));
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + body);
      // The next argument is taken whatever it looks like, so "--pass --serve" sets pass to
      // "--serve". Advancing i here keeps the loop from reading the value as a flag.
      value = args[++i];
    }
    if (s->kind == Kind::Int) {
      auto n = base::ParseInt(*value);
      if (!n) return fail(fmt::format("invalid value {} for flag -{}: parse error", base::Quote(*value), body));
      *b.num = *n;
    } else {
      *b.text = *value;
    }
  }
  return r;
}

// The defaults shown include the environment's overrides, so the listing can differ from one
// environment to another.
std::string Usage(EnvFn env) {
  Flags d = defaults(env);
  std::string out = "Usage of lanternweir:\n";
  for (const auto& s : kFlagDefs) {
    Binding b = bind(d, s.name);
    out += fmt::format("  -{}", s.name);
    if (s.kind == Kind::Text) out += " string";
    if (s.kind == Kind::Int) out += " int";
    out += fmt::format("\n    \t{}", s.help);
    // Empty text, zero and false count as no default and are left out.
    if (b.text && !b.text->empty()) out += fmt::format(" (default {})", base::Quote(*b.text));
    if (b.num && *b.num != 0) out += fmt::format(" (default {})", *b.num);
    if (b.sw && *b.sw) out += " (default true)";
    out += "\n";
  }
  return out;
}

std::vector<std::string> SplitDomains(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  // The "<=" allows one pass with start at the very end. For "a,b," the passes see "a", "b" and an
  // empty item, which is dropped; an empty string gives one empty item and so an empty list.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    std::string_view item = base::TrimSpace(std::string_view(s).substr(start, comma - start));
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

}  // namespace lwmain
