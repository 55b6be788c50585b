// Provisions the two ends of the demo (and of the product case) before the
// real programs start on them: a host's data folder with an identity, its
// domain and one channel in front of a service, and a joiner's data folder
// with an identity that the channel already lists as a member, so that the
// joiner is admitted as soon as it asks.
//
//   lw_world_demo provision HOSTDIR JOINERDIR DOMAIN ADDR [NAME]
//
// Identities already in the folders are kept. Prints three lines:
//   record <value of the TXT record _lanternweir.DOMAIN>
//   invite <token for channel 1>
//   link <the same invite as a lanternweir:// link>
// Failures go to standard error as "error: <text>", exit status 1.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "channel/invite.h"
#include "channel/store.h"
#include "core/statefiles.h"
#include "dnsid/record.h"
#include "identity/identity.h"
#include "tests/world/identity_folder.h"

namespace {

int Die(const std::string& text) {
  fmt::print(stderr, "error: {}\n", text);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 5 || args.size() > 6 || args[0] != "provision") {
    fmt::print(stderr, "usage: lw_world_demo provision HOSTDIR JOINERDIR DOMAIN ADDR [NAME]\n");
    return 2;
  }
  const std::string hostDir = args[1], joinerDir = args[2], domain = args[3], addr = args[4];
  const std::string name = args.size() > 5 ? args[5] : "echo";
  auto host = worldtest::LoadOrMake(hostDir);
  if (!host) return Die(host.error().Text());
  auto joiner = worldtest::LoadOrMake(joinerDir);
  if (!joiner) return Die(joiner.error().Text());

  channel::Channel ch;
  ch.ID = 1;
  ch.Name = name;
  ch.LocalAddr = addr;
  ch.AllowP2P = true;
  channel::Store chs;
  if (auto s = chs.Add(ch); !s) return Die(s.error().Text());
  if (!chs.AddMember(ch.ID, joiner->Ed25519Public, identity::NickName(joiner->Ed25519Public)))
    return Die("the joiner could not be listed as a member");
  if (auto s = chs.Save(hostDir); !s) return Die(s.error().Text());
  if (auto s = core::saveDomain(hostDir, domain, ""); !s) return Die(s.error().Text());

  auto token = channel::IssueInvite(host->Ed25519Private, domain, ch);
  if (!token) return Die(token.error().Text());
  fmt::print("record {}\ninvite {}\nlink {}\n", dnsid::RecordValue(host->Ed25519Public), *token,
             channel::InviteDeeplink(*token));
  return 0;
}
