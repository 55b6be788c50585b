/*
 * Settles where the data lives, which build is running and which channel it came from, and leaves
 * the note that names the next identity for the launcher. The functions keep no shared state: the
 * environment arrives through a callback and the executable's path as an argument, so tests can
 * supply both. SettleVersion and ReleaseChannel accept the empty path that ExecutablePath gives on
 * failure and fall back to a plain value, while WriteRestartIdentity reports its failures to the
 * caller.
 */
#include "main/entry.h"

#include <cctype>
#include <climits>
#include <fcntl.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"

namespace lwmain {

std::string AppFolderName() {
  std::string name = "LanternWeir";
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '-';
  }
  return std::string(base::TrimSpace(name));
}

std::string BaseDataDir(EnvFn env) {
  std::string home = env("HOME");
  auto under = [&](const std::string& rel) { return home.empty() ? rel : home + "/" + rel; };
#if defined(__APPLE__)
  return under("Library/Application Support/" + AppFolderName());
#else
  std::string state = env("XDG_STATE_HOME");
  // A set state folder wins before HOME is looked at, so it works without a home too.
  if (!state.empty()) return state + "/" + AppFolderName();
  return under(".local/state/" + AppFolderName());
#endif
}

std::string ExecutablePath() {
#if defined(__APPLE__)
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) return "";
  char real[PATH_MAX];
  if (!::realpath(buf, real)) return "";
  return real;
#else
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned count.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, size_t(n));
#endif
}

std::string SettleVersion(const std::string& built, const std::string& exe) {
  if (built != "dev") return built;
  if (exe.empty()) return built;
  int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return built;
  base::SHA256Stream h;
  uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return built;
    }
    if (n == 0) break;
    h.Update(std::span<const uint8_t>(buf, size_t(n)));
  }
  ::close(fd);
  auto d = h.Final();
  return "dev-" + base::HexEncode(std::span<const uint8_t>(d.data(), 4));
}

std::string ReleaseChannel(const std::string& exe) {
  if (exe.empty()) return "";
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return "";
  std::string binDir = exe.substr(0, slash);
  // For /a/current/bin/app this opens /a/current/bin/../installed.json, the file beside the bin
  // folder.
  auto text = base::ReadFile(binDir + "/../installed.json");
  if (!text) return "";
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return "";
  auto ch = base::JsonString(*j, "channel");
  if (!ch) return "";
  return base::ToLower(base::TrimSpace(*ch));
}

base::Status WriteRestartIdentity(const std::string& base, const std::string& fingerprint) {
  std::string path = base + "/restart-identity";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Failf("restart-identity: {}", std::strerror(errno));
  // No newline is added. The launcher trims the text, looks for an identity with that fingerprint
  // and removes the file even when none matches.
  ssize_t n = ::write(fd, fingerprint.data(), fingerprint.size());
  ::close(fd);
  if (n != ssize_t(fingerprint.size())) return base::Fail("restart-identity: short write");
  return {};
}

}  // namespace lwmain
