// An instance of the system's own core in the world, driven line by line:
// a host (with a domain and channels) or a joiner (without), commands on
// standard input, one line per event of interest on standard output, so the
// world's cases can play both ends of a joined channel.
//
//   lw_world_peer DIR [DOMAIN] [--channel ID=ADDR]... [--p2p ID]... [--silence MS]
//                 [--base BASEDIR] [--records keep]
//
// (--base: the base data folder, and so the content store, when it is not
// DIR itself; two identities under one base share one store. --records keep:
// a host restarted on its folder keeps its channels and their members.)
//
// Commands: invite ID | join TOKEN | admit ID KEY ADDR NICK | kick ID KEY |
// toggle ID | chat ID TEXT | leave ID | publish ID | sync ID DOMAIN.
// Lines: invite ID TOKEN | request ID KEY ADDR NICK | joined ID PORT p2p=0|1 |
// denied TEXT | kicked ID | deactivated ID | lost ID | chat ID NICK: TEXT |
// transport ID KIND | published ID COUNT [ERR] | synced ID COUNT [ERR] |
// wg .. | token PORT | router up | relay up | error .. | log ..
#include <cstdio>
#include <iostream>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "channel/store.h"
#include "core/app.h"
#include "core/statefiles.h"

namespace core {

// The join session's waits, which the world shortens for a lost host.
struct JoinTestAccess {
  static void SetSilence(App& a, std::chrono::milliseconds d) {
    std::unique_lock<std::shared_mutex> l(a.mu_);
    a.joinTimings_.silence = d;
    a.joinTimings_.ping = std::min(a.joinTimings_.ping, d / 4);
  }
};

}  // namespace core

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

uint16_t Num(const std::string& s) { return uint16_t(std::stoul(s)); }

void Command(core::App& app, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  auto rest = [&](size_t from) {
    std::string out;
    for (size_t i = from; i < w.size(); ++i) out += (i > from ? " " : "") + w[i];
    return out;
  };
  if (verb == "invite" && w.size() == 1) {
    app.Dispatch(core::CmdGenerateInvite{Num(w[0])});
  } else if (verb == "join" && w.size() == 1) {
    app.Dispatch(core::CmdJoinChannel{w[0], 0});
  } else if (verb == "admit" && w.size() >= 3) {
    app.Dispatch(core::CmdAdmitJoiner{Num(w[0]), w[1], w[2], rest(3)});
  } else if (verb == "kick" && w.size() == 2) {
    app.Dispatch(core::CmdKickMember{Num(w[0]), w[1]});
  } else if (verb == "toggle" && w.size() == 1) {
    app.Dispatch(core::CmdToggleChannel{Num(w[0])});
  } else if (verb == "chat" && w.size() >= 2) {
    app.Dispatch(core::CmdSendChat{Num(w[0]), rest(1)});
  } else if (verb == "leave" && w.size() == 1) {
    app.Dispatch(core::CmdLeaveSession{Num(w[0])});
  } else if (verb == "publish" && w.size() == 1) {
    app.Dispatch(core::CmdPublish{Num(w[0])});
  } else if (verb == "sync" && w.size() == 2) {
    app.Dispatch(core::CmdSync{Num(w[0]), w[1]});
  } else {
    Say("error command: " + line);
  }
}

void printEvents(base::Chan<core::EventPtr> evts) {
  auto err = [](const core::Err& e) { return e ? e->Text() : std::string(); };
  while (auto ev = evts.Recv()) {
    std::visit(
        [&](const auto& e) {
          using E = std::remove_cvref_t<decltype(e)>;
          using namespace core;
          if constexpr (std::is_same_v<E, EvWGStatus>) {
            Say(fmt::format("wg {} {}{}", wg::StatusName(e.Status), e.IP, e.Err ? " " + err(e.Err) : ""));
          } else if constexpr (std::is_same_v<E, EvTokenRegistered>) {
            Say(fmt::format("token {}", e.Token ? e.Token->RelayPort : 0));
          } else if constexpr (std::is_same_v<E, EvRouterUp>) {
            Say("router up");
          } else if constexpr (std::is_same_v<E, EvRelayUp>) {
            Say("relay up");
          } else if constexpr (std::is_same_v<E, EvRouterErr> || std::is_same_v<E, EvRelayErr> ||
                               std::is_same_v<E, EvRegisterErr>) {
            Say(fmt::format("error {}: {}", E::kName, err(e.Err)));
          } else if constexpr (std::is_same_v<E, EvInviteToken>) {
            Say(fmt::format("invite {} {}", e.ChannelID, e.Token));
          } else if constexpr (std::is_same_v<E, EvJoinRequest>) {
            Say(fmt::format("request {} {} {} {}", e.ChannelID, e.PubKeyB64, e.RemoteAddr, e.Nickname));
          } else if constexpr (std::is_same_v<E, EvJoinedChannel>) {
            Say(fmt::format("joined {} {} p2p={}", e.Session.ChannelID, e.Session.LocalPort, e.Session.AllowP2P ? 1 : 0));
          } else if constexpr (std::is_same_v<E, EvJoinDenied>) {
            Say("denied " + err(e.Err));
          } else if constexpr (std::is_same_v<E, EvKicked>) {
            Say(fmt::format("kicked {}", e.ChannelID));
          } else if constexpr (std::is_same_v<E, EvChannelDeactivated>) {
            Say(fmt::format("deactivated {}", e.ChannelID));
          } else if constexpr (std::is_same_v<E, EvHostDisconnected>) {
            Say(fmt::format("lost {}", e.ChannelID));
          } else if constexpr (std::is_same_v<E, EvChannelChat>) {
            Say(fmt::format("chat {} {}: {}", e.ChannelID, e.Nickname, e.Text));
          } else if constexpr (std::is_same_v<E, EvPeerTransport>) {
            Say(fmt::format("transport {} {}", e.ChannelID, e.Transport));
          } else if constexpr (std::is_same_v<E, EvPublishDone>) {
            Say(fmt::format("published {} {}{}", e.ChannelID, e.FileCount, e.Err ? " " + err(e.Err) : ""));
          } else if constexpr (std::is_same_v<E, EvSyncDone>) {
            Say(fmt::format("synced {} {}{}", e.ChannelID, e.FileCount, e.Err ? " " + err(e.Err) : ""));
          } else if constexpr (std::is_same_v<E, EvLogLine>) {
            Say("log " + e.Text);
          }
        },
        **ev);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    fmt::print(stderr, "usage: lw_world_peer DIR [DOMAIN] [--channel ID=ADDR]... [--p2p ID]... [--silence MS]\n");
    return 2;
  }
  const std::string dir = args[0];
  size_t i = 1;
  std::string domain;
  if (i < args.size() && !args[i].starts_with("--")) domain = args[i++];
  std::set<uint16_t> p2p;
  std::vector<std::string> routes;
  int silenceMS = 0;
  std::string base = dir;
  bool keepRecords = false;
  for (; i + 1 < args.size(); i += 2) {
    if (args[i] == "--p2p") {
      p2p.insert(Num(args[i + 1]));
    } else if (args[i] == "--silence") {
      silenceMS = std::stoi(args[i + 1]);
    } else if (args[i] == "--records" && args[i + 1] == "keep") {
      keepRecords = true;
    } else if (args[i] == "--base") {
      base = args[i + 1];
    } else if (args[i] == "--channel") {
      routes.push_back(args[i + 1]);
    } else {
      return 2;
    }
  }
  channel::Store chs;
  for (const auto& route : routes) {
    auto eq = route.find('=');
    if (eq == std::string::npos) return 2;
    channel::Channel c;
    c.ID = Num(route.substr(0, eq));
    c.Name = "ch" + std::to_string(c.ID);
    c.LocalAddr = route.substr(eq + 1);
    c.AllowP2P = p2p.contains(c.ID);
    if (!chs.Add(c)) return 2;
  }
  if (!domain.empty() && !keepRecords && (!chs.Save(dir) || !core::saveDomain(dir, domain, ""))) {
    fmt::print(stderr, "lw_world_peer: cannot write the records in {}\n", dir);
    return 1;
  }
  auto app = core::App::New(dir, base, "127.0.0.1:0");
  if (silenceMS > 0) core::JoinTestAccess::SetSilence(*app, std::chrono::milliseconds(silenceMS));
  auto evts = app->Events();
  if (!app->Start(base::Context::Background())) return 1;
  // Events are printed on a thread of their own; commands are read here until
  // standard input ends, which closes the App.
  std::thread printer([evts] { printEvents(evts); });
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty()) Command(*app, line);
  }
  app->Close();
  printer.join();
  return 0;
}
