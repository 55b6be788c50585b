// Files that must not tear, and small file helpers.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <cstdint>
#include <ctime>

#include "base/error.h"

namespace base {

// AtomicWrite writes `data` to a unique temp file beside `path` (same folder),
// sets `mode`, fsyncs, and renames it over `path`; readers see the old or the
// new content, never a torn one. On failure the temp file is removed.
// With `tmpPath` given, that fixed name is used instead of a unique one (for
// files whose ".tmp" name others know).
Status AtomicWrite(const std::string& path, std::string_view data, mode_t mode, const std::string& tmpPath = "");

// WriteInPlace truncates and rewrites `path` (created with `mode`), for
// records that are written in place; a crash may leave it torn.
Status WriteInPlace(const std::string& path, std::string_view data, mode_t mode);

// Nanoseconds of a file time (st_mtim, st_ctim).
inline int64_t TimespecNs(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// ReadFile: the whole file. A missing file gives an error whose payload is
// FileNotFound, so callers can tell "not there" from "unreadable".
struct FileNotFound {
  bool operator==(const FileNotFound&) const = default;
};
Result<std::string> ReadFile(const std::string& path);

// MoveAside renames a damaged file (or anything else in its place) to a free
// name beside it: ".bad-" and the UTC time appended ("x.json.bad-20261217T
// 052700Z"), then ".1", ".2" … when that is taken. Nothing there is ever
// replaced. Returns the new path.
Result<std::string> MoveAside(const std::string& path);

// MkdirAll with `mode` for every folder it creates; an existing folder is kept.
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace base
