// The deep-link hand-off: a launcher writes one DeeplinkMessage per line to the
// app's local IPC port (127.0.0.1 and the identity's IPCPort); the app logs the
// line to messages.log and raises EvDeeplink.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace core {

struct DeeplinkMapped {
  std::string Mode;  // "args", "json" or "raw_url"
  std::string URL;
  std::vector<std::string> Args;
  std::string JSON;
};

struct DeeplinkMessage {
  std::string Type;  // "deeplink" from the launcher; not checked
  std::string URL;
  std::string From;
  std::string At;
  DeeplinkMapped Mapped;
};

// One line without its line end. Keys other than the known ones are ignored;
// a known key holding the wrong kind of value fails the whole line.
base::Result<DeeplinkMessage> DecodeDeeplinkMessage(std::string_view line);

// A line longer than this is discarded unread: the port is open to every local
// process, and one endless line must not exhaust the app's memory.
inline constexpr size_t kIPCMaxLine = 1 << 20;

}  // namespace core
