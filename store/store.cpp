#include "store/store.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <optional>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"

namespace store {

using base::Fail;
using base::Failf;
using base::Result;
using base::Status;

namespace {

constexpr size_t kChunk = 1 << 20;
// GC spares entries changed this long before its start too: file times come
// from a coarse clock.
constexpr auto kGCSlack = std::chrono::seconds(2);

base::Error sysErr(std::string_view op, const std::string& path, int e) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(e)));
}

std::string randomSuffix() {
  auto r = base::RandomBytes(8);
  if (!r) {
    // The random source failing is near impossible; fall back to something
    // unique within this host at least.
    static std::atomic<uint64_t> n{0};
    return fmt::format("{}-{}", ::getpid(), n.fetch_add(1));
  }
  return base::HexEncode(*r);
}

Status writeAll(int fd, const uint8_t* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(sysErr("write", path, errno));
    }
    p += w;
    n -= size_t(w);
  }
  return {};
}

Result<size_t> readSome(int fd, uint8_t* p, size_t n, const std::string& path) {
  for (;;) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(sysErr("read", path, errno));
    }
    return size_t(r);
  }
}

// Creates a new temporary file named `prefix` plus a random suffix (plus
// `suffix`), mode 0644, and takes its flock. GC removes an unlocked temporary
// file only while holding its lock, so a file that lost its name between our
// open and our lock is detected (no links left) and made anew.
Result<std::pair<int, std::string>> createLockedTemp(const std::string& prefix, const std::string& suffix) {
  for (int attempt = 0;; ++attempt) {
    std::string path = prefix + randomSuffix() + suffix;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 8) continue;
      return Fail(sysErr("open", path, errno));
    }
    if (::flock(fd, LOCK_EX) != 0) {
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(sysErr("lock", path, e));
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0 && attempt < 8) {
      ::close(fd);
      continue;
    }
    if (::fchmod(fd, 0644) != 0) {
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(sysErr("chmod", path, e));
    }
    return std::pair{fd, path};
  }
}

// A copy buffer per thread, reused: publishing thousands of small files
// would otherwise map and unmap a fresh megabyte for each.
std::vector<uint8_t>& threadBuffer() {
  thread_local std::vector<uint8_t> buf(kChunk);
  return buf;
}

bool isExecutableMode(mode_t m) { return (m & 0111) != 0; }

Status chmodToExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(sysErr("stat", path, errno));
  if ((st.st_mode & 07777) == 0755) return {};
  if (::chmod(path.c_str(), 0755) != 0) return Fail(sysErr("chmod", path, errno));
  return {};
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string hexDigest(const base::Digest& d) { return base::HexEncode(std::span<const uint8_t>(d.data(), d.size())); }

// Fills `p` from `in` until it is full or the input ends; returns the count.
Result<size_t> readFull(int fd, uint8_t* p, size_t n, const std::string& path) {
  size_t got = 0;
  while (got < n) {
    auto r = readSome(fd, p + got, n - got, path);
    if (!r) return Fail(r.error());
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

// Large copies write through aligned buffers. A direct write is one request
// that waits for the disk; the block layer splits it into pieces of at most
// a megabyte or so that go out together, so a larger write keeps more of
// them in flight (measured on a virtual disk: 4 MiB writes reached 0.79-0.87
// of a cached copy's flushed rate, 16 MiB writes 0.88-1.34). Through the
// cache, the kernel's write-back keeps the disk busy whatever the size.
constexpr size_t kDirectChunk = 16 << 20, kDirectBufs = 3;
constexpr size_t kCacheChunk = 4 << 20, kCacheBufs = 4;
constexpr size_t kDirectAlign = 4096;

struct AlignedFree {
  void operator()(uint8_t* p) const { std::free(p); }
};
using AlignedBuf = std::unique_ptr<uint8_t, AlignedFree>;

// Writes a large copy at increasing offsets. With `direct` it bypasses the
// page cache (O_DIRECT) where the file system allows: filling fresh cache
// pages costs more system time than the write itself (each new page is allocated,
// zeroed by the hypervisor on first touch, copied into and later reclaimed),
// and a gigabyte of dirty cache evicts what other processes use. The space
// is reserved up front so that the direct writes do not each extend the file.
// Without `direct`, or where direct writes are refused, it writes through
// the cache and starts write-back chunk by chunk, so the final flush finds
// little left to do.
class BigWriter {
 public:
  BigWriter(int fd, const std::string& path, int64_t sizeHint, bool direct) : fd_(fd), path_(path) {
    int fl = ::fcntl(fd_, F_GETFL);
    direct_ = direct && fl >= 0 && ::fcntl(fd_, F_SETFL, fl | O_DIRECT) == 0;
    // Only a hint: without the reservation the writes still work.
    if (direct_ && sizeHint > 0) reserved_ = ::fallocate(fd_, 0, 0, off_t(sizeHint)) == 0;
  }

  Status Write(const uint8_t* p, size_t n) {
    if (direct_) {
      size_t aligned = n - n % kDirectAlign;
      if (aligned > 0) {
        if (auto st = pwriteAll(p, aligned); !st) return st;
        p += aligned;
        n -= aligned;
      }
      if (n == 0) return {};
      // An unaligned tail can only be the end of the input.
      if (direct_) {
        if (auto st = dropDirect(); !st) return st;
      }
    }
    return pwriteAll(p, n);
  }

  // Cuts a reservation the input did not fill.
  Status Finish() {
    if (reserved_ && ::ftruncate(fd_, off_) != 0) return Fail(sysErr("truncate", path_, errno));
    return {};
  }

 private:
  Status dropDirect() {
    direct_ = false;
    int fl = ::fcntl(fd_, F_GETFL);
    if (fl < 0 || ::fcntl(fd_, F_SETFL, fl & ~O_DIRECT) != 0) return Fail(sysErr("fcntl", path_, errno));
    return {};
  }

  Status pwriteAll(const uint8_t* p, size_t n) {
    off_t start = off_;
    while (n > 0) {
      ssize_t w = ::pwrite(fd_, p, n, off_);
      if (w < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        if (e == EINVAL && direct_) {
          // Some file systems accept the flag but refuse the writes: the
          // rest goes through the cache.
          if (auto st = dropDirect(); !st) return st;
          continue;
        }
        return Fail(sysErr("write", path_, e));
      }
      p += w;
      n -= size_t(w);
      off_ += w;
    }
    if (!direct_) (void)::sync_file_range(fd_, start, off_ - start, SYNC_FILE_RANGE_WRITE);  // a hint only
    return {};
  }

  int fd_;
  const std::string& path_;
  bool direct_ = false, reserved_ = false;
  off_t off_ = 0;
};

// Writes through a thread of its own, so that whoever fills the buffers and
// the writing (the disk cost) overlap. The caller takes a free buffer, fills
// it and hands it back; the buffers are written in that order through a
// BigWriter. Given a digest, a third thread hashes each buffer before it is
// written, so that neither the caller nor the disk waits for the hashing.
class PipelinedWriter {
 public:
  struct Slot {
    int i;
    uint8_t* p;  // Chunk() bytes
  };

  // `sha`, when given, is the writer's until Finish or the destructor.
  // `direct` as for BigWriter.
  PipelinedWriter(int fd, const std::string& path, int64_t sizeHint, bool direct, base::SHA256Stream* sha = nullptr)
      : bw_(fd, path, sizeHint, direct), sha_(sha), chunk_(direct ? kDirectChunk : kCacheChunk) {
    size_t n = direct ? kDirectBufs : kCacheBufs;
    for (size_t i = 0; i < n; ++i) {
      bufs_.emplace_back(static_cast<uint8_t*>(std::aligned_alloc(kDirectAlign, chunk_)));
      if (!bufs_.back()) {
        err_ = base::Error("store: out of memory for the copy buffers");
        return;
      }
      free_.push_back(int(i));
    }
    lens_.assign(n, 0);
    writer_ = std::thread([this] { write(); });
    if (sha_) hasher_ = std::thread([this] { hash(); });
  }
  ~PipelinedWriter() { stop(); }
  PipelinedWriter(const PipelinedWriter&) = delete;
  PipelinedWriter& operator=(const PipelinedWriter&) = delete;

  // The size of each buffer.
  size_t Chunk() const { return chunk_; }
  // A free buffer, once one is; nullopt once writing failed (Finish says why).
  std::optional<Slot> Acquire() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !free_.empty() || err_; });
    if (err_) return std::nullopt;
    int i = free_.front();
    free_.pop_front();
    return Slot{i, bufs_[size_t(i)].get()};
  }
  // Queues `len` bytes of an acquired buffer. Only the last may be short:
  // full buffers keep every write but the last aligned.
  void Submit(const Slot& s, size_t len) {
    std::lock_guard l(mu_);
    lens_[size_t(s.i)] = len;
    (sha_ ? toHash_ : toWrite_).push_back(s.i);
    cv_.notify_all();
  }
  // Writes what was queued and ends; the first failure, if any.
  Status Finish() {
    {
      std::lock_guard l(mu_);
      (sha_ ? toHash_ : toWrite_).push_back(-1);
      cv_.notify_all();
    }
    join();
    if (err_) return Fail(*err_);
    return bw_.Finish();
  }

 private:
  // Takes the next buffer of `q`; -1 at the end (or when abandoned).
  int next(std::deque<int>& q) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !q.empty() || stop_; });
    if (stop_) return -1;
    int i = q.front();
    q.pop_front();
    return i;
  }
  void hash() {
    for (;;) {
      int i = next(toHash_);
      if (i >= 0) sha_->Update(std::span<const uint8_t>(bufs_[size_t(i)].get(), lens_[size_t(i)]));
      std::lock_guard l(mu_);
      toWrite_.push_back(i);  // the end mark travels on
      cv_.notify_all();
      if (i < 0) return;
    }
  }
  void write() {
    for (;;) {
      int i = next(toWrite_);
      if (i < 0) return;
      auto st = bw_.Write(bufs_[size_t(i)].get(), lens_[size_t(i)]);
      std::lock_guard l(mu_);
      if (!st) {
        err_ = st.error();
        cv_.notify_all();
        return;
      }
      free_.push_back(i);
      cv_.notify_all();
    }
  }
  void join() {
    if (hasher_.joinable()) hasher_.join();
    if (writer_.joinable()) writer_.join();
  }
  // Abandons what is queued (the file is being dropped).
  void stop() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    join();
  }

  BigWriter bw_;
  base::SHA256Stream* sha_;
  size_t chunk_;
  std::vector<AlignedBuf> bufs_;
  std::vector<size_t> lens_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> free_, toHash_, toWrite_;  // -1 marks the end
  std::optional<base::Error> err_;
  bool stop_ = false;
  std::thread writer_, hasher_;
};

// Copies fd `in` to fd `out`, hashing the bytes. Large inputs are written
// by a PipelinedWriter; the source is read exactly once.
Result<std::pair<std::string, int64_t>> copyHashing(int in, const std::string& inPath, int out,
                                                    const std::string& outPath, int64_t sizeHint) {
  base::SHA256Stream sha;
  int64_t total = 0;
  if (sizeHint >= 0 && sizeHint <= int64_t(2 * kChunk)) {
    std::vector<uint8_t>& buf = threadBuffer();
    for (;;) {
      auto n = readSome(in, buf.data(), buf.size(), inPath);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      sha.Update(std::span<const uint8_t>(buf.data(), *n));
      if (auto st = writeAll(out, buf.data(), *n, outPath); !st) return Fail(st.error());
      total += int64_t(*n);
    }
    return std::pair{hexDigest(sha.Final()), total};
  }

  PipelinedWriter pw(out, outPath, sizeHint, true);
  for (;;) {
    auto slot = pw.Acquire();
    if (!slot) break;  // Finish reports the write's failure
    auto n = readFull(in, slot->p, pw.Chunk(), inPath);
    if (!n) return Fail(n.error());  // the writer is abandoned with the file
    if (*n == 0) break;
    total += int64_t(*n);
    sha.Update(std::span<const uint8_t>(slot->p, *n));
    pw.Submit(*slot, *n);
    if (*n < pw.Chunk()) break;
  }
  if (auto st = pw.Finish(); !st) return Fail(st.error());
  return std::pair{hexDigest(sha.Final()), total};
}

// Copies an object to `dst` through a unique temporary file beside it,
// verifying the content against `hash`, flushing, and renaming into place.
// The copy has mode 0644.
Status copyVerified(const std::string& src, std::string_view hash, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(sysErr("open", src, errno));
  auto t = createLockedTemp(dst + ".tmp-", "");
  if (!t) {
    ::close(in);
    return Fail(t.error());
  }
  auto [out, tmp] = *t;
  auto fail = [&, out = out, tmp = tmp](base::Error e) -> Status {
    ::close(out);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  struct stat st;
  int64_t hint = ::fstat(in, &st) == 0 ? int64_t(st.st_size) : -1;
  auto r = copyHashing(in, src, out, tmp, hint);
  ::close(in);
  if (!r) return fail(r.error());
  if (r->first != hash) return fail(base::Error(fmt::format("store: hash mismatch: got {}, want {}", r->first, hash)));
  if (::fsync(out) != 0) return fail(sysErr("sync", tmp, errno));
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return fail(sysErr("rename", tmp, errno));
  if (::close(out) != 0) return Fail(sysErr("close", dst, errno));
  return {};
}

// Calls fn for every entry below `dir` that is not a folder (symbolic links
// are not followed into). Returns false when a folder could not be listed; a
// missing `dir` itself lists nothing and is no failure.
template <class Fn>
bool walkFiles(const std::string& dir, Fn&& fn, bool top = true) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return top && errno == ENOENT;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  bool ok = true;
  for (const auto& n : names) {
    std::string p = dir + "/" + n;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT) ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      ok = walkFiles(p, fn, false) && ok;
    } else {
      fn(p, n, st);
    }
  }
  return ok;
}

// Adds the hashes a manifest names. A manifest that cannot be read is an
// error (the collection must then keep everything); one that is not a
// manifest names nothing.
Status collectManifestHashes(const std::string& path, std::unordered_set<std::string>& out) {
  auto data = base::ReadFile(path);
  if (!data) return Fail(data.error());
  auto j = base::ParseJson(*data);
  if (!j || !j->is_object()) return {};
  auto it = j->find("files");
  if (it == j->end() || it->is_null() || !it->is_array()) return {};
  std::vector<std::string> found;
  for (const auto& e : *it) {
    if (e.is_null()) continue;
    if (!e.is_object()) return {};
    auto h = e.find("hash");
    if (h == e.end() || h->is_null()) continue;
    if (!h->is_string()) return {};
    if (!h->get_ref<const std::string&>().empty()) found.push_back(h->get<std::string>());
  }
  out.insert(found.begin(), found.end());
  return {};
}

}  // namespace

bool ValidHash(std::string_view h) {
  if (h.size() != 64) return false;
  return std::all_of(h.begin(), h.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string ShortHash(std::string_view h) { return std::string(h.substr(0, std::min<size_t>(12, h.size()))); }

bool isExecutableContent(std::span<const uint8_t> b) {
  auto starts = [&](std::initializer_list<uint8_t> m) {
    return b.size() >= m.size() && std::equal(m.begin(), m.end(), b.begin());
  };
  return starts({'#', '!'}) || starts({0x7F, 'E', 'L', 'F'}) || starts({0xCF, 0xFA, 0xED, 0xFE}) ||
         starts({0xCE, 0xFA, 0xED, 0xFE}) || starts({0xCA, 0xFE, 0xBA, 0xBE}) || starts({'M', 'Z'});
}

Result<std::string> HashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(sysErr("open", path, errno));
  std::vector<uint8_t>& buf = threadBuffer();
  base::SHA256Stream sha;
  for (;;) {
    auto n = readSome(fd, buf.data(), buf.size(), path);
    if (!n) {
      ::close(fd);
      return Fail(n.error());
    }
    if (*n == 0) break;
    sha.Update(std::span<const uint8_t>(buf.data(), *n));
  }
  ::close(fd);
  return hexDigest(sha.Final());
}

Result<Store> New(const std::string& root) {
  if (auto st = base::MkdirAll(root, 0755); !st) return Fail(st.error());
  return Store(root);
}

std::string Store::Path(std::string_view hash) const { return fmt::format("{}/{}/{}", root_, hash.substr(0, 2), hash); }

bool Store::Has(std::string_view hash) const { return ValidHash(hash) && exists(Path(hash)); }

Result<std::string> Store::Add(const std::string& path) const {
  auto r = AddFile(path);
  if (!r) return Fail(r.error());
  return r->hash;
}

Result<Store::AddInfo> Store::AddFile(const std::string& path) const {
  // Opened without blocking, so that a named pipe cannot hold the add.
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return Fail(sysErr("open", path, errno));
  struct stat st;
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    return Fail(sysErr("stat", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return Failf("read {}: not a regular file", path);
  }
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
  bool exec = isExecutableMode(st.st_mode);
  auto t = createLockedTemp(root_ + "/.add-", ".tmp");
  if (!t) {
    ::close(in);
    return Fail(t.error());
  }
  auto [out, tmp] = *t;
  auto fail = [&, out = out, tmp = tmp](base::Error e) -> Result<AddInfo> {
    ::close(out);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  auto r = copyHashing(in, path, out, tmp, int64_t(st.st_size));
  struct stat after;
  int fe = ::fstat(in, &after) == 0 ? 0 : errno;
  ::close(in);
  if (!r) return fail(r.error());
  if (fe != 0) return fail(sysErr("stat", path, fe));
  AddInfo info{r->first,
               r->second,
               uint64_t(after.st_dev),
               uint64_t(after.st_ino),
               base::TimespecNs(after.st_mtim),
               base::TimespecNs(after.st_ctim)};
  std::string obj = Path(info.hash);
  if (exists(obj)) {
    ::close(out);
    ::unlink(tmp.c_str());
  } else {
    if (::fsync(out) != 0) return fail(sysErr("sync", tmp, errno));
    if (auto m = base::MkdirAll(base::DirOf(obj), 0755); !m) return fail(m.error());
    if (exec) (void)::fchmod(out, 0755);
    if (::rename(tmp.c_str(), obj.c_str()) != 0) return fail(sysErr("rename", tmp, errno));
    if (::close(out) != 0) return Fail(sysErr("close", obj, errno));
  }
  if (exec) (void)chmodToExecutable(obj);
  return info;
}

// ---- streamed adds ----

// A streamed add keeps up to this much in memory; a stream that ends within
// it is hashed and written at its commit, a longer one goes through a
// PipelinedWriter that hashes and writes on its own thread, so the caller's
// thread (receiving and decrypting, for a download) only copies.
constexpr size_t kIngestSmall = 1 << 20;

struct Ingest::State {
  const Store* store = nullptr;
  std::string hash, obj, tmp;
  int fd = -1;
  base::SHA256Stream sha;  // the writer's while there is one
  uint8_t head[8] = {};
  size_t headN = 0;
  uint64_t written = 0;  // bytes taken
  std::vector<uint8_t> small;  // taken, not yet handed to the writer
  std::unique_ptr<PipelinedWriter> pw;
  std::optional<PipelinedWriter::Slot> cur;  // the buffer being filled
  size_t curLen = 0;
  bool done = false;

  ~State() { abort(); }
  void abort() {
    if (done) return;
    done = true;
    pw.reset();  // abandons the queued writes before the file goes
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(tmp.c_str());
  }
  // Hands bytes to the writer, filling whole buffers; false once writing failed.
  bool feed(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (!cur) {
        cur = pw->Acquire();
        if (!cur) return false;
        curLen = 0;
      }
      size_t k = std::min(n, pw->Chunk() - curLen);
      std::memcpy(cur->p + curLen, p, k);
      curLen += k;
      p += k;
      n -= k;
      if (curLen == pw->Chunk()) {
        pw->Submit(*cur, curLen);
        cur.reset();
      }
    }
    return true;
  }
};

Ingest::Ingest(std::unique_ptr<State> s) : s_(std::move(s)) {}
Ingest::Ingest(Ingest&&) noexcept = default;
Ingest& Ingest::operator=(Ingest&&) noexcept = default;
Ingest::~Ingest() = default;
const std::string& Ingest::TempPath() const { return s_->tmp; }
uint64_t Ingest::Written() const { return s_->written; }
void Ingest::Abort() {
  if (s_) s_->abort();
}

Status Ingest::Write(std::span<const uint8_t> data) {
  if (!s_ || s_->done) return Fail("store: write after end of add");
  State& s = *s_;
  for (size_t i = 0; i < data.size() && s.headN < sizeof(s.head); ++i) s.head[s.headN++] = data[i];
  s.written += data.size();
  if (!s.pw) {
    if (s.small.size() + data.size() <= kIngestSmall) {
      s.small.insert(s.small.end(), data.begin(), data.end());
      return {};
    }
    // Through the cache: a download arrives no faster than the disk takes
    // it, and the write-back started after each buffer keeps several writes
    // in flight, where a direct write waits for each (measured: 300 MB/s
    // direct, 410 through the cache, on the same disk).
    s.pw = std::make_unique<PipelinedWriter>(s.fd, s.tmp, -1, false, &s.sha);
    bool ok = s.feed(s.small.data(), s.small.size());
    std::vector<uint8_t>().swap(s.small);
    if (!ok) return Commit();  // reports the writer's failure and drops the file
  }
  if (!s.feed(data.data(), data.size())) return Commit();
  return {};
}

Status Ingest::Commit() {
  if (!s_ || s_->done) return Fail("store: commit after end of add");
  State& s = *s_;
  if (s.pw) {
    if (s.cur) s.pw->Submit(*s.cur, s.curLen);
    s.cur.reset();
    auto st = s.pw->Finish();
    s.pw.reset();
    if (!st) {
      s.abort();
      return st;
    }
  } else {
    s.sha.Update(s.small);
    if (auto st = writeAll(s.fd, s.small.data(), s.small.size(), s.tmp); !st) {
      s.abort();
      return st;
    }
  }
  std::string got = hexDigest(s.sha.Final());
  if (got != s.hash) {
    s.abort();
    return Failf("store: hash mismatch: got {}, want {}", got, s.hash);
  }
  bool exec = isExecutableContent(std::span<const uint8_t>(s.head, s.headN));
  if (exists(s.obj)) {
    s.abort();
    if (exec) (void)chmodToExecutable(s.obj);
    return {};
  }
  if (::fsync(s.fd) != 0) {
    int e = errno;
    s.abort();
    return Fail(sysErr("sync", s.tmp, e));
  }
  if (exec) (void)::fchmod(s.fd, 0755);
  if (::rename(s.tmp.c_str(), s.obj.c_str()) != 0) {
    int e = errno;
    s.abort();
    return Fail(sysErr("rename", s.tmp, e));
  }
  s.done = true;
  int fd = s.fd;
  s.fd = -1;
  if (::close(fd) != 0) return Fail(sysErr("close", s.obj, errno));
  return {};
}

Result<Ingest> Store::Begin(std::string_view hash) const {
  if (!ValidHash(hash)) return Failf("store: invalid hash {}", base::Quote(ShortHash(hash)));
  auto s = std::make_unique<Ingest::State>();
  s->store = this;
  s->hash = std::string(hash);
  s->obj = Path(hash);
  if (auto m = base::MkdirAll(base::DirOf(s->obj), 0755); !m) return Fail(m.error());
  auto t = createLockedTemp(s->obj + ".tmp-", "");
  if (!t) return Fail(t.error());
  s->fd = t->first;
  s->tmp = t->second;
  return Ingest(std::move(s));
}

namespace {
Status addStreaming(const Store& st, const Reader& r, std::string_view hash) {
  auto in = st.Begin(hash);
  if (!in) return Fail(in.error());
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = r(std::span<uint8_t>(buf));
    if (!n) {
      in->Abort();
      return Fail(n.error());
    }
    if (*n == 0) break;
    if (auto w = in->Write(std::span<const uint8_t>(buf.data(), *n)); !w) return w;
  }
  return in->Commit();
}
}  // namespace

Status Store::AddFromReader(const Reader& r, std::string_view hash) const {
  if (!ValidHash(hash)) return Failf("store: invalid hash {}", base::Quote(ShortHash(hash)));
  if (Has(hash)) return {};
  return addStreaming(*this, r, hash);
}

Status Store::AddFromReaderForce(const Reader& r, std::string_view hash) const { return addStreaming(*this, r, hash); }

Status Store::Link(std::string_view hash, const std::string& dst) const {
  if (!Has(hash)) return Failf("store: hash {} not found", ShortHash(hash));
  if (auto m = base::MkdirAll(base::DirOf(dst), 0755); !m) return m;
  std::string obj = Path(hash);
  int rc;
  do {
    rc = ::link(obj.c_str(), dst.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  return copyVerified(obj, hash, dst);
}

// ---- garbage collection ----

Result<GCResult> Store::GC(const std::string& baseDir) const { return GCSince(baseDir, base::Now()); }

Result<GCResult> Store::GCSince(const std::string& baseDir, base::SysTime start) const {
  // Every manifest must be read before anything is deleted: an object named
  // only by a manifest we could not read (a link, a folder we may not list, a
  // half-written file) is still in use.
  std::unordered_set<std::string> used;
  std::optional<base::Error> unread;
  for (const char* sub : {"identities", "hosted", "joined"}) {
    std::string dir = baseDir + "/" + sub;
    bool listed = walkFiles(dir, [&](const std::string& p, const std::string& name, const struct stat& st) {
      if (name != "manifest.json" || unread || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) return;
      if (auto r = collectManifestHashes(p, used); !r) unread = r.error();
    });
    if (!listed && !unread) unread = base::Error(fmt::format("cannot list every folder under {}", dir));
    if (unread) return Fail(base::Prefix("store: gc: kept every object: ", *unread));
  }
  int64_t cutoff = std::chrono::duration_cast<std::chrono::nanoseconds>((start - kGCSlack).time_since_epoch()).count();
  GCResult res;
  walkFiles(root_, [&](const std::string& p, const std::string& name, const struct stat& st) {
    if (used.contains(name)) return;
    if (base::TimespecNs(st.st_ctim) >= cutoff || base::TimespecNs(st.st_mtim) >= cutoff) return;
    if (S_ISREG(st.st_mode)) {
      int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return;
      // A held lock is an add still writing this file.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
      }
      int rc = ::unlink(p.c_str());
      ::close(fd);
      if (rc != 0) return;
    } else if (::unlink(p.c_str()) != 0) {
      return;
    }
    res.files++;
    res.bytes += int64_t(st.st_size);
  });
  return res;
}

}  // namespace store
