/*
 * Moves channel files between a channel's files/ folder and the content store, with manifest.json
 * as the list that ties paths to object hashes. Publish walks files/, stores each file, swaps it
 * for a link to its object and writes the manifest last. Sync goes the other way: it plans the
 * whole layout from a manifest, then places each file by temporary name and rename. ForkHosted
 * links another channel's manifest entries into a new folder. Paths read from a manifest pass
 * through cleanPoolPath before they are joined to files/, and the rule files are matched against
 * paths relative to files/.
 */
#include "filepool/pool.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"

namespace filepool {

using base::Fail;
using base::Failf;
using base::Result;
using base::Status;

namespace {

// Names of the temporary links that replace a published file.
constexpr std::string_view kPublishTmpPrefix = ".lw-publish-";

// How often a file that changes while it is published is read again.
constexpr int kPublishAttempts = 3;

// The error number comes in as an argument because cleanup calls such as close can overwrite errno
// before the message is built.
base::Error sysErr(std::string_view op, const std::string& path, int e) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(e)));
}

// Gives 16 hex digits for a temporary name, or the process id when no random bytes can be had.
std::string randomHex() {
  auto r = base::RandomBytes(8);
  return r ? base::HexEncode(*r) : std::to_string(::getpid());
}

// Any read failure counts as an absent file and the result of the write is dropped, so ForkHosted
// doesn't fail over these side files.
void copyIfExists(const std::string& src, const std::string& dst) {
  auto data = base::ReadFile(src);
  if (!data) return;
  (void)base::WriteInPlace(dst, *data, 0600);
}

// Copy of an object that keeps its mode, flushed to disk.
Status copyStoreFile(const std::string& obj, const std::string& dst) {
  int in = ::open(obj.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(sysErr("open", obj, errno));
  struct stat st;
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    return Fail(sysErr("stat", obj, e));
  }
  // Only the permission bits are carried over; the file type and the set-id and sticky bits are
  // masked off.
  mode_t perm = st.st_mode & 0777;
  if (auto m = base::MkdirAll(base::DirOf(dst), 0755); !m) {
    ::close(in);
    return m;
  }
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Fail(sysErr("open", dst, e));
  }
  auto fail = [&](base::Error e) -> Status {
    ::close(in);
    ::close(out);
    return Fail(std::move(e));
  };
  // The mode given to open is cut by the umask and ignored for a file that already exists, so it
  // is set again here: 0775 under umask 022 would otherwise end as 0755.
  if (::fchmod(out, perm) != 0) return fail(sysErr("chmod", dst, errno));
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysErr("read", obj, errno));
    }
    if (n == 0) break;
    // write may take fewer bytes than asked, so off advances by what was taken until the whole
    // block is out.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, size_t(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(sysErr("write", dst, errno));
      }
      off += w;
    }
  }
  // Flushed before the caller renames the copy into place, so that after a crash the final name
  // doesn't stand for data that never reached the disk.
  if (::fsync(out) != 0) return fail(sysErr("sync", dst, errno));
  ::close(in);
  // A close can still report a write error. The fail helper isn't used here, since it would close
  // both descriptors a second time.
  if (::close(out) != 0) return Fail(sysErr("close", dst, errno));
  return {};
}

struct WalkItem {
  std::string rel;
  std::string full;
};

// Depth-first walk of files/, the names of each folder in byte order. Any
// failure stops the walk. Symbolic links to folders are passed over.
Status walkPool(const std::string& dir, const std::string& rel, std::vector<WalkItem>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(sysErr("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared before each call because the work in the loop body may set it.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return Fail(sysErr("readdir", dir, e));
  // Sorting per folder fixes the order of the manifest. It isn't the order of whole paths: folder
  // "a" sorts before "a.txt", so "a/b" comes first although '.' is below '/'. The folder is
  // already closed here, so the recursion holds one folder open at a time.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    // A temporary link left by an interrupted publish is never published.
    if (n.starts_with(kPublishTmpPrefix)) continue;
    std::string full = dir + "/" + n;
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) return Fail(sysErr("lstat", full, errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto s = walkPool(full, r, out); !s) return s;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      struct stat target;
      // A dangling link fails this stat and stays in the list, so publishOne reports it as an
      // error unless an ignore pattern drops it.
      if (::stat(full.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) continue;
    }
    out.push_back({r, full});
  }
  return {};
}

// Compares the file on disk with what the store saw when it read it. A new inode, time or size
// means the name may now hold other content, which must not be replaced by the stored object.
bool sameAsRead(const struct stat& st, const store::Store::AddInfo& info) {
  return uint64_t(st.st_dev) == info.dev && uint64_t(st.st_ino) == info.ino &&
         base::TimespecNs(st.st_mtim) == info.mtimeNs && int64_t(st.st_size) == info.size;
}

// The republish case: the file already is its object (one inode), and its
// content still matches the object's name. Read once, nothing written.
std::optional<std::string> alreadyObject(const std::string& full, const struct stat& st, const store::Store& s) {
  // A file linked to its object has at least two names, its own and the object's. A link count of
  // 1 rules that out without hashing the content.
  if (!S_ISREG(st.st_mode) || st.st_nlink < 2) return std::nullopt;
  auto h = store::HashFile(full);
  if (!h) return std::nullopt;
  struct stat obj, again;
  // The second stat of the file comes after hashing: a changed time or size means the hash may not
  // describe the present content. Every nullopt sends publishOne down the full store path.
  if (::stat(s.Path(*h).c_str(), &obj) != 0 || ::stat(full.c_str(), &again) != 0) return std::nullopt;
  if (obj.st_dev != st.st_dev || obj.st_ino != st.st_ino) return std::nullopt;
  if (base::TimespecNs(again.st_mtim) != base::TimespecNs(st.st_mtim) || again.st_size != st.st_size)
    return std::nullopt;
  return *h;
}

// cleaned is written only on success, and the prefix tells the reader of the error which operation
// refused the path.
Status checkPath(std::string_view prefix, std::string_view path, std::string& cleaned) {
  auto c = cleanPoolPath(path);
  if (!c) return Failf("{}{}", prefix, c.error().Text());
  cleaned = *c;
  return {};
}

}  // namespace

// ---- folders ----

std::string HostedDir(const std::string& dataDir, uint16_t channelID) {
  return fmt::format("{}/hosted/{}", dataDir, channelID);
}

// The replaced characters keep the domain a single folder name: domain "a.b:9" with channel 5
// gives joined/a-b-9-5.
std::string JoinedDir(const std::string& dataDir, std::string_view domain, uint16_t channelID) {
  std::string d(domain);
  for (char& c : d)
    if (c == '.' || c == ':' || c == '/') c = '-';
  return fmt::format("{}/joined/{}-{}", dataDir, d, channelID);
}

std::string FilesDir(const std::string& channelDir) { return channelDir + "/files"; }

Result<std::string> InitHosted(const std::string& dataDir, uint16_t channelID) {
  std::string dir = HostedDir(dataDir, channelID);
  if (auto s = base::MkdirAll(FilesDir(dir), 0755); !s) return Fail(s.error());
  return dir;
}

Result<std::string> InitJoined(const std::string& dataDir, std::string_view domain, uint16_t channelID) {
  std::string dir = JoinedDir(dataDir, domain, channelID);
  if (auto s = base::MkdirAll(FilesDir(dir), 0755); !s) return Fail(s.error());
  return dir;
}

// ---- rule files ----

Result<std::vector<std::string>> loadGlobs(const std::string& path) {
  std::vector<std::string> out;
  auto data = base::ReadFile(path);
  if (!data) {
    if (data.error().As<base::FileNotFound>()) return out;
    return Fail(data.error());
  }
  std::string_view rest = *data;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // Without a newline nl is npos and substr takes all that is left, so a last line needs no line
    // end. Trimming comes before the '#' test, which makes an indented '#' a comment too.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = base::TrimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    out.emplace_back(line);
  }
  return out;
}

Result<std::string> cleanPoolPath(std::string_view path) {
  auto refuse = [&](std::string_view why) { return Failf("refusing path {}: {}", base::Quote(path), why); };
  if (path.empty()) return refuse("empty");
  // A NUL would cut the path short in system calls that take C strings, so the file touched would
  // differ from the path checked.
  if (path.find('\0') != std::string_view::npos) return refuse("holds a NUL byte");
  if (path[0] == '/') return refuse("absolute");
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  // The path is resolved by its text alone, one part at a time. "a/./b//../c" pushes a and b,
  // drops b at "..", pushes c and gives "a/c"; "a/../../x" is refused at the second "..", when
  // parts is empty.
  while (true) {
    auto slash = rest.find('/');
    std::string_view p = rest.substr(0, slash);
    if (p == "..") {
      if (parts.empty()) return refuse("leaves files/");
      parts.pop_back();
    } else if (!p.empty() && p != ".") {
      parts.push_back(p);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Reached by paths such as "." or "a/..", which cancel out to nothing.
  if (parts.empty()) return refuse("names files/ itself");
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// ---- manifest ----

std::string EncodeManifest(const Manifest& m) {
  base::Json j = base::Json::object();
  if (m.Entries.empty()) {
    j["files"] = nullptr;
  } else {
    base::Json a = base::Json::array();
    for (const auto& e : m.Entries) {
      base::Json o = base::Json::object();
      o["path"] = e.Path;
      o["hash"] = e.Hash;
      o["size"] = e.Size;
      if (e.Template) o["template"] = true;
      a.push_back(std::move(o));
    }
    j["files"] = std::move(a);
  }
  return base::JsonIndent(j);
}

Result<Manifest> DecodeManifest(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return Fail(j.error());
  Manifest m;
  // A null document, a missing "files" and a null "files" all decode to an empty manifest, which
  // takes in the null that EncodeManifest writes for an empty list.
  if (j->is_null()) return m;
  if (!j->is_object()) return Fail("json: cannot unmarshal manifest: not an object");
  auto it = j->find("files");
  if (it == j->end() || it->is_null()) return m;
  if (!it->is_array()) return Fail("json: cannot unmarshal manifest: files is not a list");
  for (const auto& o : *it) {
    ManifestEntry e;
    // A null entry is kept as an entry with default values. Its empty path is refused later by
    // cleanPoolPath when the manifest is laid out.
    if (o.is_null()) {
      m.Entries.push_back(e);
      continue;
    }
    if (!o.is_object()) return Fail("json: cannot unmarshal manifest entry: not an object");
    auto p = base::JsonString(o, "path");
    if (!p) return Fail(p.error());
    auto h = base::JsonString(o, "hash");
    if (!h) return Fail(h.error());
    auto s = base::JsonInt(o, "size");
    if (!s) return Fail(s.error());
    auto t = base::JsonBool(o, "template");
    if (!t) return Fail(t.error());
    e.Path = *p;
    e.Hash = *h;
    e.Size = *s;
    e.Template = *t;
    m.Entries.push_back(std::move(e));
  }
  return m;
}

Result<Manifest> LoadManifest(const std::string& channelDir) {
  auto data = base::ReadFile(channelDir + "/manifest.json");
  if (!data) {
    if (data.error().As<base::FileNotFound>()) return Manifest{};
    return Fail(data.error());
  }
  return DecodeManifest(*data);
}

std::vector<ManifestEntry> Missing(const Manifest& m, const store::Store& st) {
  std::vector<ManifestEntry> out;
  for (const auto& e : m.Entries)
    if (!st.Has(e.Hash)) out.push_back(e);
  return out;
}

// ---- publish ----

namespace {

// Stores one file of the pool and puts a link to its object in its place.
Result<ManifestEntry> publishOne(const WalkItem& it, bool isTemplate, const store::Store& st) {
  // Both helpers put the path relative to files/ in front of the cause, so a failed publish names
  // the file and the stage.
  auto hashing = [&](const base::Error& e) { return base::Wrapf(e, "hashing {}: {}", it.rel, e.Text()); };
  auto linking = [&](const base::Error& e) { return base::Wrapf(e, "linking {} into files/: {}", it.rel, e.Text()); };

  struct stat cur;
  // stat follows a symbolic link, so a link is published with the content and size of its target.
  if (::stat(it.full.c_str(), &cur) != 0) return Fail(hashing(sysErr("open", it.full, errno)));
  ManifestEntry entry{it.rel, "", 0, isTemplate};

  if (auto h = alreadyObject(it.full, cur, st)) {
    entry.Hash = *h;
    entry.Size = int64_t(cur.st_size);
    return entry;
  }

  // Stays false when the file changed during each of the attempts. The entry then describes the
  // last content stored, and the file itself is left alone.
  bool replace = false;
  for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
    auto info = st.AddFile(it.full);
    if (!info) return Fail(hashing(info.error()));
    if (::stat(it.full.c_str(), &cur) != 0) return Fail(sysErr("stat", it.full, errno));
    entry.Hash = info->hash;
    entry.Size = info->size;
    // Replace the file by its object only while it still holds what was
    // stored; a file written meanwhile is read again.
    replace = sameAsRead(cur, *info);
    if (replace) break;
  }
  if (!replace) return entry;
  struct stat obj;
  if (::stat(st.Path(entry.Hash).c_str(), &obj) != 0) return Fail(linking(sysErr("stat", st.Path(entry.Hash), errno)));
  // Besides saving work, this keeps temporaries from piling up: rename does nothing when both
  // names are links to the same inode, and the temporary name would stay behind.
  if (obj.st_dev == cur.st_dev && obj.st_ino == cur.st_ino) return entry;
  // The user's file is replaced only by a complete link or copy.
  std::string tmp = base::DirOf(it.full) + "/" + std::string(kPublishTmpPrefix) + randomHex() + ".tmp";
  if (auto l = st.Link(entry.Hash, tmp); !l) {
    ::unlink(tmp.c_str());
    return Fail(linking(l.error()));
  }
  // The temporary lies in the same folder, so the rename stays within one file system. If the name
  // was a symbolic link, the link itself is replaced and its target is untouched.
  if (::rename(tmp.c_str(), it.full.c_str()) != 0) {
    auto e = sysErr("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return Fail(linking(e));
  }
  return entry;
}

// Files are published by a few workers at once: each new object is flushed
// to disk before it is renamed into place, and flushes of several files
// share the file system's journal commits.
constexpr unsigned kPublishWorkers = 8;

}  // namespace

Result<Manifest> Publish(const std::string& channelDir, const store::Store& st) {
  auto ignore = loadGlobs(channelDir + "/.lwignore");
  if (!ignore) return Fail(ignore.error());
  auto templ = loadGlobs(channelDir + "/.lwtemplate");
  if (!templ) return Fail(templ.error());

  std::vector<WalkItem> walked;
  if (auto w = walkPool(FilesDir(channelDir), "", walked); !w) return Fail(w.error());
  std::vector<WalkItem> items;
  for (auto& it : walked)
    if (!matchGlobs(*ignore, it.rel)) items.push_back(std::move(it));

  // One slot per item, in walk order. Each worker writes only the slots whose index it drew from
  // next, so the slots need no lock and the manifest order doesn't depend on timing.
  std::vector<std::optional<Result<ManifestEntry>>> results(items.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= items.size() || failed.load()) return;
      results[i] = publishOne(items[i], matchGlobs(*templ, items[i].rel), st);
      if (!*results[i]) failed = true;
    }
  };
  // One worker for each 16 files, at least 1 and at most 8: 20 files give 1, 40 give 2, 128 or
  // more give 8. The calling thread is one of them, hence the loop from 1.
  unsigned n = std::min<unsigned>(kPublishWorkers, unsigned(std::max<size_t>(1, items.size() / 16)));
  std::vector<std::thread> workers;
  for (unsigned k = 1; k < n; ++k) workers.emplace_back(work);
  work();
  // results is read only after every worker has been joined, which also makes their writes visible
  // to this thread.
  for (auto& t : workers) t.join();

  // The first failure in walk order is the result.
  Manifest m;
  for (auto& r : results) {
    if (!r) break;
    if (!*r) return Fail(r->error());
    m.Entries.push_back(std::move(**r));
  }
  // manifest.json is written only when every item has its entry; until then the earlier manifest
  // stays, even though some files may already be links.
  if (m.Entries.size() != items.size()) return Fail("publish: stopped early");
  if (auto w = base::WriteInPlace(channelDir + "/manifest.json", EncodeManifest(m), 0600); !w) return Fail(w.error());
  return m;
}

// ---- sync and fork ----

Status Sync(const std::string& channelDir, const Manifest& m, const store::Store& st) {
  // Works only from the entries of m: a file in files/ that the manifest doesn't name is neither
  // looked at nor removed.
  auto local = loadGlobs(channelDir + "/.lwlocal");
  if (!local) return Fail(local.error());
  std::string files = FilesDir(channelDir);
  // Every path and object is checked before the first file is touched: a
  // manifest that cannot be laid out whole changes nothing.
  struct Place {
    // Points into m.Entries, which stays unchanged for the whole call.
    const ManifestEntry* e;
    std::string dst;
    bool owned;
  };
  std::vector<Place> plan;
  plan.reserve(m.Entries.size());
  for (const auto& e : m.Entries) {
    std::string rel;
    if (auto c = checkPath("sync: ", e.Path, rel); !c) return c;
    std::string dst = files + "/" + rel;
    bool owned = e.Template || matchGlobs(*local, rel);
    struct stat st0;
    // An owned file that exists is skipped before the store is asked, so its object may be
    // missing. lstat makes even a dangling link count as existing.
    if (owned && ::lstat(dst.c_str(), &st0) == 0) continue;
    if (!st.Has(e.Hash)) return Failf("sync: hash {} not in store (file {})", store::ShortHash(e.Hash), e.Path);
    plan.push_back({&e, std::move(dst), owned});
  }
  for (const auto& p : plan) {
    const ManifestEntry& e = *p.e;
    std::string obj = st.Path(e.Hash);
    // The destination is read with lstat so that a symbolic link to the object isn't taken for a
    // hard link. When placing stops halfway, a repeated sync passes over the files already linked
    // here.
    struct stat have, want;
    // Already the object (an earlier sync's link): nothing to do.
    if (!p.owned && ::lstat(p.dst.c_str(), &have) == 0 && ::stat(obj.c_str(), &want) == 0 &&
        have.st_dev == want.st_dev && have.st_ino == want.st_ino)
      continue;
    // The file is placed complete under a temporary name beside its final
    // one and renamed over it: the final name shows the old file or the new
    // one, never a part of either.
    std::string tmp = base::DirOf(p.dst) + "/.lw-sync-" + randomHex();
    // Owned files get their own inode. A member who edits one in place would otherwise write into
    // the store's object through the shared link.
    if (p.owned) {
      if (auto c = copyStoreFile(obj, tmp); !c) {
        ::unlink(tmp.c_str());
        return Fail(base::Wrapf(c.error(), "sync: copy {}: {}", e.Path, c.error().Text()));
      }
    } else if (auto l = st.Link(e.Hash, tmp); !l) {
      ::unlink(tmp.c_str());
      return Fail(base::Wrapf(l.error(), "sync: link {}: {}", e.Path, l.error().Text()));
    }
    if (::rename(tmp.c_str(), p.dst.c_str()) != 0) {
      base::Error err = sysErr("rename", p.dst, errno);
      ::unlink(tmp.c_str());
      return Fail(base::Wrapf(err, "sync: place {}: {}", e.Path, err.Text()));
    }
  }
  return {};
}

Result<std::string> ForkHosted(const std::string& dataDir, uint16_t newID, const std::string& srcDir,
                               const store::Store& st) {
  auto dir = InitHosted(dataDir, newID);
  if (!dir) return Fail(dir.error());
  auto m = LoadManifest(srcDir);
  if (!m) return Fail(m.error());
  std::string files = FilesDir(*dir);
  // Unlike Sync, this loop checks each path just before linking it, so an error leaves the files
  // linked so far in the new folder. The old name is removed first to make room for the link.
  for (const auto& e : m->Entries) {
    std::string rel;
    if (auto c = checkPath("fork: ", e.Path, rel); !c) return Fail(c.error());
    std::string dst = files + "/" + rel;
    ::unlink(dst.c_str());
    if (auto l = st.Link(e.Hash, dst); !l)
      return Fail(base::Wrapf(l.error(), "fork: link {}: {}", e.Path, l.error().Text()));
  }
  // ".lwlocal" isn't carried over: its rules are read by Sync on the joining side, while the fork
  // is a hosted channel.
  for (const char* name : {".lwignore", ".lwtemplate", "shortcuts.json", "commands.json"})
    copyIfExists(srcDir + "/" + name, *dir + "/" + name);
  return *dir;
}

Status Open(std::string_view target, const std::string& opener) {
  auto s = desktop::Open(target, opener);
  // A failure to start the opener is not the caller's concern; a refused
  // text is.
  if (!s && !s.error().As<desktop::Refused>()) return {};
  return s;
}

}  // namespace filepool
