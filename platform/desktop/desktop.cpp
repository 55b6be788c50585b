#include "platform/desktop/desktop.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "base/text.h"

extern char** environ;

namespace desktop {

std::string DefaultOpener() {
  if (const char* v = std::getenv(kOpenerEnv); v && *v) return v;
#if defined(__APPLE__)
  return "open";
#else
  return "xdg-open";
#endif
}

base::Result<int> Start(const Program& p) {
  if (p.path.empty()) return base::Fail("start: no program");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (p.outFd >= 0) {
    // dup2 clears close-on-exec on the copies; the original stays closed in
    // the child.
    posix_spawn_file_actions_adddup2(&fa, p.outFd, 1);
    posix_spawn_file_actions_adddup2(&fa, p.outFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!p.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, p.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Default signal handling in the child: the app ignores SIGPIPE, a
  // program started from it must not inherit that.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (p.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argStore;
  argStore.reserve(p.args.size() + 1);
  argStore.push_back(p.path);
  for (const auto& a : p.args) argStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, p.path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::Failf("start {}: {}", p.path, std::strerror(rc));
  return int(pid);
}

int Wait(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

std::optional<int> TryWait(int pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r == 0) return std::nullopt;
    if (errno != EINTR) return -1;
  }
}

base::Status Open(std::string_view target, const std::string& program) {
  auto refuse = [&](std::string_view why) {
    return base::Fail(base::Error(fmt::format("open: refusing {}: {}", base::Quote(target), why)).With(Refused{}));
  };
  if (target.empty()) return refuse("empty path or address");
  if (target.front() == '-') return refuse("a text beginning with \"-\" would be read as an option");
  if (target.find('\0') != std::string_view::npos) return refuse("holds a NUL byte");
  // A short-lived shell starts the opener in the background and ends at
  // once, so the opener is nobody's child here: nothing of the app waits
  // for it, and it never lingers as an uncollected process. The program and
  // the target travel as the shell's positional parameters, never as code.
  Program sh;
  sh.path = "/bin/sh";
  sh.args = {"-c", "command -v \"$0\" >/dev/null 2>&1 || exit 127; \"$0\" \"$1\" </dev/null >/dev/null 2>&1 & exit 0",
             program, std::string(target)};
  sh.newSession = false;
  auto pid = Start(sh);
  if (!pid) return base::Fail(base::Prefix("open: ", pid.error()));
  int status = Wait(*pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Failf("open: start {}: not found", program);
  return {};
}

}  // namespace desktop
