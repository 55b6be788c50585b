// lw_wgdev_peer: one tunnel end in a process of its own, for benchmarks and
// soak runs between two processes (the stack is one per process).
//
//   lw_wgdev_peer --key HEX --addr 10.77.0.1 --peer HEX --allowed 10.77.0.2/32
//                 [--port N] [--endpoint IP:PORT] [--keepalive S]
//                 [--serve-tcp PORT | --send-tcp IP:PORT (--seconds S | --bytes N) |
//                  --echo-tcp IP:PORT --bytes N | --idle S]
// --serve-tcp accepts connections and discards their bytes; --send-tcp sends
// for S seconds and prints "tcp_flow <MB/s>", or sends N bytes, half-closes,
// waits for the peer's close and prints "tcp_bytes <seconds>"; --echo-tcp
// sends N bytes to an echo server while reading them back and prints
// "tcp_echo <seconds>"; --idle runs S seconds.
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

// Runs one tunnel end from command-line options: it builds the stack, attaches a device,
// configures it, brings it up, and then plays one traffic role. The order matters, since the
// device needs the stack as its tun and the roles need a running device. The role is the first
// match of serve, echo and send, with idling as the fallback. Results and the ready signal go to
// stdout, errors to stderr with a non-zero exit status. The roles that reach the end close the
// device before the stack it delivers to.
int main(int argc, char** argv) {
  net::IgnoreSIGPIPE();
  std::map<std::string, std::string> a;
  // Options are taken strictly in name and value pairs. A last name without a value is dropped,
  // and a repeated option keeps its last value.
  for (int i = 1; i + 1 < argc; i += 2) a[argv[i]] = argv[i + 1];
  // Ends the process with status 2 when an option is absent, so callers can use the returned copy
  // without a check. Status 1 is left for failures at run time.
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
  // Order counts in this text: the interface's keys come first, and what follows public_key
  // applies to that peer. The optional endpoint and keepalive lines can therefore simply be
  // appended. Port 0 lets the system choose.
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
    // Stdout is block-buffered when it is a pipe, so without the flush a parent process waiting
    // for this line would not see it.
    std::fflush(stdout);
    for (;;) {
      auto c = (*l)->Accept();
      if (!c) break;
      // Each connection gets its own thread, so a slow sender does not hold up Accept. The thread
      // owns a copy of the connection pointer because the loop's variable ends with the iteration.
      std::thread([c = *c] {
        std::vector<uint8_t> buf(65536);
        for (;;) {
          auto r = c->Read(buf);
          if (!r || *r == 0) break;
        }
        (void)c->Close();
      }).detach();
    }
  } else if (a.count("--echo-tcp")) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    auto c = (*n)->Dial(ctx, "tcp", a["--echo-tcp"]);
    if (!c) {
      fmt::print(stderr, "lw_wgdev_peer: {}\n", c.error().Text());
      return 1;
    }
    uint64_t total = std::stoull(need("--bytes"));
    (*c)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    auto start = std::chrono::steady_clock::now();
    // Writing happens beside the reading below. If one thread sent everything first, the echoed
    // bytes would fill the buffers in both directions and the transfer would stall once total
    // exceeds them.
    std::thread w([c = *c, total] {
      std::vector<uint8_t> buf(16384, 0x5a);
      for (uint64_t left = total; left > 0;) {
        auto r = c->Write(std::span<const uint8_t>(buf.data(), std::min<uint64_t>(left, buf.size())));
        if (!r) return;
        // Subtracts what Write reports rather than what was offered, so a short write is followed
        // by another for the rest.
        left -= *r;
      }
      (void)c->CloseWrite();
    });
    std::vector<uint8_t> buf(65536);
    uint64_t got = 0;
    for (;;) {
      auto r = (*c)->Read(buf);
      // A read of zero bytes is the peer's end of stream, which the echo server can reach only
      // after the writer's half-close. An error also ends the loop, and the byte count below tells
      // the two apart.
      if (!r || *r == 0) break;
      got += *r;
    }
    w.join();
    double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got != total) {
      fmt::print(stderr, "lw_wgdev_peer: echo returned {} of {} bytes\n", got, total);
      return 1;
    }
    fmt::print("tcp_echo {:.3f}\n", el);
    (void)(*c)->Close();
  } else if (a.count("--send-tcp")) {
    // With a byte count the duration is not used, so --seconds is demanded only without one.
    double secs = a.count("--bytes") ? 0 : std::stod(need("--seconds"));
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    net::ConnPtr c;
    // The other end may not be listening yet, hence up to 20 attempts with 200 ms between them.
    // They share the one 20 s context; it is not renewed per attempt.
    for (int i = 0; i < 20 && !c; i++) {
      auto r = (*n)->Dial(ctx, "tcp", a["--send-tcp"]);
      if (r)
        c = *r;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!c) {
      fmt::print(stderr, "lw_wgdev_peer: could not connect\n");
      return 1;
    }
    std::vector<uint8_t> buf(65536, 0x5a);
    if (a.count("--bytes")) {
      uint64_t left = std::stoull(a["--bytes"]);
      c->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
      auto start = std::chrono::steady_clock::now();
      while (left > 0) {
        size_t k = std::min<uint64_t>(left, buf.size());
        auto w = c->Write(std::span<const uint8_t>(buf.data(), k));
        if (!w) {
          fmt::print(stderr, "lw_wgdev_peer: {}\n", w.error().Text());
          return 1;
        }
        left -= *w;
      }
      (void)c->CloseWrite();
      for (;;) {  // the receiver closes once it has every byte
        auto r = c->Read(buf);
        if (!r || *r == 0) break;
      }
      // Taken after the peer's close, so the time covers delivery of the data and not merely its
      // acceptance into the local send buffer.
      double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      fmt::print("tcp_bytes {:.3f}\n", el);
      (void)c->Close();
      (*d)->Close();
      (*n)->Close();
      return 0;
    }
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
    // The clock is checked only between writes, so the last write can run past the end. Dividing
    // by the measured time keeps the rate right: 1.25e9 bytes in 10 s print as 125.0.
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
