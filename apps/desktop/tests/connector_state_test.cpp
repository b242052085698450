// The connector runner with the real extension runtime host as the
// connector's owner: the state a run is checked against is the one the
// runtime keeps (a committed key's reference, its region, the bound
// project), and a change there stops a run begun under the old lineage.
// The native host is the scripted stand-in; its real run has its own test.
#include <gtest/gtest.h>

#include "apps/desktop/agent/runners/connector_runner.hpp"
#include "apps/desktop/agent/runners/tests/runner_fixture.hpp"
#include "apps/desktop/extension/runtime_bridge.hpp"
#include "apps/desktop/tests/support/runtime_fixture.hpp"

namespace ostrel::desktop::agent::connector {
namespace {

using namespace std::chrono_literals;
using extension::BridgePorts;
using extension::VeskoBridge;
using extension::VeskoProcess;

constexpr const char* kKeyRef = "5f2a7c1e-3b4d-4e6f-8a9b-0c1d2e3f4a5b";

class ConnectorState : public ::testing::Test {
 protected:
  ConnectorState() {
    extension::testing::make_bundle(dir_.path());
    BridgePorts ports;
    auto context = extension::testing::context_for(dir_.path());
    ports.launch = [context](const std::string& session) {
      auto launch = context;
      launch.native_session = session;
      return VeskoProcess::launch(launch);
    };
    ports.reader_activation = [](std::optional<std::string>) {};
    ports.dataset_activation = [](std::optional<extension::LeasedActivation>) {};
    ports.host_ready = [] {};
    ports.log = [](std::string_view) {};
    bridge_ = VeskoBridge::launch(std::move(ports));
    bridge_->reconcile_health();
    runner_.owner = [this](const Json& request) {
      return bridge_->agent_owner_request(request, identity_);
    };
    runner_.native_host = scratch_.scripted_host();
    runner_.heartbeat = 100ms;
  }

  // One operation of the runtime's connector state, as the agent host asks it.
  Result<Json> state(const std::string& operation, Json input) {
    input["connectorId"] = std::string(kPagesConnectorId);
    return bridge_->agent_owner_request(
        Json{{"operation", "connector"},
             {"requestId", "r-" + operation},
             {"payload", {{"request", {{"operation", operation}, {"input", input}}}}}},
        identity_);
  }
  Result<Json> run(Json input) {
    return execute(runner_, Json{{"requestId", "r1"},
                                 {"connectorId", std::string(kPagesConnectorId)},
                                 {"revision", "2"},
                                 {"input", std::move(input)}});
  }

  extension::testing::TempDir dir_;
  testing::Scratch scratch_;
  std::shared_ptr<VeskoBridge> bridge_;
  AgentIdentity identity_{"principal", "generation", "worker"};
  RunnerContext runner_;
};

TEST_F(ConnectorState, ARunIsCheckedAgainstTheStateTheRuntimeKeeps) {
  ASSERT_TRUE(bridge_->running_process());
  auto configured = state("commit", {{"expectedRevision", "0"},
                                     {"settings", {{"region", "global"}}},
                                     {"credentialRef", kKeyRef}});
  ASSERT_TRUE(configured) << configured.error();
  auto before = owner(runner_, {{"connectorId", std::string(kPagesConnectorId)},
                                {"requireConnected", true},
                                {"revision", "1"}});
  ASSERT_TRUE(before) << before.error();
  auto bound = state("bind", {{"revision", "1"},
                              {"projectId", "docs"},
                              {"projectName", "Docs"},
                              {"projectArea", "overseas"},
                              {"environment", "Production"},
                              {"contentScope", "dedicated-docs"}});
  ASSERT_TRUE(bound) << bound.error();
  auto now = owner(runner_, {{"connectorId", std::string(kPagesConnectorId)},
                             {"requireConnected", true},
                             {"revision", "2"}});
  ASSERT_TRUE(now) << now.error();

  const Json target{{"region", "global"},
                    {"projectId", "docs"},
                    {"projectName", "Docs"},
                    {"projectArea", "overseas"},
                    {"environment", "Production"}};
  Json verify{{"operation", "verify"},
              {"region", "global"},
              {"lineage", (*now)["lineage"]},
              {"target", target},
              {"mode", "echo"}};
  auto ran = run(verify);
  ASSERT_TRUE(ran) << ran.error();
  // The child gets the runtime's reference to the key, never a lineage.
  EXPECT_EQ((*ran)["seen"]["credentialRef"], kKeyRef);
  EXPECT_FALSE((*ran)["seen"]["input"].contains("lineage"));

  // The lineage before the project was bound no longer holds.
  Json stale = verify;
  stale["lineage"] = (*before)["lineage"];
  EXPECT_EQ(run(stale).error(), "scope_denied");
  Json create{{"operation", "create"},
              {"region", "global"},
              {"name", "n"},
              {"area", "a"},
              {"lineage", (*now)["lineage"]}};
  EXPECT_EQ(run(create).error(), "scope_denied");
  Json elsewhere = verify;
  elsewhere["region"] = "china";
  EXPECT_EQ(run(elsewhere).error(), "protocol_error");
  Json renamed = verify;
  renamed["target"]["projectName"] = "Other";
  EXPECT_EQ(run(renamed).error(), "protocol_error");

  // Once removed there is nothing to run against.
  ASSERT_TRUE(state("delete", {{"revision", "2"}}));
  EXPECT_EQ(run(verify).error(), "not_connected");
}

}  // namespace
}  // namespace ostrel::desktop::agent::connector
