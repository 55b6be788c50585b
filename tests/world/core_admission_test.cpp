// Admission in the world: a joiner in the joiner namespace reaches a host
// through the node's public address (the host's domain leads to the node),
// joins a channel with an invite signed by the host's key, is admitted as a
// known member, and its traffic reaches the world's echo service over the
// relay port (UDP and TCP, with the ticket from "admitted") and over a
// WebRTC data channel straight to the host.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "channel/invite.h"
#include "identity/identity.h"
#include "tests/world/world.h"

namespace worldtest {
namespace {

// The lines of a script's output that are JSON objects.
std::vector<base::Json> JsonLines(const std::string& out) {
  std::vector<base::Json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto j = base::Json::parse(line, nullptr, false);
    if (j.is_object()) lines.push_back(std::move(j));
  }
  return lines;
}

// The first line of event `ev` whose fields include `fields`, or null.
base::Json Find(const std::vector<base::Json>& lines, const std::string& ev, const base::Json& fields = {}) {
  for (const auto& j : lines) {
    if (j.value("ev", "") != ev) continue;
    bool all = true;
    if (fields.is_object()) {
      for (auto& [k, v] : fields.items()) all = all && j.contains(k) && j[k] == v;
    }
    if (all) return j;
  }
  return base::Json();
}

TEST_F(World, CoreAdmissionJoinerReachesTheEchoByRelayAndDataChannel) {
  LW_REQUIRE_PEER(testutil::Run("/usr/bin/python3 -c 'import websockets, nacl.signing, aiortc' >/dev/null 2>&1")
                          .status == 0,
                  "/usr/bin/python3 with python3-websockets, python3-nacl and python3-aiortc");
  const std::string domain = "admithost.world.test";
  const std::string name = "admit-app";
  Publish("host", name, domain);
  auto id = identity::Load(dir_->path + "/" + name);
  ASSERT_TRUE(id && *id) << "no identity in " << dir_->path << "/" << name;

  // The joiner is a member already, so the host admits it without asking.
  const std::string seed(64, '5');
  auto joinerKey = base::Ed25519FromSeed(*base::HexDecode(seed));
  ASSERT_TRUE(joinerKey);
  auto app = Start("host", name,
                   fmt::format("{}/lw_world_app {}/{} {} --p2p-channel 1={} --member 1={}", Bin(), dir_->path, name,
                               domain, env_["ECHO_ADDR"], base::Base64Encode(joinerKey->pub)));
  ASSERT_TRUE(WaitLog(name, "router up")) << Log(name);
  ASSERT_TRUE(WaitLog(name, "relay up")) << Log(name);
  std::string log = Log(name);
  auto at = log.find("token ");
  ASSERT_NE(at, std::string::npos) << log;
  const int relayPort = std::stoi(log.substr(at + 6));

  channel::Channel ch;
  ch.ID = 1;
  ch.Name = "ch1";
  auto invite = channel::IssueInvite((*id)->Ed25519Private, domain, ch);
  ASSERT_TRUE(invite);

  // The whole join as one list of commands, each waiting for what it needs.
  const std::vector<base::Json> cmds = {
      {{"cmd", "connect"},
       {"url", fmt::format("wss://{}/lanternweir/signal", domain)},
       {"ca", env_["LANTERNWEIR_EXTRA_CA"]},
       {"within", 90}},
      {{"cmd", "join"}, {"token", *invite}, {"seed", seed}, {"nickname", "wanderer"}},
      {{"cmd", "wait"}, {"ev", "msg"}, {"type", "admitted"}, {"within", 30}},
      {{"cmd", "relay"}, {"via", "udp"}, {"channel", 1}, {"text", "over the relay by udp"}},
      {{"cmd", "relay"}, {"via", "tcp"}, {"channel", 1}, {"text", "over the relay by tcp"}},
      {{"cmd", "offer"}, {"labels", {"1"}}},
      {{"cmd", "wait"}, {"ev", "dc_open"}, {"within", 45}},
      {{"cmd", "dc_send"}, {"label", "1"}, {"text", "over a data channel"}},
      {{"cmd", "wait"}, {"ev", "dc_msg"}, {"within", 15}},
  };
  const std::string cmdFile = dir_->path + "/admission-joiner.jsonl";
  {
    std::ofstream f(cmdFile);
    for (const auto& c : cmds) f << c.dump() << "\n";
  }
  auto run = In("joiner", fmt::format("/usr/bin/python3 {}/core/testdata/joiner.py <{}", Q(Src()), Q(cmdFile)));
  const auto lines = JsonLines(run.out);
  const std::string why = run.out + "\n--- host ---\n" + Log(name);

  base::Json admitted;
  for (const auto& j : lines) {
    if (j.value("ev", "") != "msg") continue;
    auto m = base::Json::parse(j.value("text", ""), nullptr, false);
    if (m.is_object() && m.value("type", "") == "admitted") admitted = m;
  }
  ASSERT_TRUE(admitted.is_object()) << why;
  EXPECT_EQ(admitted["ch_id"], 1) << why;
  EXPECT_EQ(admitted["node_public_ip"], env_["NODE_IP"]) << why;
  EXPECT_EQ(admitted["relay_port"], relayPort) << why;
  EXPECT_EQ(admitted["allow_p2p"], true) << why;
  EXPECT_EQ(admitted["host_pubkey"], base::Base64Encode((*id)->Ed25519Public)) << why;

  EXPECT_FALSE(Find(lines, "relay_reply", {{"via", "udp"}, {"text", "over the relay by udp"}}).is_null()) << why;
  EXPECT_FALSE(Find(lines, "relay_reply", {{"via", "tcp"}, {"text", "over the relay by tcp"}}).is_null()) << why;
  EXPECT_FALSE(Find(lines, "dc_msg", {{"label", "1"}, {"text", "over a data channel"}}).is_null()) << why;
  EXPECT_TRUE(WaitLog(name, "dc p2p   [ch:1]")) << "the data channel went to the host's hub\n" << Log(name);
}

}  // namespace
}  // namespace worldtest
