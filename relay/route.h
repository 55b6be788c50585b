// The relay multiplexer's routing record: a channel and its local service.
#pragma once

#include <cstdint>
#include <string>

namespace relay {

struct Route {
  uint16_t ChannelID = 0;
  std::string LocalAddr;  // "host:port" of the channel's local service
  bool operator==(const Route&) const = default;
};

}  // namespace relay
