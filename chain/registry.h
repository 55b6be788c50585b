// The downstreams a serve-mode instance has admitted, kept in one JSON file
// (chain/peers.json under the data directory), and the addresses of the chain
// network they are given. The only serve-mode state that outlives a run, so
// the file is replaced whole through a temporary file and a rename: a crash
// leaves the old or the new file, never a torn one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "chain/prefix.h"

namespace chain {

// One downstream.
struct Entry {
  std::string Domain;    // lower case; the registry's key
  std::string IDPubkey;  // Ed25519 identity key as sent, standard Base64
  std::string WGPubkey;  // WireGuard key as sent, standard Base64
  std::string IP;        // its address in the chain network, no prefix
  int64_t LastTS = 0;    // ts of its last accepted registration (Unix seconds)
  base::SysTime RegisteredAt{};  // when the entry was first made
  bool operator==(const Entry&) const = default;
};

// What Upsert stored: the entry, and the WireGuard key it had before when the
// registration changed it (empty otherwise and for a new entry).
struct Upserted {
  Entry entry;
  std::string previousWGPubkey;
};

// Where LoadRegistry reports a file it set aside.
using RegistryLog = std::function<void(const std::string& line)>;

class Registry {
 public:
  // Use LoadRegistry.
  Registry(std::string path, Prefix net);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A copy of the domain's entry.
  std::optional<Entry> Get(std::string_view domain) const;
  // Copies of every entry, by domain in ascending byte order.
  std::vector<Entry> All() const;

  // Stores an accepted registration. For a known domain the keys and LastTS
  // are replaced (address and RegisteredAt stay), unless its LastTS is not
  // older than `ts`: then the error is "replayed" and nothing changes. A new
  // domain gets the lowest free address. The file is then rewritten; a save
  // error is returned, while the change stays in memory for the next save.
  // `apply`, when given, runs after a successful save with the lock still
  // held: put the peer on the device there, so a revocation of the same
  // domain can't fall between the entry and its peer.
  base::Result<Upserted> Upsert(std::string_view domain, std::string_view idPubkey, std::string_view wgPubkey,
                                int64_t ts, const std::function<void(const Upserted&)>& apply = {});

  // Removes the domain's entry and rewrites the file (a save error is not
  // reported: the removal holds in memory). The removed entry, or nothing.
  std::optional<Entry> Remove(std::string_view domain);
  // Removes the domain's entry only when `still` holds for it as it is now,
  // under the lock; `apply` then runs with the removed entry before the lock
  // is released (take the peer of its current key off the device there). For
  // a revocation decided on a copy: a registration accepted since is judged
  // again instead of being torn down with an old verdict.
  std::optional<Entry> RemoveIf(std::string_view domain, const std::function<bool(const Entry&)>& still,
                                const std::function<void(const Entry&)>& apply = {});

  const std::string& Path() const { return path_; }
  // The chain network, masked to its prefix length.
  const Prefix& Net() const { return net_; }

  // For LoadRegistry: stores a decoded entry (the later one of a domain wins).
  void loadEntry(Entry e);

 private:
  // The lowest free downstream address: network + 2 up to the address before
  // the broadcast address (IPv4), or to the end of the prefix (IPv6).
  base::Result<std::string> freeAddrLocked() const;
  // Writes the file: folder 0700, then "<path>.tmp" (0600), synced, renamed over.
  base::Status saveLocked() const;

  const std::string path_;
  const Prefix net_;
  mutable std::mutex mu_;  // over the map and the file
  std::map<std::string, Entry, std::less<>> byDomain_;
};

// Opens the registry of `path` for the network `net`. A missing file gives an
// empty registry (nothing is written until the first change). A file that
// can't be read or decoded is moved aside, never overwritten: `log` gets a
// line saying where it went, and the registry starts empty; when it can't be
// moved, the error is returned and nothing is opened. Every address is put in
// its canonical text form as it is loaded, so a hand-edited one still counts
// as taken.
base::Result<std::shared_ptr<Registry>> LoadRegistry(const std::string& path, const Prefix& net,
                                                     const RegistryLog& log = {});

// The JSON of the file: the entries as given, two-space indentation, no final
// newline, "[]" when empty.
std::string EncodeEntries(const std::vector<Entry>& entries);
// Decodes a file's text: a JSON array of entries; fields are not validated.
base::Result<std::vector<Entry>> DecodeEntries(std::string_view text);

}  // namespace chain
