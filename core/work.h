// Worker results: what tasks put on the App's work queue for the loop to apply
// (App::handleWork). Results of one task arrive in the order it sent them.
// The kinds that carry a tunnel device, router, relay multiplexer, forward
// listeners or joiner proxy (wgDone, routerDone, relayDone, forwardsDone,
// joinDone) join this set together with those objects' modules.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/events.h"

namespace core {

struct identityDone { IdentityPtr id; core::Err err; };
struct domainCheckDone { int64_t gen = 0; bool published = false; core::Err err; };
struct registerDone { TokenPtr tok; core::Err err; };
struct retunnelDone { TokenPtr tok; core::Err err; };
struct connLine { std::string text; };
struct signalLine { std::string text; };
struct joinRequest {
  uint16_t channelID = 0;
  std::string channelName, pubKeyB64, remoteAddr, nickname;
  bool autoAdmit = false;
};
struct peerTransport { std::string remoteAddr, transport; };
struct peerLeft { std::string remoteAddr; };
struct chatMsg { uint16_t channelID = 0; std::string domain, nickname, text; };
struct publishDone { uint16_t channelID = 0; int fileCount = 0; core::Err err; };
struct syncDone { uint16_t channelID = 0; std::string domain; int fileCount = 0; core::Err err; };
struct joinLeft { uint16_t channelID = 0; };
struct manifestSave { uint16_t channelID = 0; std::string domain, data; };
struct shortcutsSave { uint16_t channelID = 0; std::string domain, data; };
struct gcDone { int removed = 0; uint64_t freed = 0; core::Err err; };

using Work = std::variant<identityDone, domainCheckDone, registerDone, retunnelDone, connLine, signalLine,
                          joinRequest, peerTransport, peerLeft, chatMsg, publishDone, syncDone, joinLeft,
                          manifestSave, shortcutsSave, gcDone>;

}  // namespace core
