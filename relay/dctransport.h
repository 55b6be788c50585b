// What a data channel offers the relay code: message in, message out, close.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"

namespace relay {

// The text message that ends one direction of a TCP connection carried on a
// data channel. Payload travels only as binary messages, so a text message
// can never be mistaken for data.
inline constexpr std::string_view kEndOfStream = "eof";

class DCTransport {
 public:
  virtual ~DCTransport() = default;
  // Registers the handler called once when the data channel closes.
  virtual void OnClose(std::function<void()> handler) = 0;
  // Registers the handler called for every binary message, in order; text
  // messages are not delivered. Handlers run on the transport's own threads.
  virtual void OnMessage(std::function<void(std::span<const uint8_t>)> handler) = 0;
  // Sends the bytes as one message; fails once the channel is closed.
  virtual base::Status Send(std::span<const uint8_t> data) = 0;
  // Tells the far end that this side sends nothing more (a TCP half-close);
  // the channel stays open for the other way. Sent as the text message
  // kEndOfStream: a far end that does not know it ignores it, as it ignores
  // every text message.
  virtual base::Status CloseWrite() = 0;
};
using DCTransportPtr = std::shared_ptr<DCTransport>;

// Opens a new data channel for one local TCP connection, returned once open.
using TCPDCDialer = std::function<base::Result<DCTransportPtr>()>;

}  // namespace relay
