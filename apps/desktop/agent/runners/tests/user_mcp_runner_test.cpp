// The user MCP runner: its tables and checks with a scripted stand-in for
// the native host, and whole runs through the real native host, whose
// sandboxed server must be gone with the run's process group.
#include "apps/desktop/agent/runners/user_mcp_runner.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "apps/desktop/agent/runners/tests/runner_fixture.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/json.hpp"
#include "platform/core/tests/process_census.hpp"

namespace ostrel::desktop::agent::user_mcp_bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace census = core::testing;

// Builds an operation id of one repeated character. The default size is the 36 bytes the runner
// accepts; since only the length is checked, thirty-six times 'a' is a valid id.
std::string id(char fill, std::size_t size = kOperationIdBytes) { return std::string(size, fill); }

Json execution(Json order) { return Json{{"execution", std::move(order)}}; }

// The input is taken by value, so adding the id leaves the caller's object as it was.
Json with_id(Json input, const std::string& operation_id) {
  input["operationId"] = operation_id;
  return input;
}

// Polls every 10 ms and gives up at the limit, so a condition that never comes true fails the test
// instead of hanging it. The condition is tested before the clock, so one that turned true during
// the last sleep still counts.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Gives each test its own folder, its own operation tables and a clock that moves only by hand.
// Because the context names these tables, the runner does not fall back to the process-wide ones,
// and no id or remembered cancellation leaks from one test into the next.
class UserMcpRunner : public ::testing::Test {
 protected:
  // The clock reads now_ through `this` at every call, so a test moves the tables' time just by
  // adding to now_.
  UserMcpRunner() : operations_([this] { return now_; }) {
    context_.native_host = scratch_.scripted_host();
    // Nothing here creates this folder; run_once does, missing parents included.
    context_.data_root = scratch_.dir() / "data" / "user-mcp-data-v1";
    context_.operations = &operations_;
  }

  // Sends the smallest input used here: the order under "execution" beside the id. The call blocks
  // until the run has ended, so a test that must act meanwhile starts it on another thread.
  Result<Json> execute(const std::string& operation_id, Json order) {
    return request(context_, "user-mcp.execute",
                   with_id(execution(std::move(order)), operation_id));
  }
  Result<Json> cancel(const std::string& operation_id) {
    return request(context_, "user-mcp.cancel", Json{{"operationId", operation_id}});
  }

  testing::Scratch scratch_;
  // Drives only the tables, such as how long a cancellation is remembered. The deadlines of a run
  // and the cancel polls use real time and do not follow this value.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  UserMcpOperations operations_;
  RunnerContext context_;
};

TEST_F(UserMcpRunner, OperationAndInputShapes) {
  for (const std::string operation : {"user-mcp.execute", "user-mcp.cancel"}) {
    // One byte below and one above the accepted 36.
    for (std::size_t size : {35u, 37u}) {
      EXPECT_EQ(request(context_, operation, Json{{"operationId", id('a', size)}}).error(),
                "USER_MCP_PROTOCOL_ERROR")
          << operation << " " << size;
    }
    // The number 36 must be refused for its type; it is not a length.
    EXPECT_EQ(request(context_, operation, Json{{"operationId", 36}}).error(),
              "USER_MCP_PROTOCOL_ERROR");
    // An array has no members to look up, so the object check has to come before the search for
    // the id.
    EXPECT_EQ(request(context_, operation, Json::array()).error(), "USER_MCP_PROTOCOL_ERROR");
  }
  // The id is well formed, so only the unknown operation name can cause this refusal.
  EXPECT_EQ(request(context_, "user-mcp.info", Json{{"operationId", id('a')}}).error(),
            "USER_MCP_PROTOCOL_ERROR");
  // The data root comes from the context alone. An input that names one is refused as a whole
  // rather than having the extra key ignored.
  Json foreign = with_id(execution({{"mode", "echo"}}), id('b'));
  foreign["dataRoot"] = "/tmp";
  EXPECT_EQ(request(context_, "user-mcp.execute", foreign).error(), "USER_MCP_PROTOCOL_ERROR");
  // The key check comes before the id is registered, so the refused request holds no place.
  EXPECT_FALSE(operations_.running(id('b')));
}

TEST_F(UserMcpRunner, ChildRequestCarriesTheInputAndTheCanonicalDataRoot) {
  auto bare = execute(id('a'), {{"mode", "echo"}});
  ASSERT_TRUE(bare) << bare.error();
  // Resolved after the run because the canonical path needs a folder that exists, and the run is
  // what created it.
  const auto root = fs::canonical(context_.data_root).string();
  // The scripted host hands back the request it read as "seen". The fields left out of the input
  // still arrive, as null, or as false for "interactive", so the child gets the same six keys each
  // time.
  EXPECT_EQ((*bare)["result"]["seen"], (Json{{"credentialRef", nullptr},
                                             {"dataRoot", root},
                                             {"execution", {{"mode", "echo"}}},
                                             {"instanceId", nullptr},
                                             {"interactive", false},
                                             {"launchDigest", nullptr}}));
  Json full = with_id(execution({{"mode", "echo"}}), id('c'));
  full["credentialRef"] = "cred";
  full["instanceId"] = "inst";
  full["interactive"] = true;
  full["launchDigest"] = "sha256:x";
  auto answered = request(context_, "user-mcp.execute", full);
  ASSERT_TRUE(answered) << answered.error();
  Json seen = (*answered)["result"]["seen"];
  EXPECT_EQ(seen["credentialRef"], "cred");
  EXPECT_EQ(seen["instanceId"], "inst");
  EXPECT_EQ(seen["interactive"], true);
  EXPECT_EQ(seen["launchDigest"], "sha256:x");
  // A value that is not a boolean counts as false instead of failing the request, so the text
  // "yes" cannot gain the longer deadline.
  full["interactive"] = "yes";
  full["operationId"] = id('d');
  EXPECT_EQ((*request(context_, "user-mcp.execute", full))["result"]["seen"]["interactive"], false);
  EXPECT_FALSE(operations_.running(id('a')));
}

TEST_F(UserMcpRunner, AnswersAreCheckedAndBounded) {
  // Each case gives the scripted host one order and names the expected error code, if there is
  // one.
  struct Case {
    std::string name;
    Json order;
    std::string failure;  // empty: the answer is the result
  };
  // An answer with "ok" false is still a well-formed answer and passes through unchanged; only its
  // shape and size are judged. The last two cases stand on either side of the limit: 524288 bytes
  // are accepted and 524289 are not.
  std::vector<Case> cases = {
      {"failure answer passes",
       {{"mode", "reply"},
        {"reply", {{"ok", false}, {"error", "USER_MCP_SERVER_FAILED"}, {"outcomeUnknown", false}}}},
       ""},
      {"private state",
       {{"mode", "reply"}, {"reply", {{"ok", true}, {"privateState", 1}}}},
       "USER_MCP_RESPONSE_INVALID"},
      {"ok not boolean",
       {{"mode", "reply"}, {"reply", {{"ok", "true"}}}},
       "USER_MCP_RESPONSE_INVALID"},
      {"not an object", {{"mode", "reply"}, {"reply", {1, 2}}}, "USER_MCP_RESPONSE_INVALID"},
      {"no output", {{"mode", "silent"}}, "USER_MCP_RESPONSE_INVALID"},
      {"exactly the limit", {{"mode", "size"}, {"bytes", kExchangeLimit}}, ""},
      {"one byte over",
       {{"mode", "size"}, {"bytes", kExchangeLimit + 1}},
       "USER_MCP_RESPONSE_INVALID"},
  };
  // Every case takes the next letter, 'e' to 'k' for the seven cases, so no case can be affected
  // by the id of another.
  char fill = 'e';
  for (const auto& c : cases) {
    auto result = execute(id(fill++), c.order);
    if (c.failure.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      // The size orders hold no "reply" to compare with, so for them success alone is checked.
      if (c.order["mode"] == "reply") {
        EXPECT_EQ(*result, c.order["reply"]) << c.name;
      }
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.failure) << c.name;
    }
  }
}

TEST_F(UserMcpRunner, AtMostFourRunAndAnIdRunsOnceAtATime) {
  // Each run blocks its caller until it ends, so the four need threads of their own.
  std::vector<std::future<Result<Json>>> runs;
  for (char fill : {'1', '2', '3', '4'})
    runs.push_back(std::async(std::launch::async, [this, fill] {
      return execute(id(fill), {{"mode", "hang"}});
    }));
  // All four must be registered before the next start; otherwise the fifth run could take a free
  // place and the refusal would not be tested.
  ASSERT_TRUE(wait_until(
      [&] {
        for (char fill : {'1', '2', '3', '4'})
          if (!operations_.running(id(fill))) return false;
        return true;
      },
      60s));
  EXPECT_EQ(execute(id('5'), {{"mode", "echo"}}).error(), "USER_MCP_BUSY");
  // Id '1' is still running, so it is refused as well, with the same code as a full table.
  EXPECT_EQ(execute(id('1'), {{"mode", "echo"}}).error(), "USER_MCP_BUSY");
  // A cancel returns once the id has left the tables, so a remaining count of 0 means that run has
  // already given up its place.
  for (char fill : {'1', '2', '3', '4'}) {
    auto answer = cancel(id(fill));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (Json{{"observed", true}, {"remainingCount", 0}}));
  }
  // The code is the reason returned by the run's own tick, not one made up by the cancel request.
  for (auto& run : runs) EXPECT_EQ(run.get().error(), "USER_MCP_CANCELLED");
  // The places are free again.
  EXPECT_TRUE(execute(id('6'), {{"mode", "echo"}}));
}

TEST_F(UserMcpRunner, CancellationBeforeTheStartIsRememberedForFiveMinutes) {
  // No run has this id, so the answer comes at once without polling, and the tables keep the
  // cancellation for a later start.
  auto answer = cancel(id('x'));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Json{{"observed", true}, {"remainingCount", 0}}));
  EXPECT_EQ(execute(id('x'), {{"mode", "echo"}}).error(), "USER_MCP_CANCELLED");
  // The refusal just above did not use up the cancellation: one second before the end of its 300 s
  // it still refuses.
  now_ += 299s;
  EXPECT_EQ(execute(id('x'), {{"mode", "echo"}}).error(), "USER_MCP_CANCELLED");
  // Now exactly 300 s have passed and the id may start. The two refused starts did not renew the
  // period.
  now_ += 1s;
  EXPECT_TRUE(execute(id('x'), {{"mode", "echo"}}));
}

TEST_F(UserMcpRunner, DeadlinesAndFailuresBeforeAnyChild) {
  // This is real time, not now_. A run stopped by its deadline reports an unknown outcome, since
  // the server may already have acted on the call.
  context_.deadline = 400ms;
  EXPECT_EQ(execute(id('a'), {{"mode", "hang"}}).error(), "USER_MCP_OUTCOME_UNKNOWN");
  // An interactive run has the longer deadline: still running past the
  // short one, until cancelled.
  context_.interactive_deadline = 60s;
  Json interactive = with_id(execution({{"mode", "hang"}}), id('b'));
  // Only a true boolean on the input selects the interactive deadline; the execution order has no
  // say in it.
  interactive["interactive"] = true;
  auto run = std::async(std::launch::async,
                        [&] { return request(context_, "user-mcp.execute", interactive); });
  // The id counts as running from its registration, slightly before the child starts and its
  // deadline is set. The sleep of 1 s against 400 ms leaves room for that gap.
  EXPECT_TRUE(wait_until([&] { return operations_.running(id('b')); }, 60s));
  // Past the short deadline since it started.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(operations_.running(id('b')));
  EXPECT_TRUE(cancel(id('b')));
  EXPECT_EQ(run.get().error(), "USER_MCP_CANCELLED");

  // The text alone fills the whole limit, so the JSON around it takes the request over. It is
  // refused before a child is started.
  Json huge = with_id(execution({{"blob", std::string(kExchangeLimit, 'z')}}), id('c'));
  EXPECT_EQ(request(context_, "user-mcp.execute", huge).error(), "USER_MCP_REQUEST_LIMIT");
  // A program that cannot be started makes the supervised run itself fail, which is reported as an
  // unavailable owner.
  context_.native_host = scratch_.dir() / "absent";
  EXPECT_EQ(execute(id('d'), {{"mode", "echo"}}).error(), "USER_MCP_OWNER_UNAVAILABLE");
  // A regular file stands where a parent folder is needed, so the data root cannot be created. The
  // native host is still absent here, which shows that the folder is checked before the child is
  // started.
  scratch_.write("file", "x");
  context_.data_root = scratch_.dir() / "file" / "below";
  EXPECT_EQ(execute(id('e'), {{"mode", "echo"}}).error(), "USER_MCP_DATA_UNAVAILABLE");
  // Whatever way a run failed, its id has been released.
  for (char fill : {'a', 'b', 'c', 'd', 'e'}) EXPECT_FALSE(operations_.running(id(fill)));
}

// ---- Through the real native host and its sandbox.

class UserMcpThroughTheNativeHost : public UserMcpRunner {
 protected:
  // Lays out a bundle folder the real host can run from: node, the host, the worker and a manifest
  // with digests. It replaces the scripted host that the base fixture put in the context, so the
  // shared helpers now reach the real one.
  UserMcpThroughTheNativeHost() {
    const fs::path bundle = scratch_.dir() / "bundle";
    fs::create_directories(bundle);
    std::error_code ec;
    for (const auto& [from, name] : {std::pair<std::string, std::string>{"/usr/bin/node", "node"},
                                     {OSTREL_NATIVE_HOST_EXE, "ostrel-native-host"}}) {
      // A hard link avoids copying a large program. It fails when the scratch folder is on another
      // file system, and then a copy is made. The path is resolved first so that the real file is
      // linked, not a symbolic link to it.
      fs::create_hard_link(fs::canonical(from), bundle / name, ec);
      if (ec) fs::copy_file(fs::canonical(from), bundle / name);
    }
    const std::string worker = "user-mcp-worker.mjs";
    fs::copy_file(std::string(OSTREL_SOURCE_DIR) + "/hosts/user-mcp/" + worker, bundle / worker);
    // The digests are taken from the files as they lie in the bundle, so the manifest matches
    // whichever node this machine has.
    Json files{{"node", testing::file_sha256(bundle / "node")},
               {worker, testing::file_sha256(bundle / worker)}};
    scratch_.write("bundle/manifest.json", Json{{"files", files}}.dump());
    context_.native_host = bundle / "ostrel-native-host";
    probe_server_ = std::string(OSTREL_SOURCE_DIR) + "/hosts/user-mcp/tests/probe-server.mjs";
  }

  // Builds a complete input for one tool call on a stdio server. An empty `server` selects the
  // probe script from the source tree; a test passes another path to run its own copy.
  Json call(const std::string& tool, const std::string& operation_id,
            Json arguments = Json::object(), const std::string& server = {}) const {
    Json definition{{"transport", "stdio"},
                    {"auth", "none"},
                    {"command", "/usr/bin/node"},
                    {"args", {server.empty() ? probe_server_ : server}}};
    Json order{{"operation", "call"},
               {"definition", definition},
               {"tool", tool},
               {"arguments", std::move(arguments)}};
    Json input = with_id(execution(order), operation_id);
    // A fixed instance id of 64 characters. The instance's folder below the data root carries this
    // name, and the server sees that folder as its HOME.
    input["instanceId"] = std::string(64, 'a');
    return input;
  }

  // Without bubblewrap the sandbox cannot start, so these tests skip instead of failing.
  static bool sandbox_available() { return fs::exists("/usr/bin/bwrap"); }

  std::string probe_server_;
};

TEST_F(UserMcpThroughTheNativeHost, ServerAnswersFromItsSandboxAndLeavesNothingBehind) {
  if (!sandbox_available()) GTEST_SKIP() << "no bubblewrap";
  // Counted before the run so that the count at the end can show a leak.
  const auto descriptors = census::open_descriptors();
  census::DescendantSampler sampler;
  auto answer = request(context_, "user-mcp.execute", call("env", id('a')));
  sampler.stop();
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ((*answer)["ok"], true) << answer->dump();
  // The tool's answer is itself JSON carried as text, so it is parsed a second time.
  auto env = core::parse_json((*answer)["result"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(env);
  EXPECT_EQ((*env)["PATH"], "/usr/bin:/bin");
  const auto instance = fs::canonical(context_.data_root) / std::string(64, 'a');
  EXPECT_EQ((*env)["HOME"], instance.string());
  // Without a sighting of bwrap, the check that everything is gone could pass on a run that never
  // used the sandbox.
  bool sandboxed = false;
  for (const auto& stat : sampler.seen()) {
    sandboxed = sandboxed || stat.name == "bwrap";
    EXPECT_FALSE(census::still_there(stat)) << stat.name;
  }
  EXPECT_TRUE(sandboxed) << "the server never ran under bubblewrap";
  // None left open by the run; the libraries' own threads may close one meanwhile.
  EXPECT_LE(census::open_descriptors(), descriptors);
}

// The capability sets of a process, as its /proc status shows them.
std::map<std::string, std::string> capabilities_of(const std::string& status) {
  std::map<std::string, std::string> caps;
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    // A line such as "CapEff:", a tab and sixteen zeros is stored under "CapEff" with the zeros as
    // its value; other status lines are passed over.
    if (!line.starts_with("Cap")) continue;
    const auto colon = line.find(':');
    caps[line.substr(0, colon)] = line.substr(line.find_first_not_of(" \t", colon + 1));
  }
  return caps;
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Run as root (as CI does), the server still holds no capability: its
// pinned script, bound read-only, cannot be remounted writable, and the
// host's copy stays as it was.
TEST_F(UserMcpThroughTheNativeHost, TheServerHoldsNoCapabilityAndCannotRemountItsBinds) {
  if (!sandbox_available()) GTEST_SKIP() << "no bubblewrap";
  // The server gets a copy in the scratch folder, so a write that did get through would not touch
  // the source tree.
  const fs::path pinned = scratch_.dir() / "pinned" / "probe-server.mjs";
  fs::create_directories(pinned.parent_path());
  fs::copy_file(probe_server_, pinned);
  const std::string before = file_text(pinned);
  // The same path is both the script to run and the "path" argument, so the server tries to
  // remount and write the very file it was started from.
  auto answer = request(context_, "user-mcp.execute",
                        call("remount", id('f'), {{"path", pinned.string()}}, pinned.string()));
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ((*answer)["ok"], true) << answer->dump();
  auto seen = core::parse_json((*answer)["result"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(seen) << answer->dump();
  // /proc prints a capability set as 16 hexadecimal digits, so sixteen zeros mean an empty set.
  const std::string none(16, '0');
  for (const char* set : {"CapEff", "CapPrm", "CapBnd", "CapAmb", "CapInh"})
    EXPECT_EQ((*seen)[set], none) << set << " as root: " << (::geteuid() == 0);
  EXPECT_NE((*seen)["mount"], 0) << seen->dump();
  // EROFS is the error for a read-only file system: the write was stopped by the bind, not by the
  // file's permissions.
  EXPECT_EQ((*seen)["write"], "failed:EROFS") << seen->dump();
  EXPECT_EQ(file_text(pinned), before) << "the server changed the host's copy";

  // Seen from outside, while it waits in a call.
  auto run = std::async(std::launch::async, [&] {
    return request(context_, "user-mcp.execute", call("sleep", id('g')));
  });
  std::optional<int> server;
  ASSERT_TRUE(wait_until(
      [&] {
        // Both the process name and the script path are needed. The name alone would match any
        // other Node process of the run, and the path alone would match a launcher that has it
        // among its arguments.
        for (const auto& stat : census::descendants_of(::getpid())) {
          const std::string cmdline = census::proc_text(stat.pid, "cmdline");
          if (stat.name == "node" && cmdline.find("probe-server.mjs") != std::string::npos)
            server = stat.pid;
        }
        return server.has_value();
      },
      120s));
  // Read while the server waits in its call; once the run is cancelled the process and its /proc
  // entry are gone.
  const auto caps = capabilities_of(census::proc_text(*server, "status"));
  // A set missing from the status text makes `at` throw, so it cannot pass as empty.
  for (const char* set : {"CapEff", "CapPrm", "CapBnd"}) EXPECT_EQ(caps.at(set), none) << set;
  // Cancelled before the result is awaited; otherwise `get` would block until the run's deadline.
  ASSERT_TRUE(cancel(id('g')));
  EXPECT_EQ(run.get().error(), "USER_MCP_CANCELLED");
}

TEST_F(UserMcpThroughTheNativeHost, CancelAndDeadlineEndTheSandboxedServer) {
  if (!sandbox_available()) GTEST_SKIP() << "no bubblewrap";
  const auto descriptors = census::open_descriptors();
  census::DescendantSampler sampler;
  auto run = std::async(std::launch::async, [&] {
    return request(context_, "user-mcp.execute", call("sleep", id('b')));
  });
  // The server is up once a process below ours runs the probe script.
  std::optional<census::ProcStat> server;
  std::optional<census::ProcStat> host;
  // Looks for the server and the host in one pass and keeps what earlier passes found, so the two
  // need not appear in the same poll.
  auto server_up = [&] {
    for (const auto& stat : census::descendants_of(::getpid())) {
      std::ifstream in("/proc/" + std::to_string(stat.pid) + "/cmdline", std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      // The kernel keeps only 15 characters of a process name, so "ostrel-native-host" shows up as
      // "ostrel-native-h".
      if (stat.name == "ostrel-native-h") host = stat;
      if (stat.name == "node" && text.str().find("probe-server.mjs") != std::string::npos)
        server = stat;
    }
    return server && host;
  };
  ASSERT_TRUE(wait_until(server_up, 120s));
  // The native host leads a group of its own.
  EXPECT_EQ(host->group, host->pid);
  auto cancelled = cancel(id('b'));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, (Json{{"observed", true}, {"remainingCount", 0}}));
  EXPECT_EQ(run.get().error(), "USER_MCP_CANCELLED");

  // Changed only after the first run has been joined, because that run reads the same context from
  // its own thread.
  context_.deadline = 3s;
  EXPECT_EQ(request(context_, "user-mcp.execute", call("sleep", id('c'))).error(),
            "USER_MCP_OUTCOME_UNKNOWN");
  // Sampling stops before the list is read, so it covers both the cancelled run and the one ended
  // by its deadline.
  sampler.stop();
  const auto seen = sampler.seen();
  // An empty list would let the loop below pass without checking a process.
  EXPECT_FALSE(seen.empty());
  for (const auto& stat : seen) EXPECT_FALSE(census::still_there(stat)) << stat.name;
  // Also covers a child that lived too briefly, or started too late, to be sampled.
  EXPECT_TRUE(census::descendants_of(::getpid()).empty());
  // None left open by the run; the libraries' own threads may close one meanwhile.
  EXPECT_LE(census::open_descriptors(), descriptors);
}

}  // namespace
}  // namespace ostrel::desktop::agent::user_mcp_bridge
