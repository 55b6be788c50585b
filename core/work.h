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

// clang-format off
struct identityDone { LW_KIND(identityDone); IdentityPtr id; core::Err err; };
struct domainCheckDone { LW_KIND(domainCheckDone); int64_t gen = 0; bool published = false; core::Err err; };
struct registerDone { LW_KIND(registerDone); TokenPtr tok; core::Err err; };
struct retunnelDone { LW_KIND(retunnelDone); TokenPtr tok; core::Err err; };
struct connLine { LW_KIND(connLine); std::string text; };
struct signalLine { LW_KIND(signalLine); std::string text; };
// clang-format on
struct joinRequest {
  LW_KIND(joinRequest);
  uint16_t channelID = 0;
  std::string channelName, pubKeyB64, remoteAddr, nickname;
  bool autoAdmit = false;
};
// clang-format off
struct peerTransport { LW_KIND(peerTransport); std::string remoteAddr, transport; };
struct peerLeft { LW_KIND(peerLeft); std::string remoteAddr; };
struct chatMsg { LW_KIND(chatMsg); uint16_t channelID = 0; std::string domain, nickname, text; };
struct publishDone { LW_KIND(publishDone); uint16_t channelID = 0; int fileCount = 0; core::Err err; };
struct syncDone { LW_KIND(syncDone); uint16_t channelID = 0; std::string domain; int fileCount = 0; core::Err err; };
struct joinLeft { LW_KIND(joinLeft); uint16_t channelID = 0; };
struct manifestSave { LW_KIND(manifestSave); uint16_t channelID = 0; std::string domain, data; };
struct shortcutsSave { LW_KIND(shortcutsSave); uint16_t channelID = 0; std::string domain, data; };
struct gcDone { LW_KIND(gcDone); int removed = 0; uint64_t freed = 0; core::Err err; };
// clang-format on

using Work = std::variant<identityDone, domainCheckDone, registerDone, retunnelDone, connLine, signalLine, joinRequest,
                          peerTransport, peerLeft, chatMsg, publishDone, syncDone, joinLeft, manifestSave,
                          shortcutsSave, gcDone>;

static_assert(kAllNamed<Work>, "every result kind names itself (LW_KIND)");

}  // namespace core
