// Worker results: what tasks put on the App's work queue for the loop to apply
// (App::handleWork). Results of one task arrive in the order it sent them.
//
// A result that starts or carries something running (a registration that
// brings a tunnel up, a tunnel device, router and hub, relay multiplexer,
// forward listeners) names the generation it was started for. The loop
// applies it only while that generation is still the current one; an older
// result's objects are closed instead, so a slow start for a tunnel that was
// torn down meanwhile can never replace the one that runs now.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <variant>

#include "core/events.h"
#include "api/hub.h"
#include "platform/net/net.h"
#include "relay/joiner.h"
#include "relay/mux.h"
#include "router/router.h"
#include "wg/wg.h"

namespace core {

// clang-format off
struct identityDone { LW_KIND(identityDone); IdentityPtr id; core::Err err; };
struct domainCheckDone { LW_KIND(domainCheckDone); int64_t gen = 0; bool published = false; core::Err err; };
struct registerDone { LW_KIND(registerDone); int64_t gen = 0; TokenPtr tok; core::Err err; };
struct retunnelDone { LW_KIND(retunnelDone); int64_t gen = 0; TokenPtr tok; core::Err err; };
struct connLine { LW_KIND(connLine); std::string text; };
struct signalLine { LW_KIND(signalLine); std::string text; };
struct wgDone { LW_KIND(wgDone); int64_t gen = 0; wg::ManagerPtr mgr; std::string ip; core::Err err; };
struct routerDone { LW_KIND(routerDone); int64_t gen = 0; std::shared_ptr<router::Router> r; api::HubPtr hub; core::Err err; };
struct relayDone { LW_KIND(relayDone); int64_t gen = 0; std::shared_ptr<relay::Mux> m; core::Err err; };
struct forwardErr { int port = 0; base::Error err; };
struct forwardsDone { LW_KIND(forwardsDone); int64_t gen = 0; std::vector<net::ListenerPtr> lns; std::vector<int> ports; std::vector<forwardErr> errs; };
// clang-format on
struct joinRequest {
  LW_KIND(joinRequest);
  uint16_t channelID = 0;
  std::string channelName, pubKeyB64, remoteAddr, nickname;
  bool autoAdmit = false;
  uint64_t conn = 0;  // the hub's ConnID of the asking connection
};
// clang-format off
struct peerTransport { LW_KIND(peerTransport); std::string remoteAddr, transport; uint64_t conn = 0; };
struct peerLeft { LW_KIND(peerLeft); std::string remoteAddr; uint64_t conn = 0; };
struct chatMsg { LW_KIND(chatMsg); uint16_t channelID = 0; std::string domain, nickname, text; };
struct publishDone { LW_KIND(publishDone); uint16_t channelID = 0; int fileCount = 0; core::Err err; };
struct syncDone { LW_KIND(syncDone); uint16_t channelID = 0; std::string domain; int fileCount = 0; core::Err err; };
// clang-format on
// A join session's outcome; the outgoing chat queue carries the texts of the
// session's "chat" messages to the host.
struct joinDone {
  LW_KIND(joinDone);
  JoinedSession session;
  std::shared_ptr<relay::JoinerProxy> proxy;
  std::optional<base::Chan<std::string>> chatCh;
  std::string token, manifestData, shortcutsData;
  core::Err err;
};
// The end of an admitted session: its own proxy and chat queue, so that the
// loop removes them only while no later session of the channel replaced them.
struct joinLeft {
  LW_KIND(joinLeft);
  uint16_t channelID = 0;
  std::shared_ptr<relay::JoinerProxy> proxy;
  std::optional<base::Chan<std::string>> chatCh;
};
// clang-format off
struct manifestSave { LW_KIND(manifestSave); uint16_t channelID = 0; std::string domain, data; };
struct shortcutsSave { LW_KIND(shortcutsSave); uint16_t channelID = 0; std::string domain, data; };
struct gcDone { LW_KIND(gcDone); int removed = 0; uint64_t freed = 0; core::Err err; };
// clang-format on

using Work = std::variant<identityDone, domainCheckDone, registerDone, retunnelDone, wgDone, routerDone, relayDone,
                          forwardsDone, connLine, signalLine, joinRequest, peerTransport, peerLeft, chatMsg,
                          publishDone, syncDone, joinDone, joinLeft, manifestSave, shortcutsSave, gcDone>;

static_assert(kAllNamed<Work>, "every result kind names itself (LW_KIND)");

}  // namespace core
