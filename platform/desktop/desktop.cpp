#include "platform/desktop/desktop.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "base/text.h"

extern char** environ;

namespace desktop {

std::string DefaultOpener() {
#if defined(__APPLE__)
  return "open";
#else
  return "xdg-open";
#endif
}

base::Status Open(std::string_view target, const std::string& program) {
  auto refuse = [&](std::string_view why) {
    return base::Fail(base::Error(fmt::format("open: refusing {}: {}", base::Quote(target), why)).With(Refused{}));
  };
  if (target.empty()) return refuse("empty path or address");
  if (target.front() == '-') return refuse("a text beginning with \"-\" would be read as an option");
  if (target.find('\0') != std::string_view::npos) return refuse("holds a NUL byte");
  std::string arg(target);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program.c_str()), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::Failf("open: start {}: {}", program, std::strerror(rc));
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace desktop
