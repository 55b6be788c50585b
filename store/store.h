// Content store: immutable objects named by the SHA-256 of their content.
//
// Objects live at <root>/<first two hex digits>/<hash>. Content becomes
// visible under its name only by a final rename, after the digest of exactly
// the bytes written matched and the file was flushed to disk, so an object
// always holds the content its name says.
//
// Temporary files: every add writes its own uniquely named temporary file and
// holds an exclusive flock on it while writing. Adds from a stream use
// "<object path>.tmp-<random>", adds of a local file "<root>/.add-<random>.tmp"
// (the hash is known only at the end). Two adds of one hash therefore never
// share a file; the last rename wins and both renamed files are complete.
//
// Garbage collection spares (1) every entry whose change or modification time
// is not older than the start of the collection (less a small slack for the
// file system's clock granularity): objects renamed in, linked out or written
// during the walk; and (2) every file whose flock is held: a temporary file of
// an add that started earlier and is still running (a slow download). Both
// rules work across processes that share the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"

namespace store {

// A byte source: fills the buffer, returns the count, 0 at the end.
using Reader = std::function<base::Result<size_t>(std::span<uint8_t> buf)>;

struct GCResult {
  int64_t files = 0;  // files removed
  int64_t bytes = 0;  // their sizes summed
};

// True for exactly 64 lower-case hexadecimal characters.
bool ValidHash(std::string_view hash);
// A hash cut to its first 12 characters (the whole text when shorter).
std::string ShortHash(std::string_view hash);

// SHA-256 of a file's content in lower-case hex.
base::Result<std::string> HashFile(const std::string& path);

class Ingest;

class Store {
 public:
  Store() = default;
  explicit Store(std::string root) : root_(std::move(root)) {}

  const std::string& Root() const { return root_; }

  // Stores a copy of the local file (read once: hashed while it is copied
  // into a temporary file), unless the object exists. A source with any
  // execute bit makes the object 0755, also when it existed before.
  base::Result<std::string> Add(const std::string& path) const;

  struct AddInfo {
    std::string hash;
    int64_t size = 0;  // bytes read and stored
    // The source as it was when the copy ended (to tell a later change).
    uint64_t dev = 0, ino = 0;
    int64_t mtimeNs = 0, ctimeNs = 0;
  };
  // Add with what was read.
  base::Result<AddInfo> AddFile(const std::string& path) const;

  // When the object exists nothing is read and the result is success;
  // otherwise the stream is stored if its digest equals `hash`.
  base::Status AddFromReader(const Reader& r, std::string_view hash) const;
  // Always reads and verifies the whole stream; an existing object is kept.
  base::Status AddFromReaderForce(const Reader& r, std::string_view hash) const;

  // The push form of a streamed add, for sources that deliver bytes through
  // callbacks. Fails before creating anything for an invalid hash.
  base::Result<Ingest> Begin(std::string_view hash) const;

  // Places the object at `dst`: a hard link, or a 0644 copy (verified against
  // the hash, flushed, renamed into place) where a link is impossible.
  base::Status Link(std::string_view hash, const std::string& dst) const;

  bool Has(std::string_view hash) const;
  // The object path; for valid hashes only.
  std::string Path(std::string_view hash) const;

  // Removes every file of the store that no manifest.json under
  // <base>/identities, <base>/hosted or <base>/joined names.
  base::Result<GCResult> GC(const std::string& baseDir) const;
  // GC with an explicit start time for the "spare what is newer" rule.
  base::Result<GCResult> GCSince(const std::string& baseDir, base::SysTime start) const;

 private:
  std::string root_;
};

// Creates the root (0755, parents included).
base::Result<Store> New(const std::string& root);

// One streamed add in progress. Destroying it without Commit removes its
// temporary file.
class Ingest {
 public:
  Ingest(Ingest&&) noexcept;
  Ingest& operator=(Ingest&&) noexcept;
  ~Ingest();

  base::Status Write(std::span<const uint8_t> data);
  // Closes, compares the digest with the expected hash, and moves the file
  // into place (or drops it when the object appeared meanwhile).
  base::Status Commit();
  // Removes the temporary file.
  void Abort();

  const std::string& TempPath() const;
  uint64_t Written() const;

 private:
  friend class Store;
  struct State;
  explicit Ingest(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Exposed for tests: the content test on the first bytes of an object.
bool isExecutableContent(std::span<const uint8_t> head);

}  // namespace store
