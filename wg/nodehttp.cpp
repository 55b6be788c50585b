/*
 * Performs one HTTPS request, gathering the body chunk by chunk up to a cap and reporting the
 * certificate's outcome without insisting on it. It also picks the address of a node, through an
 * override guarded by a mutex.
 */
#include "wg/nodehttp.h"

#include <mutex>

namespace wg {
namespace {
std::mutex gMu;
std::string gOverride;
}  // namespace

void setNodeAddrOverride(std::string hostport) {
  std::lock_guard<std::mutex> l(gMu);
  gOverride = std::move(hostport);
}

std::string nodeAddr(const std::string& domain) {
  std::lock_guard<std::mutex> l(gMu);
  return gOverride.empty() ? domain + ":8443" : gOverride;
}

base::Result<NodeAnswer> nodeExchange(const base::Context& parent, http::ClientRequest req, size_t maxBody,
                                      std::chrono::milliseconds limit) {
  NodeAnswer a;
  http::StreamOptions so;
  so.connectTimeout = limit;
  so.stallTimeout = limit;
  so.verifyTLS = false;
  so.recordTLSVerification = true;
  // Bounds the exchange as a whole, since a slow but steady sender could stay within the stall
  // limit.
  auto [ctx, cancel] = base::Context::WithTimeout(parent, limit);
  bool cut = false;
  int headStatus = 0;
  auto onHead = [&](const http::ClientResponse& head) -> base::Status {
    headStatus = head.status;
    return {};
  };
  auto resp = http::Stream(ctx, req, so, onHead, [&](std::span<const uint8_t> chunk) -> base::Status {
    // With a cap of 10 and 8 bytes held, a chunk of 5 adds 2, and the error then stops the
    // transfer. The body never exceeds maxBody, so the subtraction cannot wrap.
    size_t room = maxBody - a.body.size();
    a.body.append(reinterpret_cast<const char*>(chunk.data()), std::min(room, chunk.size()));
    if (a.body.size() >= maxBody) {
      cut = true;
      return base::Fail("answer cut");
    }
    return {};
  });
  cancel();
  if (!resp && !cut) return base::Fail(resp.error());
  // A cut answer ended the transfer early: its status came with the head,
  // and its certificate is not taken as verified.
  a.status = resp ? resp->status : headStatus;
  a.tlsVerified = resp && resp->tlsVerified;
  return a;
}

}  // namespace wg
