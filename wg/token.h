// The registration result the core keeps in token.json and starts the tunnel from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/error.h"

namespace wg {

struct InfraToken {
  std::string Token;
  std::string Domain;
  std::string NodeEndpoint;  // "ip:port", canonical
  std::string NodeWGIP;
  base::Bytes ServerWGPub;  // 32 bytes
  std::string AssignedIP;   // "ip/len", canonical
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

  // Writes <dir>/token.json with mode 0600.
  base::Status Save(const std::string& dir) const;
  // The host part of NodeEndpoint (IPv6 without brackets), or all of it when
  // it has no port.
  std::string NodePublicIP() const;

  bool operator==(const InfraToken&) const = default;
};

// The JSON text of token.json: two-blank indentation, no final newline.
std::string EncodeToken(const InfraToken& t);
base::Result<InfraToken> DecodeToken(std::string_view text);
// Reads <dir>/token.json; a missing file gives no token and no error.
base::Result<std::optional<InfraToken>> LoadToken(const std::string& dir);

}  // namespace wg
