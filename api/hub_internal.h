// The hub's record of one signalling connection, shared by the files that
// make up the hub (signalling, answers, endpoints).
#pragma once

#include <atomic>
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

  // Outgoing messages; only the writer task writes data frames. Closing it
  // asks the writer to write what is queued and then close the WebSocket
  // (Forget); Send and a waiting answer fail from then on.
  base::Chan<std::string> out{kConnQueue};
  // The writer runs only while there is something to do (an idle connection
  // costs no thread): whoever queues a message or closes `out` starts it
  // unless it runs, and it ends once it finds `out` empty, both under
  // writerMu, so a message queued as it ends still finds a writer.
  std::mutex writerMu;
  bool writing = false;  // stays set once writing is over for good
  // When Forget has closed `out`: the time by which the writer must have
  // flushed it (steady-clock ticks; 0 while nobody asked).
  std::atomic<int64_t> flushBy{0};

  // The end signal: ends when the reader has finished with the connection,
  // when the writer has stopped (a peer that stopped reading, or a flush
  // after Forget that is done), or at Close. A waiting answer fails when it
  // ends.
  base::Context end = base::Context::Background();
  base::CancelFunc endNow;

  // The current peer connection (at most one; a new offer replaces it). An
  // answer in the making is already the current one, so whoever ends the
  // connection closes it too. Once pcEnded is set no peer connection may
  // become current again.
  std::mutex pcMu;
  webrtc::PeerConnPtr pc;
  bool pcEnded = false;

  // Guarded by the hub's mu_: Forget has run, so Admit records nothing more.
  bool forgotten = false;
};

// An event of one connection, other fields to be filled in.
inline SignalEvent connEvent(ConnID id, const std::string& remote) {
  SignalEvent ev;
  ev.Conn = id;
  ev.RemoteAddr = remote;
  return ev;
}

}  // namespace api
