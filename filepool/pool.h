// Channel file pools: the files a host publishes to a channel and the copies
// a joiner lays out from the content store.
//
// A channel folder holds files/ (the pool), manifest.json, the shortcut files
// and three rule files beside files/: ".lwignore" (not published),
// ".lwtemplate" (published as templates) and ".lwlocal" (kept by the joiner
// like templates). Every file of files/ is, after a publish or a sync, a hard
// link to its object in the store wherever the file system allows it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/desktop/desktop.h"
#include "store/store.h"

namespace filepool {

struct ManifestEntry {
  std::string Path;  // relative to files/, "/" between folders
  std::string Hash;  // 64 lower-case hex characters
  int64_t Size = 0;
  bool Template = false;
  bool operator==(const ManifestEntry&) const = default;
};

struct Manifest {
  std::vector<ManifestEntry> Entries;  // JSON key "files"
  bool operator==(const Manifest&) const = default;
};

// <data>/hosted/<id>
std::string HostedDir(const std::string& dataDir, uint16_t channelID);
// <data>/joined/<domain with ".", ":" and "/" as "-">-<id>
std::string JoinedDir(const std::string& dataDir, std::string_view domain, uint16_t channelID);
std::string FilesDir(const std::string& channelDir);

// Create files/ of the channel folder (0755, parents included).
base::Result<std::string> InitHosted(const std::string& dataDir, uint16_t channelID);
base::Result<std::string> InitJoined(const std::string& dataDir, std::string_view domain, uint16_t channelID);

// Stores every file of files/ (depth first, names in byte order) that
// ".lwignore" does not exclude, puts a hard link to its object in its place
// (through a temporary name and a rename, so the user's file is replaced only
// by a complete one) and writes manifest.json (0600). A file that changes
// while it is read is read again; one that keeps changing is left as it is
// and listed with the content that was stored. A symbolic link counts as the
// file it points to; a symbolic link to a folder is not followed and not
// published. Names beginning ".lw-publish-" (temporary links of an
// interrupted publish) are passed over.
base::Result<Manifest> Publish(const std::string& channelDir, const store::Store& st);

// A missing manifest.json gives an empty manifest and no error.
base::Result<Manifest> LoadManifest(const std::string& channelDir);

// The manifest's JSON: two-space indentation, `template` left out when false,
// null for an empty list.
std::string EncodeManifest(const Manifest& m);
base::Result<Manifest> DecodeManifest(std::string_view text);

// Lays out the manifest's files in files/ of a joined channel. Paths must be
// relative and name something strictly inside files/. Templates and files
// matching ".lwlocal" are copied once and then left to the member; every
// other file is linked anew from its object. Every path and object is checked
// before anything changes; each file is placed under a temporary name and
// renamed over its final one, so no final name ever shows a partial file.
base::Status Sync(const std::string& channelDir, const Manifest& m, const store::Store& st);

// The entries whose objects the store lacks, in manifest order.
std::vector<ManifestEntry> Missing(const Manifest& m, const store::Store& st);

// A new hosted channel starting from another channel's files (linked from the
// store) and its ".lwignore", ".lwtemplate", shortcuts.json and
// commands.json; no manifest until it is published.
base::Result<std::string> ForkHosted(const std::string& dataDir, uint16_t newID, const std::string& srcDir,
                                     const store::Store& st);

// Hands a path or address to the system opener without waiting for it. A
// failure to start the opener is not reported; a text beginning with "-" is
// refused.
base::Status Open(std::string_view target, const std::string& opener = desktop::DefaultOpener());

// ---- pieces, exposed for tests ----

// Patterns of a rule file: one per line, trimmed; empty lines and lines
// beginning with "#" skipped; a missing file gives none.
base::Result<std::vector<std::string>> loadGlobs(const std::string& path);
// True when a pattern matches the whole relative path or its base name.
bool matchGlobs(const std::vector<std::string>& patterns, std::string_view relPath);
// Shell-style matching of a whole name: "*" any run of characters but "/",
// "?" one character but "/", "[...]" a class ("^" negates, "a-z" a range),
// "\" takes the next character literally. A malformed pattern matches nothing.
bool matchPattern(std::string_view pattern, std::string_view name);
// The cleaned form of a manifest path, or an error when it is absolute,
// empty, climbs out of files/ or names files/ itself.
base::Result<std::string> cleanPoolPath(std::string_view path);

}  // namespace filepool
