// The interface over SSH, measured with OpenSSH's client against the driver
// (the real interface on a stand-in App):
//   ssh.session_start_ms               connect, log in and first frame drawn, median of 10
//   ssh.sessions_50_rss_per_session    the server's resident memory per session with 50 attached
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The footer of the first frame (the Join tab's bar ends with "q restart").
constexpr const char* kFrameMark = "restart";

// The -1 defaults mark a child that was not started: spawn returns them when a pipe cannot be
// made.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;  // our ends of its standard input and output
};

// Runs argv with its input and output on pipes and its errors in errFile. Close-on-exec keeps our
// pipe ends out of children started later; without it another client would hold a copy of this
// one's input, and closing ours in end would not be seen as end of input. dup2 clears the flag on
// descriptors 0 and 1, so those survive the exec.
Child spawn(const std::vector<std::string>& argv, const std::string& errFile) {
  int i[2], o[2];
  if (::pipe2(i, O_CLOEXEC) != 0 || ::pipe2(o, O_CLOEXEC) != 0) return {};
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(i[0], 0);
    ::dup2(o[1], 1);
    // Append mode lets all clients share one log without overwriting each other's lines.
    int e = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (e >= 0) ::dup2(e, 2);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  ::close(i[0]);
  ::close(o[1]);
  c.in = i[1];
  c.out = o[0];
  return c;
}

// Reads the child's output until `mark` shows or the time is up.
bool waitFor(const Child& c, const std::string& mark, std::chrono::seconds limit) {
  // Everything read is kept, so a mark split over two reads, "rest" then "art", is still found.
  std::string seen;
  auto until = Clock::now() + limit;
  char buf[8192];
  while (Clock::now() < until) {
    pollfd p{c.out, POLLIN, 0};
    // Waiting in slices of 100 ms gets the deadline checked even when the child prints nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(c.out, buf, sizeof buf);
    // End of output means the child has gone, so this fails at once instead of using up the limit.
    if (n <= 0) return false;
    seen.append(buf, size_t(n));
    if (seen.find(mark) != std::string::npos) return true;
  }
  return false;
}

// Call once per child: the descriptors are closed but their numbers stay in the struct. A child
// still running after five seconds is killed.
void end(Child& c) {
  if (c.in >= 0) ::close(c.in);  // end of input ends the session
  int st;
  auto until = Clock::now() + std::chrono::seconds(5);
  while (::waitpid(c.pid, &st, WNOHANG) == 0) {
    if (Clock::now() > until) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &st, 0);
      break;
    }
    // Drain so the client never blocks on a full pipe while it closes.
    char buf[4096];
    pollfd p{c.out, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0 && ::read(c.out, buf, sizeof buf) <= 0) {
    }
  }
  ::close(c.out);
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // atol skips the blanks after the six characters of the label and stops at the unit: "VmRSS:
    // 5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int run(const std::string& dir) {
  if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/key").c_str()) != 0) return 1;
  std::filesystem::create_directories(dir + "/data/ssh");
  std::filesystem::copy_file(dir + "/key.pub", dir + "/data/ssh/authorized_keys");
  // Port 0 lets the kernel pick a free port, which is then read from the server's log.
  Child server = spawn({LW_SSH_TUI_DRIVER, dir + "/data", "127.0.0.1:0"}, dir + "/server.log");
  std::string port;
  // 200 tries 50 ms apart give the server about ten seconds.
  for (int i = 0; i < 200 && port.empty(); i++) {
    std::ifstream f(dir + "/server.log");
    std::string log((std::istreambuf_iterator<char>(f)), {});
    std::smatch m;
    // The space after the digits guards against a half-written line, where "401" could be taken
    // for 40123.
    if (std::regex_search(log, m, std::regex("tui on 127\\.0\\.0\\.1:(\\d+) "))) port = m[1];
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (port.empty()) {
    std::fprintf(stderr, "ssh bench: the server did not start\n");
    return 1;
  }
  // The user's own ssh configuration and known hosts are kept out, and BatchMode makes a failed
  // login end instead of prompting. -tt forces a terminal although the input is a pipe.
  std::vector<std::string> client = {"ssh", "-F", "/dev/null", "-i", dir + "/key", "-o", "IdentitiesOnly=yes",
                                     "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                     "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "-p", port, "-tt",
                                     "bench@127.0.0.1"};
  int rc = 0;

  std::vector<double> ms;
  for (int i = 0; i < 10; i++) {
    auto t0 = Clock::now();
    Child c = spawn(client, dir + "/client.log");
    bool ok = waitFor(c, kFrameMark, std::chrono::seconds(20));
    // The clock stops before end, so closing the session is not counted.
    auto t1 = Clock::now();
    end(c);
    if (!ok) {
      std::fprintf(stderr, "ssh bench: no first frame\n");
      rc = 1;
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    std::printf("bench: ssh.session_start_ms %.1f ms\n", (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2);
  }

  // Taken after the timed sessions, so memory the server kept from them is in the baseline and not
  // charged to the 50.
  long before = rssKiB(server.pid);
  std::vector<Child> held;
  int drawn = 0;
  for (int i = 0; i < 50 && rc == 0; i++) {
    held.push_back(spawn(client, dir + "/client.log"));
    if (waitFor(held.back(), kFrameMark, std::chrono::seconds(30))) drawn++;
  }
  long with = rssKiB(server.pid);
  // The divisor is fixed, so a figure is printed only if every session drew: 20000 KiB before and
  // 45000 with them gives 500.
  if (drawn == 50) {
    std::printf("bench: ssh.sessions_50_rss_per_session %.1f KiB\n", double(with - before) / 50.0);
  } else if (rc == 0) {
    std::fprintf(stderr, "ssh bench: %d of 50 sessions drew a frame\n", drawn);
    rc = 1;
  }
  for (auto& c : held) end(c);
  ::kill(server.pid, SIGTERM);
  int st;
  ::waitpid(server.pid, &st, 0);
  return rc;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/lw-bench-ssh-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  int rc = run(tmpl);
  // With an error code remove_all reports failure without throwing, and the result of the run
  // stands.
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}
