// The bridge against real processes: the bundle check, the launch's command
// line and environment, the handshake gate, the exchange's limits, and every
// way a misbehaving host ends the connection (the scripted host beside these
// tests), each checked for leftover processes through /proc.
#include "apps/desktop/agent/bridge.hpp"

#include "apps/desktop/agent/agent_rpc.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>

#include "apps/desktop/tests/support/agent_fixture.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::desktop::agent {
namespace {

using namespace testing;
using std::chrono::milliseconds;

// Callbacks may run on the bridge's threads while the test reads, so each access to the lists
// takes the mutex.
struct Recorded {
  std::mutex mutex;
  std::vector<Json> events;
  std::vector<std::string> released_sources;
  std::vector<std::string> released_permits;
};

// Each callback holds its own `shared_ptr`, so the record stays alive for as long as the bridge
// may still call it, even after the test's own pointer is gone.
BridgePorts recording_ports(const std::shared_ptr<Recorded>& recorded) {
  BridgePorts ports;
  ports.emit_event = [recorded](const Json& event) {
    std::lock_guard lock(recorded->mutex);
    recorded->events.push_back(event);
  };
  ports.release_sources = [recorded](const std::string& generation) {
    std::lock_guard lock(recorded->mutex);
    recorded->released_sources.push_back(generation);
  };
  ports.release_permit = [recorded](const std::string& permit) {
    std::lock_guard lock(recorded->mutex);
    recorded->released_permits.push_back(permit);
  };
  return ports;
}

// What a wait on the gate or for a reply lasts in these tests unless one sets
// its own: only a fault makes a call wait, so "at once" is told apart from a
// wait by minutes, not by how fast the machine is.
constexpr std::chrono::minutes kFaultWait{10};

class ScriptedBridge : public ::testing::Test {
 protected:
  void SetUp() override { make_runtime(dir.path(), kScriptedHost); }

  std::shared_ptr<Bridge> launch(BridgePorts ports = {}, const std::string& handshake = "ok") {
    // A `gate_wait` still equal to `kHandshakeWait` counts as not set and is replaced. A test that
    // sets any other value, such as 200 ms, keeps it.
    if (ports.gate_wait == kHandshakeWait) ports.gate_wait = kFaultWait;
    if (!ports.reply_timeout)
      ports.reply_timeout = [](std::string_view) -> milliseconds { return kFaultWait; };
    std::filesystem::create_directories(dir.path() / "data");
    // The scripted host takes its handshake behaviour from this file, so it has to be complete
    // before the process is launched.
    std::ofstream(dir.path() / "data" / "handshake.json") << R"({"mode":")" << handshake << "\"}";
    // Launching starts the process but does not run the handshake. Until `initialize_startup` is
    // called, gated calls wait at the gate and ungated ones go through.
    auto bridge = Bridge::launch(options_for(dir.path()), std::move(ports));
    EXPECT_TRUE(bridge) << (bridge ? "" : bridge.error());
    // The fatal assertions need a function returning void, so a failed launch is recorded above
    // and handed back as null; callers check the pointer before using it.
    return bridge ? *bridge : nullptr;
  }

  // Launches with the `ok` handshake and completes it, so that gated calls pass from here on.
  std::shared_ptr<Bridge> ready(BridgePorts ports = {}) {
    auto bridge = launch(std::move(ports));
    if (bridge) {
      EXPECT_TRUE(bridge->initialize_startup());
    }
    return bridge;
  }

  // The host process ended and was reaped, and nothing is left waiting.
  void expect_gone(Bridge& bridge, bool gated = true) {
    // The pid is read first and then watched in `/proc`. An ended process keeps its entry there
    // until its parent reaps it, so the entry vanishing proves both the exit and the reaping.
    const int pid = bridge.pid();
    EXPECT_TRUE(eventually([&] {
      return !std::filesystem::exists("/proc/" + std::to_string(pid));
    })) << "host process "
        << pid << " left behind";
    EXPECT_TRUE(no_zombie(pid));
    EXPECT_TRUE(eventually([&] { return bridge.pending_count() == 0; }));
    // A fifth of `kFaultWait` is two minutes: far beyond any slow machine, yet well short of the
    // ten minutes a call would take if it really waited. Pass `gated` as false when the gate was
    // never completed, since a gated call would then sit there.
    const auto start = std::chrono::steady_clock::now();
    auto later = bridge.exchange("echo", Json::object(), gated);
    ASSERT_FALSE(later);
    // Refused at once, not after a wait on the gate or for a reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kFaultWait / 5);
  }

  TempDir dir;
};

TEST_F(ScriptedBridge, LaunchPassesTheCommandLineAndAClearedEnvironment) {
  auto options = options_for(dir.path());
  // A relative home does not reach the child; the expected environment below has the data
  // directory as `HOME`.
  options.home = "relative/home";
  options.tmpdir = dir.path().string();
  // A variable named here is the way through the cleared environment, and it shows up unchanged in
  // what the host reports.
  options.kept_environment = {{"OSTREL_TEST_CONNECT_TO", "127.0.0.1:1"}};
  std::filesystem::create_directories(options.data_dir);
  auto bridge = Bridge::launch(options, {});
  ASSERT_TRUE(bridge) << bridge.error();
  ASSERT_TRUE((*bridge)->initialize_startup());
  auto seen = (*bridge)->exchange("env", Json::object(), true);
  ASSERT_TRUE(seen) << seen.error();
  // The bridge passes resolved paths, so the expected ones are resolved too; otherwise a temporary
  // directory reached through a link would fail the comparison.
  const auto runtime = std::filesystem::canonical(dir.path() / "resources" / "runtime");
  const std::string data = options.data_dir.string();
  // The whole command line is compared, so an added, missing or reordered argument fails. The real
  // temporary directory travels as an argument because `TMPDIR` itself points at the data
  // directory.
  const Json expected_argv = {"--stdio",
                              "--principal",
                              (*bridge)->principal(),
                              "--generation",
                              (*bridge)->generation(),
                              "--db-root",
                              data,
                              "--native",
                              (runtime / "ostrel-native-host").string(),
                              "--worker",
                              (runtime / "worker.mjs").string(),
                              "--optional-extensions-bundled",
                              "true",
                              "--real-tmpdir",
                              dir.path().string()};
  EXPECT_EQ((*seen)["argv"], expected_argv);
  // Equality over the full object, rather than a check for single names, is what catches a
  // variable leaking in from the test's own environment.
  const Json expected_env = {{"HOME", data},
                             {"OSTREL_AGENT_DEBUG_DIAGNOSTICS", "0"},
                             {"OSTREL_TEST_CONNECT_TO", "127.0.0.1:1"},
                             {"PATH", "/usr/bin:/bin"},
                             {"TMPDIR", data}};
  EXPECT_EQ((*seen)["env"], expected_env);
  // The data directory must be open to its owner alone, mode 0700, although the test created it
  // with default permissions.
  auto mode = std::filesystem::status(options.data_dir).permissions();
  EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_all);

  std::string content;
  std::ifstream worker(runtime / "worker.mjs", std::ios::binary);
  content.assign(std::istreambuf_iterator<char>(worker), std::istreambuf_iterator<char>());
  // The digest is taken over the bytes of `worker.mjs`, so it identifies the worker that this
  // launch uses.
  EXPECT_EQ((*bridge)->worker_digest(), core::content_hash(content));

  // A second launch on the same data keeps the principal, not the generation.
  auto again = Bridge::launch(options, {});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->principal(), (*bridge)->principal());
  EXPECT_NE((*again)->generation(), (*bridge)->generation());
}

TEST_F(ScriptedBridge, ABundleWithoutOptionalExtensionsPassesFalseAndTheRemoteRoots) {
  TempDir lean;
  // The last argument builds a runtime without the optional extensions; the launch has to find
  // that out from the bundle, as no option says so.
  make_runtime(lean.path(), kScriptedHost, false);
  auto options = options_for(lean.path());
  options.installed_remote =
      InstalledRemote{"/press", "sha256:" + std::string(64, 'a'), std::string("/craft")};
  auto bridge = Bridge::launch(options, {});
  ASSERT_TRUE(bridge) << bridge.error();
  ASSERT_TRUE((*bridge)->initialize_startup());
  auto seen = (*bridge)->exchange("env", Json::object(), true);
  ASSERT_TRUE(seen);
  const auto& argv = (*seen)["argv"];
  // Eight entries are four flags with their values. Taking them from the end also pins the remote
  // roots to the last places.
  std::vector<std::string> tail(argv.end() - 8, argv.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "--optional-extensions-bundled", "false", "--press-runtime-root", "/press",
                      "--press-resources-digest", "sha256:" + std::string(64, 'a'),
                      "--craft-runtime-root", "/craft"}));
}

TEST_F(ScriptedBridge, TheBundleIsCheckedBeforeAnythingRuns) {
  const auto runtime = dir.path() / "resources" / "runtime";
  const auto manifest_path = runtime / "manifest.json";
  const Json original = Json::parse(std::ifstream(manifest_path));
  // Every change starts from the untouched manifest, so the cases do not add up and each one fails
  // for its own reason.
  auto with_manifest = [&](const std::function<void(Json&)>& change) {
    Json manifest = original;
    change(manifest);
    std::ofstream(manifest_path) << manifest.dump();
  };
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* code;
  };
  // The codes separate two kinds of fault: a bundle of another build or target is
  // `bundle_invalid`, while a file list that is absent, incomplete or does not match is
  // `bundle_integrity`. The longer build number guards against a comparison by prefix.
  const std::vector<Case> cases = {
      {"handshake build", [](Json& m) { m["buildVersion"] = "0.1.0"; }, "bundle_invalid"},
      {"longer build", [](Json& m) { m["buildVersion"] = "0.1.10"; }, "bundle_invalid"},
      {"other target", [](Json& m) { m["target"] = "aarch64-apple-darwin"; }, "bundle_invalid"},
      {"no files", [](Json& m) { m.erase("files"); }, "bundle_integrity"},
      {"no worker entry", [](Json& m) { m["files"].erase("worker.mjs"); }, "bundle_integrity"},
      {"wrong digest", [](Json& m) { m["files"]["schema.sql"] = std::string(64, '0'); },
       "bundle_integrity"},
      {"craft file missing", [](Json& m) { m["files"].erase("craft-font.otf"); },
       "bundle_integrity"},
  };
  // Processes are found by this test's own path, so the count before and after the refused
  // launches shows that none of them started a host.
  const auto before = processes_with(dir.path().string());
  for (const auto& c : cases) {
    with_manifest(c.change);
    auto bridge = Bridge::launch(options_for(dir.path()), {});
    ASSERT_FALSE(bridge) << c.name;
    EXPECT_EQ(bridge.error(), c.code) << c.name;
  }
  EXPECT_EQ(processes_with(dir.path().string()), before);

  // The manifest is restored first. The link then leads to the very same content, so a digest
  // check would pass and only the link itself can be refused.
  with_manifest([](Json&) {});
  std::filesystem::rename(runtime / "schema.sql", runtime / "schema.real");
  std::filesystem::create_symlink(runtime / "schema.real", runtime / "schema.sql");
  auto linked = Bridge::launch(options_for(dir.path()), {});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "bundle_invalid");

  auto missing = Bridge::launch(options_for(dir.path() / "nowhere"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "bundle_unavailable");
}

TEST_F(ScriptedBridge, RepliesResultsErrorsAndEventsInOrder) {
  auto recorded = std::make_shared<Recorded>();
  auto bridge = ready(recording_ports(recorded));
  ASSERT_TRUE(bridge);
  // A reply that carries no result is still a success and arrives as JSON null.
  auto bare = bridge->exchange("bare", Json::object(), true);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->is_null());
  // The reason inside `details` is appended to the code after a colon. The message and the retry
  // flag are not part of the error text that callers get.
  auto with_reason = bridge->exchange("error",
                                      Json{{"code", "scope_denied"},
                                           {"message", "m"},
                                           {"retryable", true},
                                           {"details", {{"reason", "context_excluded"}}}},
                                      true);
  ASSERT_FALSE(with_reason);
  EXPECT_EQ(with_reason.error(), "scope_denied:context_excluded");
  // An error without a usable code cannot be passed on, so it becomes `protocol_error`; the bridge
  // stays usable for the next exchange.
  auto broken = bridge->exchange("error", Json(nullptr), true);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "protocol_error");

  Json events = Json::array();
  for (int i = 1; i <= 3; ++i) {
    events.push_back({{"subscriptionId", "s"},
                      {"kind", "conversationMetadataChanged"},
                      {"conversationId", "c"},
                      {"revision", std::to_string(i)},
                      {"directoryRevision", "0"}});
  }
  // The list is checked right after the reply, with no waiting: events sent ahead of the reply
  // must have been delivered by the time the exchange returns.
  ASSERT_TRUE(bridge->exchange("events", Json{{"events", events}}, true));
  std::lock_guard lock(recorded->mutex);
  EXPECT_EQ(Json(recorded->events), events);
}

TEST_F(ScriptedBridge, RequestLinesAreBoundedBeforeAnythingIsWritten) {
  auto bridge = ready();
  ASSERT_TRUE(bridge);
  // {"input":"…","method":"size","requestId":"<36>"} around the padding.
  const std::size_t overhead =
      std::string(R"({"input":"","method":"size","requestId":""})").size() + 36;
  // The fixed text is 43 characters and the identifier 36, so 79 are taken and the padding fills
  // the rest. The host then measures exactly `kLineLimit`. The line feed is not counted here,
  // unlike in the limit on the host's own lines.
  auto fits = bridge->exchange("size", Json(std::string(kLineLimit - overhead, 'x')), true);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ((*fits)["length"], kLineLimit);
  // One byte more is refused on the calling side. The echo below shows that the connection is
  // unharmed, because nothing of the long line was sent.
  auto over = bridge->exchange("size", Json(std::string(kLineLimit - overhead + 1, 'x')), true);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "resource_limit");
  EXPECT_TRUE(bridge->exchange("echo", Json::object(), true));
}

TEST_F(ScriptedBridge, AHostLineMayHoldThirtyTwoMebibytesWithItsLineFeed) {
  auto bridge = ready();
  ASSERT_TRUE(bridge);
  auto exact = bridge->exchange("replyLine", Json{{"bytes", kLineLimit}}, true);
  ASSERT_TRUE(exact) << exact.error();
  // {"requestId":"<36>","result":"…"} and the line feed around the text.
  EXPECT_EQ(exact->get_ref<const std::string&>().size(), kLineLimit - 65);
  // In this direction the excess byte costs the whole connection, not just the one request.
  auto over = bridge->exchange("replyLine", Json{{"bytes", kLineLimit + 1}}, true);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "host_unavailable");
  expect_gone(*bridge);
}

// Each way the host's output can break: the waiting caller gets
// "host_unavailable", the host is reaped, later callers fail at once.
TEST_F(ScriptedBridge, EveryEndingConditionTearsDown) {
  const std::string valid_event =
      R"({"event":{"subscriptionId":"s","kind":"conversationMetadataChanged","conversationId":"c","revision":"1","directoryRevision":"0"}})";
  struct Case {
    const char* name;
    const char* method;
    Json input;
  };
  // The first text is a valid event that only lacks its newline, so it must be dropped with the
  // connection rather than delivered. In the authority case the forbidden `receipt` key sits
  // inside an object within an array of the payload, so a look at the top level alone would miss
  // it.
  const std::vector<Case> cases = {
      {"line without its final newline at the end", "lineExit", Json{{"text", valid_event}}},
      {"empty line", "line", Json{{"text", "\n"}}},
      {"not JSON", "line", Json{{"text", "{\"requestId\":\n"}}},
      {"invalid event", "line",
       Json{{"text", R"({"event":{"subscriptionId":"s","kind":"other"}})"
                     "\n"}}},
      {"authority key at depth", "line",
       Json{
           {"text",
            R"({"event":{"subscriptionId":"s","kind":"live","frame":{"schemaVersion":"runvale/v1","runId":"r","attemptId":"a","messageId":"m","revision":"1","kind":"k","payload":{"x":[{"y":{"receipt":1}}]}}}})"
            "\n"}}},
      {"host exits with a request waiting", "exit", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorded = std::make_shared<Recorded>();
    auto bridge = ready(recording_ports(recorded));
    ASSERT_TRUE(bridge);
    // `exchange` blocks, so the request that stays unanswered needs its own thread.
    auto waiting = std::async(std::launch::async,
                              [&] { return bridge->exchange("never", Json::object(), true); });
    // The request must be in the pending table before the host is broken; otherwise it would test
    // a late call instead of a waiting one.
    ASSERT_TRUE(eventually([&] { return bridge->pending_count() == 1; }));
    auto broken = bridge->exchange(c.method, c.input, true);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "host_unavailable");
    auto waited = waiting.get();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), "host_unavailable");
    expect_gone(*bridge);
    // The release is the cascade's last step: it may follow the waiters' answers.
    EXPECT_TRUE(eventually([&] {
      // The lock belongs to the lambda and is gone when it returns. Taking it outside the wait
      // would shut out the callback being waited for, and lock the same mutex twice.
      std::lock_guard lock(recorded->mutex);
      return !recorded->released_sources.empty();
    }));
    std::lock_guard lock(recorded->mutex);
    EXPECT_TRUE(recorded->events.empty());
    // Exactly one release, for this launch's generation: a second teardown path reporting again
    // would add another entry.
    EXPECT_EQ(recorded->released_sources, std::vector<std::string>{bridge->generation()});
  }
}

TEST_F(ScriptedBridge, HandshakeOutcomesGateEveryLaterRequest) {
  struct Case {
    const char* mode;
    const char* outcome;
  };
  // Each outcome must be the same for the handshake itself, for a call made around it and for a
  // later one, so a caller sees why the start failed instead of a general error.
  for (const auto& c : std::vector<Case>{{"wrong", "protocol_conflict"},
                                         {"error", "unsupported_schema"},
                                         {"exit", "host_unavailable"},
                                         {"never", "outcome_unknown"}}) {
    SCOPED_TRACE(c.mode);
    BridgePorts ports;
    // Only the unanswered handshake waits out its time; the others must not
    // race a slow start of node on a loaded machine.
    const bool never = std::string_view(c.mode) == "never";
    ports.reply_timeout = [never](std::string_view) {
      return never ? milliseconds(500) : milliseconds(kFaultWait);
    };
    auto bridge = launch(std::move(ports), c.mode);
    ASSERT_TRUE(bridge);
    // This call either waits at the gate or arrives after it has failed, depending on thread
    // timing; both paths must give the handshake's outcome.
    auto waiting =
        std::async(std::launch::async, [&] { return bridge->exchange("echo", Json(1), true); });
    auto outcome = bridge->initialize_startup();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.outcome);
    auto waited = waiting.get();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), c.outcome);
    auto later = bridge->exchange("echo", Json(2), true);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), c.outcome);
    EXPECT_FALSE(bridge->gate().ready());
    // A failed handshake ends the host as well, even where the process itself was still running,
    // as in the unanswered case.
    expect_gone(*bridge);
  }
}

TEST_F(ScriptedBridge, AGatedCallerWaitsOnlyItsOwnTime) {
  BridgePorts ports;
  // No handshake is run in this test, so the gate stays undecided and the gated call can end only
  // through this limit.
  ports.gate_wait = milliseconds(200);
  auto bridge = launch(std::move(ports), "never");
  ASSERT_TRUE(bridge);
  auto gated = bridge->exchange("echo", Json::object(), true);
  ASSERT_FALSE(gated);
  EXPECT_EQ(gated.error(), "host_unavailable");
  // The timeout belonged to the one caller: the host is still there and answers a call that does
  // not need the gate.
  auto ungated = bridge->exchange("echo", Json::object(), false);
  ASSERT_TRUE(ungated) << ungated.error();
  // The first completion decides the gate. The failure that follows is ignored, so a late outcome
  // cannot close a gate that callers have already passed.
  bridge->gate().complete(core::Status<std::string>());
  bridge->gate().complete(core::fail(std::string("late")));
  EXPECT_TRUE(bridge->gate().ready());
  EXPECT_TRUE(bridge->exchange("echo", Json::object(), true));
}

TEST_F(ScriptedBridge, ThePendingTableKeepsOneSlotForTheHandshake) {
  BridgePorts ports;
  ports.reply_timeout = [](std::string_view) -> milliseconds { return kFaultWait; };
  auto bridge = launch(std::move(ports), "never");
  ASSERT_TRUE(bridge);
  // Futures from `std::async` block in their destructors. Being declared after `bridge`, they are
  // destroyed first, so the threads that use it by reference have ended before it goes.
  std::vector<std::future<Result<Json>>> waiting;
  for (std::size_t i = 0; i < kPendingLimit - 1; ++i) {
    waiting.push_back(std::async(std::launch::async,
                                 [&] { return bridge->exchange("never", Json::object(), false); }));
  }
  ASSERT_TRUE(eventually([&] { return bridge->pending_count() == kPendingLimit - 1; }));
  // The gate is undecided and its wait is ten minutes, so this answer shows that room in the table
  // is checked before waiting at the gate.
  auto gated = bridge->exchange("echo", Json::object(), true);
  ASSERT_FALSE(gated);
  EXPECT_EQ(gated.error(), "resource_limit");
  // An ungated call, as the handshake is, may still take the last slot; after it the table is full
  // for both kinds.
  waiting.push_back(std::async(std::launch::async,
                               [&] { return bridge->exchange("never", Json::object(), false); }));
  ASSERT_TRUE(eventually([&] { return bridge->pending_count() == kPendingLimit; }));
  auto full = bridge->exchange("echo", Json::object(), false);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "resource_limit");
  // Stopping the host must answer all the waiting calls, or the `get` calls below would hang until
  // the reply timeout.
  bridge->stop_child();
  for (auto& w : waiting) {
    auto outcome = w.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "host_unavailable");
  }
  // The gate stays open (no handshake ran): only an ungated call fails at once.
  expect_gone(*bridge, false);
}

TEST_F(ScriptedBridge, HostRequestsAreAnsweredOnBoundedThreads) {
  auto recorded = std::make_shared<Recorded>();
  BridgePorts ports = recording_ports(recorded);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> entered;
  auto busy = entered.get_future();
  // Echoes the identifier it was given, or fails with the code named in `fail`, so one service
  // covers both the success and the error mapping.
  ports.services.vesko = [](const Json& request, const HostIdentity&) -> Result<Json> {
    if (request.value("fail", "") != "") return core::fail(request["fail"].get<std::string>());
    return Json{{"served", request["requestId"]}};
  };
  // Reports that it has started and then holds its thread until released. `entered` can be set
  // only once, so this service must be called no more than once in the test.
  ports.services.connector = [released, &entered](const Json&,
                                                  const HostIdentity&) -> Result<Json> {
    entered.set_value();
    released.wait();
    return Json(true);
  };
  // With a single thread, one blocked service is enough to reach the limit.
  ports.request_threads = 1;
  auto bridge = ready(std::move(ports));
  ASSERT_TRUE(bridge);
  // The scripted host sends `line` as a request of its own and returns the bridge's answer as the
  // result, which makes a host-side request look like an ordinary exchange.
  auto ask = [&](Json line) { return bridge->exchange("hostRequest", Json{{"line", line}}, true); };

  auto served = ask(Json{{"veskoRequest", {{"requestId", 7}}}});
  ASSERT_TRUE(served) << served.error();
  // The number 7 comes back as a number: the identifier is returned as it was sent, not turned
  // into text.
  EXPECT_EQ(*served,
            Json::parse(R"({"ownerReply":{"ok":true,"requestId":7,"value":{"served":7}}})"));
  // The host is told one of a small set of reasons, not the service's own code: a missed deadline
  // becomes `owner_unavailable` and a denied request `source_unavailable`.
  for (auto [fail, reason] : {std::pair{"deadline_exceeded", "owner_unavailable"},
                              std::pair{"unauthorized", "source_unavailable"}}) {
    auto mapped = ask(Json{{"veskoRequest", {{"requestId", "v"}, {"fail", fail}}}});
    ASSERT_TRUE(mapped);
    EXPECT_EQ((*mapped)["ownerReply"]["reason"], reason);
  }
  // No owner service here: "source_unavailable", with the missing id as null.
  auto owner = ask(Json{{"ownerRequest", {{"operation", "tabra"}}}, {"requestId", "x"}});
  ASSERT_TRUE(owner);
  EXPECT_EQ(
      *owner,
      Json::parse(R"({"ownerReply":{"ok":false,"reason":"source_unavailable","requestId":null}})"));
  auto visual = ask(Json{{"tabraVisualRequest", {{"requestId", "t"}}}});
  ASSERT_TRUE(visual);
  EXPECT_TRUE(visual->contains("tabraVisualReply"));

  // One thread busy: the next request is told at once.
  auto slow = std::async(std::launch::async, [&] {
    return ask(Json{{"connectorRequest", {{"requestId", 1}}}});
  });
  // On failure the service has to be released before leaving: the destructor of `slow` waits for
  // its thread, which would otherwise wait for the release in turn.
  if (busy.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    release.set_value();
    FAIL() << "the slow request never reached its service";
  }
  // The slot is still held, so the second request is turned away rather than queued; queued, it
  // could not be answered before the release below.
  auto refused = ask(Json{{"veskoRequest", {{"requestId", 2}}}});
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["ownerReply"]["reason"], "owner_unavailable");
  release.set_value();
  auto finished = slow.get();
  ASSERT_TRUE(finished);
  EXPECT_EQ((*finished)["ownerReply"]["ok"], true);
}

TEST_F(ScriptedBridge, DesktopCallsAcceptOnlyTheirConfirmation) {
  auto bridge = ready();
  ASSERT_TRUE(bridge);
  // Tells the scripted host what to reply to the named methods. A programmed reply is used for
  // more than one call, as the two binds after the last one show.
  auto program = [&](Json replies) { ASSERT_TRUE(bridge->exchange("program", replies, true)); };
  // The reply names the right package and operation and even says it is bound; the busy reason
  // still wins.
  program({{"distribution.bind",
            {{"packageId", "p"}, {"operationId", "o"}, {"reason", "busy"}, {"bound", true}}}});
  auto busy = bridge->bind_remote_package("p", "o");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "REMOTE_PACKAGE_BUSY");
  // The text `"true"` is not the boolean, so the binding counts as unconfirmed.
  program({{"distribution.bind", {{"packageId", "p"}, {"operationId", "o"}, {"bound", "true"}}}});
  EXPECT_EQ(bridge->bind_remote_package("p", "o").error(), "remote_adapter_bind_unconfirmed");
  program({{"distribution.bind", {{"packageId", "p"}, {"operationId", "o"}, {"bound", true}}}});
  EXPECT_TRUE(bridge->bind_remote_package("p", "o"));
  // The host still confirms package `p`, so a request for `q` is unconfirmed: the identifiers in
  // the reply must match those sent.
  EXPECT_EQ(bridge->bind_remote_package("q", "o").error(), "remote_adapter_bind_unconfirmed");
  program({{"knowledge.invalidateMovedObject", Json::object()}});
  EXPECT_EQ(bridge->invalidate_moved_knowledge_object("r", "o").error(),
            "context_cleanup_unconfirmed");

  // Unprogrammed methods echo what was sent.
  TempDir other;
  (void)other;
  // A second host, with no programmed replies, runs on the same data directory.
  auto echo_bridge = ready();
  ASSERT_TRUE(echo_bridge);
  auto prepare = echo_bridge->exchange("distribution.prepare", Json::object(), true);
  ASSERT_TRUE(prepare);
  // An echo of the request is a successful reply but no confirmation, so it must not pass as a
  // finished preparation.
  EXPECT_EQ(echo_bridge->prepare_remote_package("p", "o", InstalledRemote{}).error(),
            "remote_adapter_prepare_unconfirmed");
  // The principal, generation and worker digest must be those of this bridge. A retired effect is
  // allowed only for `cancel` here; `apply` sends false.
  auto proof = echo_bridge->feed_effect_proof(echo_bridge->principal(), echo_bridge->generation(),
                                              echo_bridge->worker_digest(), "e", "cancel");
  ASSERT_TRUE(proof);
  EXPECT_EQ((*proof)["input"], Json::parse(R"({"allowRetired":true,"effectId":"e"})"));
  auto apply = echo_bridge->feed_effect_proof(echo_bridge->principal(), echo_bridge->generation(),
                                              echo_bridge->worker_digest(), "e", "apply");
  EXPECT_EQ((*apply)["input"]["allowRetired"], false);
  auto stranger = echo_bridge->feed_effect_proof("someone", echo_bridge->generation(),
                                                 echo_bridge->worker_digest(), "e", "apply");
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), "unauthorized");
}

TEST_F(ScriptedBridge, AgentRpcAdmitsSixtyCallsPerWindowAndRewritesPublications) {
  auto bridge = ready();
  ASSERT_TRUE(bridge);
  const Json list = Json::object();
  EXPECT_EQ(admit_agent_rpc(*bridge, "side", "listModelProfiles", list).error(), "unauthorized");
  // This is the name that `publishContextSource` is rewritten to further down. Called directly it
  // is refused, so a caller cannot skip the activation step.
  EXPECT_EQ(admit_agent_rpc(*bridge, "main", "ownerSource.publish", list).error(), "unauthorized");
  // Unexpected input keys are refused here, not passed on to the host.
  EXPECT_EQ(admit_agent_rpc(*bridge, "main", "listModelProfiles", Json{{"x", 1}}).error(),
            "unauthorized");
  // The window opened at launch, so wait for a fresh one first. Sixty-one
  // calls decide only when they all fell inside one second; a machine too
  // slow for that tries again.
  bool decided = false;
  for (int attempt = 0; attempt < 5 && !decided; ++attempt) {
    // 1,100 ms is longer than the one-second window, so the count starts from zero in each
    // attempt.
    std::this_thread::sleep_for(milliseconds(1100));
    const auto first = std::chrono::steady_clock::now();
    for (int i = 0; i < 60; ++i)
      ASSERT_TRUE(admit_agent_rpc(*bridge, "main", "listModelProfiles", list)) << i;
    auto over = admit_agent_rpc(*bridge, "main", "listModelProfiles", list);
    // Slow calls may have spread over two windows, where the sixty-first is rightly admitted, so
    // such an attempt proves nothing and its result is not judged.
    if (std::chrono::steady_clock::now() - first >= std::chrono::seconds(1)) continue;
    decided = true;
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "resource_limit");
  }
  EXPECT_TRUE(decided) << "no attempt made its calls within one second";
  std::this_thread::sleep_for(milliseconds(1100));
  EXPECT_TRUE(admit_agent_rpc(*bridge, "main", "listModelProfiles", list));

  const Json publication = Json::parse(R"({"surface":"note","rootRef":"r","objectRef":"o",
      "parentRef":null,"kind":"document","paneRef":"p","title":"t","text":"x","complete":true})");
  // The callback supplies the activation, and the publication is nested unchanged beside it. The
  // unprogrammed host echoes the request, which makes the rewritten method and input visible.
  auto published =
      forward_agent_rpc(*bridge, "publishContextSource", publication,
                        [](const Json&) -> Result<std::string> { return std::string("act-1"); });
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ((*published)["method"], "ownerSource.publish");
  EXPECT_EQ((*published)["input"], (Json{{"activation", "act-1"}, {"publication", publication}}));
  // When no activation can be had, the callback's error becomes the result of the call.
  auto refused = forward_agent_rpc(
      *bridge, "publishContextSource", publication,
      [](const Json&) -> Result<std::string> { return core::fail(std::string("scope_denied")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "scope_denied");
}

TEST_F(ScriptedBridge, SuccessfulDeletesDropTheirCredentialPreviews) {
  auto bridge = ready();
  ASSERT_TRUE(bridge);
  // A second connection to the database file the bridge uses. The test only inserts, so the table
  // has to exist by now.
  auto db = core::Database::open((dir.path() / "data" / "credential-stages.sqlite3").string());
  ASSERT_TRUE(db);
  // Rows are read sorted by identifier, so the expected lists below are in alphabetical order, not
  // in the order of insertion.
  auto previews = [&] {
    std::vector<std::string> ids;
    auto select = db->prepare("SELECT model_service_id FROM credential_previews ORDER BY 1");
    while (select && *select->step()) ids.push_back(select->column_text(0));
    return ids;
  };
  for (auto id : {"openai", "tavily", "deepseek"}) {
    auto insert = db->prepare("INSERT INTO credential_previews VALUES(?1, ?2, 'sk-••••')");
    ASSERT_TRUE(insert && insert->bind_all(bridge->principal(), std::string(id)) && insert->run());
  }
  const Json input = Json::object();
  // This reply reports a deletion but names no service, so no preview may be dropped on a guess.
  ASSERT_TRUE(bridge->exchange("program",
                               {{"deleteModelServiceConfiguration", {{"deleted", true}}}}, true));
  ASSERT_TRUE(forward_agent_rpc(*bridge, "deleteModelServiceConfiguration", input, nullptr));
  EXPECT_EQ(previews(), (std::vector<std::string>{"deepseek", "openai", "tavily"}));
  // The input is empty, so the identifier can come only from the host's reply; just the `openai`
  // row goes.
  ASSERT_TRUE(bridge->exchange(
      "program", {{"deleteModelServiceConfiguration", {{"modelServiceId", "openai"}}}}, true));
  ASSERT_TRUE(forward_agent_rpc(*bridge, "deleteModelServiceConfiguration", input, nullptr));
  EXPECT_EQ(previews(), (std::vector<std::string>{"deepseek", "tavily"}));
  // The search service needs no identifier in the reply: an echoed answer is enough to drop the
  // `tavily` row.
  ASSERT_TRUE(forward_agent_rpc(*bridge, "deleteSearchServiceConfiguration", input, nullptr));
  EXPECT_EQ(previews(), (std::vector<std::string>{"deepseek"}));
}

TEST_F(ScriptedBridge, DroppingTheBridgeTakesItsHostWithIt) {
  auto bridge = ready();
  ASSERT_TRUE(bridge);
  const int pid = bridge->pid();
  EXPECT_TRUE(bridge->process_running());
  // This is the last reference, so the destructor runs here and has to take the process down
  // without an explicit `stop_child`.
  bridge.reset();
  // Right after the reset the process may still be listed, but not as a zombie; the wait below
  // then requires the entry to disappear.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)) && !no_zombie(pid));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

}  // namespace
}  // namespace ostrel::desktop::agent
