// WebSocket (RFC 6455): the server side upgrades from a handler, the client
// dials "ws://" or "wss://" URLs (verifying the host's certificate for its
// name). One thread reads; any number of threads write, one frame at a time.
// A message over the size limit is refused with close code 1009, a frame that
// breaks the protocol (reserved opcodes, bad close frames) with 1002, and a
// text message that is not UTF-8 with 1007.
//
// Once open, a connection keeps itself honest: a ping goes out every
// ping_interval and a pong answers the peer's pings (the latest one only, so
// a peer that pings and never reads costs one pending pong and never blocks
// the reader). One timer task shared by every WebSocket in the process
// writes them, handing each due write to a few writer tasks it starts on
// demand, so an idle connection costs no thread of its own and a write stuck
// on one peer holds up no other connection's pings. Each frame must arrive whole within
// read_timeout of the reader asking for it, and be written within
// write_timeout; either limit passing closes the connection (a silent peer
// gets 1001 first).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/context.h"
#include "platform/http/http.h"
#include "platform/net/tls.h"

namespace http {

enum class WSMessageType { Text = 1, Binary = 2 };

// Close codes used here.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseGoingAway = 1001;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseNoStatus = 1005;
inline constexpr uint16_t kCloseAbnormal = 1006;
inline constexpr uint16_t kCloseInvalidData = 1007;
inline constexpr uint16_t kCloseTooBig = 1009;

// Whether a peer may send `code` in a close frame: the assigned codes
// 1000-1003 and 1007-1014, and 3000-4999 (registered and private use).
bool ValidCloseCode(uint16_t code);

// Payload of the error ReadMessage returns once the connection is closing:
// the code and reason the peer sent (or ours, when we refused a message).
struct WSCloseInfo {
  uint16_t code = kCloseNoStatus;
  std::string reason;
  bool operator==(const WSCloseInfo&) const = default;
};

struct WSOptions {
  size_t max_message = 512 * 1024;  // a larger incoming message ends the connection with 1009
  // A ping goes out this often, so a peer that answers is heard from within
  // read_timeout (keep it well above ping_interval). Zero sends none.
  std::chrono::milliseconds ping_interval{30000};
  // The longest wait for the next frame, all of it; zero waits for ever.
  std::chrono::milliseconds read_timeout{75000};
  // The longest one frame may take to write; zero waits for ever.
  std::chrono::milliseconds write_timeout{15000};
  // For a reader that waits long between messages (a connection held open
  // for hours, one thread each): before each wait with nothing buffered, the
  // reading thread gives back the stack pages below it and OpenSSL's
  // per-thread state. Costs a system call and a few small allocations per
  // wait.
  bool lean_wait = false;
};

class WSKeeper;

class WebSocket {
 public:
  WebSocket(net::ConnPtr c, bool client, WSOptions o);
  ~WebSocket();

  // The next data message. Control frames are handled on the way: pings
  // answered, pongs reported, a close answered and returned as an error whose
  // payload is WSCloseInfo. Call from one thread at a time.
  base::Result<std::pair<WSMessageType, std::string>> ReadMessage();
  base::Status WriteMessage(WSMessageType type, std::string_view data);
  base::Status WriteText(std::string_view s) { return WriteMessage(WSMessageType::Text, s); }
  base::Status Ping(std::string_view payload = {});
  // Sends a close frame with the code (once) and closes the connection.
  base::Status Close(uint16_t code = kCloseNormal, std::string_view reason = {});

  // Replaces the default ping answer (a pong with the same payload). Runs on
  // the reading thread; an error ends the read.
  void SetPingHandler(std::function<base::Status(std::string_view)> fn);
  void SetPongHandler(std::function<void(std::string_view)> fn);
  // Queues a pong (for ping handlers that also do something else); a pong
  // still waiting to be written is replaced, not queued behind.
  void Pong(std::string_view payload);

  // Deadlines of the caller's own, on top of read_timeout and write_timeout
  // (the earlier one wins); passing one ends the connection like them.
  void SetReadDeadline(net::Deadline d);
  void SetWriteDeadline(net::Deadline d);
  std::string RemoteAddr() const { return c_->RemoteAddr(); }
  const net::ConnPtr& Conn() const { return c_; }

 private:
  // The write lock: one frame at a time, and a writer with a time limit gives
  // up when another write holds the lock longer. Built on a mutex and a
  // condition variable rather than std::timed_mutex, whose timed lock goes
  // through pthread_mutex_clocklock, which ThreadSanitizer does not see (it
  // would report every frame written after a timed lock as a race).
  class WriteLock {
   public:
    void lock();
    bool try_lock_for(std::chrono::milliseconds d);
    void unlock();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
  };

  // Writes one frame within `limit` (write_timeout when none), after the
  // pending pong if one waits; a failed write leaves a torn frame behind, so
  // it closes the connection. The opcode kFlushPong writes only the pending
  // pong, if any.
  base::Status writeFrame(uint8_t opcode, std::string_view payload,
                          std::optional<std::chrono::milliseconds> limit = std::nullopt);
  base::Status fill(size_t n);
  void armReadDeadline();
  void lingerClose(uint16_t code, std::string_view reason);
  // Run by the shared keep-alive task: writes the pending pong, then a ping
  // when one is due. False once a write failed (the connection is closed).
  bool keepAlive(bool ping);
  void stopControl();  // no more keep-alive writes; waits for one under way

  friend class WSKeeper;
  struct Keep;  // this connection's entry in the keep-alive task

  net::ConnPtr c_;
  bool client_;
  WSOptions o_;
  WriteLock wmu_;  // one frame at a time; guards the fields below
  bool closeSent_ = false;
  net::Deadline userWrite_;
  std::mutex rdMu_;
  net::Deadline userRead_;
  std::string rbuf_;
  size_t roff_ = 0;
  std::function<base::Status(std::string_view)> onPing_;
  std::function<void(std::string_view)> onPong_;

  std::mutex ctlMu_;  // guards pendingPong_, which is taken only while wmu_ is held
  std::optional<std::string> pendingPong_;
  std::shared_ptr<WSKeeper> keeper_;
  std::shared_ptr<Keep> keep_;
};
using WebSocketPtr = std::shared_ptr<WebSocket>;

// Whether the request asks for a WebSocket.
bool IsWebSocketUpgrade(const Request& r);

// Answers the upgrade and takes the connection over (HTTP/1.1 only). A request
// that is not a valid upgrade gets a 400 (426 for a wrong version) and an error.
base::Result<WebSocketPtr> Upgrade(ResponseWriter& w, Request& r, WSOptions o = {});

struct WSDialOptions {
  WSOptions ws;
  Headers header;            // extra request header fields (Origin, ...)
  net::TLSClientConfig tls;  // server_name and protocols are filled in
  std::chrono::milliseconds handshake_timeout{15000};
};

// Opens a WebSocket to a "ws://" or "wss://" URL (port 80/443 by default).
base::Result<WebSocketPtr> DialWebSocket(const base::Context& ctx, std::string_view url, WSDialOptions o = {});

}  // namespace http
