/*
 * Builds the path of the installed app, starts it as a child process and waits until it answers on
 * its address. LaunchApp drives the rest: it wraps the command in a terminal where one is needed,
 * calls LaunchAndWaitTCP, which uses StartChild, and passes on a pending link once the wait has
 * succeeded. Child carries the process id and, after reaping, the exit status; Wait and Ended both
 * store it there, so later calls answer from the stored value and a reaped id is not waited for
 * again.
 */
#include "launcher/src/core/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/text.h"
#include "launcher/src/core/deeplink.h"
#include "launcher/src/core/desktop.h"

extern char** environ;

namespace launcher {

// The platform is a parameter, not that of the build, so a Windows path can be formed anywhere.
// The suffix test ignores case: "App.EXE" stays as it is, "app" becomes "app.exe".
std::string ChildExePath(const std::string& installDir, const std::string& name, std::string_view system) {
  bool win = base::EqualFold(system, "windows");
  std::string n = name;
  if (win && !(n.size() >= 4 && base::EqualFold(std::string_view(n).substr(n.size() - 4), ".exe"))) n += ".exe";
  std::string sep = win ? "\\" : "/";
  return installDir + sep + "current" + sep + "bin" + sep + n;
}

static int StatusOf(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

int Child::Wait() {
  if (status) return *status;
  if (pid <= 0) return 0;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  // The system may give a reaped id to another process; clearing it keeps Kill from signalling
  // that one.
  pid = -1;
  status = r < 0 ? 0 : StatusOf(st);
  return *status;
}

bool Child::Ended() {
  if (status) return true;
  if (pid <= 0) return false;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, 0 means the child is still running, so nothing is recorded and pid stays valid
  // for a later call.
  if (r == 0) return false;
  pid = -1;
  status = r < 0 ? 0 : StatusOf(st);
  return true;
}

void Child::Kill() {
  if (pid > 0) ::kill(pid, SIGKILL);
}

base::Result<Child> StartChild(const std::string& exe, const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& overlay, const std::string& dir,
                               bool inherit) {
  if (exe.empty()) return base::Fail("launch: empty exePath");
  std::string wd = dir.empty() ? std::filesystem::path(exe).parent_path().string() : dir;
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string line(*e);
    bool replaced = false;
    // The comparison includes the "=", so an overlay for PATH does not drop PATH_EXTRA. Replaced
    // entries are left out here and added below, which avoids an inherited value beside the new
    // one.
    for (const auto& [k, v] : overlay) replaced = replaced || line.starts_with(k + "=");
    if (!replaced) env.push_back(std::move(line));
  }
  for (const auto& [k, v] : overlay) env.push_back(k + "=" + v);
  // These arrays borrow the characters of exe, args and env, so env must be complete before its
  // pointers are taken, and none of them may change until posix_spawn returns.
  std::vector<char*> argv{const_cast<char*>(exe.c_str())}, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!inherit) {
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (!wd.empty()) posix_spawn_file_actions_addchdir_np(&fa, wd.c_str());
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself and need not set errno.
  if (rc != 0) return base::Failf("fork/exec {}: {}", exe, std::strerror(rc));
  return Child{.pid = pid, .status = std::nullopt};
}

base::Result<Child> LaunchAndWaitTCP(const base::Context& ctx, const std::string& exe,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::pair<std::string, std::string>>& overlay,
                                     const std::string& dir, const std::string& addr,
                                     std::chrono::milliseconds interval, bool inherit, bool childListens) {
  auto c = StartChild(exe, args, overlay, dir, inherit);
  if (!c) return c;
  // An app that ends before it is seen listening (it may live less than one
  // interval) ends the wait at once, instead of leaving it to time out.
  auto up = WaitForTCPUnless(ctx, addr, interval, [&] { return childListens && c->Ended(); });
  if (!up) {
    c->Kill();
    (void)c->Wait();  // reaped only: it was killed for not answering
    return base::Fail(up.error());
  }
  return c;
}

base::Result<int> LaunchApp(const Config& cfg, const LaunchOptions& o) {
  std::string exe = ChildExePath(cfg.InstallDir, cfg.ChildBinaryName, o.system);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), o.portWait);
  std::vector<std::string> args;
  if (o.identity) args = {"--identity", *o.identity};
  std::string dir;
  bool wrapped = cfg.NeedsTerminal && !o.hasTerminal;  // the child is a terminal, which may end at once
  if (wrapped) {
    auto w = WrapInTerminal(exe, args);
    if (!w) {
      cancel();
      return base::Fail(base::Error(w.error()).With(LaunchFailure{"find terminal"}));
    }
    exe = w->program;
    args = w->args;
  }
  // A terminal program may hand over to another process and exit while the app is still starting,
  // so with `wrapped` its end must not stop the wait.
  auto c = LaunchAndWaitTCP(ctx, exe, args, {}, dir, o.addr, std::chrono::milliseconds(100), o.hasTerminal, !wrapped);
  cancel();
  if (!c) return base::Fail(base::Error(c.error()).With(LaunchFailure{"launch/wait"}));
  if (c->status) {
    // It ended before it was seen listening. Where someone waits on it its
    // status is the answer, as after any run (42 still asks for a restart).
    if (o.hasTerminal) return *c->status;
    return base::Fail(base::Error(fmt::format("the app ended with status {} before it listened on {}", *c->status, o.addr))
                          .With(LaunchFailure{"launch/wait"}));
  }
  if (!o.deeplink.empty()) (void)ForwardOnce(o.addr, cfg, o.deeplink);  // an undeliverable link is dropped
  // With a terminal the launcher stays until the app ends; without one the app is left running and
  // 0 reports a successful start.
  if (o.hasTerminal) return c->Wait();
  return 0;
}

}  // namespace launcher
