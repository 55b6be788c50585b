// A stand-in destination for the egress's tests and benchmarks.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "platform/net/net.h"

namespace chain::testutil {

// A loopback web server answering every request with "hello" and closing,
// one connection at a time on a task of its own.
struct HelloWeb {
  net::ListenerPtr ln = *net::ListenTCP("127.0.0.1:0");
  std::thread t;
  HelloWeb() {
    t = std::thread([this] {
      for (;;) {
        auto c = ln->Accept();
        if (!c) return;
        (*c)->SetDeadline(base::Clock::now() + std::chrono::seconds(5));
        uint8_t buf[4096];
        (void)(*c)->Read(buf);  // one request, whatever it says
        (void)(*c)->Write(
            std::string_view("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"));  // the client may be gone
        (void)(*c)->Close();                                                         // done with it
      }
    });
  }
  ~HelloWeb() {
    (void)ln->Close();  // ends the accept loop
    t.join();
  }
  HelloWeb(const HelloWeb&) = delete;
  HelloWeb& operator=(const HelloWeb&) = delete;
  std::string Port() const { return ln->Addr().substr(ln->Addr().rfind(':') + 1); }
};

}  // namespace chain::testutil
