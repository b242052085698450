/*
 * Runs a VeskoBridge against a node host process and checks what it returns, what it hands to its
 * ports and how it reacts when the host dies, hangs or refuses. The fixture lays out a bundle in a
 * fresh folder and wires the ports so that launches, activations, ready events and log lines land
 * in one shared record. The bridge starts nothing by itself: a test takes a health step first, and
 * calls made before that show the stopped state. The gate and tick tests use a bridge with empty
 * ports, so the error code tells how far a request got.
 */
#include "apps/desktop/extension/runtime_bridge.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "apps/desktop/extension/extension_commands.hpp"
#include "apps/desktop/extension/extension_health_loop.hpp"
#include "apps/desktop/tests/support/runtime_fixture.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::desktop::extension {
namespace {

using namespace testing;
using std::chrono::milliseconds;

// What the bridge handed to the activation ports and its log.
struct Seen {
  std::mutex mutex;
  std::vector<std::optional<std::string>> reader;
  std::vector<std::optional<LeasedActivation>> dataset;
  std::vector<std::string> log;
  int ready_events = 0;
  int launches = 0;
  // The two empty cases differ: "<never>" means the port was not called at all, while nullopt
  // means the bridge called it to clear the activation. Expecting nullopt therefore proves that a
  // clear was delivered.
  std::optional<std::string> last_reader() {
    std::lock_guard lock(mutex);
    return reader.empty() ? std::optional<std::string>("<never>") : reader.back();
  }
};

// The port lambdas capture the fixture, so it must outlive the bridge. Tests keep the bridge in a
// local variable, which is released before the fixture's members are destroyed.
class BridgeTest : public ::testing::Test {
 protected:
  std::shared_ptr<VeskoBridge> bridge_for(const std::filesystem::path& host) {
    make_bundle(dir.path(), host);
    BridgePorts ports;
    auto context = context_for(dir.path());
    // Start-up requests keep the long wait even when a test shortens wait_, so a slow node start
    // cannot be mistaken for the timeout under test. The value is read anew at each request, so a
    // change applies to the next one.
    context.deadline = [this](std::string_view operation) {
      return operation == "handshake" || operation == "owner-channel.bind" ? kLongWait
                                                                           : wait_.load();
    };
    // The count goes up before the launch is tried, so failed attempts are counted too. The inner
    // scope drops the lock first, as the other ports take the same non-recursive mutex and must
    // not wait for a process start.
    ports.launch = [this, context](const std::string& session) {
      {
        std::lock_guard lock(seen.mutex);
        ++seen.launches;
      }
      auto launch = context;
      // The bridge's own session id replaces the fixed one from context_for, for the replacement
      // host as well as the first.
      launch.native_session = session;
      return VeskoProcess::launch(launch);
    };
    ports.reader_activation = [this](std::optional<std::string> text) {
      std::lock_guard lock(seen.mutex);
      seen.reader.push_back(std::move(text));
    };
    ports.dataset_activation = [this](std::optional<LeasedActivation> activation) {
      std::lock_guard lock(seen.mutex);
      seen.dataset.push_back(std::move(activation));
    };
    ports.host_ready = [this] {
      std::lock_guard lock(seen.mutex);
      ++seen.ready_events;
    };
    ports.log = [this](std::string_view line) {
      std::lock_guard lock(seen.mutex);
      seen.log.emplace_back(line);
    };
    return VeskoBridge::launch(std::move(ports));
  }
  // The key depends on the method alone, so two calls of one method share it. Tests in which the
  // key matters use bridge.call directly.
  Result<Json> call(VeskoBridge& bridge, const std::string& method, Json input = Json::object()) {
    return bridge.call(method, std::move(input), "k-" + method);
  }
  // Calls wait this long unless a test of the deadline shortens it for the
  // calls that should run out; only a hang reaches the long one.
  static constexpr milliseconds kLongWait{60000};
  // Atomic because the test thread may change it while a request on another thread asks for its
  // deadline.
  std::atomic<milliseconds> wait_{kLongWait};
  TempDir dir;
  Seen seen;
};

// The key is part of the input and is also passed to call as its last argument; the tests give the
// same value in both places.
Json enable(const char* id, const char* key) {
  return Json{{"action", {{"type", "enable"}, {"extensionId", id}, {"idempotencyKey", key}}}};
}

TEST_F(BridgeTest, TheRealHostStartsOnTheFirstHealthStepActivatesAndGrantsAPermit) {
  auto bridge = bridge_for(kHostDir / "vesko-host.mjs");
  // Before the first health step a snapshot is told that the host is still starting, while another
  // method gets the plain unavailable error.
  EXPECT_EQ(call(*bridge, "snapshot").error(), "host_starting");
  EXPECT_EQ(call(*bridge, "note.open").error(), "host_unavailable");
  bridge->reconcile_health();
  auto process = bridge->running_process();
  ASSERT_TRUE(process) << (seen.log.empty() ? "" : seen.log.back());
  EXPECT_EQ(seen.ready_events, 1);

  // No application is active until the user enables one.
  ASSERT_TRUE(call(*bridge, "snapshot"));
  // The snapshot itself made the bridge report "nothing active" to the reader port, otherwise this
  // would be "<never>".
  EXPECT_EQ(seen.last_reader(), std::nullopt);
  auto enabled = bridge->call("action", enable("ostrel.reader", "a-1"), "a-1");
  ASSERT_TRUE(enabled) << enabled.error();
  auto reader = seen.last_reader();
  ASSERT_TRUE(reader);
  // The activation is a JSON array read by position: the package id at 0, the number 1 at 4 and
  // the epoch of the running host at 6. Reordering the array breaks this.
  auto tuple = Json::parse(*reader);
  EXPECT_EQ(tuple[0], "ostrel.reader");
  EXPECT_EQ(tuple[4], 1);
  EXPECT_EQ(tuple[6], process->host_epoch());
  // The same action key with the same input answers the stored result.
  EXPECT_EQ(bridge->call("action", enable("ostrel.reader", "a-1"), "a-1"), enabled);
  auto worktable = bridge->call("action", enable("ostrel.worktable", "a-2"), "a-2");
  ASSERT_TRUE(worktable);
  ASSERT_FALSE(seen.dataset.empty());
  // The list having an entry is not enough: the last entry may be an empty optional, which must
  // not be dereferenced below.
  ASSERT_TRUE(seen.dataset.back());
  EXPECT_GT(seen.dataset.back()->lease_expires_at, 0u);
  auto context = bridge->context_activation("reader");
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(*context, *reader);
  // Names are matched by exact case. A name outside the set is denied, while "feed" gets a
  // different error for having no source, and "knowledge" answers a fixed text although nothing
  // was enabled for it here.
  EXPECT_EQ(bridge->context_activation("Reader").error(), "scope_denied");
  EXPECT_EQ(bridge->context_activation("feed").error(), "source_unavailable");
  EXPECT_EQ(*bridge->context_activation("knowledge"), "knowledge-embedded/v1");

  auto fence = bridge->authorize_tabra_fence();
  ASSERT_TRUE(fence) << fence.error();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // fence begins with the host epoch, then ":1:".
  EXPECT_EQ(fence->rfind(process->host_epoch() + ":1:", 0), 0u);
  EXPECT_TRUE(bridge->authorize_tabra());
  EXPECT_EQ(bridge->authorize_conversion()->substr(0, process->host_epoch().size()),
            process->host_epoch());
  auto permit = bridge->acquire_tabra_permit(*fence);
  ASSERT_TRUE(permit) << permit.error();
  EXPECT_TRUE(core::is_uuid_v4_text(*permit));
  EXPECT_TRUE(bridge->release_tabra_permit(*permit));
  // A second release of the same id is unknown to the host: as good as done.
  EXPECT_TRUE(bridge->release_tabra_permit(*permit));
  EXPECT_EQ(bridge->abandoned_permit_count(), 0u);
  // A stale fence is refused and the desktop's id is released at once.
  EXPECT_EQ(bridge->acquire_tabra_permit(process->host_epoch() + ":0:old").error(), "fence_stale");
  EXPECT_EQ(bridge->abandoned_permit_count(), 0u);
  EXPECT_TRUE(bridge->observe_tabra_verifier(true));
}

TEST_F(BridgeTest, OnlyTransportAndAuthorityFailuresClearTheReaderActivation) {
  auto bridge = bridge_for(kHostDir / "vesko-host.mjs");
  bridge->reconcile_health();
  ASSERT_TRUE(bridge->call("action", enable("ostrel.reader", "a-1"), "a-1"));
  auto active = seen.last_reader();
  ASSERT_TRUE(active);
  // A preview that names no capture: a domain error.
  auto refused = call(*bridge, "capture.preview");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "note_request_invalid");
  EXPECT_EQ(seen.last_reader(), active);
  // The rejection is the last line logged, word for word, so changing the wording or logging
  // anything after it breaks this check.
  EXPECT_EQ(seen.log.back(),
            "Vesko RPC rejected: method=capture.preview; feedTransportUnknown=false");
  // A request the host refuses as a conflict puts the authority in doubt.
  EXPECT_EQ(call(*bridge, "handshake").error(), "protocol_conflict");
  EXPECT_EQ(seen.last_reader(), std::nullopt);
}

TEST_F(BridgeTest, ACrashWithPermitsOutstandingIsReplacedOnceAndDeadReleasesNeverReachTheNewHost) {
  auto bridge = bridge_for(kScriptedHost);
  bridge->reconcile_health();
  auto first = bridge->running_process();
  ASSERT_TRUE(first);
  auto held = bridge->acquire_tabra_permit("f");
  ASSERT_TRUE(held);
  const int first_pid = first->pid();
  ::kill(first_pid, SIGKILL);
  // The exit must be noticed before the release is tried, otherwise the request could still be
  // written to a dying process.
  ASSERT_TRUE(eventually([&] { return first->exited(); }));
  // The release finds the host gone; the replacement is started, but the
  // permit died with its host and is not sent there.
  EXPECT_EQ(bridge->release_tabra_permit(*held).error(), "host_unavailable");
  auto second = bridge->running_process();
  ASSERT_TRUE(second);
  EXPECT_NE(second->host_epoch(), first->host_epoch());
  // The dead host must have been reaped by its parent; until then it would stay in /proc as a
  // zombie.
  EXPECT_TRUE(process_gone(first_pid) || no_zombie(first_pid));
  // The replacement's flush dropped it instead of sending it.
  EXPECT_EQ(bridge->abandoned_permit_count(), 0u);
  EXPECT_EQ(*call(*bridge, "script.releases"), Json::array());
  // Still one after two launches: the ready event belongs to the first start and is not repeated
  // for a replacement.
  EXPECT_EQ(seen.ready_events, 1);
  // A permit of the new host is released there; an unknown answer counts.
  auto fresh = bridge->acquire_tabra_permit("f");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(bridge->release_tabra_permit(*fresh));
  EXPECT_TRUE(bridge->release_tabra_permit("never-granted"));
  // The unknown id appears in the host's list, so it really was sent there and not filtered out by
  // the bridge.
  EXPECT_EQ(*call(*bridge, "script.releases"), Json::array({*fresh, "never-granted"}));

  // A second death in the same run is final: nothing restarts it.
  const int second_pid = second->pid();
  ::kill(second_pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return second->exited(); }));
  bridge->reconcile_health();
  EXPECT_EQ(call(*bridge, "script.echo").error(), "host_unavailable");
  // The first host and its one replacement make two launches; neither the health step nor the call
  // after the second death added a third.
  EXPECT_EQ(seen.launches, 2);
  EXPECT_TRUE(process_gone(second_pid) || no_zombie(second_pid));
}

TEST_F(BridgeTest, AHostUnavailableCallIsRetriedOnceOnTheReplacementWithTheSameKey) {
  auto bridge = bridge_for(kScriptedHost);
  bridge->reconcile_health();
  auto first = bridge->running_process();
  ASSERT_TRUE(first);
  ::kill(first->pid(), SIGKILL);
  ASSERT_TRUE(eventually([&] { return first->exited(); }));
  // No health step follows the kill, so the call must get its answer through the replacement
  // without help from the test. The differing pid below shows which host replied.
  auto echoed = bridge->call("script.echo", Json{{"n", 1}}, "same-key");
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ((*echoed)["input"]["n"], 1);
  EXPECT_NE((*echoed)["pid"], first->pid());
}

TEST_F(BridgeTest, AHangPastTheDeadlineClearsActivationsAndTheBridgeGoesOn) {
  auto bridge = bridge_for(kScriptedHost);
  bridge->reconcile_health();
  // The smallest snapshot used here that names an active reader. The line breaks fall between JSON
  // tokens, where whitespace is allowed.
  Json reply = Json::parse(R"({"applications":[{"packageId":"ostrel.reader","contributionId":
      "ostrel.reader.surface.reader","surfaceId":"reader","activeTuple":{"sourceDigest":"s",
      "bindingGeneration":1,"fenceToken":"f","hostEpoch":"e"}}]})");
  ASSERT_TRUE(call(*bridge, "snapshot", Json{{"reply", reply}}));
  ASSERT_TRUE(seen.last_reader());
  // Shortened only after start-up and the snapshot are done, so the hanging call alone runs out.
  // It is restored before the echo, which must not fail on a slow machine.
  wait_ = milliseconds(300);
  EXPECT_EQ(call(*bridge, "script.hang").error(), "outcome_unknown");
  wait_ = kLongWait;
  EXPECT_EQ(seen.last_reader(), std::nullopt);
  // The timed-out request must leave the process's pending table, or abandoned entries would pile
  // up with each hang.
  EXPECT_EQ(bridge->running_process()->pending_count(), 0u);
  EXPECT_TRUE(call(*bridge, "script.echo"));
}

// The bridge is not started for the first part, so a refusal there must come from local checks;
// the launch count of zero confirms it.
TEST_F(BridgeTest, OwnerRequestsAreCheckedBeforeAnythingIsSent) {
  auto bridge = bridge_for(kScriptedHost);
  const AgentIdentity identity{"p", "g", "w"};
  auto owner = [&](const char* text) {
    return bridge->agent_owner_request(Json::parse(text), identity);
  };
  EXPECT_EQ(owner(R"({"operation":"skill","requestId":"r","payload":{},"extra":1})").error(),
            "protocol_error");
  EXPECT_EQ(owner(R"({"operation":"Skill","requestId":"r","payload":{}})").error(),
            "protocol_error");
  EXPECT_EQ(owner(R"({"operation":"skill","requestId":1,"payload":{}})").error(), "protocol_error");
  // The bridge adds the identity fields itself from AgentIdentity, so a payload that brings its
  // own workerDigest is refused as unauthorized and not merely as malformed.
  EXPECT_EQ(
      owner(R"({"operation":"skill","requestId":"r","payload":{"workerDigest":"x"}})").error(),
      "unauthorized");
  EXPECT_EQ(owner(R"({"operation":"feed-target","requestId":"r","payload":{"recentId":"a","b":1}})")
                .error(),
            "protocol_error");
  // Without the extra key the same request passes the shape check and fails for a different
  // reason, which shows that the key caused the error above.
  EXPECT_EQ(
      owner(R"({"operation":"feed-target","requestId":"r","payload":{"recentId":"a"}})").error(),
      "owner_unavailable");
  EXPECT_EQ(
      owner(R"({"operation":"invocation","requestId":"r","payload":{"request":{"operation":"o",
      "input":{"effectId":"e","approvalProof":"p"}}}})")
          .error(),
      "unauthorized");
  EXPECT_EQ(
      owner(R"({"operation":"invocation","requestId":"r","payload":{"request":{"operation":"o",
      "input":{}}}})")
          .error(),
      "protocol_error");
  EXPECT_EQ(bridge->file_editor_owner("save", Json::object()).error(), "method_denied");
  EXPECT_EQ(bridge->file_editor_owner("open", Json::array()).error(),
            "file_editor_request_invalid");
  EXPECT_EQ(bridge->feed_extract("START", Json::object()).error(), "feed_extract_operation_denied");
  EXPECT_EQ(bridge->issue_tabra_agent("not-a-uuid", Json::object()).error(), "protocol_error");
  EXPECT_EQ(bridge
                ->conversion_agent("6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                                   "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "ISSUE", Json::object())
                .error(),
            "protocol_error");
  // 513 characters is one more than the 512-character scopeRef that gets through the issue call at
  // the end of this test.
  EXPECT_EQ(
      bridge->final_tabra_agent("{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", std::string(513, 's'), 1)
          .error(),
      "protocol_error");
  EXPECT_EQ(seen.launches, 0);

  // An owner request made before the runtime runs waits for it.
  std::thread starter([&] {
    std::this_thread::sleep_for(milliseconds(300));
    bridge->reconcile_health();
  });
  auto forwarded = owner(R"({"operation":"skill","requestId":"r","payload":{"name":"n"}})");
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the whole program.
  starter.join();
  ASSERT_TRUE(forwarded) << forwarded.error();
  EXPECT_EQ((*forwarded)["method"], "agent-owner.skill");
  EXPECT_EQ(
      (*forwarded)["input"],
      Json::parse(R"({"name":"n","principalId":"p","hostGeneration":"g","workerDigest":"w"})"));
  // The caller's "mine" must be overwritten with the bridge's own session id before the request is
  // forwarded.
  auto editor = bridge->file_editor_owner("open", Json{{"nativeSessionId", "mine"}, {"path", "x"}});
  ASSERT_TRUE(editor);
  EXPECT_EQ((*editor)["input"]["nativeSessionId"], bridge->native_session_id());
  auto agent = bridge->issue_tabra_agent("urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                                         Json{{"scopeRef", std::string(512, 's')},
                                              {"snapshotDigest", "d"},
                                              {"toolVersion", "t"},
                                              {"inputDigest", "i"},
                                              {"effectId", "e"}});
  // Any local refusal would read protocol_error, so this different error shows that the urn form
  // of the id and the 512-character text were accepted.
  EXPECT_EQ(agent.error(), "method_unknown");
}

TEST_F(BridgeTest, FocusEventsInQuickSuccessionRunOneMaintenance) {
  auto bridge = bridge_for(kScriptedHost);
  bridge->maintain_on_focus();  // not running yet: nothing starts
  EXPECT_FALSE(bridge->maintenance_running());
  bridge->reconcile_health();
  bridge->maintain_on_focus();
  // Arrives while the first maintenance is still running and must be absorbed by it; the host's
  // count of 1 below proves it.
  bridge->maintain_on_focus();
  EXPECT_TRUE(bridge->maintenance_running());
  ASSERT_TRUE(eventually([&] { return !bridge->maintenance_running(); }));
  EXPECT_EQ(*call(*bridge, "script.maintained"), 1);
}

TEST_F(BridgeTest, AFailedFirstLaunchIsRetriedOnlyForHostUnavailable) {
  auto bridge = bridge_for(kScriptedHost);
  // Removed after the bundle was laid out but before the first health step, so the launch itself
  // finds the bundle broken.
  std::filesystem::remove(dir.path() / "resources" / "runtime" / "worker.mjs");
  bridge->reconcile_health();
  bridge->reconcile_health();
  // The second health step did not try again: bundle_invalid is a lasting failure, unlike
  // host_unavailable.
  EXPECT_EQ(seen.launches, 1);
  EXPECT_EQ(seen.log.front(), "Vesko started unavailable: bundle_invalid");
  // Returns the launch error at once, so owner requests do not wait for a host that will not come.
  EXPECT_EQ(bridge->await_owner_startup().error(), "bundle_invalid");
  EXPECT_EQ(call(*bridge, "snapshot").error(), "host_unavailable");
}

TEST(RuntimeCommandGate, RefusesOtherCallersUnknownNamesAndDesktopKeys) {
  RuntimeCommands commands{VeskoBridge::launch({}), {}, {}};
  EXPECT_EQ(commands.rpc("other", "snapshot", Json::object()).error(), "unauthorized");
  EXPECT_EQ(commands.rpc("main", "Snapshot", Json::object()).error(), "unauthorized");
  // The desktop-owned key sits inside an array inside an object, so the gate has to search the
  // input at every depth.
  EXPECT_EQ(
      commands.rpc("main", "action", Json::parse(R"({"action":[{"principalId":1}]})")).error(),
      "unauthorized");
  auto action = [&](Json key) {
    return commands.rpc("main", "action", Json{{"action", {{"idempotencyKey", key}}}}).error();
  };
  // A usable key reaches the bridge, which is not started.
  EXPECT_EQ(action(std::string(256, 'k')), "host_unavailable");
  EXPECT_EQ(action(std::string(257, 'k')), "protocol_error");
  EXPECT_EQ(action(""), "protocol_error");
  EXPECT_EQ(action(7), "protocol_error");
  EXPECT_EQ(commands.rpc("main", "snapshot", Json::object()).error(), "host_starting");
  // Exactly 32768 bytes of compact JSON pass the gate; one more does not.
  Json big = Json{{"v", std::string(32768 - 8, 'x')}};
  ASSERT_EQ(big.dump().size(), 32768u);
  EXPECT_EQ(commands.user_mcp_command("main", "info", big).error(), "host_unavailable");
  big["v"] = std::string(32768 - 7, 'x');
  EXPECT_EQ(commands.user_mcp_command("main", "info", big).error(), "unauthorized");
  EXPECT_EQ(commands.user_package_command("main", "install", Json::object()).error(),
            "unauthorized");
  // There is no picker to call, so the kind "any" must be refused before the picker is used.
  EXPECT_EQ(commands.user_package_pick("main", "any", nullptr).error(), "unauthorized");
}

TEST(RuntimeCommandGate, PickingRefusesLinksAndSendsTheResolvedPath) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "real");
  // The temporary stream closes at the end of this statement, so the file is complete before
  // anything is picked.
  std::ofstream(dir.path() / "real" / "skill.md") << "# skill";
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  RuntimeCommands commands{VeskoBridge::launch({}), {}, {}};
  auto pick = [&](std::optional<std::string> chosen) {
    return commands.user_package_pick(
        "main", "file", [&](bool) -> Result<std::optional<std::string>> { return chosen; });
  };
  // Choosing nothing is a success with a JSON null, not an error.
  EXPECT_EQ(pick(std::nullopt), Json(nullptr));
  EXPECT_EQ(pick((dir.path() / "linked").string()).error(), "USER_PACKAGE_SOURCE_LINK");
  EXPECT_EQ(pick((dir.path() / "missing.md").string()).error(), "USER_PACKAGE_SOURCE_INVALID");
  // A real file inside a linked folder gets as far as the (stopped) runtime.
  EXPECT_EQ(pick((dir.path() / "linked" / "skill.md").string()).error(), "host_unavailable");
}

TEST(ExtensionHealthTicks, ReportAgentReadinessEveryTickAndAskForHealthEveryTenth) {
  int health_calls = 0;
  bool agent_ready = true;
  AgentHostProbe probe{[&] { return agent_ready; },
                       [&]() -> std::optional<Json> {
                         ++health_calls;
                         return Json{{"visualVerifier", "ready"}};
                       }};
  auto bridge = VeskoBridge::launch({});
  ExtensionHealthTicks ticks(bridge, probe);
  // Health is asked for on the first tick and again on the eleventh, ten ticks later, which gives
  // two calls.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(ticks.tick());
  EXPECT_EQ(health_calls, 2);
  agent_ready = false;
  // The last of these is tick 21, when health would be due again, but an agent that is not ready
  // is not asked.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ticks.tick());
  EXPECT_EQ(health_calls, 2);
  EXPECT_TRUE(verifier_ready(Json{{"visualVerifier", "ready"}}));
  // Only the exact lower-case string counts as ready; another case, a boolean or a missing field
  // does not.
  EXPECT_FALSE(verifier_ready(Json{{"visualVerifier", "READY"}}));
  EXPECT_FALSE(verifier_ready(Json{{"visualVerifier", true}}));
  EXPECT_FALSE(verifier_ready(Json::object()));
  // The ticks must not keep the bridge alive. Once its last owner lets go, tick returns false,
  // which tells the loop to stop.
  bridge.reset();
  EXPECT_FALSE(ticks.tick());
}

}  // namespace
}  // namespace ostrel::desktop::extension
