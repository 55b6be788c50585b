// The tunnel state the core keeps and reports, on its own so that the
// vocabulary between the core and its interfaces doesn't pull in the tunnel.
#pragma once

#include <cstdint>
#include <string_view>

namespace wg {

enum class Status : uint8_t { Idle = 0, Connecting = 1, Up = 2, Failed = 3 };

// "idle", "connecting", "up", "failed"; "unknown" for other values.
constexpr std::string_view StatusName(Status s) {
  switch (s) {
    case Status::Idle: return "idle";
    case Status::Connecting: return "connecting";
    case Status::Up: return "up";
    case Status::Failed: return "failed";
  }
  return "unknown";
}

}  // namespace wg
