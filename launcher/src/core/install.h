// The file-level steps of an install: the streamed download with its digest,
// extraction into a stage folder that no entry may leave, installed.json, and
// the swap of current/ and previous/.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"

namespace launcher {

// (done, total); total is -1 when unknown.
using ProgressFn = std::function<void(int64_t, int64_t)>;

struct FetchResult {
  std::string Path;
  int64_t Bytes = 0;
  std::string SHA256Hex;
};

struct Downloader {
  std::string TempDir;  // empty: $TMPDIR, else /tmp
  // A transfer that receives no byte for this long fails, so a server that
  // stops sending cannot hold the launcher for ever.
  std::chrono::milliseconds StallTimeout{60000};

  // Streams the body to "<tmp>/lanternweir-*.part" while hashing it, then
  // renames it to ".bin". Any failure removes the file.
  base::Result<FetchResult> Fetch(const base::Context& ctx, const std::string& url, const ProgressFn& progress) const;
};

base::Status ValidateSHA256(std::string_view expected, std::string_view got);

// "tar.gz"/"tgz" or "zip" into `dest`. An entry whose cleaned path would not
// land strictly inside `dest` fails the whole extraction ("archive: illegal
// path"); tar links and devices are skipped; a zip link becomes a small file
// holding its target.
base::Status ExtractArchive(const std::string& archive, std::string_view format, const std::string& dest,
                            const ProgressFn& progress);
bool WithinDir(const std::string& base, const std::string& target);

// stage -> current, with the old current kept as previous; a failed last
// rename puts previous back.
base::Status AtomicInstall(const std::string& installDir, const std::string& stage);

// A downloaded file mapped read-only, for checks that need all of it at once
// (an Ed25519 signature covers the whole archive): no copy into memory.
class MappedFile {
 public:
  static base::Result<MappedFile> Open(const std::string& path);
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  ~MappedFile();
  std::span<const uint8_t> Bytes() const { return {data_, size_}; }

 private:
  MappedFile(const uint8_t* d, size_t n) : data_(d), size_(n) {}
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

struct InstalledMeta {
  std::string Version;
  std::string Channel;
  base::SysTime CreatedAt{};
  base::SysTime Installed{};
};
struct LoadedMeta {
  InstalledMeta meta;
  bool found = false;
};
base::Result<LoadedMeta> LoadInstalledMeta(const std::string& installDir);
// Writes <folder>/installed.json (0644, two-space JSON); a zero install time is now.
base::Status SaveInstalledMeta(const std::string& folder, InstalledMeta m);

}  // namespace launcher
