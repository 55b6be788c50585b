// Joining in the world: two instances of the core, a host in the host
// namespace (registered with the node, its hub behind the router with an
// ACME certificate, its relay on the node's relay port) and a joiner in the
// joiner namespace, each with a data folder of its own, driven through their
// commands and events (lw_world_peer). Traffic goes through the joiner's
// local port to the world's echo service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/world/world.h"

namespace worldtest {
namespace {

// A running lw_world_peer: commands through a named pipe (made before the
// peer starts, held open so that it never sees the end of its input), its
// lines in its log.
class Peer {
 public:
  Peer(std::string name, std::string fifo) : name_(std::move(name)), fifo_(std::move(fifo)) {
    ::unlink(fifo_.c_str());
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    fd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~Peer() {
    Stop();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(fifo_.c_str());
  }
  void Cmd(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(fd_, l.data(), l.size()), ssize_t(l.size()));
  }
  void Run(std::unique_ptr<testutil::Process> p) { proc_ = std::move(p); }
  void Stop() { proc_.reset(); }
  const std::string& Name() const { return name_; }
  const std::string& Fifo() const { return fifo_; }

 private:
  std::string name_, fifo_;
  int fd_ = -1;
  std::unique_ptr<testutil::Process> proc_;
};

// The rest of the first line of `log` that starts with `prefix`, or "".
std::string LineAfter(const std::string& log, const std::string& prefix) {
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string_view line(log.data() + at, end - at);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    at = end + 1;
  }
  return "";
}

TEST_F(World, TwoInstancesJoinByRelayAndDataChannel) {
  const std::string dir = dir_->path;
  auto startPeer = [&](Peer& p, const std::string& who, const std::string& args, const std::string& env = "") {
    p.Run(Start(who, p.Name(),
                fmt::format("exec {}{}/lw_world_peer {}/{} {} <{}", env.empty() ? "" : "env " + env + " ", Bin(), dir,
                            p.Name(), args, Q(p.Fifo()))));
  };
  // One round through the joiner's local port; the reply, or "" when none came.
  auto round = [&](const std::string& mode, int port, const std::string& payload) {
    return LocalPortRound(mode, port, payload);
  };
  auto invite = [&](Peer& host, int ch) {
    host.Cmd(fmt::format("invite {}", ch));
    const std::string prefix = fmt::format("invite {} ", ch);
    EXPECT_TRUE(WaitLog(host.Name(), prefix)) << Log(host.Name());
    return LineAfter(Log(host.Name()), prefix);
  };
  // Joins `ch` with `token` and admits the request on the host; the local port.
  auto joinAdmitted = [&](Peer& host, Peer& joiner, int ch, const std::string& token) {
    joiner.Cmd("join " + token);
    const std::string req = fmt::format("request {} ", ch);
    EXPECT_TRUE(WaitLog(host.Name(), req)) << Log(host.Name()) << Log(joiner.Name());
    host.Cmd(fmt::format("admit {} {}", ch, LineAfter(Log(host.Name()), req)));
    const std::string joined = fmt::format("joined {} ", ch);
    EXPECT_TRUE(WaitLog(joiner.Name(), joined)) << Log(joiner.Name()) << Log(host.Name());
    std::string rest = LineAfter(Log(joiner.Name()), joined);
    return rest.empty() ? 0 : std::stoi(rest);
  };

  const std::string domain = "host.world.test";
  Publish("host", "join-host", domain);
  Peer host("join-host", dir + "/join-host.cmd");
  startPeer(host, "host",
            fmt::format("{} --channel 1={} --channel 2={} --channel 3={} --p2p 2 --p2p 3", domain, env_["ECHO_ADDR"],
                        env_["ECHO_ADDR"], env_["ECHO_ADDR"]));
  ASSERT_TRUE(WaitLog("join-host", "router up")) << Log("join-host");
  ASSERT_TRUE(WaitLog("join-host", "relay up")) << Log("join-host");
  auto k = Host("joiner", "join-joiner", "keygen");
  ASSERT_EQ(k.status, 0) << k.out;
  Peer joiner("join-joiner", dir + "/join-joiner.cmd");
  startPeer(joiner, "joiner", "--silence 3000");

  // Channel 1 forbids peer-to-peer: admission by the host's user, then UDP
  // and TCP both ways through the relay port on the node.
  const std::string relayToken = invite(host, 1);
  ASSERT_FALSE(relayToken.empty());
  const int relayPort = joinAdmitted(host, joiner, 1, relayToken);
  ASSERT_GT(relayPort, 0);
  EXPECT_NE(Log("join-joiner").find("joined 1 " + std::to_string(relayPort) + " p2p=0"), std::string::npos);
  EXPECT_EQ(round("udp", relayPort, "over-the-relay"), "over-the-relay") << Log("join-joiner");
  EXPECT_EQ(round("tcp", relayPort, "tcp-over-the-relay"), "tcp-over-the-relay") << Log("join-joiner");
  // A client that shuts down its sending side after the request (nc -N)
  // still gets the whole answer and then the end of the stream.
  EXPECT_EQ(round("tcp-half-close", relayPort, "half-closed-over-the-relay"), "half-closed-over-the-relay");

  // Chat both ways.
  joiner.Cmd("chat 1 hello from the joiner");
  EXPECT_TRUE(WaitLog("join-host", ": hello from the joiner")) << Log("join-host");
  host.Cmd("chat 1 hello from the host");
  EXPECT_TRUE(WaitLog("join-joiner", "chat 1 ")) << Log("join-joiner");
  EXPECT_NE(Log("join-joiner").find(": hello from the host"), std::string::npos) << Log("join-joiner");

  // Channel 2 allows it: the data channel opens between the two namespaces
  // and carries the traffic.
  const int dcPort = joinAdmitted(host, joiner, 2, invite(host, 2));
  ASSERT_GT(dcPort, 0);
  EXPECT_TRUE(WaitLog("join-host", "transport 2 p2p")) << Log("join-host") << Log("join-joiner");
  EXPECT_EQ(round("udp", dcPort, "over-the-data-channel"), "over-the-data-channel");
  EXPECT_EQ(round("tcp", dcPort, "tcp-over-a-data-channel"), "tcp-over-a-data-channel");
  EXPECT_EQ(round("tcp-half-close", dcPort, "half-closed-over-a-data-channel"), "half-closed-over-a-data-channel")
      << Log("join-host");

  // A joiner that does not trust the host's certificate authority is
  // refused at the dial.
  auto k2 = Host("joiner", "join-stranger", "keygen");
  ASSERT_EQ(k2.status, 0) << k2.out;
  Peer stranger("join-stranger", dir + "/join-stranger.cmd");
  startPeer(stranger, "joiner", "", "LANTERNWEIR_EXTRA_CA=");
  stranger.Cmd("join " + relayToken);
  EXPECT_TRUE(WaitLog("join-stranger", "denied dial " + domain + ": ")) << Log("join-stranger");

  // A joiner whose STUN server never answers (a documentation address no
  // route leads to) still joins a channel that allows peer-to-peer: its
  // offer goes out with the candidates it has, and the relay carries its
  // traffic from the start.
  auto k3 = Host("joiner", "join-nostun", "keygen");
  ASSERT_EQ(k3.status, 0) << k3.out;
  Peer nostun("join-nostun", dir + "/join-nostun.cmd");
  startPeer(nostun, "joiner", "", "LANTERNWEIR_STUN_SERVERS=stun:192.0.2.1:3478");
  const int nostunPort = joinAdmitted(host, nostun, 3, invite(host, 3));
  ASSERT_GT(nostunPort, 0) << Log("join-nostun");
  EXPECT_NE(Log("join-nostun").find("joined 3 " + std::to_string(nostunPort) + " p2p=1"), std::string::npos);
  EXPECT_EQ(round("udp", nostunPort, "no-stun-udp"), "no-stun-udp") << Log("join-nostun");
  EXPECT_EQ(round("tcp", nostunPort, "no-stun-tcp"), "no-stun-tcp") << Log("join-nostun");
  nostun.Cmd("leave 3");
  nostun.Stop();

  // A kick: the joiner is told and its traffic on that channel stops.
  const std::string key = LineAfter(Log("join-host"), "request 1 ");
  host.Cmd("kick 1 " + key.substr(0, key.find(' ')));
  EXPECT_TRUE(WaitLog("join-joiner", "kicked 1")) << Log("join-joiner");
  EXPECT_EQ(round("udp", relayPort, "after-the-kick"), "");

  // Pausing channel 2 ends its session; once it is active again the joiner,
  // a member now, is admitted at once.
  host.Cmd("toggle 2");
  EXPECT_TRUE(WaitLog("join-joiner", "deactivated 2")) << Log("join-joiner");
  EXPECT_EQ(round("udp", dcPort, "after-the-pause"), "");
  host.Cmd("toggle 2");
  joiner.Cmd("join " + invite(host, 2));
  EXPECT_TRUE(::testutil::Eventually(
      [&] {
        const std::string log = Log("join-joiner");
        return log.find("joined 2 ") != log.rfind("joined 2 ");
      },
      std::chrono::seconds(45)))
      << Log("join-joiner");

  // The host goes away: the joiner hears nothing more and reports it lost.
  host.Stop();
  EXPECT_TRUE(WaitLog("join-joiner", "lost 2")) << Log("join-joiner");
  const std::string log = Log("join-joiner");
  EXPECT_EQ(log.find("lost 1"), std::string::npos) << "a kicked session is not lost:\n" << log;
}

}  // namespace
}  // namespace worldtest
