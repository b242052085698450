// The connector runner's checks against its owner and its child, with a
// scripted stand-in for the native host started as a real process.
#include "apps/desktop/agent/runners/connector_runner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <sstream>

#include "apps/desktop/agent/protocol_values.hpp"
#include "apps/desktop/agent/runners/tests/runner_fixture.hpp"
#include "apps/native-host/tests/connector_fake.hpp"
#include "platform/core/child_process.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/json.hpp"
#include "platform/core/tests/process_census.hpp"
#include "platform/credentials/keychain.hpp"

namespace ostrel::desktop::agent::connector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace census = core::testing;

// The extension runtime's answer for the connector: a state the test may
// change, and every owner request seen.
struct Owner {
  // Held for a whole answer, so the recorded request, the hook and the returned state belong
  // together. The tests touch the fields without it, but only outside a running execute.
  std::mutex mutex;
  Json state;
  std::vector<Json> requests;
  // Receives the number of the call being answered, counted from 1 by the length of requests.
  // Clearing requests therefore restarts the count.
  std::function<void(Json& state, std::size_t call)> on_call;
  std::optional<std::string> failure;

  // The order matters to the tests: the request is recorded first, then the hook runs, then
  // failure and state are read. A change made by the hook thus already shows in the same answer.
  // The mutex is not recursive, so a hook must not call answer itself.
  Result<Json> answer(const Json& request) {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    if (on_call) on_call(state, requests.size());
    if (failure) return core::fail(*failure);
    return state;
  }
};

Json lineage(int generation, const std::string& fence) {
  return Json{{"generation", generation}, {"fenceToken", fence}};
}

// The owner's side of a binding has contentScope but no region, while input_target has a region
// but no contentScope. The four members they share are the ones the runner compares.
Json bound_target(const std::string& scope = "dedicated-docs") {
  return Json{{"projectId", "p1"},
              {"projectName", "docs"},
              {"projectArea", "area"},
              {"environment", "production"},
              {"contentScope", scope}};
}

Json input_target(const std::string& region = "global") {
  return Json{{"region", region},
              {"projectId", "p1"},
              {"projectName", "docs"},
              {"projectArea", "area"},
              {"environment", "production"}};
}

// Starts from a state and a verify input that agree in region, lineage and target, so a test only
// has to change the one thing it is about. The scripted host lives in scratch_, which is declared
// first and so outlives the other members.
class ConnectorRunner : public ::testing::Test {
 protected:
  ConnectorRunner() {
    owner_.state = Json{{"settings", {{"region", "global"}}},
                        {"lineage", lineage(3, "f1")},
                        {"target", bound_target()},
                        {"credentialRef", "ref-1"}};
    context_.owner = [this](const Json& request) { return owner_.answer(request); };
    context_.native_host = scratch_.scripted_host();
    // A tenth of the default second, so a child that hangs meets several heartbeats in a short
    // test.
    context_.heartbeat = 100ms;
  }

  static Json request(Json input) {
    return Json{{"requestId", "r1"},
                {"connectorId", std::string(kPagesConnectorId)},
                {"revision", "7"},
                {"input", std::move(input)}};
  }
  // Members of extra replace those of the same name: {"mode", "hang"} takes the place of echo. The
  // mode can travel this way because verify inputs may hold members that the runner does not
  // check.
  static Json verify(Json extra = Json::object()) {
    Json input{{"operation", "verify"},
               {"region", "global"},
               {"lineage", lineage(3, "f1")},
               {"target", input_target()},
               {"mode", "echo"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) input[it.key()] = *it;
    return input;
  }

  testing::Scratch scratch_;
  Owner owner_;
  RunnerContext context_;
};

TEST_F(ConnectorRunner, VerifiedRequestReachesTheChildWithoutItsLineage) {
  auto result = execute(context_, request(verify()));
  ASSERT_TRUE(result) << result.error();
  const Json& seen = (*result)["seen"];
  EXPECT_EQ(seen["credentialRef"], "ref-1");
  // The echoed input must equal the original apart from the lineage; mode and the whole target
  // arrive unchanged.
  Json expected = verify();
  expected.erase("lineage");
  EXPECT_EQ(seen["input"], expected);
  // The reference query and the final one, each under a fresh id.
  ASSERT_GE(owner_.requests.size(), 2u);
  // front and back are the reference and the final query however many heartbeats fall between
  // them, which a fixed index for the last one would not allow for.
  const Json& first = owner_.requests.front();
  EXPECT_EQ(first["operation"], "connector");
  EXPECT_EQ(first["payload"], (Json{{"request",
                                     {{"operation", "session"},
                                      {"input",
                                       {{"connectorId", std::string(kPagesConnectorId)},
                                        {"requireConnected", true},
                                        {"revision", "7"}}}}}}));
  EXPECT_TRUE(agent::protocol::command(first["requestId"]));
  EXPECT_NE(first["requestId"], owner_.requests.back()["requestId"]);
}

TEST_F(ConnectorRunner, RequestAndStateChecks) {
  struct Case {
    std::string name;
    Json request;
    // Changes the owner's state before the run; nullptr leaves the default state.
    std::function<void(Json& state)> state;
    std::string failure;  // empty: accepted
  };
  // Takes the input by value, so the caller's Json stays as it was and one base can serve several
  // rows.
  auto with = [](Json input, const char* key, Json value) {
    input[key] = std::move(value);
    return input;
  };
  auto without = [](Json input, const char* key) {
    input.erase(key);
    return input;
  };
  // A complete create input. Against the default state it still fails, because that state has a
  // bound target.
  Json create{{"operation", "create"},
              {"region", "global"},
              {"name", "n"},
              {"area", "a"},
              {"lineage", lineage(3, "f1")}};
  Json extra_key = request(verify());
  extra_key["more"] = 1;
  Json other_connector = request(verify());
  other_connector["connectorId"] = "user.mcp.0123456789abcdef.connector";
  // The number 7 in place of the text "7": the revision must be a string.
  Json numeric_revision = request(verify());
  numeric_revision["revision"] = 7;
  // Where a create row sets the target to null, the extra key is the only reason left to refuse
  // it. The row with another target region is accepted because that member must be present but is
  // not compared. The projects row passes without any lineage: only the region is checked, and the
  // later comparisons are null against null.
  std::vector<Case> cases = {
      {"extra request key", extra_key, nullptr, "protocol_error"},
      {"other connector", other_connector, nullptr, "protocol_error"},
      {"numeric revision", numeric_revision, nullptr, "protocol_error"},
      {"unknown operation", request(with(verify(), "operation", "delete")), nullptr,
       "protocol_error"},
      {"region differs", request(with(verify(), "region", "china")), nullptr, "protocol_error"},
      {"lineage missing", request(without(verify(), "lineage")), nullptr, "scope_denied"},
      {"lineage extra key", request(with(verify(), "lineage", with(lineage(3, "f1"), "x", 1))),
       nullptr, "scope_denied"},
      {"fence differs", request(with(verify(), "lineage", lineage(3, "f2"))), nullptr,
       "scope_denied"},
      {"create on a bound target", request(create), nullptr, "scope_denied"},
      {"create with an extra key", request(with(create, "mode", "echo")),
       [](Json& s) { s["target"] = nullptr; }, "scope_denied"},
      {"create without a target key", request(create), [](Json& s) { s.erase("target"); },
       "scope_denied"},
      {"verify on no target", request(verify()), [](Json& s) { s["target"] = nullptr; },
       "protocol_error"},
      {"verify target region differs only", request(with(verify(), "target", input_target("x"))),
       nullptr, ""},
      {"verify target name differs",
       request(with(verify(), "target", with(input_target(), "projectName", "other"))), nullptr,
       "protocol_error"},
      {"verify target key missing",
       request(with(verify(), "target", without(input_target(), "environment"))), nullptr,
       "protocol_error"},
      {"deploy outside dedicated docs", request(with(verify(), "operation", "deploy")),
       [](Json& s) { s["target"] = bound_target("shared"); }, "scope_denied"},
      {"deploy in dedicated docs", request(with(verify(), "operation", "deploy")), nullptr, ""},
      {"no credential reference", request(verify()), [](Json& s) { s.erase("credentialRef"); },
       "unauthorized"},
      {"projects without lineage, owner without lineage",
       request(Json{{"operation", "projects"}, {"region", "global"}, {"mode", "echo"}}),
       [](Json& s) { s.erase("lineage"); }, ""},
  };
  // Each row starts again from this copy, since the changes erase or replace members and would
  // otherwise carry over into the next row.
  const Json original = owner_.state;
  for (const auto& c : cases) {
    owner_.state = original;
    if (c.state) c.state(owner_.state);
    // Accepted rows go on to start the scripted host, so they also cover the child's answer and
    // the final query; refused rows end before a child is started.
    auto result = execute(context_, c.request);
    if (c.failure.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    } else {
      // The assertion has to end the test here, because reading error() from a result that holds a
      // value is undefined.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.failure) << c.name;
    }
  }
}

TEST_F(ConnectorRunner, ChildAnswersAreCheckedAndBounded) {
  struct Case {
    std::string name;
    // Members laid over the verify input; they tell the scripted host how to answer.
    Json order;
    std::string failure;
  };
  // The size rows count the whole answer, not just its text. The frame {"ok":true,"result":""}
  // takes 23 bytes, so the limit of 131072 is reached with 131049 filler characters, and one more
  // makes the output too long. An empty output fails as JSON, whereas a well-formed answer of the
  // wrong shape counts as a provider failure.
  std::vector<Case> cases = {
      {"exactly the limit", {{"mode", "size"}, {"bytes", kChildResponseLimit}}, ""},
      {"one byte over", {{"mode", "size"}, {"bytes", kChildResponseLimit + 1}}, "host_unavailable"},
      {"no output", {{"mode", "silent"}}, "protocol_error"},
      {"failure answer",
       {{"mode", "reply"}, {"reply", {{"ok", false}, {"error", "bundle_unavailable"}}}},
       "provider_unavailable"},
      {"third key",
       {{"mode", "reply"}, {"reply", {{"ok", true}, {"result", 1}, {"x", 2}}}},
       "provider_unavailable"},
      {"ok not true",
       {{"mode", "reply"}, {"reply", {{"ok", 1}, {"result", 1}}}},
       "provider_unavailable"},
      {"plain success", {{"mode", "reply"}, {"reply", {{"ok", true}, {"result", {1, 2}}}}}, ""},
  };
  for (const auto& c : cases) {
    Json input = verify();
    for (auto it = c.order.begin(); it != c.order.end(); ++it) input[it.key()] = *it;
    auto result = execute(context_, request(input));
    if (c.failure.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.failure) << c.name;
    }
  }
  // The loop only checks that this answer is accepted; here the value itself is compared, which
  // must come back without its ok wrapper. The braces {1, 2} build a JSON array.
  EXPECT_EQ(
      *execute(context_,
               request(verify({{"mode", "reply"}, {"reply", {{"ok", true}, {"result", {1, 2}}}}}))),
      Json({1, 2}));
}

TEST_F(ConnectorRunner, LineageChangeWhileTheChildRunsStopsIt) {
  // Counted before the sampler and the run, so that whatever either leaves open would show in the
  // comparison at the end.
  const auto descriptors = census::open_descriptors();
  census::DescendantSampler sampler;
  // The fence moves after the reference query and two heartbeats.
  owner_.on_call = [](Json& state, std::size_t call) {
    // Call 1 is the reference query and call 2 the first heartbeat. The change is made inside call
    // 3, so that very answer carries f2 and stops the child.
    if (call == 3) state["lineage"] = lineage(3, "f2");
  };
  const auto started = std::chrono::steady_clock::now();
  auto result = execute(context_, request(verify({{"mode", "hang"}})));
  const auto took = std::chrono::steady_clock::now() - started;
  sampler.stop();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "scope_denied");
  EXPECT_LT(took, 30s);  // the fence, not the run's 95 s deadline, ended it
  // No final query follows a stopped run: execute returns the reason at once.
  EXPECT_EQ(owner_.requests.size(), 3u);
  auto seen = sampler.seen();
  // Without at least one process seen, the loop below would pass without having checked anything.
  EXPECT_FALSE(seen.empty());
  for (const auto& stat : seen) EXPECT_FALSE(census::still_there(stat)) << stat.name;
  // None left open by the run; the libraries' own threads may close one meanwhile.
  EXPECT_LE(census::open_descriptors(), descriptors);
}

TEST_F(ConnectorRunner, OwnerFailuresAndTheFinalCheck) {
  // Fails the reference query itself, whose code must come back unchanged and before a child is
  // started.
  owner_.failure = "host_unavailable";
  EXPECT_EQ(execute(context_, request(verify())).error(), "host_unavailable");
  owner_.failure.reset();
  // Drops the request recorded by the run above, so that call 1 is again the reference query.
  owner_.requests.clear();
  // A heartbeat that fails stops the child.
  owner_.on_call = [this](Json&, std::size_t call) {
    // Call 2 is the first heartbeat, as the hanging child never answers. The result is
    // scope_denied and not overloaded, because a heartbeat does not pass on the owner's code.
    if (call == 2) owner_.failure = "overloaded";
  };
  EXPECT_EQ(execute(context_, request(verify({{"mode", "hang"}}))).error(), "scope_denied");
  // The failure stays set until it is reset and would fail the next reference query.
  owner_.failure.reset();
  owner_.requests.clear();
  // No heartbeat comes before the child answers: the second query is the
  // final one, and the lineage moved before it.
  context_.heartbeat = 60s;
  owner_.on_call = [](Json& state, std::size_t call) {
    // Only the generation moves, from 3 to 4, with the fence token unchanged; either one differing
    // is enough.
    if (call == 2) state["lineage"] = lineage(4, "f1");
  };
  EXPECT_EQ(execute(context_, request(verify())).error(), "scope_denied");
  owner_.requests.clear();
  // Undoes the change of the run above, so that the request's lineage matches again at the
  // reference query and only the failure of call 2 is left to end the run. The long heartbeat
  // still holds, which makes call 2 the final query.
  owner_.state["lineage"] = lineage(3, "f1");
  owner_.on_call = [this](Json&, std::size_t call) {
    if (call == 2) owner_.failure = "deadline_exceeded";
  };
  // The final query hands on the owner's own code, in contrast to the heartbeat case above.
  EXPECT_EQ(execute(context_, request(verify())).error(), "deadline_exceeded");
}

TEST_F(ConnectorRunner, DeadlineAndMissingProgram) {
  context_.deadline = 600ms;
  // Shorter than the deadline, so heartbeats with an unchanged lineage come first and must not end
  // the run; the deadline at 600 ms does.
  context_.heartbeat = 200ms;
  auto late = execute(context_, request(verify({{"mode", "hang"}})));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "outcome_unknown");
  // The request and state checks do not look at the path, so a missing program only shows when the
  // child is to be started.
  context_.native_host = scratch_.dir() / "absent";
  EXPECT_EQ(execute(context_, request(verify())).error(), "host_unavailable");
}

TEST(ConnectorLineage, SameLineageTreatsMissingKeysAsNull) {
  EXPECT_TRUE(same_lineage(lineage(1, "a"), lineage(1, "a")));
  EXPECT_FALSE(same_lineage(lineage(1, "a"), lineage(2, "a")));
  EXPECT_FALSE(same_lineage(lineage(1, "a"), lineage(1, "b")));
  EXPECT_TRUE(same_lineage(Json(), Json()));
  // A key present with null equals an absent key, and a null value equals an empty object in the
  // same way. A real value against a missing key differs, as the last line shows.
  EXPECT_TRUE(same_lineage(Json{{"generation", nullptr}}, Json::object()));
  EXPECT_FALSE(same_lineage(Json{{"generation", 1}}, Json()));
}

// ---- Through the real native host, its connector worker and the keychain.

TEST(KeyringConnector, RealNativeHostRunsTheWorkerWithTheKeychainSecret) {
  // Needs a session with a usable keychain, so the test skips itself unless the environment
  // variable is set.
  if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  testing::Scratch scratch;
  // The loopback service answers every POST with what it was sent.
  native_host::testing::ConnectorService service(scratch.dir() / "service");
  ASSERT_TRUE(service.running());

  const fs::path bundle = scratch.dir() / "bundle";
  fs::path ca = service.ca_file();
  // Only global leads to the loopback service; the input below uses that region, so its request
  // arrives there.
  native_host::testing::lay_out_connector_bundle(
      bundle, std::string(OSTREL_SOURCE_DIR) + "/hosts/connector/edgeone-sdk-worker.mjs",
      Json{{"global", service.url("/v1")}, {"china", "https://127.0.0.1:1/v1"}}, &ca);
  {
    std::error_code ec;
    // A hard link cannot cross file systems, and the scratch folder may be on another one than the
    // build; the copy covers that. canonical resolves symbolic links first, so the program itself
    // is linked.
    fs::create_hard_link(fs::canonical(OSTREL_NATIVE_HOST_EXE), bundle / "ostrel-native-host", ec);
    if (ec) fs::copy_file(fs::canonical(OSTREL_NATIVE_HOST_EXE), bundle / "ostrel-native-host");
  }

  // A fresh id for each run keeps this entry apart from others in the same keychain. The owner's
  // state carries only this handle, never the secret stored under it.
  auto handle = core::new_uuid_v4();
  ASSERT_TRUE(handle);
  auto keychain =
      credentials::Keychain::system(std::string(credentials::kRunvaleCredentialService));
  ASSERT_TRUE(keychain.store(*handle, "connector-secret-e2e"));

  Owner owner;
  owner.state = Json{{"settings", {{"region", "global"}}},
                     {"lineage", lineage(1, "f")},
                     {"target", bound_target()},
                     {"credentialRef", *handle}};
  // Heartbeat and deadline keep their defaults of 1 s and 95 s here.
  RunnerContext context;
  context.owner = [&](const Json& request) { return owner.answer(request); };
  context.native_host = bundle / "ostrel-native-host";
  // The same two variables that runner_kept_environment collects, needed by the child to reach the
  // keychain.
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
    if (const char* value = std::getenv(name)) context.kept_environment.push_back({name, value});

  const auto descriptors = census::open_descriptors();
  census::DescendantSampler sampler;
  // page is a member the runner does not know; it must still arrive in the body that the service
  // reports.
  Json input{{"operation", "verify"},
             {"region", "global"},
             {"lineage", lineage(1, "f")},
             {"target", input_target()},
             {"page", 2}};
  auto result = execute(context, Json{{"requestId", "r"},
                                      {"connectorId", std::string(kPagesConnectorId)},
                                      {"revision", "1"},
                                      {"input", input}});
  sampler.stop();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["path"], "/v1/verify");
  // The secret was handed to the keychain only, so its presence here shows that the handle was
  // resolved on the child's side.
  EXPECT_EQ((*result)["auth"], "Bearer connector-secret-e2e");
  Json sent = input;
  sent.erase("lineage");
  EXPECT_EQ((*result)["body"], sent);
  bool ran_host = false;
  for (const auto& stat : sampler.seen()) {
    // The loopback service is meant to be running still, so it is left out of the check for
    // leftover processes.
    if (stat.pid == service.pid()) continue;
    // Linux keeps 15 characters of a process name, so ostrel-native-host shows up as
    // ostrel-native-h.
    ran_host = ran_host || stat.name == "ostrel-native-h";
    EXPECT_FALSE(census::still_there(stat)) << stat.name;
  }
  EXPECT_TRUE(ran_host);
  // None left open by the run; the libraries' own threads may close one meanwhile.
  EXPECT_LE(census::open_descriptors(), descriptors);
  (void)keychain.remove(*handle);
}

}  // namespace
}  // namespace ostrel::desktop::agent::connector
