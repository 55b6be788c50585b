/*
 * Keeps each identity in a folder named after the fingerprint of its public key, and lists,
 * creates and migrates such folders. Reading and writing identity.json itself is left to the
 * identity code; what is added here is the folder layout around it. MigrateBaseIdentity uses
 * CopyFile to bring an older layout into this one, after which ListIdentities finds the result
 * like any other.
 */
#include "launcher/src/app/identities.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/file.h"

namespace launcher {
namespace fs = std::filesystem;

base::Result<std::vector<identity::Identity>> ListIdentities(const std::string& base) {
  std::vector<identity::Identity> out;
  std::error_code ec;
  fs::directory_iterator it(fs::path(base) / "identities", ec);
  // Tested before the general error, because before the first identity is created the folder does
  // not exist.
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return base::Failf("open {}/identities: {}", base, ec.message());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Failf("read {}/identities: {}", base, ec.message());
    names.push_back(it->path().filename().string());
  }
  // Directory iteration has no defined order, so sorting keeps the list the same from one start to
  // the next.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto id = identity::Load(identity::IdentityDir(base, n));
    // Both a failed load and a folder without identity.json are passed over, so one bad folder
    // does not hide the rest.
    if (id && *id) out.push_back(std::move(**id));
  }
  return out;
}

base::Result<identity::Identity> CreateIdentity(const std::string& base, const std::string& nickname,
                                                const std::string& palette) {
  auto id = identity::Generate();
  if (!id) return base::Fail(id.error());
  id->Nickname = nickname;
  id->Palette = palette;
  id->CreatedAt = base::Now();
  // The folder name comes from the new public key, so it can only be built after Generate.
  std::string dir = identity::IdentityDir(base, identity::Fingerprint(id->Ed25519Public));
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Fail(st.error());
  if (auto st = id->Save(dir); !st) return base::Fail(st.error());
  return id;
}

base::Status CopyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Failf("open {}: {}", src, std::strerror(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    ::close(in);
    return base::Failf("stat {}: {}", src, std::strerror(e));
  }
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return base::Failf("open {}: {}", dst, std::strerror(e));
  }
  base::Status res;
  char buf[1 << 15];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      res = base::Failf("read {}: {}", src, std::strerror(errno));
      break;
    }
    if (n == 0) break;
    ssize_t off = 0;
    // write may take fewer bytes than asked, so the rest is sent again from off; an interrupted
    // call is simply repeated.
    while (off < n) {
      ssize_t w = ::write(out, buf + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) break;
      off += w;
    }
    if (off < n) {
      // No call has come between the failed write and this line, so errno still holds its cause.
      res = base::Failf("write {}: {}", dst, std::strerror(errno));
      break;
    }
  }
  ::close(in);
  ::close(out);
  return res;
}

void MigrateBaseIdentity(const std::string& base) {
  auto text = base::ReadFile(base + "/identity.json");
  if (!text) return;
  auto id = identity::Decode(*text);
  if (!id) return;
  std::string target = identity::IdentityDir(base, identity::Fingerprint(id->Ed25519Public));
  std::error_code ec;
  // identity.json in the target marks the migration as done, so files there are not overwritten by
  // later starts.
  if (fs::exists(target + "/identity.json", ec)) return;
  if (auto st = base::MkdirAll(target, 0700); !st) return;
  fs::directory_iterator it(base, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    // Skipping folders also keeps the identities folder, which holds the target, out of the copy.
    if (it->is_directory(ec)) continue;
    // One file that cannot be copied does not keep the others back.
    (void)CopyFile(it->path().string(), target + "/" + it->path().filename().string());
  }
}

}  // namespace launcher
