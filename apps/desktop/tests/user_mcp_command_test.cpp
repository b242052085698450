// User MCP operations: the bridge's owner request through a real extension
// runtime bridge (the scripted runtime host echoes owner requests), the
// command's wiring of it, and the cancelled and running tables.
#include <gtest/gtest.h>

#include <thread>

#include "apps/desktop/agent/bridge.hpp"
#include "apps/desktop/agent/user_mcp_operations.hpp"
#include "apps/desktop/extension/extension_commands.hpp"
#include "apps/desktop/extension/runtime_bridge.hpp"
#include "apps/desktop/tests/support/agent_fixture.hpp"
#include "apps/desktop/tests/support/runtime_fixture.hpp"
#include "platform/core/json.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::desktop::agent {
namespace {

using std::chrono::seconds;

// Writes the scripted host bundle under root and builds a bridge whose launch port starts a
// process from it. The root folder must outlive the bridge, so callers declare their TempDir
// first. Health is reconciled once before the bridge is handed out.
std::shared_ptr<extension::VeskoBridge> runtime_bridge(const std::filesystem::path& root) {
  extension::testing::make_bundle(root, extension::testing::kScriptedHost);
  extension::BridgePorts ports;
  auto context = extension::testing::context_for(root);
  // The context is captured by value because the port is moved into the bridge and runs after this
  // function's locals may be gone. Each launch stamps the session on its own copy, so one
  // session's id does not carry over to the next.
  ports.launch = [context](const std::string& session) {
    auto launch = context;
    launch.native_session = session;
    return extension::VeskoProcess::launch(launch);
  };
  auto bridge = extension::VeskoBridge::launch(std::move(ports));
  bridge->reconcile_health();
  return bridge;
}

TEST(UserMcpCommand, AnOwnerRequestUnderTheHostsIdentityReachesTheRuntime) {
  testing::TempDir agent_dir;
  testing::make_runtime(agent_dir.path(), testing::kScriptedHost);
  auto agent = Bridge::launch(testing::options_for(agent_dir.path()), {});
  ASSERT_TRUE(agent) << agent.error();
  ASSERT_TRUE((*agent)->initialize_startup());
  extension::testing::TempDir runtime_dir;
  auto runtime = runtime_bridge(runtime_dir.path());

  // The nested array is there to show that input arrives whole and is not flattened or reduced to
  // known keys.
  const Json input = {{"operationId", "6ba7b810-9dad-41d1-80b4-00c04fd430c8"}, {"depth", {1, 2}}};
  auto answer = (*agent)->user_mcp_command(*runtime, "probe", input);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["method"], "agent-owner.user-mcp");
  // The caller supplies only the name and the input: "probe" becomes "user-mcp.probe" and the
  // input sits beside it unchanged. The three identity fields must equal what the agent bridge
  // reports about itself.
  EXPECT_EQ((*answer)["input"],
            (Json{{"request", {{"operation", "user-mcp.probe"}, {"input", input}}},
                  {"principalId", (*agent)->principal()},
                  {"hostGeneration", (*agent)->generation()},
                  {"workerDigest", (*agent)->worker_digest()}}));
  EXPECT_EQ((*agent)->pending_count(), 0u);

  // The command body: the renderer's gate first, then the bridge's request.
  extension::RuntimeCommands commands{runtime, {}, {}};
  // The lambda borrows agent and runtime by reference, so both have to stay alive while commands
  // can still be called.
  commands.user_mcp = [&](const std::string& name, const Json& value) {
    return (*agent)->user_mcp_command(*runtime, name, value);
  };
  auto info = commands.user_mcp_command("main", "info", Json::object());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["input"]["request"]["operation"], "user-mcp.info");
  // Each refusal changes one thing in the accepted call above: the window label, then the
  // operation name, then a principalId key one level down in the input. The last shows that the
  // search for identity keys goes below the top level.
  EXPECT_EQ(commands.user_mcp_command("side", "info", Json::object()).error(), "unauthorized");
  EXPECT_EQ(commands.user_mcp_command("main", "execute", Json::object()).error(), "unauthorized");
  EXPECT_EQ(
      commands.user_mcp_command("main", "info", Json{{"nested", {{"principalId", "x"}}}}).error(),
      "unauthorized");
}

// A clock that moves only when told to, so expiry can be tested to the millisecond without
// sleeping. It has no locking and is read through a lambda holding a reference, so declare it
// before the tables and use it from one thread.
class ManualClock {
 public:
  std::chrono::steady_clock::time_point now() const { return now_; }
  void advance(std::chrono::milliseconds by) { now_ += by; }

 private:
  std::chrono::steady_clock::time_point now_{};
};

// Overwrites the tail of a fixed UUID with the decimal digits of n, so 1 ends in 0001 and 600 ends
// in 0600 while the length stays the same. Different non-negative numbers give different ids.
std::string operation_id(int n) {
  std::string id = "00000000-0000-4000-8000-000000000000";
  const std::string digits = std::to_string(n);
  id.replace(id.size() - digits.size(), digits.size(), digits);
  return id;
}

TEST(UserMcpOperations, ACancellationRefusesItsOperationForThreeHundredSeconds) {
  ManualClock clock;
  UserMcpOperations tables([&] { return clock.now(); });
  const auto id = operation_id(1);
  auto cancelled = tables.cancel(id);
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);  // nothing ran under that id
  // The cancellation was made at time zero: at 299.999 s it still refuses, at exactly 300 s it no
  // longer does. The refused begin in between must not renew it, or the second begin would fail
  // too.
  clock.advance(seconds(299) + std::chrono::milliseconds(999));
  EXPECT_EQ(tables.begin(id).error(), "USER_MCP_CANCELLED");
  clock.advance(std::chrono::milliseconds(1));
  auto flag = tables.begin(id);
  ASSERT_TRUE(flag) << flag.error();
  EXPECT_FALSE((*flag)->load());
  EXPECT_TRUE(tables.running(id));
  tables.finish(id);
  EXPECT_FALSE(tables.running(id));
}

TEST(UserMcpOperations, ACancelSignalsTheRunningOperationOfItsId) {
  UserMcpOperations tables;
  auto first = tables.begin(operation_id(1));
  auto second = tables.begin(operation_id(2));
  ASSERT_TRUE(first && second);
  auto cancelled = tables.cancel(operation_id(2));
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(*cancelled);
  EXPECT_TRUE((*second)->load());
  EXPECT_FALSE((*first)->load());
  // Finishing frees the running entry but keeps the cancellation, so a restart under the same id
  // is refused as cancelled, not as busy.
  tables.finish(operation_id(2));
  EXPECT_EQ(tables.begin(operation_id(2)).error(), "USER_MCP_CANCELLED");
}

TEST(UserMcpOperations, FourRunAtOnceAndAnIdRunsOnce) {
  UserMcpOperations tables;
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(tables.begin(operation_id(i))) << i;
  EXPECT_EQ(tables.begin(operation_id(5)).error(), "USER_MCP_BUSY");
  tables.finish(operation_id(4));
  // Only 1, 2 and 3 are running here, so a slot is free and the refusal comes from the repeated
  // id, not from the limit of four. The next begin then takes that slot, which shows the refused
  // one did not use it up.
  EXPECT_EQ(tables.begin(operation_id(1)).error(), "USER_MCP_BUSY");
  EXPECT_TRUE(tables.begin(operation_id(5)));

  // Concurrent starts of one id: exactly one wins.
  UserMcpOperations racing;
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // The winner never calls finish. If it did, a thread that started late could rightly win as
      // well and the count would not be fixed.
      if (racing.begin(operation_id(9))) ++won;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(won.load(), 1);
}

TEST(UserMcpOperations, FiveHundredTwelveRememberedCancellationsRefuseTheNextUntilTheyExpire) {
  ManualClock clock;
  UserMcpOperations tables([&] { return clock.now(); });
  for (int i = 0; i < 512; ++i) {
    ASSERT_TRUE(tables.cancel(operation_id(i))) << i;
    // Splits the ids into two ages: 0 to 255 are cancelled at 0 s and 256 to 511 at 100 s. At 300
    // s the first half has reached its limit, while the second is only 200 s old.
    if (i == 255) clock.advance(seconds(100));
  }
  EXPECT_EQ(tables.cancel(operation_id(600)).error(), "USER_MCP_BUSY");
  // The first 256 expire 300 s after they were made; the rest are kept.
  clock.advance(seconds(200));
  EXPECT_TRUE(tables.cancel(operation_id(600)));
  EXPECT_TRUE(tables.begin(operation_id(0)));
  // Ids 0 and 256 are the first of each half, so one is free to start and the other is still
  // refused.
  EXPECT_EQ(tables.begin(operation_id(256)).error(), "USER_MCP_CANCELLED");
}

}  // namespace
}  // namespace ostrel::desktop::agent
