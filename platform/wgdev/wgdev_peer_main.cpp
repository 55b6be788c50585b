// lw_wgdev_peer: one tunnel end in a process of its own, for benchmarks and
// soak runs between two processes (the stack is one per process).
//
//   lw_wgdev_peer --key HEX --addr 10.77.0.1 --peer HEX --allowed 10.77.0.2/32
//                 [--port N] [--endpoint IP:PORT] [--keepalive S]
//                 [--serve-tcp PORT | --send-tcp IP:PORT --seconds S | --idle S]
// --serve-tcp accepts connections and discards their bytes; --send-tcp sends
// for S seconds and prints "tcp_flow <MB/s>"; --idle runs S seconds.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/wgdev/wgdev.h"

int main(int argc, char** argv) {
  net::IgnoreSIGPIPE();
  std::map<std::string, std::string> a;
  for (int i = 1; i + 1 < argc; i += 2) a[argv[i]] = argv[i + 1];
  auto need = [&](const char* k) {
    if (!a.count(k)) {
      fmt::print(stderr, "lw_wgdev_peer: missing {}\n", k);
      std::exit(2);
    }
    return a[k];
  };
  auto n = wgdev::NewNet(need("--addr"));
  if (!n) {
    fmt::print(stderr, "lw_wgdev_peer: {}\n", n.error().Text());
    return 1;
  }
  auto d = wgdev::NewDevice(*n);
  std::string cfg = fmt::format("private_key={}\nlisten_port={}\npublic_key={}\nallowed_ip={}\n", need("--key"),
                                a.count("--port") ? a["--port"] : "0", need("--peer"), need("--allowed"));
  if (a.count("--endpoint")) cfg += "endpoint=" + a["--endpoint"] + "\n";
  if (a.count("--keepalive")) cfg += "persistent_keepalive_interval=" + a["--keepalive"] + "\n";
  if (auto s = (*d)->IpcSet(cfg); !s) {
    fmt::print(stderr, "lw_wgdev_peer: {}\n", s.error().Text());
    return 1;
  }
  if (auto s = (*d)->Up(); !s) {
    fmt::print(stderr, "lw_wgdev_peer: {}\n", s.error().Text());
    return 1;
  }

  if (a.count("--serve-tcp")) {
    auto ep = net::Endpoint::Parse(need("--addr") + ":" + a["--serve-tcp"]);
    auto l = (*n)->ListenTCP(*ep);
    if (!l) {
      fmt::print(stderr, "lw_wgdev_peer: {}\n", l.error().Text());
      return 1;
    }
    fmt::print("ready\n");
    std::fflush(stdout);
    for (;;) {
      auto c = (*l)->Accept();
      if (!c) break;
      std::thread([c = *c] {
        std::vector<uint8_t> buf(65536);
        for (;;) {
          auto r = c->Read(buf);
          if (!r || *r == 0) break;
        }
        (void)c->Close();
      }).detach();
    }
  } else if (a.count("--send-tcp")) {
    double secs = std::stod(need("--seconds"));
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    net::ConnPtr c;
    for (int i = 0; i < 20 && !c; i++) {
      auto r = (*n)->Dial(ctx, "tcp", a["--send-tcp"]);
      if (r) c = *r;
      else std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!c) {
      fmt::print(stderr, "lw_wgdev_peer: could not connect\n");
      return 1;
    }
    std::vector<uint8_t> buf(65536, 0x5a);
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::duration<double>(secs);
    uint64_t sent = 0;
    while (std::chrono::steady_clock::now() < end) {
      auto w = c->Write(buf);
      if (!w) {
        fmt::print(stderr, "lw_wgdev_peer: {}\n", w.error().Text());
        return 1;
      }
      sent += *w;
    }
    double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fmt::print("tcp_flow {:.1f}\n", double(sent) / el / 1e6);
    (void)c->Close();
  } else {
    double secs = a.count("--idle") ? std::stod(a["--idle"]) : 3600;
    fmt::print("ready\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  }
  (*d)->Close();
  (*n)->Close();
  return 0;
}
