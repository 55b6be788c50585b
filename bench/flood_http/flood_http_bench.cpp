// The HTTP server under a connection flood, with its default cap after the
// open-file limit is raised as the program does at start: a separate process
// opens connections past the cap while a well-behaved client, admitted
// before, keeps making requests on its kept-alive connection.
//   flood.http_held            connections the server held at the cap
//   flood.http_probe_p99_ms    the well-behaved client's p99 during the flood
//   flood.http_rss_per_conn_kib  resident memory per held connection
#include <cstdio>
#include <thread>

#include "base/fdlimit.h"
#include "platform/http/http.h"
#include "tests/flood.h"

namespace {

bool request(net::Conn& c, std::string& buf) {
  if (!c.Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
  c.SetReadDeadline(base::Clock::now() + std::chrono::seconds(10));
  uint8_t tmp[4096];
  for (;;) {
    auto e = buf.find("\r\n\r\n");
    if (e != std::string::npos && buf.size() >= e + 4 + 13) {
      bool ok = buf.starts_with("HTTP/1.1 200");
      buf.erase(0, e + 4 + 13);
      return ok;
    }
    auto n = c.Read(tmp);
    if (!n || *n == 0) return false;
    buf.append(reinterpret_cast<char*>(tmp), *n);
  }
}

}  // namespace

int main() {
  net::IgnoreSIGPIPE();
  if (auto r = base::RaiseOpenFileLimit(); !r) std::fprintf(stderr, "%s\n", r.error().Text().c_str());
  auto ln = net::ListenTCP("127.0.0.1:0");
  if (!ln) {
    std::fprintf(stderr, "%s\n", ln.error().Text().c_str());
    return 1;
  }
  std::string addr = (*ln)->Addr();
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  http::Server srv(http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("Hello, world!"); }));
  std::thread serving([&] { (void)srv.Serve(*ln); });
  const size_t cap = srv.MaxConns();

  auto good = net::DialTCP(addr, std::chrono::seconds(2));
  std::string gbuf;
  if (!good || !request(**good, gbuf)) {
    std::fprintf(stderr, "the well-behaved client was not answered\n");
    return 1;
  }
  // Warm up, then take the resting level.
  for (int i = 0; i < 2000; i++) (void)request(**good, gbuf);
  size_t rss0 = flood::RssKiB();

  flood::Probe probe([&] { return request(**good, gbuf); });
  size_t held = 0, rssAtCap = 0, refused = 0;
  {
    // A quarter more than the cap, all stalled half-way through a request head.
    int n = static_cast<int>(cap + cap / 4);
    flood::Holder flood("127.0.0.1", port, n, "GET / HTTP/1.1\r\nHost: x\r\n");
    const size_t past = static_cast<size_t>(flood.Opened()) - (cap - 1);
    flood::WaitFor([&] { return srv.RefusedConns() >= past; }, std::chrono::seconds(30));
    held = srv.ActiveConns();
    refused = srv.RefusedConns();
    rssAtCap = flood::RssKiB();
    // Keep probing a little longer at the cap.
    size_t at = probe.Answered();
    flood::WaitFor([&] { return probe.Answered() > at + 2000; }, std::chrono::seconds(5));
    std::fprintf(stderr, "cap %zu, opened %d, refused %zu, probe failures %zu\n", cap, flood.Opened(), refused,
                 probe.Failed());
    std::fflush(stderr);
  }
  probe.Stop();
  std::printf("bench: flood.http_held %zu conns\n", held);
  std::printf("bench: flood.http_probe_p99_ms %.3f ms\n", probe.PercentileMs(99));
  std::printf("bench: flood.http_rss_per_conn_kib %.1f KiB\n",
              held > 1 ? static_cast<double>(rssAtCap - rss0) / static_cast<double>(held - 1) : 0.0);
  srv.Close();
  serving.join();
  return 0;
}
