// lw_world_node: the regional-node stand-in of the world on one machine (see
// node.h). Runs until SIGINT or SIGTERM; prints "ready" once every port
// listens, after writing <dir>/node.pub (the node key its record must list).
//
//   lw_world_node --dir D --name NAME --public-ip IP --cert F --key F
//                 [--tunnel 10.77.0.1/16] [--wg-port 51820] [--relay-base 40000]
//                 [--api-port 8443] [--http-port 80] [--https-port 443]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/file.h"
#include "platform/net/net.h"
#include "tests/world/node.h"

int main(int argc, char** argv) {
  std::map<std::string, std::string> f;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (!k.starts_with("--")) {
      fmt::print(stderr, "lw_world_node: unexpected {}\n", k);
      return 2;
    }
    f[k.substr(2)] = argv[i + 1];
  }
  world::NodeOptions o;
  o.dir = f["dir"];
  o.name = f["name"];
  o.publicIP = f["public-ip"];
  o.certFile = f["cert"];
  o.keyFile = f["key"];
  if (o.dir.empty() || o.name.empty() || o.publicIP.empty() || o.certFile.empty() || o.keyFile.empty()) {
    fmt::print(stderr, "usage: lw_world_node --dir D --name NAME --public-ip IP --cert F --key F [...]\n");
    return 2;
  }
  if (f.count("tunnel")) o.tunnel = f["tunnel"];
  auto num = [&](const char* k, int def) { return f.count(k) ? std::atoi(f[k].c_str()) : def; };
  o.wgPort = num("wg-port", o.wgPort);
  o.relayBase = uint16_t(num("relay-base", o.relayBase));
  o.apiPort = num("api-port", o.apiPort);
  o.httpPort = num("http-port", o.httpPort);
  o.httpsPort = num("https-port", o.httpsPort);

  net::IgnoreSIGPIPE();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread started below inherits it

  auto node = world::Node::Start(o);
  if (!node) {
    fmt::print(stderr, "lw_world_node: {}\n", node.error().Text());
    return 1;
  }
  if (auto s =
          base::AtomicWrite(o.dir + "/node.pub", base::Base64Encode((*node)->Identity().Ed25519Public) + "\n", 0644);
      !s) {
    fmt::print(stderr, "lw_world_node: {}\n", s.error().Text());
    return 1;
  }
  fmt::print("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*node)->Stop();
  return 0;
}
