// The user's key identity and the short texts that show a key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "base/text.h"

namespace identity {

struct Identity {
  base::Bytes Ed25519Private;  // 64 bytes: seed, then public key
  base::Bytes Ed25519Public;   // 32
  base::Bytes WGPrivate;       // 32, X25519
  base::Bytes WGPublic;        // 32
  std::string Nickname;
  std::string Palette;
  base::SysTime CreatedAt;

  // Writes <dir>/identity.json (mode 0600) through a temp file and a rename,
  // so a crash mid-write never loses the only copy of the keys.
  base::Status Save(const std::string& dir) const;

  bool operator==(const Identity&) const = default;
};

base::Result<Identity> Generate();
// Reads <dir>/identity.json; a missing file gives no identity and no error.
base::Result<std::optional<Identity>> Load(const std::string& dir);

// The JSON text of identity.json (also used by tests and the launcher).
std::string Encode(const Identity& id);
base::Result<Identity> Decode(std::string_view text);

std::string Fingerprint(std::span<const uint8_t> key);
std::string NickName(std::span<const uint8_t> key);
std::string ShortKey(std::span<const uint8_t> key);
// ShortKey of a key given as its Base64 text, as peers send it; text that is
// not Base64 gets the short form of the text itself.
std::string ShortKeyB64(std::string_view keyB64);
std::string IdentityDir(const std::string& base, const std::string& fingerprint);

// The local IPC port of a public key: 0xC000 | (first two bytes BE & 0x3FF);
// 59596 when there is no key.
uint16_t IPCPort(std::span<const uint8_t> key);
constexpr uint16_t kDefaultIPCPort = 59596;

}  // namespace identity
