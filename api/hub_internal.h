// The hub's record of one signalling connection, shared by the files that
// make up the hub (signalling, answers, endpoints).
#pragma once

#include <mutex>
#include <string>

#include "api/hub.h"
#include "base/chan.h"
#include "base/context.h"
#include "platform/http/websocket.h"
#include "platform/webrtc/webrtc.h"

namespace api {

struct Hub::Conn {
  ConnID id = 0;
  std::string remote;  // "ip:port", for events and display only
  bool owner = false;  // the owner's diagnostics page (decided before the upgrade)
  http::WebSocketPtr ws;

  // Outgoing messages; only the writer task writes data frames.
  base::Chan<std::string> out{kConnQueue};

  // The end signal: ends when the reader has finished with the connection,
  // or when the writer fails (a peer that stopped reading), or at Forget or
  // Close. A waiting answer fails when it ends.
  base::Context end;
  base::CancelFunc endNow;

  // The current peer connection (at most one; a new offer replaces it).
  std::mutex pcMu;
  webrtc::PeerConnPtr pc;
};

}  // namespace api
