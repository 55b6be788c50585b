// One HTTPS exchange with a node or upstream whose answer is read up to a cap
// (what lies beyond is cut off, not an error).
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "platform/http/client.h"

namespace wg {

struct NodeAnswer {
  int status = 0;
  std::string body;
  bool tlsVerified = false;  // the certificate verified for the address's host
};

// The certificate is not required to verify (a node answers under the user's
// domain, an upstream with a self-signed certificate); the outcome is reported.
base::Result<NodeAnswer> nodeExchange(const base::Context& ctx, http::ClientRequest req, size_t maxBody,
                                      std::chrono::milliseconds limit);

// Where "<domain>:8443" is reached: tests point it at a loopback server.
// Empty (the default) means the name itself.
void setNodeAddrOverride(std::string hostport);
std::string nodeAddr(const std::string& domain);

}  // namespace wg
