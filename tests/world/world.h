// The world on one machine as a GoogleTest fixture: the first case of suite
// World brings the world up through world.sh (and it goes down after the
// last, or by itself when the test process dies), and the helpers run
// commands and programs in its parties' namespaces. End-to-end cases of any
// area join the suite with TEST_F(World, ...) in a *_test.cpp of this folder.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "tests/testutil.h"

namespace worldtest {

inline std::string Src() {
  const char* d = std::getenv("LW_SOURCE_DIR");
  return d && *d ? d : LW_SOURCE_DIR;
}
inline std::string Bin() {
  const char* d = std::getenv("LW_WORLD_BIN");
  return d && *d ? d : LW_WORLD_BIN;
}
// `s` as one shell word.
inline std::string App() {
  const char* d = std::getenv("LW_APP");
  return d && *d ? d : LW_APP;
}
inline std::string Q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Why the world cannot come up here, or empty when it can. Use with
// LW_REQUIRE_PEER, so CI fails instead.
inline std::string WorldMissing() {
  if (geteuid() != 0) return "needs root for network namespaces";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  for (const char* p : {"ip", "openssl", "python3", "pebble", "pebble-challtestsrv", "turnserver", "curl"})
    if (!testutil::Have(p)) return std::string("needs ") + p;
  return "";
}

// The command lines of the processes (this one aside) that name `text`, one
// a line: what a case that ends its programs must not leave behind.
inline std::string ProcessesNaming(const std::string& text) {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(getpid())) continue;
    std::string cmd;
    std::getline(std::ifstream(e.path() / "cmdline"), cmd, '\n');
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(text) != std::string::npos) out += pid + " " + cmd + "\n";
  }
  return out;
}

class World : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    why_ = WorldMissing();
    if (!why_.empty()) return;
    dir_ = new testutil::TempDir("world");
    auto r = Sh(fmt::format("up {} --owner {}", Q(dir_->path), getpid()));
    upOut_ = r.out;
    if (r.status != 0) return;
    std::ifstream f(dir_->path + "/env");
    for (std::string line; std::getline(f, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  static void TearDownTestSuite() {
    if (dir_ != nullptr) (void)Sh("down " + Q(dir_->path));
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    LW_REQUIRE_PEER(why_.empty(), why_);
    ASSERT_FALSE(env_.empty()) << "world.sh up failed:\n" << upOut_;
  }

  static testutil::Output Sh(const std::string& args) {
    return testutil::Run(fmt::format("LW_WORLD_BIN={} bash {}/tests/world/world.sh {} 2>&1", Q(Bin()), Q(Src()), args));
  }
  // Runs a shell command in WHO's namespace with the world's settings.
  static testutil::Output In(const std::string& who, const std::string& cmd) {
    return Sh(fmt::format("exec {} {} sh -c {}", Q(dir_->path), who, Q(cmd)));
  }
  static void Record(const std::string& name, const std::string& type, const std::string& data) {
    auto r = Sh(fmt::format("record {} {} {} {}", Q(dir_->path), name, type, Q(data)));
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // `lw_world_host CMD <run folder>/DATA REST` in WHO's namespace.
  static testutil::Output Host(const std::string& who, const std::string& data, const std::string& cmd,
                               const std::string& rest = "") {
    return In(who, fmt::format("{}/lw_world_host {} {}/{} {}", Bin(), cmd, dir_->path, data, rest));
  }
  // Makes an identity in `data` and publishes it in `domain`'s record.
  static std::string Publish(const std::string& who, const std::string& data, const std::string& domain) {
    auto k = Host(who, data, "keygen");
    EXPECT_EQ(k.status, 0) << k.out;
    std::string value = std::string(base::TrimSpace(k.out));
    Record("_lanternweir." + domain, "TXT", value);
    return value;
  }

  // A long-running program in WHO's namespace, its output in logs/NAME.log.
  static std::unique_ptr<testutil::Process> Start(const std::string& who, const std::string& name,
                                                  const std::string& cmd) {
    return std::make_unique<testutil::Process>(
        fmt::format("LW_WORLD_BIN={} bash {}/tests/world/world.sh exec {} {} sh -c {} >{} 2>&1", Q(Bin()), Q(Src()),
                    Q(dir_->path), who, Q(cmd), Q(LogPath(name))));
  }
  static std::string LogPath(const std::string& name) { return dir_->path + "/logs/" + name + ".log"; }
  static std::string Log(const std::string& name) {
    std::ifstream f(LogPath(name));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Waits for `word` in NAME's log.
  static bool WaitLog(const std::string& name, const std::string& word) {
    return testutil::Eventually([&] { return Log(name).find(word) != std::string::npos; }, std::chrono::seconds(45));
  }
  // The token a running lw_world_host printed.
  static base::Json Token(const std::string& name) {
    std::string log = Log(name);
    auto j = base::ParseJson(log.substr(6, log.find('\n') - 6));
    return j ? *j : base::Json();
  }

  // One round through a local port in the joiner's namespace, "udp", "tcp",
  // or "tcp-half-close" (the client shuts its sending side after the request
  // and reads to the end): the reply, or "" when none came.
  static std::string LocalPortRound(const std::string& mode, int port, const std::string& payload) {
    static constexpr const char* kScript = R"(import socket, sys
mode, port, payload = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()
if mode == "udp":
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(1)
    for _ in range(8):
        s.sendto(payload, ("127.0.0.1", port))
        try:
            print(s.recvfrom(65536)[0].decode()); sys.exit(0)
        except socket.timeout:
            pass
    sys.exit(1)
s = socket.create_connection(("127.0.0.1", port), timeout=10)
s.sendall(payload)
if mode == "tcp-half-close":
    s.shutdown(socket.SHUT_WR)
got = b""
while mode == "tcp-half-close" or len(got) < len(payload):
    b = s.recv(65536)
    if not b:
        break
    got += b
print(got.decode()); sys.exit(0 if got else 1)
)";
    const std::string script = dir_->path + "/lp.py";
    if (access(script.c_str(), R_OK) != 0) std::ofstream(script) << kScript;
    auto r = In("joiner", fmt::format("python3 {} {} {} {}", Q(script), mode, port, Q(payload)));
    return r.status == 0 ? std::string(base::TrimSpace(r.out)) : std::string();
  }

  static inline std::string why_, upOut_;
  static inline testutil::TempDir* dir_ = nullptr;
  static inline std::map<std::string, std::string> env_;
};

}  // namespace worldtest
