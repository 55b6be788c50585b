// The core hosting in the world: an App with an identity and a domain
// registers with the node, brings its tunnel up, serves its hub through the
// router with a certificate from the world's certificate authority, and runs
// its relay multiplexer on the node's relay port, which demands tickets.
#include <gtest/gtest.h>

#include "tests/world/world.h"

namespace worldtest {
namespace {

TEST_F(World, CoreAppHostsThroughTheNode) {
  const std::string domain = "apphost.world.test";
  const std::string name = "core-app";
  Publish("host", name, domain);
  auto app = Start("host", name,
                   fmt::format("{}/lw_world_app {}/{} {} --channel 1={}", Bin(), dir_->path, name, domain,
                               env_["ECHO_ADDR"]));
  ASSERT_TRUE(WaitLog(name, "router up")) << Log(name);
  ASSERT_TRUE(WaitLog(name, "relay up")) << Log(name);
  std::string log = Log(name);
  EXPECT_NE(log.find("wg up "), std::string::npos) << log;
  auto at = log.find("token ");
  ASSERT_NE(at, std::string::npos) << log;
  int relayPort = std::stoi(log.substr(at + 6));
  ASSERT_GT(relayPort, 0) << log;

  // The hub through the router, with the world's certificate verified.
  auto health = In("joiner", fmt::format("curl -sS --max-time 60 -o /dev/null -w '%{{http_code}} %{{ssl_verify_result}}' "
                                         "https://{}/lanternweir/health",
                                         domain));
  EXPECT_EQ(health.out, "200 0") << health.out << "\n" << Log(name);
  // The relay port on the node's public address: the multiplexer answers a
  // probe, and without a ticket a channel's service is not reached.
  auto probe = In("joiner", fmt::format("python3 {}/tests/world/relay_client.py udp $NODE_IP {} 65535 probe 5", Src(),
                                        relayPort));
  EXPECT_EQ(probe.status, 0) << probe.out << "\n" << Log(name);
  EXPECT_EQ(probe.out, "probe");
  auto none = In("joiner", fmt::format("python3 {}/tests/world/relay_client.py udp $NODE_IP {} 1 hello 2", Src(),
                                       relayPort));
  EXPECT_EQ(none.status, 1) << "no ticket, no service: " << none.out;
  log = Log(name);
  size_t rejoins = 0;
  for (size_t p = log.find("autorejoin"); p != std::string::npos; p = log.find("autorejoin", p + 1)) rejoins++;
  EXPECT_EQ(rejoins, 1u) << log;
  EXPECT_EQ(log.find("error "), std::string::npos) << log;
}

}  // namespace
}  // namespace worldtest

namespace worldtest {
namespace {

// Chained to a serve-mode instance of ours: the answer has no relay port, so
// the router (and hub) run without a relay multiplexer.
TEST_F(World, CoreAppChainedToAServeModeInstance) {
  LW_REQUIRE_PEER(access(App().c_str(), X_OK) == 0, "needs the lanternweir program at " + App());
  auto serve = Start("serve", "serve-core",
                     fmt::format("HOME={}/serve-core-home exec {} --serve --chain-name $SERVE_DOMAIN --serve-domain "
                                 "$CHAINED_DOMAIN --chain-endpoint $SERVE_IP:51820 --pass 443:proxy+tempfail,80:acme",
                                 dir_->path, App()));
  ASSERT_TRUE(WaitLog("serve-core", "passing :80")) << Log("serve-core");
  std::string log = Log("serve-core");
  auto at = log.find("TXT  \"");
  ASSERT_NE(at, std::string::npos) << log;
  Record("_lanternweir.serve.world.test", "TXT", log.substr(at + 6, log.find('"', at + 6) - at - 6));
  std::string mine = std::string(base::TrimSpace(Host("chained", "chained-core", "keygen").out));
  Record("_lanternweir.chained.world.test", "TXT", mine + " via=serve.world.test");

  const std::string name = "chained-core-app";
  auto app = Start("chained", name,
                   fmt::format("{}/lw_world_app {}/chained-core chained.world.test --upstream serve.world.test:8443",
                               Bin(), dir_->path));
  ASSERT_TRUE(WaitLog(name, "router up")) << Log(name) << Log("serve-core");
  auto health = In("joiner",
                   "curl -sS --max-time 60 -o /dev/null -w '%{http_code} %{ssl_verify_result}' "
                   "https://chained.world.test/lanternweir/health");
  EXPECT_EQ(health.out, "200 0") << health.out << "\n" << Log(name) << Log("serve-core");
  log = Log(name);
  EXPECT_NE(log.find("token 0\n"), std::string::npos) << "no relay port through a serve-mode instance:\n" << log;
  EXPECT_EQ(log.find("relay up"), std::string::npos) << log;
  EXPECT_EQ(log.find("error "), std::string::npos) << log;
}

}  // namespace
}  // namespace worldtest
