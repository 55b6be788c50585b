// A host's channels: the local service each one delivers to, its flags and
// its admitted members, kept in channels.json in the identity's folder.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "relay/route.h"

namespace channel {

struct Channel {
  uint16_t ID = 0;
  std::string Name;
  std::string LocalAddr;    // "host:port" of the local service
  bool ForceRelay = false;  // kept with the file; nothing acts on it
  bool AllowP2P = false;
  bool Inactive = false;
  std::vector<base::Bytes> Members;  // Ed25519 public keys, admission order
  // Nicknames keyed by the member's fingerprint (hex of the key's first 8
  // bytes, a shorter key padded with zero bytes).
  std::map<std::string, std::string> MemberNicknames;

  bool operator==(const Channel&) const = default;
};

// The key MemberNicknames uses for a member's key.
std::string MemberFingerprint(std::span<const uint8_t> key);

struct LoadResult;
base::Result<LoadResult> Load(const std::string& dir);

// Store is an ordered list of channels, in order of addition. It has no lock:
// its owner serialises every use.
class Store {
 public:
  // Writes <dir>/channels.json (two-space JSON, mode 0600) through a temp
  // file and a rename, so a crash never leaves a torn file.
  base::Status Save(const std::string& dir) const;

  // Appends; fails, changing nothing, when the ID is already in use.
  base::Status Add(Channel ch);
  // Drops every channel with the ID.
  void Remove(uint16_t id);
  // Sets LocalAddr of the first channel with the ID; false when none has it.
  bool SetAddr(uint16_t id, const std::string& addr);
  std::vector<Channel> All() const { return {list_.begin(), list_.end()}; }
  size_t Len() const { return list_.size(); }
  // The first channel with the ID, changeable in place, or null. The pointer
  // stays valid until the next Remove (Add keeps it valid).
  Channel* FindByID(uint16_t id);
  // A free ID: up to 64 random tries, then the lowest free one. New IDs skip
  // 0xFFFE and 0xFFFF, which the relay port uses as control values. Returns
  // 0 when every usable ID is taken.
  uint16_t NextID() const;
  // Adds the key unless listed, and records a non-empty nickname under its
  // fingerprint; false when no channel has the ID.
  bool AddMember(uint16_t id, std::span<const uint8_t> key, const std::string& nickname);
  // Drops every entry equal to the key; the nickname entry stays.
  void RemoveMember(uint16_t id, std::span<const uint8_t> key);
  // One route per channel, in list order, inactive channels included.
  std::vector<relay::Route> RelayRoutes() const;

 private:
  friend base::Result<LoadResult> Load(const std::string& dir);
  std::deque<Channel> list_;
};

// What Load found. When channels.json existed but could not be read or
// decoded, it was renamed to MovedAside (beside it, ".bad-" and the UTC time
// appended), Problem says why, and the store is empty: the caller reports
// this. Nothing of the old file is ever overwritten.
struct LoadResult {
  Store Channels;
  std::string MovedAside;
  std::string Problem;
};

// Reads <dir>/channels.json: a missing file, "null" and "[]" give an empty
// store; channels with ID 0 get fresh IDs in memory. Fails only when a bad
// file cannot be moved aside; then the caller must not save over it.
base::Result<LoadResult> Load(const std::string& dir);

// The JSON text of channels.json for a list, and its reader.
std::string Encode(const std::vector<Channel>& channels);
base::Result<std::vector<Channel>> Decode(std::string_view text);

}  // namespace channel
