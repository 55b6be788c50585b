// Small helpers shared by tests that drive real programs.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testutil {

// Runs a shell command and returns its exit status and standard output.
struct Output {
  int status = -1;
  std::string out;
};
inline Output Run(const std::string& cmd) {
  Output o;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return o;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) o.out.append(buf.data(), n);
  int st = ::pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

// Threads of this process now (entries of /proc/self/task).
inline size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') n++;
    }
    ::closedir(d);
  }
  return n;
}
// The process's threads, and its open descriptors (the one reading the
// folder included), for tests that bound them.
inline size_t ThreadCount() { return CountEntries("/proc/self/task"); }
inline size_t FdCount() { return CountEntries("/proc/self/fd"); }

// True when a TCP listener could take 127.0.0.1:port now (a probe: the port
// may be taken again before the caller uses it).
inline bool PortFree(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

inline bool Have(const std::string& prog) { return Run("command -v " + prog + " >/dev/null 2>&1").status == 0; }

// Under CI a missing real peer is an install step that broke: the test fails
// there, and is skipped only on a developer's machine that lacks the peer.
inline bool UnderCI() {
  const char* ci = std::getenv("CI");
  return ci && *ci;
}

// A name unique to this process (network namespaces, interfaces, temp
// services), so two suites on one machine never tear down each other's peers.
// Kept short: interface names are limited to 15 bytes.
inline std::string UniqueName(const std::string& prefix) {
  static int seq = 0;
  return prefix + std::to_string(::getpid() % 100000) + std::string(1, static_cast<char>('a' + (seq++ % 26)));
}

}  // namespace testutil

// Use inside a TEST body: skips when the peer is missing, fails under CI.
#define LW_REQUIRE_PEER(cond, why)                                         \
  do {                                                                     \
    if (!(cond)) {                                                         \
      if (::testutil::UnderCI()) FAIL() << "missing real peer: " << (why); \
      GTEST_SKIP() << (why);                                               \
    }                                                                      \
  } while (0)

namespace testutil {

// A temp folder removed when the value goes; `tag` shows in its name.
struct TempDir {
  std::string path;
  explicit TempDir(const std::string& tag = "test") {
    std::string tmpl = "/tmp/lw-" + tag + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& s) const { return path + "/" + s; }
};

// Polls `cond` until it holds or `wait` passes; true when it held. The
// default is for something that must happen: only a failure waits it out,
// and a busy machine may take seconds to get there.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds wait = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// What handler threads report, for the test thread to wait on.
class EventLog {
 public:
  void Add(std::string e) {
    {
      std::lock_guard lk(mu_);
      ev_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  // Waits until `e` has been seen (by default as long as a busy machine may
  // need: only a failure waits it out).
  bool WaitFor(const std::string& e, std::chrono::milliseconds d = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return std::find(ev_.begin(), ev_.end(), e) != ev_.end(); });
  }
  std::vector<std::string> All() {
    std::lock_guard lk(mu_);
    return ev_;
  }
  size_t Count(const std::string& e) {
    std::lock_guard lk(mu_);
    return size_t(std::count(ev_.begin(), ev_.end(), e));
  }
  // The events that begin with `prefix`, without it.
  std::vector<std::string> With(std::string_view prefix) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& e : ev_) {
      if (e.starts_with(prefix)) out.push_back(e.substr(prefix.size()));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ev_;
};

// A child process started with /bin/sh -c, killed when the value goes.
struct Process {
  pid_t pid = -1;
  explicit Process(const std::string& cmd) {
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Process() { Stop(); }
  void Stop() {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    int st;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      ::usleep(20000);
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    pid = -1;
  }
};

// Waits until `ready()` holds, for as long as a busy machine may need to
// start the peer `p`, which is what a readiness check that fails at once
// (a refused connection, say) needs instead of a count of tries. Gives up
// early when `p` has exited: it will never be ready then (it is reaped, and
// p.pid is -1). True when ready.
template <class F>
bool ReadyUnlessExited(Process& p, F ready, std::chrono::milliseconds wait = std::chrono::seconds(60)) {
  bool ok = false;
  (void)Eventually(
      [&] {
        if (ready()) return ok = true;
        if (p.pid <= 0) return true;
        if (::waitpid(p.pid, nullptr, WNOHANG) == p.pid) {
          p.pid = -1;
          return true;
        }
        return false;
      },
      wait);
  return ok;
}

}  // namespace testutil
