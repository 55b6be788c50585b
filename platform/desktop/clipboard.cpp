#include "platform/desktop/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "base/encoding.h"

extern char** environ;

namespace desktop {
namespace {

// SIGPIPE blocked on this thread while a tool's pipe is written, so a tool
// that exits without reading gives EPIPE instead of ending the process; a
// signal left pending by that write is consumed before the mask returns.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~NoSigpipe() {
    timespec zero{};
    while (sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_, old_;
};

// Runs argv with `in` on its standard input (when `out` is null) or with its
// standard output collected into *out; true when it exits with status 0
// within the limit. A tool past the limit is killed.
bool runTool(const ToolArgv& argv, std::chrono::milliseconds limit, std::string_view in, std::string* out) {
  if (argv.empty()) return false;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  int mine = out ? p[0] : p[1], theirs = out ? p[1] : p[0];
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, theirs, out ? 1 : 0);
  posix_spawn_file_actions_addopen(&fa, out ? 0 : 1, "/dev/null", out ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(theirs);
  if (rc != 0) {
    ::close(mine);
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return ms.count() < 0 ? 0 : int(ms.count());
  };
  bool timedOut = false;
  {
    NoSigpipe guard;
    size_t done = 0;
    char buf[4096];
    for (;;) {
      if (!out && done >= in.size()) break;
      pollfd pfd{mine, short(out ? POLLIN : POLLOUT), 0};
      int n = ::poll(&pfd, 1, left());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        timedOut = n == 0;
        break;
      }
      ssize_t k = out ? ::read(mine, buf, sizeof buf) : ::write(mine, in.data() + done, in.size() - done);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;  // end of output, or the tool stopped reading
      if (out)
        out->append(buf, size_t(k));
      else
        done += size_t(k);
    }
    ::close(mine);
  }
  // The tool is reaped in every case; one past the limit is killed first.
  bool killed = false;
  auto kill = [&] {
    if (!killed) ::kill(pid, SIGKILL);
    killed = timedOut = true;
  };
  if (timedOut) kill();
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return false;
    if (w == 0) {
      if (left() == 0) kill();
      ::usleep(2000);  // the tool has closed its pipe and is exiting
    }
  }
  return !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

ClipboardTools ClipboardToolsFor(bool macos, const char* waylandDisplay, const char* xDisplay) {
  auto set = [](const char* v) { return v && *v; };
  if (!macos && set(waylandDisplay)) return {{{"wl-copy"}}, {{"wl-paste", "--no-newline"}}};
  if (!macos && set(xDisplay))
    return {{{"xclip", "-selection", "clipboard", "-in"}}, {{"xclip", "-selection", "clipboard", "-out"}}};
  return {{{"pbcopy"}}, {{"pbpaste"}}};
}

ClipboardTools DefaultClipboardTools() {
#if defined(__APPLE__)
  constexpr bool mac = true;
#else
  constexpr bool mac = false;
#endif
  return ClipboardToolsFor(mac, std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY"));
}

std::string Osc52(std::string_view text) { return "\x1b]52;c;" + base::Base64Encode(text) + "\a"; }

bool ClipboardWrite(const ClipboardTools& tools, std::string_view text, const std::string& ttyPath) {
  if (!ttyPath.empty()) {
    int fd = ::open(ttyPath.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      std::string seq = Osc52(text);
      // The sequence is a courtesy to terminals that honour it; the outcome
      // is the tool's, so a short or failed write changes nothing.
      (void)!::write(fd, seq.data(), seq.size());
      ::close(fd);
    }
  }
  for (const auto& t : tools.write)
    if (runTool(t, tools.limit, text, nullptr)) return true;
  return false;
}

std::string ClipboardRead(const ClipboardTools& tools) {
  for (const auto& t : tools.read) {
    std::string out;
    if (runTool(t, tools.limit, {}, &out)) {
      while (!out.empty() && out.back() == '\n') out.pop_back();
      return out;
    }
  }
  return "";
}

}  // namespace desktop
