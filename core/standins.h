// Stand-ins for the records of modules that land separately (tunnel token and
// status, hosted channels, domain-name check). Each carries only what the core
// touches today; when the module lands, the alias below switches to its type
// and this file shrinks.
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

// ---- channel: hosted channels ----

// One hosted channel (channel::Channel once channel lands).
struct Channel {
  uint16_t ID = 0;
  std::string Name;
  std::string LocalAddr;
  bool ForceRelay = false;
  bool AllowP2P = false;
  bool Inactive = false;
  std::vector<base::Bytes> Members;
  std::map<std::string, std::string> MemberNicknames;
  bool operator==(const Channel&) const = default;
};

// The ordered channel list the core owns (channel::Store once channel lands).
// Until then nothing is read from channels.json: the list starts empty.
struct ChannelStoreStandIn {
  std::vector<Channel> list;
  std::vector<Channel> All() const { return list; }
};

// ---- dnsid: which names are domains ----

// Lower-cased, 3-253 characters, two or more labels of [a-z0-9-], 1-63 each,
// not starting or ending with "-" (dnsid::ValidDomain once dnsid lands).
bool ValidDomainStandIn(std::string_view name);

}  // namespace core
