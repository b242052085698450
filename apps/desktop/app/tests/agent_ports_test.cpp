// The extension health loop's view of the agent host, over a real bridge to
// the scripted host: nothing before a bridge exists, ready only once the
// handshake is done and while the process runs, health from the host.
#include <gtest/gtest.h>

#include "apps/desktop/agent/bridge.hpp"
#include "apps/desktop/app/agent_ports.hpp"
#include "apps/desktop/extension/extension_health_loop.hpp"
#include "apps/desktop/tests/support/agent_fixture.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::agent {
namespace {

TEST(AgentHealthProbe, ReadinessFollowsTheHandshakeAndTheProcess) {
  testing::TempDir dir;
  testing::make_runtime(dir.path(), testing::kScriptedHost);
  std::shared_ptr<Bridge> managed;
  auto probe = agent_host_probe([&] { return managed; });
  EXPECT_FALSE(probe.present());
  EXPECT_FALSE(probe.ready());
  EXPECT_EQ(probe.health(), std::nullopt);

  auto launched = Bridge::launch(testing::options_for(dir.path()), {});
  ASSERT_TRUE(launched) << launched.error();
  managed = *launched;
  EXPECT_TRUE(probe.present());
  EXPECT_FALSE(probe.ready()) << "ready before the handshake";
  ASSERT_TRUE(managed->initialize_startup());
  EXPECT_TRUE(probe.ready());

  ASSERT_TRUE(managed->exchange(
      "program", Json{{"tabra.health", {{"visualVerifier", "ready"}, {"extra", 1}}}}, true));
  auto health = probe.health();
  ASSERT_TRUE(health);
  EXPECT_TRUE(extension::verifier_ready(*health));

  managed->stop_child();
  EXPECT_TRUE(testing::eventually([&] { return !probe.ready(); }));
  EXPECT_EQ(probe.health(), std::nullopt);
}

TEST(AgentHealthProbe, TicksWithoutABridgeReportNothingAboutTheAgent) {
  int asked = 0;
  bool present = false;
  extension::AgentHostProbe probe;
  probe.present = [&] { return present; };
  probe.ready = [&] {
    ++asked;
    return true;
  };
  probe.health = [&]() -> std::optional<Json> {
    ++asked;
    return Json::object();
  };
  auto bridge = extension::VeskoBridge::launch({});
  extension::ExtensionHealthTicks ticks(bridge, probe);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ticks.tick());
  EXPECT_EQ(asked, 0);
  // The counter kept running: the first tick with a bridge is not a tenth.
  present = true;
  ASSERT_TRUE(ticks.tick());
  EXPECT_EQ(asked, 1);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(ticks.tick());
  EXPECT_EQ(asked, 7);
  // The eleventh tick in all (counter back at 0) asks for health too.
  ASSERT_TRUE(ticks.tick());
  EXPECT_EQ(asked, 9);
}

}  // namespace
}  // namespace ostrel::desktop::agent
