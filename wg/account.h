// Read-only queries to the node behind a domain: what it records about the
// domain and identity ("me"), and the domain's payment details ("pay").
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "identity/identity.h"

namespace wg {

struct PayInfo {
  std::string Domain;
  std::string PayURL;
  std::string Price;
  int64_t PaidUntil = 0;
  int64_t PaidAt = 0;
  std::string Status;
  bool operator==(const PayInfo&) const = default;
};

// "lw1-me", domain (lower-cased), key text, host, Unix time: joined by "\n".
std::string MeCanonical(std::string_view domain, std::string_view keyText, std::string_view host, int64_t unix);

// The node's JSON answer about this domain and identity, as it came.
base::Result<std::string> FetchMe(const base::Context& ctx, std::string_view domain, const identity::Identity* id);
base::Result<PayInfo> FetchPayInfo(const base::Context& ctx, std::string_view domain);

struct NodeGetAnswer {
  std::string body;
  int status = 0;
};
// One GET to "https://<domain>:8443<path>?<query>" (keys sorted).
base::Result<NodeGetAnswer> nodeGet(const base::Context& ctx, std::string_view domain, std::string_view path,
                                    const std::map<std::string, std::string>& query);

}  // namespace wg
