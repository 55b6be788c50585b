// Test helpers: wireguard-go peers in network namespaces (through the shared
// wg-peer.sh script) and moving the calling thread into a namespace.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace wgtest {

// shared/ sits beside the clone (one level further up for a worktree).
inline std::string PeerScript() {
  const char* src = std::getenv("LW_SOURCE_DIR");
  std::string root = src ? src : LW_SOURCE_DIR;
  for (const char* up : {"/../shared", "/../../shared"}) {
    std::string p = root + up + "/tools/wg-peer.sh";
    if (access(p.c_str(), R_OK) == 0) return p;
  }
  return root + "/../shared/tools/wg-peer.sh";
}

// Why real-peer tests cannot run here, or empty when they can.
inline std::string PeerSkipReason() {
  if (geteuid() != 0) return "needs root for network namespaces and wireguard-go";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  if (access("/usr/bin/wireguard-go", X_OK) != 0) return "needs wireguard-go";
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

// One wireguard-go peer; taken down when destroyed.
class GoPeer {
 public:
  explicit GoPeer(std::string name) : name_(std::move(name)) { Run(fmt::format("bash {} down {} >/dev/null 2>&1", PeerScript(), name_)); }
  ~GoPeer() { Run(fmt::format("bash {} down {} >/dev/null 2>&1", PeerScript(), name_)); }
  bool Up(const std::string& args) {
    return Run(fmt::format("bash {} up {} {} >/dev/null", PeerScript(), name_, args)) == 0;
  }
  std::string Wg(const std::string& args) const {
    return Capture(fmt::format("ip netns exec {} wg {} 2>&1", name_, args));
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

}  // namespace wgtest
