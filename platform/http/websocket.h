// WebSocket (RFC 6455): the server side upgrades from a handler, the client
// dials "ws://" or "wss://" URLs (verifying the host's certificate for its
// name). One thread reads; any number of threads write, one frame at a time.
// Pings are answered from the reading thread; a message over the size limit
// is refused with close code 1009.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
inline constexpr uint16_t kCloseTooBig = 1009;

// Payload of the error ReadMessage returns once the connection is closing:
// the code and reason the peer sent (or ours, when we refused a message).
struct WSCloseInfo {
  uint16_t code = kCloseNoStatus;
  std::string reason;
  bool operator==(const WSCloseInfo&) const = default;
};

struct WSOptions {
  size_t max_message = 512 * 1024;  // a larger incoming message ends the connection with 1009
};

class WebSocket {
 public:
  WebSocket(net::ConnPtr c, bool client, WSOptions o);
  ~WebSocket();

  // The next data message. Control frames are handled on the way: pings
  // answered, pongs reported, a close answered and returned as an error whose
  // payload is WSCloseInfo.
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
  // Writes a pong (for ping handlers that also do something else).
  base::Status Pong(std::string_view payload);

  void SetReadDeadline(net::Deadline d) { c_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) { c_->SetWriteDeadline(d); }
  std::string RemoteAddr() const { return c_->RemoteAddr(); }
  const net::ConnPtr& Conn() const { return c_; }

 private:
  base::Status writeFrame(uint8_t opcode, std::string_view payload);
  base::Status fill(size_t n);
  void lingerClose(uint16_t code, std::string_view reason);

  net::ConnPtr c_;
  bool client_;
  WSOptions o_;
  std::mutex wmu_;
  bool closeSent_ = false;
  std::string rbuf_;
  size_t roff_ = 0;
  std::function<base::Status(std::string_view)> onPing_;
  std::function<void(std::string_view)> onPong_;
};
using WebSocketPtr = std::shared_ptr<WebSocket>;

// Whether the request asks for a WebSocket.
bool IsWebSocketUpgrade(const Request& r);

// Answers the upgrade and takes the connection over (HTTP/1.1 only). A request
// that is not a valid upgrade gets a 400 (426 for a wrong version) and an error.
base::Result<WebSocketPtr> Upgrade(ResponseWriter& w, Request& r, WSOptions o = {});

struct WSDialOptions {
  WSOptions ws;
  Headers header;                  // extra request header fields (Origin, ...)
  net::TLSClientConfig tls;        // server_name and protocols are filled in
  std::chrono::milliseconds handshake_timeout{15000};
};

// Opens a WebSocket to a "ws://" or "wss://" URL (port 80/443 by default).
base::Result<WebSocketPtr> DialWebSocket(const base::Context& ctx, std::string_view url, WSDialOptions o = {});

}  // namespace http
