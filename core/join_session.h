// The joiner's side of one joined channel: signing in to the host's hub, the
// admission, the local port, the optional peer-to-peer path and the life of
// the session until it is left, lost, kicked or deactivated. The session
// itself is App::doJoin (join_session.cpp); this header holds what it is
// made of and what a test may change.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "identity/identity.h"

namespace core {

// The waits of a join session. Fixed for a run; tests shorten them before
// the loop starts.
struct JoinTimings {
  std::chrono::milliseconds handshake{15000};      // opening the WebSocket, TLS included
  std::chrono::milliseconds admission{300000};     // from the "join" to "admitted" or "denied"
  std::chrono::milliseconds silence{25000};        // no frame at all from the host this long: it is lost
  std::chrono::milliseconds ping{5000};            // our own ping to the host
  std::chrono::milliseconds writeLimit{2000};      // one frame to the host
  std::chrono::milliseconds gathering{10000};      // ICE gathering of the offer
  std::chrono::milliseconds tcpChannelOpen{10000}; // a data channel for one local TCP connection
  // A relay ticket is renewed (a second "join" on the open WebSocket) once
  // less than this is left of its lifetime; without an answer the next
  // attempt comes renewRetry later.
  std::chrono::seconds renewMargin{3600};
  std::chrono::seconds renewRetry{600};
};

// Where the session opens its WebSocket for `domain`:
// "wss://<domain>/lanternweir/signal". Tests point it at a local hub.
using SignalURLFunc = std::function<std::string(const std::string& domain)>;
std::string DefaultSignalURL(const std::string& domain);

// The "join" message for `token`: the identity's key as padded standard
// Base64, and the Ed25519 signature over the token text followed by that key
// text; the nickname only when the identity has one.
base::Result<std::string> JoinMessage(const identity::Identity& id, std::string_view token);

// When a ticket expiring at `expiryUnix` (Unix seconds) is to be renewed:
// `margin` before its expiry, and never before the next second after
// `nowUnix` (an expired or nearly expired ticket is renewed at once, and a
// host whose tickets are all old is not asked in a tight loop).
int64_t TicketRenewAt(int64_t expiryUnix, std::chrono::seconds margin, int64_t nowUnix);

// The texts by which a failed join is told apart (EvJoinDenied's error).
inline constexpr const char* kDeniedByHost = "denied by host";

}  // namespace core
