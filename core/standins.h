// Stand-ins for the records of modules that land separately (the tunnel token
// and status). Each carries only what the core touches today; when the module
// lands, an alias to its type takes the stand-in's place.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "channel/store.h"

namespace core {

// ---- wg: registration token and tunnel status ----

// The registration answer kept in token.json (wg::InfraToken once wg lands).
struct InfraToken {
  std::string Token;
  std::string Domain;
  std::string NodeEndpoint;
  std::string NodeWGIP;
  base::Bytes ServerWGPub;
  std::string AssignedIP;
  uint16_t RelayPort = 0;
  int64_t ExpiresAt = 0;
  std::string Via;
  std::string Node;
  std::string Status;
  std::string MinVersion;
  std::string LatestVersion;
  std::string PayURL;
  std::string Price;
  int64_t PaidAt = 0;
};

// Reads <dir>/token.json: none without the file, an error when unreadable.
// (wg::LoadToken once wg lands.)
base::Result<std::shared_ptr<const InfraToken>> LoadTokenStandIn(const std::string& dir);

// Tunnel state: 0 idle, 1 connecting, 2 up, 3 failed (wg::Status once wg lands).
using WGStatus = int;

// The domain-name check and the hosted channels come from their modules.
using Channel = channel::Channel;

}  // namespace core
