// STUN server settings: built-in defaults with an environment override.
#include <cstdlib>

#include "base/text.h"
#include "platform/webrtc/webrtc.h"

namespace webrtc {

// Turns a comma-separated environment value into a list of STUN URLs, each rebuilt as "stun:" plus
// host and port. The variable decides alone once it is set: entries that do not parse are dropped
// silently, and the defaults return only when it is unset.
std::vector<std::string> DefaultStunServers() {
  return {"stun:stun.l.google.com:19302", "stun:stun1.l.google.com:19302"};
}

// One entry: "host", "host:port", "[v6]:port" or any of those after "stun:".
static std::optional<std::string> StunURL(std::string_view entry) {
  entry = base::TrimSpace(entry);
  if (entry.starts_with("stun:")) entry.remove_prefix(5);
  if (entry.empty()) return std::nullopt;
  // No colon means no port, so "example.org" gets the default one.
  if (entry.find(':') == std::string_view::npos) {
    return "stun:" + base::JoinHostPort(entry, kStunDefaultPort);
  }
  auto hp = base::SplitHostPort(entry);
  if (!hp) {
    // A bare IPv6 address without port.
    if (entry.front() != '[') return "stun:" + base::JoinHostPort(entry, kStunDefaultPort);
    return std::nullopt;
  }
  auto port = base::ParseUint(hp->second, 65535);
  // Port 0 is refused like an unparsable one; testing port first keeps the dereference valid.
  if (hp->first.empty() || !port || *port == 0) return std::nullopt;
  return "stun:" + base::JoinHostPort(hp->first, static_cast<uint16_t>(*port));
}

std::vector<std::string> ParseStunServers(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = list.find(',');
    // Without a comma the count is npos, so substr takes the whole rest.
    if (auto url = StunURL(list.substr(0, comma))) out.push_back(*url);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> StunServers() {
  const char* env = std::getenv(kStunServersEnv);
  // A variable set to an empty string is not null and yields an empty list.
  if (env == nullptr) return DefaultStunServers();
  return ParseStunServers(env);
}

std::string_view PeerStateName(PeerState s) {
  switch (s) {
    case PeerState::kNew: return "new";
    case PeerState::kConnecting: return "connecting";
    case PeerState::kConnected: return "connected";
    case PeerState::kDisconnected: return "disconnected";
    case PeerState::kFailed: return "failed";
    case PeerState::kClosed: return "closed";
  }
  // Reached only by a value outside the enumerators above.
  return "unknown";
}

}  // namespace webrtc
