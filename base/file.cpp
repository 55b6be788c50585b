/*
 * Reads, writes, creates and renames files through POSIX calls, turning failed calls into errors
 * that name the step, the path and the errno text. Atomic writes go to a temp file that is renamed
 * over the target, while in-place writes reuse the existing file. errno has to be captured before
 * any clean-up, because close and unlink may change it.
 */
#include "base/file.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"

namespace base {
namespace {

std::string errnoText(int e) { return std::strerror(e); }

// Writes all of `data`, resuming after signals; false with errno set.
bool writeAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked, so the next round starts after those it took.
    off += size_t(n);
  }
  return true;
}

}  // namespace

Status WriteInPlace(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Failf("open {}: {}", path, errnoText(errno));
  if (!writeAll(fd, data)) {
    int e = errno;
    ::close(fd);
    return Failf("write {}: {}", path, errnoText(e));
  }
  if (::close(fd) != 0) return Failf("close {}: {}", path, errnoText(errno));
  return {};
}

Status AtomicWrite(const std::string& path, std::string_view data, mode_t mode, const std::string& tmpPath) {
  std::string tmp = tmpPath;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (tmp.empty()) {
    auto rnd = RandomBytes(6);
    if (!rnd) return Fail(rnd.error());
    tmp = path + ".tmp-" + HexEncode(*rnd);
    // With O_EXCL a name that already exists fails the open instead of being shared with another
    // writer.
    flags |= O_EXCL;
  } else {
    flags |= O_TRUNC;
  }
  int fd = ::open(tmp.c_str(), flags, mode);
  if (fd < 0) return Failf("open {}: {}", tmp, errnoText(errno));
  // The caller builds the message before this body runs, so it still sees the errno of the failed
  // step.
  auto cleanup = [&](std::string msg) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(msg));
  };
  // open cuts mode by the umask and fchmod does not, so the file gets exactly the mode asked for.
  if (::fchmod(fd, mode) != 0) return cleanup(fmt::format("chmod {}: {}", tmp, errnoText(errno)));
  if (!writeAll(fd, data)) return cleanup(fmt::format("write {}: {}", tmp, errnoText(errno)));
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (::fsync(fd) != 0) return cleanup(fmt::format("sync {}: {}", tmp, errnoText(errno)));
  // cleanup is not used here because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Failf("close {}: {}", tmp, errnoText(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Failf("rename {} {}: {}", tmp, path, errnoText(e));
  }
  // Make the rename itself durable.
  int dfd = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    Error err(fmt::format("open {}: {}", path, errnoText(e)));
    if (e == ENOENT) err.With(FileNotFound{});
    return Fail(std::move(err));
  }
  std::string out;
  char buf[65536];
  // Reads until end of file rather than relying on a size, which matters for /proc files that
  // report size 0.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Failf("read {}: {}", path, errnoText(e));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail("mkdir: empty path");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Failf("mkdir {}: not a directory", path);
  }
  // Trailing slashes are skipped to find the parent: for "/a/b//" the last other character is at 3
  // and the slash before it at 2, so the parent is "/a".
  auto slash = path.find_last_not_of('/');
  if (slash == std::string::npos) return {};
  auto parentEnd = path.rfind('/', slash);
  if (parentEnd != std::string::npos && parentEnd > 0) {
    auto st2 = MkdirAll(path.substr(0, parentEnd), mode);
    if (!st2) return st2;
  }
  // EEXIST is accepted since another process may have made the folder after the stat.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Failf("mkdir {}: {}", path, errnoText(errno));
  return {};
}

Result<std::string> MoveAside(const std::string& path) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string stem = path + ".bad-" + stamp;
  for (int i = 0; i <= 1000; i++) {
    std::string target = i == 0 ? stem : stem + "." + std::to_string(i);
    // Never over an existing name, even one made since the last look.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    // A taken name moves on to the next suffix, up to ".1000"; any other error ends the search.
    if (errno == EEXIST) continue;
    return Failf("move {} aside: {}", path, errnoText(errno));
  }
  return Failf("move {} aside: no free name beside it", path);
}

}  // namespace base
