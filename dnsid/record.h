// Domains and their TXT record: which names count as domains, the service's
// cluster domain, and the lookup of "_lanternweir.<domain>" through two
// DNS-over-HTTPS resolvers that must agree.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace dnsid {

// The record a domain publishes: the identity keys it lists ("k"), the node
// keys ("node"), an upstream instance ("via") and the fallback rule.
struct Record {
  std::set<std::string> Keys;  // padded standard Base64 of 32-byte keys, as written
  std::set<std::string> Nodes;
  std::string Via;       // lower case, or empty
  std::string Fallback;  // lower case, or empty

  bool FallbackToNode() const { return Fallback == "node"; }
  // Via followed by ":8443", or empty when there is no Via.
  std::string ViaEndpoint() const { return Via.empty() ? "" : Via + ":8443"; }
};

// What a lookup found: Present is false (and the record empty) when the name
// holds no valid record.
struct LookupResult {
  bool Present = false;
  Record Rec;
};

// The two lookup failures callers tell apart: test with err.Is(Err::CNAME).
enum class Err { CNAME, ResolversDisagree };
// "dnsid: record name is a CNAME; refusing"
base::Error ErrCNAME();
// "dnsid: resolvers disagree"
base::Error ErrResolversDisagree();

bool ValidDomain(std::string_view name);

// The domain users point their domains at by CNAME: LANTERNWEIR_CLUSTER
// (trimmed, lower case) when set, else kDefaultCluster.
inline constexpr const char* kDefaultCluster = "lanternweir.net";
std::string Cluster();

// The host of a Host header or "host:port", lower case, without brackets.
std::string HostName(std::string_view hostport);

// "_lanternweir." and the domain in lower case.
std::string RecordName(std::string_view domain);
// Padded standard Base64 of a key.
std::string KeyString(std::span<const uint8_t> key);
// "v=lw1 k=" and KeyString of the key: the value a user publishes.
std::string RecordValue(std::span<const uint8_t> key);

// LookupRecord asks both resolvers in turn; the first failure ends it
// (prefixed with the resolver's label, or ErrCNAME as itself), and answers
// that differ give ErrResolversDisagree. The context bounds the whole lookup.
base::Result<LookupResult> LookupRecord(const base::Context& ctx, std::string_view domain);

// The resolvers, in the order they are asked. Their hosts are settings:
// LANTERNWEIR_DOH_PRIMARY and LANTERNWEIR_DOH_SECONDARY ("host" or
// "host:port", read on every lookup), else the defaults below.
inline constexpr const char* kDefaultDoHPrimary = "cloudflare-dns.com";
inline constexpr const char* kDefaultDoHSecondary = "dns.google";
struct Resolver {
  std::string Label;
  std::string Prefix;  // "https://host/path?...&name="
};
std::vector<Resolver> Resolvers();

// One resolver's answer for a record name. Exposed for tests.
base::Result<LookupResult> query(const base::Context& ctx, const std::string& label, const std::string& prefix,
                                 const std::string& name);

// The TXT grammar, on the data of one TXT answer. Exposed for tests.
struct ParsedRecord {
  std::set<std::string> Keys, Nodes;
  std::string Via, Fallback;
  bool Valid = false;
};
ParsedRecord parseRecord(std::string_view data);

// base64Bytes: the bytes of padded standard Base64 text that decodes to
// exactly n bytes, of at most 4n characters of the Base64 alphabet and "=".
bool base64Bytes(std::string_view text, size_t n, std::vector<uint8_t>* out = nullptr);

}  // namespace dnsid
