// Test helpers: wireguard-go peers in network namespaces (through the
// project's tests/wg/peer.sh) and moving the calling thread into a namespace.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "tests/testutil.h"

namespace wgtest {

inline std::string PeerScript() {
  const char* src = std::getenv("LW_SOURCE_DIR");
  return std::string(src ? src : LW_SOURCE_DIR) + "/tests/wg/peer.sh";
}

// Why tests that make network namespaces and TUN devices cannot run here, or
// empty when they can. Use with LW_REQUIRE_PEER, so CI fails instead.
inline std::string NetnsMissing() {
  if (geteuid() != 0) return "needs root for network namespaces";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  return "";
}

// The same for tests that also run a wireguard-go peer.
inline std::string PeerMissing() {
  if (auto why = NetnsMissing(); !why.empty()) return why;
  if (access("/usr/bin/wireguard-go", X_OK) != 0) return "needs wireguard-go";
  if (access("/usr/bin/wg", X_OK) != 0) return "needs wireguard-tools";
  if (access(PeerScript().c_str(), R_OK) != 0) return "needs " + PeerScript();
  return "";
}

inline int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

inline std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// Moves the calling thread into namespace `name` until destroyed.
class InNetns {
 public:
  explicit InNetns(const std::string& name) {
    self_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
  }
  ~InNetns() {
    if (self_ >= 0) {
      setns(self_, CLONE_NEWNET);
      close(self_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int self_ = -1;
  bool ok_ = false;
};

// One wireguard-go peer in a namespace of its own, named from `prefix` (at
// most 9 bytes) and unique to this process, so suites running side by side
// never take down each other's peers. Taken down when destroyed.
class GoPeer {
 public:
  explicit GoPeer(const std::string& prefix) : name_(testutil::UniqueName(prefix)) {}
  ~GoPeer() { Run(fmt::format("bash {} down {} >/dev/null 2>&1", PeerScript(), name_)); }
  GoPeer(const GoPeer&) = delete;
  GoPeer& operator=(const GoPeer&) = delete;
  bool Up(const std::string& args) {
    return Run(fmt::format("bash {} up {} {} >/dev/null", PeerScript(), name_, args)) == 0;
  }
  // Runs `wg SUBCOMMAND NAME ARGS` in the peer's namespace ("show", "endpoints").
  std::string Wg(const std::string& subcommand, const std::string& args) const {
    return Capture(fmt::format("ip netns exec {0} wg {1} {0} {2} 2>&1", name_, subcommand, args));
  }
  // The namespace's and the interface's name.
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

}  // namespace wgtest
