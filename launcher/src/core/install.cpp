/*
 * Downloads a release archive, checks its digest, unpacks it and swaps the result in, and keeps
 * the JSON record of what is installed. Fetch hashes the bytes as it stores them and hands the
 * caller a file to own and delete. ExtractArchive fills a stage directory, SaveInstalledMeta adds
 * the record there, and AtomicInstall renames the stage to current/, from where LoadInstalledMeta
 * reads the record on a later start. Downloads and unpacked entries both go to disk through
 * FileSink and report through Throttle. A failed extraction leaves its partial output for the
 * caller to remove.
 */
#include "launcher/src/core/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "platform/http/client.h"

namespace fs = std::filesystem;

namespace launcher {

namespace {

constexpr size_t kBufSize = 256 << 10;
constexpr auto kProgressEvery = std::chrono::milliseconds(75);

// Reads errno, so it must be called before anything else that could change it.
base::Error Errno(std::string_view what, const std::string& path) {
  return base::Error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

// Writes through one reused buffer; the file descriptor is closed with it.
class FileSink {
 public:
  explicit FileSink(int fd) : fd_(fd) { buf_.reserve(kBufSize); }
  // Closes without flushing, so buffered bytes are lost unless Close ran. That is meant for error
  // paths, where the file is given up.
  ~FileSink() {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Status Write(std::span<const uint8_t> b) {
    // Flushing first keeps the bytes in order. With 200 KiB buffered, a 100 KiB piece would make
    // 300 KiB, over the 256 KiB limit, so the 200 go out and the 100 are buffered.
    if (buf_.size() + b.size() > kBufSize) {
      if (auto st = Flush(); !st) return st;
    }
    // A piece this large skips the buffer, which is empty by now: either it was just flushed or it
    // held nothing.
    if (b.size() >= kBufSize) return WriteAll(b);
    buf_.insert(buf_.end(), b.begin(), b.end());
    return {};
  }
  // Must be called once, and its result checked, for a file that is kept: the last buffered bytes
  // are written only here. A flush error takes precedence over a close error.
  base::Status Close() {
    auto st = Flush();
    // Clears fd_ first so the destructor does not close the descriptor again.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && st) return base::Failf("close: {}", std::strerror(errno));
    return st;
  }

 private:
  base::Status Flush() {
    auto st = WriteAll(buf_);
    buf_.clear();
    return st;
  }
  base::Status WriteAll(std::span<const uint8_t> b) {
    while (!b.empty()) {
      ssize_t n = ::write(fd_, b.data(), b.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Failf("write: {}", std::strerror(errno));
      // A short write only moves the start forward; the loop goes on with the rest.
      b = b.subspan(size_t(n));
    }
    return {};
  }
  int fd_;
  std::vector<uint8_t> buf_;
};

struct Sha256 {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  Sha256() { EVP_DigestInit_ex(c, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(c); }
  void Add(std::span<const uint8_t> b) { EVP_DigestUpdate(c, b.data(), b.size()); }
  // Finishes the digest, so it is called once, after the last Add.
  std::string Hex() {
    uint8_t d[32];
    unsigned n = 0;
    EVP_DigestFinal_ex(c, d, &n);
    return base::HexEncode(std::span<const uint8_t>(d, n));
  }
};

class Throttle {
 public:
  // Keeps a reference to the callback, which must outlive this object. The clock starts here, so
  // an ordinary report within the first 75 ms is dropped.
  explicit Throttle(const ProgressFn& fn) : fn_(fn), last_(std::chrono::steady_clock::now()) {}
  void Report(int64_t done, int64_t total, bool final) {
    if (!fn_) return;
    auto now = std::chrono::steady_clock::now();
    // final gets past the interval, so the closing figures reach the callback even right after
    // another report.
    if (final || now - last_ >= kProgressEvery) {
      fn_(done, total);
      last_ = now;
    }
  }

 private:
  const ProgressFn& fn_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace

base::Result<FetchResult> Downloader::Fetch(const base::Context& ctx, const std::string& url,
                                            const ProgressFn& progress) const {
  std::string dir = TempDir;
  // The order is the TempDir field, then a TMPDIR that is set and not empty, then /tmp.
  if (dir.empty()) {
    const char* t = std::getenv("TMPDIR");
    dir = (t && *t) ? t : "/tmp";
  }
  std::string part = dir + "/lanternweir-XXXXXX.part";
  // The 5 is the length of ".part", which mkstemps must leave alone when it fills in the XXXXXX
  // before it.
  int fd = ::mkstemps(part.data(), 5);
  if (fd < 0) return base::Fail(Errno("create", part));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  FileSink sink(fd);
  Sha256 sha;
  // -1 means the size is unknown and remains so when the server sends no usable Content-Length;
  // the length check below is then skipped.
  int64_t total = -1, done = 0;
  int status = 0;
  Throttle throttle(progress);

  http::ClientRequest req;
  req.url = url;
  req.headers = {{"User-Agent", "LanternWeir-Launcher/1"}};
  http::StreamOptions so;
  so.stallTimeout = StallTimeout;
  so.maxRedirects = 10;
  auto onHead = [&](const http::ClientResponse& head) -> base::Status {
    // Kept outside the callback so that a refused status can be reported in the same words
    // whatever error Stream returns for it.
    status = head.status;
    if (status != 200) return base::Failf("{}: status {}", url, status);
    if (auto n = base::ParseInt(head.Header("Content-Length")); n) total = *n;
    return {};
  };
  auto onChunk = [&](std::span<const uint8_t> chunk) -> base::Status {
    // Bytes enter the digest and the count only after the sink took them, so a write error ends
    // the transfer first.
    if (auto st = sink.Write(chunk); !st) return st;
    sha.Add(chunk);
    done += int64_t(chunk.size());
    throttle.Report(done, total, false);
    return {};
  };
  auto r = http::Stream(ctx, req, so, onHead, onChunk);
  auto fail = [&](base::Error e) -> base::Result<FetchResult> {
    (void)sink.Close();  // the file is removed; its close result no longer matters
    ::unlink(part.c_str());
    return base::Fail(std::move(e));
  };
  if (!r) {
    if (status != 0 && status != 200) return fail(base::Error(fmt::format("{}: status {}", url, status)));
    return fail(r.error());
  }
  if (r->status != 200) return fail(base::Error(fmt::format("{}: status {}", url, r->status)));
  // Catches a transfer that ended early without an error, such as 900 bytes received where 1000
  // were announced.
  if (total >= 0 && done != total) return fail(base::Error(fmt::format("{}: body cut at {} of {} bytes", url, done, total)));
  // Does not go through fail, which would close the sink a second time.
  if (auto st = sink.Close(); !st) {
    ::unlink(part.c_str());
    return base::Fail(st.error());
  }
  throttle.Report(done, total, true);
  FetchResult out{part, done, sha.Hex()};
  // Dropping 5 characters removes ".part", so lanternweir-abc123.part becomes
  // lanternweir-abc123.bin. If the rename fails, Path still names the .part file, which is just as
  // complete.
  std::string bin = part.substr(0, part.size() - 5) + ".bin";
  if (::rename(part.c_str(), bin.c_str()) == 0) out.Path = bin;
  return out;
}

base::Status ValidateSHA256(std::string_view expected, std::string_view got) {
  // A manifest entry without a digest is an error of its own, not a check to skip.
  if (expected.empty()) return base::Fail("validate: expected sha256 is empty");
  // Drops blanks and line ends and lower-cases A to F, so " AB12\n" equals "ab12". Other
  // characters stay and make the comparison fail.
  auto norm = [](std::string_view s) {
    std::string o;
    for (char ch : s) {
      if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') continue;
      o += (ch >= 'A' && ch <= 'F') ? char(ch - 'A' + 'a') : ch;
    }
    return o;
  };
  if (norm(expected) != norm(got))
    return base::Failf("validate: sha256 mismatch: expected {} got {}", expected, got);
  return {};
}

// Compares paths as text and does not resolve links. For base /a/stage, /a/stage/bin/x gives bin/x
// and passes, while /a/stage2/x gives ../stage2/x and fails, though a plain prefix test would
// accept it.
bool WithinDir(const std::string& base, const std::string& target) {
  std::error_code ec;
  fs::path b = fs::absolute(base, ec);
  if (ec) return false;
  fs::path t = fs::absolute(target, ec);
  if (ec) return false;
  fs::path rel = t.lexically_normal().lexically_relative(b.lexically_normal());
  // "." is the base directory itself, which does not count as being inside.
  if (rel.empty() || rel == "." || rel == "..") return false;
  return *rel.begin() != "..";
}

namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

base::Error ArchiveErr(archive* a) {
  const char* s = archive_error_string(a);
  // archive_error_string may return null when no message was set.
  return base::Error(fmt::format("archive: {}", s ? s : "read failed"));
}

// Creates or truncates `path` with `mode` and copies the entry's data into it.
// O_NOFOLLOW: no earlier entry can have planted a link, but refuse one anyway.
base::Status WriteEntry(archive* a, const std::string& path, mode_t mode, std::string_view literal,
                        int64_t& written) {
  std::error_code ec;
  // An archive need not list a directory before the files in it, so missing parents are made here.
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return base::Failf("mkdir {}: {}", fs::path(path).parent_path().string(), ec.message());
  // The umask can cut the mode given to open, and a file that already exists keeps its old one.
  // The fchmod below sets the exact bits in both cases.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(Errno("create", path));
  ::fchmod(fd, mode);
  FileSink sink(fd);
  // A literal replaces the entry's own data, which is then not read.
  if (!literal.empty()) {
    if (auto st = sink.Write(base::AsBytes(literal)); !st) return st;
    written += int64_t(literal.size());
  } else {
    const void* buf;
    size_t size;
    la_int64_t off;
    for (;;) {
      int rc = archive_read_data_block(a, &buf, &size, &off);
      if (rc == ARCHIVE_EOF) break;
      // libarchive's codes get more negative with severity. A warning lets the copy go on;
      // anything below ARCHIVE_WARN ends it.
      if (rc < ARCHIVE_WARN) return base::Fail(ArchiveErr(a));
      if (auto st = sink.Write({static_cast<const uint8_t*>(buf), size}); !st) return st;
      written += int64_t(size);
    }
  }
  // The tail of the data is still in the buffer, so a full disk may show up only here.
  return sink.Close();
}

}  // namespace

base::Status ExtractArchive(const std::string& path, std::string_view format, const std::string& dest,
                            const ProgressFn& progress) {
  bool zip = format == "zip";
  // The format comes as a name and is compared exactly; neither the file's name nor its content is
  // used to guess it.
  if (!zip && format != "tar.gz" && format != "tgz") return base::Failf("archive: unsupported format {}", base::Quote(format));
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  // Stays -1 for tar, whose unpacked size is not known without reading the whole stream.
  int64_t total = -1;
  if (zip) {
    archive_read_support_format_zip(a.get());
    // The total is the sum of uncompressed sizes: one pass over the headers.
    std::unique_ptr<archive, ArchiveCloser> scan(archive_read_new());
    // A reader only moves forward, so the counting pass needs one of its own and the extraction
    // starts again from the first header.
    archive_read_support_format_zip(scan.get());
    if (archive_read_open_filename(scan.get(), path.c_str(), 1 << 20) != ARCHIVE_OK) return base::Fail(ArchiveErr(scan.get()));
    total = 0;
    archive_entry* e;
    while (archive_read_next_header(scan.get(), &e) == ARCHIVE_OK) total += archive_entry_size(e);
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 20) != ARCHIVE_OK) return base::Fail(ArchiveErr(a.get()));
  Throttle throttle(progress);
  int64_t written = 0;
  for (;;) {
    archive_entry* e;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return base::Fail(ArchiveErr(a.get()));
    const char* name = archive_entry_pathname(e);
    std::string n = name ? name : "";
    // Joined as text: an absolute name lands under dest, never replaces it.
    std::string target = fs::path(dest + "/" + n).lexically_normal().string();
    // Checked after ".." was folded away: "../x" lands beside dest and ends the whole extraction,
    // while "a/../x" becomes dest/x and passes.
    if (!WithinDir(dest, target)) return base::Failf("archive: illegal path {}", base::Quote(n));
    mode_t type = archive_entry_filetype(e);
    // Keeps only the rwx bits, so setuid, setgid and sticky are dropped: 04755 becomes 0755.
    mode_t perm = archive_entry_perm(e) & 0777;
    // The directory's recorded mode is not applied, so a read-only one cannot block the files that
    // follow it.
    if (type == AE_IFDIR) {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) return base::Failf("mkdir {}: {}", target, ec.message());
      continue;
    }
    if (zip) {
      // A zip link is kept as a small file holding its target: never a link.
      std::string literal;
      if (type == AE_IFLNK) {
        const char* l = archive_entry_symlink(e);
        literal = l ? l : "";
      }
      // A zip entry may carry no Unix mode; a perm of 0 would make a file nobody can read, so it
      // becomes 0644.
      if (auto st = WriteEntry(a.get(), target, perm ? perm : 0644, literal, written); !st) return st;
      throttle.Report(written, total, true);
      continue;
    }
    // A tar hard link can have the type of a regular file, so the type test alone would not catch
    // it.
    if (type != AE_IFREG || archive_entry_hardlink(e) != nullptr) continue;  // links, devices: skipped
    if (auto st = WriteEntry(a.get(), target, perm, "", written); !st) return st;
    throttle.Report(written, -1, false);
  }
  throttle.Report(written, total, true);
  return {};
}

// Both renames need installDir and stage on one file system; DoInstall sees to that by making the
// stage inside installDir. After success the release that was replaced remains in previous/.
base::Status AtomicInstall(const std::string& installDir, const std::string& stage) {
  if (installDir.empty() || stage.empty()) return base::Fail("atomic: empty path");
  if (auto st = base::MkdirAll(installDir, 0755); !st) return st;
  std::string cur = installDir + "/current", prev = installDir + "/previous";
  std::error_code ec;
  // rename cannot replace a directory that has content, so the old previous/ has to go first.
  fs::remove_all(prev, ec);  // an old previous that will not go only costs space
  // On a first install there is no current/ and nothing to move aside.
  if (fs::exists(cur, ec) && ::rename(cur.c_str(), prev.c_str()) != 0)
    return base::Failf("atomic: rename current->previous: {}", std::strerror(errno));
  if (::rename(stage.c_str(), cur.c_str()) != 0) {
    // Saved now, because the calls that put the old release back may overwrite errno.
    std::string why = std::strerror(errno);
    if (fs::exists(prev, ec)) (void)::rename(prev.c_str(), cur.c_str());  // best effort: the error below says what failed
    return base::Failf("atomic: rename stage->current: {}", why);
  }
  return {};
}

base::Result<MappedFile> MappedFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(Errno("open", path));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    auto e = Errno("stat", path);
    ::close(fd);
    return base::Fail(std::move(e));
  }
  // mmap refuses a length of 0, so an empty file becomes an empty object with no mapping.
  if (st.st_size == 0) {
    ::close(fd);
    return MappedFile(nullptr, 0);
  }
  // Populated at once: the file was just written and sits in the page cache,
  // so one call maps it all instead of a fault per page.
  void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  // Saved before close can change it. The mapping does not need the descriptor any more.
  int err = errno;
  ::close(fd);
  if (p == MAP_FAILED) return base::Failf("mmap {}: {}", path, std::strerror(err));
  return MappedFile(static_cast<const uint8_t*>(p), size_t(st.st_size));
}

// Empties the source, so only one of the two objects unmaps the memory.
MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
}

base::Result<LoadedMeta> LoadInstalledMeta(const std::string& installDir) {
  std::string path = installDir + "/current/installed.json";
  std::error_code ec;
  // No record is a normal answer with found false. A record that exists but cannot be read or
  // parsed is an error, which EnsureInstalled treats as fatal.
  if (!fs::exists(path, ec)) return LoadedMeta{};
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(data.error());
  auto j = base::ParseJson(*data);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("installed.json: not an object");
  LoadedMeta out;
  for (const auto& [k, v] : j->items()) {
    // Keys match in any letter case, and unknown ones are ignored.
    std::string key = base::ToLower(k);
    auto text = [&]() -> base::Result<std::string> {
      // null reads as an empty string; for a time, that leaves the field at its default.
      if (v.is_null()) return std::string();
      if (!v.is_string()) return base::Failf("installed.json: {} is not a string", k);
      return v.get<std::string>();
    };
    auto time = [&](base::SysTime& t) -> base::Status {
      auto s = text();
      if (!s) return base::Fail(s.error());
      if (s->empty()) return {};
      auto p = base::ParseRFC3339(*s);
      if (!p) return base::Fail(p.error());
      t = *p;
      return {};
    };
    base::Status st;
    if (key == "version" || key == "channel") {
      auto s = text();
      if (!s) return base::Fail(s.error());
      (key == "version" ? out.meta.Version : out.meta.Channel) = *s;
    } else if (key == "created_at") {
      st = time(out.meta.CreatedAt);
    } else if (key == "installed_at") {
      st = time(out.meta.Installed);
    }
    // Only the two time fields set st; the text fields return their error directly.
    if (!st) return base::Fail(st.error());
  }
  out.found = true;
  return out;
}

base::Status SaveInstalledMeta(const std::string& folder, InstalledMeta m) {
  // A default time stands for "not given" and becomes the current time. m is a copy, so the
  // caller's value does not change.
  if (m.Installed == base::SysTime{}) m.Installed = base::Now();
  base::Json j;
  j["version"] = m.Version;
  j["channel"] = m.Channel;
  j["created_at"] = base::FormatRFC3339(m.CreatedAt, true);
  j["installed_at"] = base::FormatRFC3339(m.Installed, true);
  if (auto st = base::MkdirAll(folder, 0755); !st) return st;
  // The temporary name is in the same folder, so the finished record can replace an older one by
  // rename.
  return base::AtomicWrite(folder + "/installed.json", base::JsonIndent(j), 0644, folder + "/installed.json.tmp");
}

}  // namespace launcher
