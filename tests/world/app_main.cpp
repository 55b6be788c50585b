// A hosting instance of the system's own core in the world: the App over a
// data folder that already holds an identity (lw_world_host keygen), with a
// domain and channels, run until killed. It prints one line per event that
// tells how hosting comes up ("wg up 10.x.y.z", "router up", "relay up",
// "autorejoin", "token <relay port>", errors), so the world's cases can wait
// for them.
//
//   lw_world_app DIR DOMAIN [--upstream HOST:PORT] [--channel ID=ADDR]... [--forward PORT=ADDR]...
//                [--p2p-channel ID=ADDR]... [--member ID=KEY]...
// --p2p-channel adds a channel that allows peer-to-peer; --member makes the
// key (standard Base64) a member of a channel given before it.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "channel/store.h"
#include "core/app.h"
#include "core/statefiles.h"

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) {
    fmt::print(stderr,
               "usage: lw_world_app DIR DOMAIN [--upstream HOST:PORT] [--channel ID=ADDR]... "
               "[--forward PORT=ADDR]...\n");
    return 2;
  }
  const std::string dir = args[0], domain = args[1];
  channel::Store chs;
  core::Forwards fw;
  std::string upstream;
  for (size_t i = 2; i + 1 < args.size(); i += 2) {
    if (args[i] == "--upstream") {
      upstream = args[i + 1];
      continue;
    }
    auto eq = args[i + 1].find('=');
    if (eq == std::string::npos) return 2;
    int key = std::stoi(args[i + 1].substr(0, eq));
    std::string addr = args[i + 1].substr(eq + 1);
    if (args[i] == "--channel" || args[i] == "--p2p-channel") {
      channel::Channel c;
      c.ID = uint16_t(key);
      c.Name = "ch" + std::to_string(key);
      c.LocalAddr = addr;
      c.AllowP2P = args[i] == "--p2p-channel";
      if (!chs.Add(c)) return 2;
    } else if (args[i] == "--member") {
      auto* c = chs.FindByID(uint16_t(key));
      auto pub = base::Base64Decode(addr);
      if (!c || !pub) return 2;
      c->Members.push_back(*pub);
    } else if (args[i] == "--forward") {
      fw[key] = addr;
    }
  }
  if (!chs.Save(dir) || !core::saveDomain(dir, domain, upstream) || !core::saveForwards(dir, fw)) {
    fmt::print(stderr, "lw_world_app: cannot write the records in {}\n", dir);
    return 1;
  }
  auto app = core::App::New(dir, dir, "127.0.0.1:0");
  auto evts = app->Events();
  if (!app->Start(base::Context::Background())) return 1;
  auto err = [](const core::Err& e) { return e ? e->Text() : std::string(); };
  while (auto ev = evts.Recv()) {
    std::visit(
        [&](const auto& e) {
          using E = std::remove_cvref_t<decltype(e)>;
          if constexpr (std::is_same_v<E, core::EvWGStatus>) {
            Say(fmt::format("wg {} {}{}", wg::StatusName(e.Status), e.IP, e.Err ? " " + err(e.Err) : ""));
          } else if constexpr (std::is_same_v<E, core::EvTokenRegistered>) {
            Say(fmt::format("token {}", e.Token ? e.Token->RelayPort : 0));
          } else if constexpr (std::is_same_v<E, core::EvRouterUp>) {
            Say("router up");
          } else if constexpr (std::is_same_v<E, core::EvRelayUp>) {
            Say("relay up");
          } else if constexpr (std::is_same_v<E, core::EvAutoRejoin>) {
            Say("autorejoin");
          } else if constexpr (std::is_same_v<E, core::EvRouterErr> || std::is_same_v<E, core::EvRelayErr> ||
                               std::is_same_v<E, core::EvRegisterErr>) {
            Say(fmt::format("error {}: {}", E::kName, err(e.Err)));
          } else if constexpr (std::is_same_v<E, core::EvLogLine>) {
            Say("log " + e.Text);
          }
        },
        **ev);
  }
  return 0;
}
