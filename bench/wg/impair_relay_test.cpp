// The impairment relay, driven with real UDP sockets: it delays each way,
// loses a share of datagrams, drops what overflows its queue, and gives each
// client an upstream socket of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "tests/testutil.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long nothing may arrive before a test takes it that the relay has
// passed on everything it was given.
constexpr std::chrono::milliseconds kLastQuiet = 2000ms;

int UdpSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

void SendTo(int fd, uint16_t port, const std::string& data) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a), ssize_t(data.size()));
}

// Receives one datagram within `wait`; nullopt when none came.
std::optional<std::string> Recv(int fd, std::chrono::milliseconds wait, uint16_t* fromPort = nullptr) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, int(wait.count())) <= 0) return std::nullopt;
  char buf[2048];
  sockaddr_in a{};
  socklen_t l = sizeof a;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &l);
  if (n < 0) return std::nullopt;
  if (fromPort) *fromPort = ntohs(a.sin_port);
  return std::string(buf, size_t(n));
}

// An echo server on loopback (the far peer) and the relay in front of it.
class Relay : public ::testing::Test {
 protected:
  void TearDown() override {
    relay_.reset();
    stop_ = true;
    if (echo_.joinable()) echo_.join();
    if (efd_ >= 0) close(efd_);
  }

  void Start(const std::string& opts) {
    efd_ = UdpSocket();
    echo_ = std::thread([this] {
      while (!stop_) {
        pollfd p{efd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[2048];
        sockaddr_in a{};
        socklen_t l = sizeof a;
        ssize_t n = recvfrom(efd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &l);
        if (n < 0) continue;
        {
          std::lock_guard lk(mu_);
          sources_.insert(ntohs(a.sin_port));
          echoed_++;
        }
        sendto(efd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&a), l);
      }
    });
    relay_ = std::make_unique<testutil::Process>(
        fmt::format("exec {}/bench/lw_wg_impair --listen 127.0.0.1:0 --target 127.0.0.1:{} --seed 7 {} >{} 2>{}",
                    LW_BINARY_DIR, PortOf(efd_), opts, dir_ / "out", dir_ / "err"));
    ASSERT_TRUE(testutil::ReadyUnlessExited(*relay_, [&] { return ReadFile("out").starts_with("ready "); }))
        << ReadFile("err");
    port_ = uint16_t(std::stoi(ReadFile("out").substr(6)));
  }

  std::string ReadFile(const std::string& name) {
    std::ifstream f(dir_ / name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Stops the relay and returns its counters per direction ("up.lost", ...).
  std::map<std::string, double> Report() {
    relay_->Stop();
    std::map<std::string, double> m;
    std::string err = ReadFile("err");
    std::regex line(R"(lw_wg_impair: (up|down) relayed=(\d+) lost=(\d+) overflow=(\d+) max_gap_ms=([\d.]+))");
    for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) {
      std::string d = (*it)[1];
      m[d + ".relayed"] = std::stod((*it)[2]);
      m[d + ".lost"] = std::stod((*it)[3]);
      m[d + ".overflow"] = std::stod((*it)[4]);
      m[d + ".max_gap_ms"] = std::stod((*it)[5]);
    }
    return m;
  }

  testutil::TempDir dir_{"impair"};
  std::unique_ptr<testutil::Process> relay_;
  int efd_ = -1;
  std::thread echo_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<uint16_t> sources_;
  size_t echoed_ = 0;
  uint16_t port_ = 0;
};

TEST_F(Relay, DelaysEachWayAndAnswersFromItsOwnPort) {
  ASSERT_NO_FATAL_FAILURE(Start("--delay-ms 25"));
  int c = UdpSocket();
  auto t = Clock::now();
  SendTo(c, port_, "ping");
  uint16_t from = 0;
  auto r = Recv(c, 30000ms, &from);
  auto rtt = Clock::now() - t;
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "ping");
  EXPECT_EQ(from, port_) << "the client sees the relay, not the far peer";
  EXPECT_GE(rtt, 50ms) << "25 ms each way";
  close(c);
}

TEST_F(Relay, LosesItsShareEachWay) {
  ASSERT_NO_FATAL_FAILURE(Start("--loss 0.3"));
  int c = UdpSocket();
  const int n = 400;
  int back = 0;
  for (int i = 0; i < n; i += 50) {  // in batches every buffer holds
    for (int j = i; j < i + 50; j++) SendTo(c, port_, fmt::format("{:0>600}", j));
    // What comes late is counted with the next batch; after the last, the
    // relay's count must be complete, so the quiet that ends it is long
    // enough for a relay a busy machine held up.
    while (Recv(c, i + 50 < n ? 200ms : kLastQuiet)) back++;
  }
  close(c);
  // 70% survive each way: about 49% come back (400 samples: within ±7%).
  EXPECT_GT(back, n * 42 / 100);
  EXPECT_LT(back, n * 56 / 100);
  auto m = Report();
  EXPECT_EQ(m["up.relayed"] + m["up.lost"], n);
  EXPECT_EQ(m["down.relayed"], back);
  EXPECT_EQ(m["up.overflow"], 0);
  EXPECT_LT(m["up.max_gap_ms"], 5000) << "datagrams of 600 bytes count as data";
}

// Two stacks compared on the path must meet the same losses: after a report
// the relay loses the same data datagrams again, even when other traffic
// (acknowledgements, keepalives) now runs between them.
TEST_F(Relay, RepeatsItsLossesAfterEachReport) {
  ASSERT_NO_FATAL_FAILURE(Start("--loss 0.3"));
  int c = UdpSocket();
  auto round = [&](bool withSmall) {
    std::set<std::string> back;
    for (int i = 0; i < 200; i += 50) {
      for (int j = i; j < i + 50; j++) {
        SendTo(c, port_, fmt::format("{:0>600}", j));
        if (withSmall) SendTo(c, port_, fmt::format("small {}", j));
      }
      // The relay must be done with a round before the report restarts its
      // losses: the quiet that ends the last batch is long.
      while (auto r = Recv(c, i + 50 < 200 ? 200ms : kLastQuiet))
        if (r->size() == 600) back.insert(*r);
    }
    return back;
  };
  auto first = round(false);
  ::kill(relay_->pid, SIGUSR1);
  ASSERT_TRUE(testutil::Eventually([&] { return ReadFile("err").find("lw_wg_impair: down") != std::string::npos; }));
  auto second = round(true);
  close(c);
  EXPECT_LT(first.size(), 150u) << "about half are lost on the way out or back";
  EXPECT_EQ(first, second);
}

TEST_F(Relay, DropsWhatOverflowsItsQueue) {
  // The whole burst reaches the relay long before the first of it leaves,
  // even when a busy machine holds up the sender.
  ASSERT_NO_FATAL_FAILURE(Start("--delay-ms 1000 --queue 10"));
  int c = UdpSocket();
  for (int i = 0; i < 50; i++) SendTo(c, port_, fmt::format("{}", i));
  std::vector<std::string> got;
  while (got.size() < 10) {  // a second each way, later on a busy machine
    auto r = Recv(c, 30000ms);
    if (!r) break;
    got.push_back(*r);
  }
  while (auto r = Recv(c, 500ms)) got.push_back(*r);  // and nothing behind them
  close(c);
  ASSERT_EQ(got.size(), 10u) << "the first ten fit, the rest were dropped";
  for (int i = 0; i < 10; i++) EXPECT_EQ(got[size_t(i)], fmt::format("{}", i)) << "in order";
  auto m = Report();
  EXPECT_EQ(m["up.overflow"], 40);
}

TEST_F(Relay, EachClientGetsAnUpstreamOfItsOwn) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  int a = UdpSocket(), b = UdpSocket();
  SendTo(a, port_, "a");
  SendTo(b, port_, "b");
  EXPECT_EQ(Recv(a, 30000ms).value_or(""), "a");
  EXPECT_EQ(Recv(b, 30000ms).value_or(""), "b");
  close(a);
  close(b);
  std::lock_guard lk(mu_);
  EXPECT_EQ(sources_.size(), 2u);
}

}  // namespace
