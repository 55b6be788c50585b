// A small server for the HTTP benchmark: answers every request with a fixed
// 13-byte body over HTTP/1.1 keep-alive. Prints its address, then serves
// until stdin closes or a fixed time passes.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "platform/http/http.h"

int main(int argc, char** argv) {
  net::IgnoreSIGPIPE();
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  int seconds = argc > 2 ? std::atoi(argv[2]) : 120;
  auto ln = net::ListenTCP(addr);
  if (!ln) {
    std::fprintf(stderr, "%s\n", ln.error().Text().c_str());
    return 1;
  }
  auto h = http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("Hello, world!");
  });
  http::Server srv(h);
  std::printf("%s\n", (*ln)->Addr().c_str());
  std::fflush(stdout);
  std::thread t([&] { (void)srv.Serve(*ln); });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  srv.Close();
  t.join();
  return 0;
}
