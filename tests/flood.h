// Helpers for flood tests and benchmarks of any server: the process's own
// threads, descriptors and memory from /proc/self, a separate process that
// opens and holds many TCP connections (so the server's descriptor count is
// its own), and a probe that keeps timing a well-behaved client meanwhile.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil.h"

extern char** environ;

namespace flood {

using Clock = std::chrono::steady_clock;

// Threads of this process.
inline size_t Threads() { return testutil::ThreadCount(); }
// Open descriptors of this process (the one reading the folder included).
inline size_t Fds() { return testutil::FdCount(); }
// Resident memory of this process.
inline size_t RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoul(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Polls `pred` until it holds or `limit` passes; returns its last value.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return testutil::Eventually(pred, limit);
}

// A python3 process that opens `n` TCP connections to host:port (sending
// `greeting` on each, if any) and holds them until it is destroyed. It can
// report how many the server has closed since.
class Holder {
 public:
  Holder(const std::string& host, int port, int n, const std::string& greeting = "") {
    static const char* script = R"PY(
import resource, select, socket, sys
host, port, n, greeting = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4].encode()
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
socks, failed = [], 0
for _ in range(n):
    s = socket.socket(socket.AF_INET6 if ':' in host else socket.AF_INET)
    s.settimeout(5)
    try:
        s.connect((host, port))
        if greeting:
            s.sendall(greeting)
    except OSError:
        failed += 1
        s.close()
        continue
    s.setblocking(False)
    socks.append(s)
print("opened", len(socks), failed, flush=True)
closed = set()
for line in sys.stdin:
    for i, s in enumerate(socks):
        if i in closed:
            continue
        try:
            while True:
                d = s.recv(65536)
                if not d:
                    closed.add(i)
                    break
        except BlockingIOError:
            pass
        except OSError:
            closed.add(i)
    print("closed", len(closed), flush=True)
)PY";
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string ns = std::to_string(n), ps = std::to_string(port);
    const char* py = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<char*> argv = {const_cast<char*>(py),
                               const_cast<char*>("-c"),
                               const_cast<char*>(script),
                               const_cast<char*>(host.c_str()),
                               const_cast<char*>(ps.c_str()),
                               const_cast<char*>(ns.c_str()),
                               const_cast<char*>(greeting.c_str()),
                               nullptr};
    if (::posix_spawnp(&pid_, py, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    auto l = readLine(std::chrono::seconds(120));
    if (std::sscanf(l.c_str(), "opened %d %d", &opened_, &failed_) != 2) opened_ = failed_ = -1;
  }
  ~Holder() {
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Connections opened (the server's kernel completed the handshake), and
  // those whose connect failed; -1 when the holder did not start.
  int Opened() const { return opened_; }
  int Failed() const { return failed_; }
  // How many of the held connections the server has closed by now.
  int ClosedByServer() {
    if (toChild_ < 0 || ::write(toChild_, "count\n", 6) != 6) return -1;
    int n = -1;
    if (std::sscanf(readLine(std::chrono::seconds(30)).c_str(), "closed %d", &n) != 1) return -1;
    return n;
  }

 private:
  std::string readLine(std::chrono::seconds limit) {
    std::string line;
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      pollfd p{fromChild_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char ch;
      if (::read(fromChild_, &ch, 1) != 1) break;
      if (ch == '\n') return line;
      line += ch;
    }
    return line;
  }
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
  int opened_ = -1, failed_ = -1;
};

// Runs `once` (one request of a well-behaved client, true when answered
// right) again and again on a thread of its own until Stop, timing each.
class Probe {
 public:
  explicit Probe(std::function<bool()> once) : once_(std::move(once)) {
    th_ = std::thread([this] {
      while (!stop_) {
        auto t0 = Clock::now();
        bool ok = once_();
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        std::lock_guard l(mu_);
        (ok ? micros_ : failedMicros_).push_back(us);
      }
    });
  }
  ~Probe() { Stop(); }
  void Stop() {
    stop_ = true;
    if (th_.joinable()) th_.join();
  }
  size_t Answered() {
    std::lock_guard l(mu_);
    return micros_.size();
  }
  size_t Failed() {
    std::lock_guard l(mu_);
    return failedMicros_.size();
  }
  // The p-th percentile (0-100) of answered requests, in milliseconds.
  double PercentileMs(double p) {
    std::lock_guard l(mu_);
    if (micros_.empty()) return -1;
    std::vector<int64_t> v = micros_;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return static_cast<double>(v[std::min(i, v.size() - 1)]) / 1000.0;
  }

 private:
  std::function<bool()> once_;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::mutex mu_;
  std::vector<int64_t> micros_, failedMicros_;
};

}  // namespace flood
