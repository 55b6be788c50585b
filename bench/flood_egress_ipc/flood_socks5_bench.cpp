// The SOCKS5 egress with its default caps, flooded by one client (a separate
// process holding twice the overall cap of idle connections) while another
// client, from another address, keeps making requests through it: a SOCKS5
// CONNECT by name to a loopback web server and one HTTP request each.
// Prints the connections held at the cap, the probe's 99th percentile and the
// resident memory each held connection costs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "base/fdlimit.h"
#include "chain/egress.h"
#include "chain/test_util.h"
#include "tests/flood.h"

using namespace std::chrono_literals;

namespace {

// One request as a well-behaved client from 127.0.0.2 makes it.
bool request(uint16_t egressPort, uint16_t webPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  timeval tv{5, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);  // a stuck read then fails the request
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &src.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  dst.sin_port = htons(egressPort);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return false;
  std::string host = "localhost";
  std::string req = {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, char(host.size())};
  req += host;
  req += char(webPort >> 8);
  req += char(webPort & 0xff);
  req += "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != ssize_t(req.size())) return false;
  std::string got;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  // Method reply, CONNECT reply (success), then the web server's answer.
  return got.size() > 12 && got[3] == 0x00 && got.ends_with("hello");
}

}  // namespace

int main() {
  (void)base::RaiseOpenFileLimit();  // as the program does at start
  chain::testutil::HelloWeb web;
  uint16_t webPort = uint16_t(std::stoi(web.Port()));

  chain::Egress srv("10.201.0.1", *chain::Prefix::Parse(chain::kDefaultChainNet));
  srv.negotiateLimit = 120s;  // the flood stays for the whole run
  auto ln = *net::ListenTCP("127.0.0.1:0");
  uint16_t port = uint16_t(std::stoi(ln->Addr().substr(ln->Addr().rfind(':') + 1)));
  std::thread serve([&] {
    srv.ServeEgress(base::Context::Background(), ln, [](const net::Endpoint& ip) { return ip.IsLoopback(); });
  });

  // Warm up, then the resting figures.
  for (int i = 0; i < 20; ++i) (void)request(port, webPort);  // warm-up: answers are not counted
  flood::WaitFor([&] { return srv.egressLoad().active == 0 && srv.egressLoad().lookups == 0; }, 10s);
  // The same client with no flood, for comparison.
  double restP99 = -1;
  {
    flood::Probe probe([&] { return request(port, webPort); });
    flood::WaitFor([&] { return probe.Answered() + probe.Failed() >= 1000; }, 60s);
    probe.Stop();
    restP99 = probe.PercentileMs(99);
  }
  size_t rssRest = flood::RssKiB();

  size_t cap = srv.egressLoad().cap;  // the default, for the flood's size
  size_t held = 0, rssFlood = 0;
  double p99 = -1;
  size_t answered = 0, failed = 0;
  {
    flood::Holder holder("127.0.0.1", port, int(2 * cap));
    flood::WaitFor([&] { return srv.egressLoad().active + srv.egressLoad().atCap >= uint64_t(holder.Opened()); }, 60s);
    held = srv.egressLoad().active;
    rssFlood = flood::RssKiB();
    flood::Probe probe([&] { return request(port, webPort); });
    flood::WaitFor([&] { return probe.Answered() + probe.Failed() >= 1000; }, 60s);
    probe.Stop();
    p99 = probe.PercentileMs(99);
    answered = probe.Answered();
    failed = probe.Failed();
  }
  std::fprintf(stderr, "flood: %zu held of %zu, %llu closed at the cap; probe %zu answered, %zu failed\n", held,
               2 * cap, static_cast<unsigned long long>(srv.egressLoad().atCap), answered, failed);
  std::printf("bench: flood.socks5_held %zu conns\n", held);
  std::printf("bench: flood.socks5_probe_p99_ms %.2f ms\n", p99);
  std::printf("bench: flood.socks5_probe_rest_p99_ms %.2f ms\n", restP99);
  std::printf("bench: flood.socks5_rss_per_conn_kib %.1f KiB\n",
              held ? double(rssFlood > rssRest ? rssFlood - rssRest : 0) / double(held) : 0.0);

  srv.Stop();
  serve.join();
  return failed == 0 ? 0 : 1;
}
