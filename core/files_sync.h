// Publishing a hosted channel's files and syncing a joined channel's copy:
// the two tasks behind CmdPublish and CmdSync, kept apart from the App so
// they can be driven on their own (tests, benchmarks). Each returns the
// result record the App's loop applies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/context.h"
#include "base/error.h"
#include "core/work.h"
#include "filepool/request.h"
#include "platform/webrtc/webrtc.h"
#include "store/store.h"

namespace core::files {

// "0 B", "1023 B", "1.5 KB", "1.0 MB", "1.0 GB": binary units, one decimal.
std::string FormatBytes(int64_t n);

// LANTERNWEIR_FORCE_FILE_TRANSFER: off when unset, empty, "0" or "false"
// (exactly); any other text turns it on.
inline constexpr const char* kForceFileTransferEnv = "LANTERNWEIR_FORCE_FILE_TRANSFER";
bool ForceFileTransfer();

// The host's channel folder under its data directory, published: the
// shortcuts are validated first, and nothing is published when any is wrong.
publishDone RunPublish(const std::string& dataDir, uint16_t channelID, const store::Store& st);

// The waits of one file fetch.
struct FetchLimits {
  std::chrono::milliseconds dcOpen{10000};   // a "file:" data channel to open
  std::chrono::milliseconds dcRead{300000};  // its whole content to arrive
  filepool::FetchOptions https{};
};

// One object over a new "file:<hash>" data channel of the peer connection,
// streamed into the store and checked against the hash there. The waits end
// early with the context.
base::Status FetchFileViaDC(const webrtc::PeerConnPtr& pc, const std::string& hash, bool force,
                            const store::Store& st, const FetchLimits& lim = {},
                            const base::Context& ctx = base::Context::Background());

struct SyncJob {
  std::string dataDir;  // the joiner identity's data directory
  std::string domain;   // the host's domain, where HTTPS fetches go
  uint16_t channelID = 0;
  store::Store st;
  IdentityPtr id;          // signs the HTTPS requests; none: only a layout is possible
  webrtc::PeerConnPtr pc;  // a live peer-to-peer join's connection, tried first for every file
  bool force = false;
  FetchLimits limits{};
  // Each progress notice, carried by the caller with the channel and domain.
  std::function<void(std::string)> notice;
  // Ends the sync between two files (and a data channel's waits): the App's
  // shutdown does not wait for a long sync to finish.
  base::Context ctx = base::Context::Background();
};

// Fetches what the store lacks (everything with `force`), one file after the
// other in manifest order, then lays the channel's files out. A fetch that
// fails ends the sync before anything is laid out: the files a previous sync
// delivered stay as they were, and the objects fetched so far stay in the
// store for the next attempt.
syncDone RunSync(const SyncJob& job);

// Serialises the tasks that write one channel folder: a second publish or
// sync of a folder waits for the first to end.
class FolderLocks {
 public:
  std::unique_lock<std::mutex> Lock(const std::string& dir);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

// The hashes a hosted channel's manifest.json lists, parsed once per version
// of the file: a joiner syncing many small files asks for them one by one,
// and reading the whole manifest for every request made the host's answer
// grow with the channel. A version is the file's inode, size and change and
// modification times; a publish also drops its channel's entry, since two
// writes within one tick of the file system's clock can leave all of those
// unchanged.
class ManifestHashes {
 public:
  using Hashes = std::shared_ptr<const std::unordered_set<std::string>>;
  // The hashes of channelDir/manifest.json; none when there is no manifest.
  // Errors are those of filepool::LoadManifest and are not kept.
  base::Result<Hashes> Get(const std::string& channelDir);
  void Forget(const std::string& channelDir);

 private:
  struct Version {
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtimeNs = 0, ctimeNs = 0;
    bool operator==(const Version&) const = default;
  };
  struct Entry {
    Version v;
    Hashes hashes;
  };
  std::mutex mu_;
  std::map<std::string, Entry> byDir_;
  uint64_t forgets_ = 0;  // Forget calls so far
};

}  // namespace core::files
