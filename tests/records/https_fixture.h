// Test helpers: a throw-away CA made with the openssl tool, and the loopback
// HTTPS fixture (https_fixture.py) running as a child process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include "tests/testutil.h"

namespace lwtest {

inline std::string SourceDir() {
  const char* d = std::getenv("LW_SOURCE_DIR");
  if (d != nullptr && *d != 0) return d;
#ifdef LW_SOURCE_DIR
  return LW_SOURCE_DIR;
#else
  return ".";
#endif
}

// A fresh folder under the system temp folder, removed by the destructor.
struct TempDir : testutil::TempDir {
  TempDir() : testutil::TempDir("https") {}
};

inline int Sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The CA (ca.pem) and a server certificate for 127.0.0.1 and localhost
// (server.pem, server.key), all in `dir`. Returns false when openssl fails.
inline bool MakeTestCA(const std::string& dir) {
  std::string d = "'" + dir + "'";
  std::string ext = dir + "/ext.cnf";
  FILE* f = std::fopen(ext.c_str(), "w");
  if (f == nullptr) return false;
  std::fputs("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n", f);
  std::fclose(f);
  return Sh("cd " + d +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
            " -out ca.pem -days 2 -subj /CN=lanternweir-test-ca"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
            " >/dev/null 2>&1"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key"
            " -out server.csr -subj /CN=localhost >/dev/null 2>&1"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
            " -out server.pem -days 2 -extfile ext.cnf >/dev/null 2>&1") == 0;
}

// A child process whose first output line is its port; killed on destruction.
class Fixture {
 public:
  explicit Fixture(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(fds[0]);
    port_ = std::atoi(line.c_str());
  }
  ~Fixture() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  int Port() const { return port_; }
  std::string Base() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The HTTPS fixture with the certificate from MakeTestCA in `dir`.
inline std::vector<std::string> HTTPSFixtureArgs(const std::string& dir, const std::string& answers = "",
                                                 const std::string& log = "") {
  std::vector<std::string> a = {"python3", SourceDir() + "/tests/records/https_fixture.py", dir + "/server.pem",
                                dir + "/server.key"};
  if (!answers.empty()) a.push_back(answers);
  if (!log.empty()) a.push_back(log);
  return a;
}

}  // namespace lwtest
