/*
 * Starts real host processes through VeskoProcess::launch and checks what they are given, how
 * replies find their callers, and how calls end when a frame, a deadline or the process fails.
 * ScriptedHost runs a host whose script.* methods answer, hang or break the channel on request,
 * while BundleFaults damages files on disk before launching. Both build a bundle in a temporary
 * folder in SetUp, and each start or launch_error launches a new process from it. A call blocks
 * its thread, so tests of waiting calls use extra threads and poll pending_count before they go
 * on.
 */
#include "apps/desktop/extension/runtime_process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "apps/desktop/tests/support/runtime_fixture.hpp"

namespace ostrel::desktop::extension {
namespace {

using namespace testing;
using std::chrono::milliseconds;

class ScriptedHost : public ::testing::Test {
 protected:
  void SetUp() override { make_bundle(dir.path(), kScriptedHost); }
  // Calls wait `wait` (a test of the deadline shortens it, then sets
  // wait_ back for the calls that must be answered); only a hang reaches
  // the long one.
  std::shared_ptr<VeskoProcess> start(milliseconds wait = kLongWait) {
    wait_ = wait;
    auto context = context_for(dir.path());
    // The callback reads wait_ each time it is asked, so a test can change the limit of a process
    // that already runs. It captures the fixture, so the process must not outlive the test, and
    // wait_ is atomic because calls come from several threads.
    context.deadline = [this](std::string_view operation) {
      // The two start-up operations keep the long wait; otherwise a test that shortens the limit
      // to 200 or 300 ms could fail before its first call.
      return operation == "handshake" || operation == "owner-channel.bind" ? kLongWait
                                                                           : wait_.load();
    };
    auto process = VeskoProcess::launch(context);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed launch is
    // recorded here and null is returned. Tests must check the pointer before they use it.
    EXPECT_TRUE(process) << (process ? "" : process.error());
    return process ? *process : nullptr;
  }
  Result<Json> call(VeskoProcess& process, const std::string& method, Json input = Json::object()) {
    return process.call(method, std::move(input), "key-1");
  }
  static constexpr milliseconds kLongWait{60000};
  std::atomic<milliseconds> wait_{kLongWait};
  TempDir dir;
};

TEST_F(ScriptedHost, LaunchPassesTheCommandLineAndAClearedEnvironment) {
  auto process = start();
  ASSERT_TRUE(process);
  // The host reports its own argv and environment, so the checks below see what the child
  // received, not what the parent meant to send.
  auto seen = call(*process, "script.argv");
  ASSERT_TRUE(seen);
  const auto& argv = (*seen)["argv"];
  // Gives the argument after the first match of an option. The bound i + 1 < size keeps an option
  // in last place from reading past the array, and a missing option shows up as "<absent>" in the
  // failure text.
  auto after = [&](const std::string& option) -> std::string {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == option) return argv[i + 1].get<std::string>();
    return "<absent>";
  };
  // Runtime paths are compared with links resolved, the data folder as dir.path() gives it. Where
  // the temporary folder lies behind a link, the two forms differ.
  const auto runtime = std::filesystem::canonical(dir.path() / "resources" / "runtime");
  EXPECT_EQ(argv[0], (runtime / "vesko-host.mjs").string());
  EXPECT_EQ(after("--host-epoch"), process->host_epoch());
  EXPECT_EQ(after("--data-dir"), (dir.path() / "data" / "vesko-v1").string());
  EXPECT_EQ(after("--note-source-root"), (runtime / "note").string());
  EXPECT_EQ(after("--optional-extensions-bundled"), "true");
  EXPECT_EQ(after("--craft-xiaohongshu-source-root"), (runtime / "craft-xiaohongshu").string());
  EXPECT_EQ(after("--app-data-scope"), "ostrel.desktop.vesko");
  // The total of 61 catches an extra or missing argument that the lookups by name would not
  // notice.
  EXPECT_EQ(argv.size(), 1u + 2 + 2 + 32 + 16 + 8);
  // Only the variables the launch sets (node adds none of its own).
  Json env = (*seen)["env"];
  EXPECT_EQ(env["HOME"], (dir.path() / "data" / "vesko-v1").string());
  EXPECT_EQ(env["TMPDIR"], env["HOME"]);
  EXPECT_EQ(env["PATH"], "/usr/bin:/bin");
  EXPECT_EQ(env["OSTREL_VESKO_NATIVE_SESSION"], "5b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e01");
  EXPECT_FALSE(env.contains("OSTREL_ENVIRONMENT"));
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "data" / "vesko-v1").c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type, which st_mode also holds. Group
  // and others must have no access at all.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The pid is read first, because reset leaves a null pointer that can no longer be asked.
  const int pid = process->pid();
  process.reset();
  EXPECT_TRUE(process_gone(pid) || no_zombie(pid));
}

TEST_F(ScriptedHost, WithoutOptionalFilesTheLineSaysFalseAndProductionIsPassedOnlyExactly) {
  make_bundle(dir.path(), kScriptedHost, /*optional=*/false);
  for (const char* environment : {"production", "Production"}) {
    auto context = context_for(dir.path());
    context.account_environment = environment;
    auto process = VeskoProcess::launch(context);
    ASSERT_TRUE(process) << process.error();
    auto seen = (*process)->call("script.argv", Json::object(), "k");
    ASSERT_TRUE(seen);
    const auto& argv = (*seen)["argv"];
    // Read by position and not by name, so the flag for the optional files must also close the
    // command line.
    EXPECT_EQ(argv[argv.size() - 1], "false");
    // Both sides are booleans: "production" gives true and true, "Production" must give false and
    // false, so the match is case-sensitive.
    EXPECT_EQ((*seen)["env"].contains("OSTREL_ENVIRONMENT"),
              std::string(environment) == "production");
  }
}

TEST_F(ScriptedHost, FramesUpToTheLimitArriveAndCorrelationSurvivesStrangers) {
  auto process = start();
  ASSERT_TRUE(process);
  // Asks for a reply whose body is exactly kFrameLimit bytes, the largest that may pass. The
  // length of the returned padding shows that nothing was cut off.
  auto exact = call(*process, "script.exact", Json{{"size", kFrameLimit}});
  ASSERT_TRUE(exact);
  // The body the host wrote around the padding: its envelope with an empty result.
  const std::string envelope = R"({"protocol":"vesko-desktop/v1","hostEpoch":")" +
                               process->host_epoch() + R"(","kind":"response","correlationId":")" +
                               std::string(36, 'c') + R"(","result":""})";
  // Only the length of the envelope counts, so 36 equal letters can take the place of the real
  // correlation id, which must be 36 characters long for the sum to hold.
  EXPECT_EQ(exact->get<std::string>().size(), kFrameLimit - envelope.size());
  // A response for nobody is ignored and the reader goes on.
  EXPECT_EQ(call(*process, "script.unknown-correlation"), Json("after"));
  // Each shape is merged into a reply by the host. An error with a text code becomes the call's
  // error. An error that is null or has a numeric code is a protocol error even beside a result. A
  // null result is a valid answer, but a reply with neither key is not.
  struct Case {
    Json shape;
    Result<Json> expected;
  } cases[] = {
      {Json{{"error", {{"code", "scope_denied"}}}}, core::fail(std::string("scope_denied"))},
      {Json{{"error", nullptr}, {"result", 1}}, core::fail(std::string("protocol_error"))},
      {Json{{"error", {{"code", 7}}}, {"result", 1}}, core::fail(std::string("protocol_error"))},
      {Json{{"result", nullptr}}, Json(nullptr)},
      {Json::object(), core::fail(std::string("protocol_error"))},
  };
  // All shapes go through one process, so a malformed reply must fail its own call only and leave
  // the channel usable for the next.
  for (auto& c : cases)
    EXPECT_EQ(call(*process, "script.error-shapes", c.shape), c.expected) << c.shape;
  EXPECT_EQ(call(*process, "no.such.method").error(), "method_unknown");
}

TEST_F(ScriptedHost, ABrokenFrameStopsTheReaderAndFailsEveryPendingCall) {
  for (const char* breaker :
       {"script.oversize", "script.zero", "script.truncate", "script.old-epoch"}) {
    // Each breaker needs its own process, because the channel does not recover: the later
    // script.echo has to fail too.
    auto process = start();
    ASSERT_TRUE(process);
    std::atomic<bool> done{false};
    // Written by the waiter thread and read only after join, which orders the two accesses.
    Result<Json> waiting = Json();
    std::thread waiter([&] {
      waiting = call(*process, "script.hang");
      done = true;
    });
    // The breaker may be sent only once the hanging call is registered. Sent earlier, it could
    // stop the reader before the waiter calls, and the test would not cover a call that was
    // already pending.
    ASSERT_TRUE(eventually([&] { return process->pending_count() == 1; }));
    EXPECT_EQ(call(*process, breaker).error(), "host_unavailable") << breaker;
    waiter.join();
    EXPECT_EQ(waiting.error(), "host_unavailable") << breaker;
    EXPECT_EQ(call(*process, "script.echo").error(), "host_unavailable") << breaker;
    EXPECT_EQ(process->pending_count(), 0u);
    const int pid = process->pid();
    process.reset();
    EXPECT_TRUE(process_gone(pid) || no_zombie(pid)) << breaker;
  }
}

TEST_F(ScriptedHost, AnOverLongRequestSendsNothingAndLeavesNoEntry) {
  auto process = start();
  ASSERT_TRUE(process);
  // The text alone is kFrameLimit bytes, so its quotes and the request around it push the frame
  // over the limit. The small echo afterwards shows that the channel still works.
  EXPECT_EQ(call(*process, "script.echo", Json(std::string(kFrameLimit, 'x'))).error(),
            "resource_limit");
  EXPECT_EQ(process->pending_count(), 0u);
  EXPECT_TRUE(call(*process, "script.echo", Json(1)));
}

TEST_F(ScriptedHost, AHangEndsAtTheDeadlineWithOutcomeUnknownAndTheChannelGoesOn) {
  auto process = start(milliseconds(300));
  ASSERT_TRUE(process);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(call(*process, "script.hang").error(), "outcome_unknown");
  // Only the lower bound is checked, since an upper one would depend on how busy the machine is.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, milliseconds(300));
  EXPECT_EQ(process->pending_count(), 0u);
  // With the short limit still in force, a slow machine could turn the next call into
  // outcome_unknown as well.
  wait_ = kLongWait;
  EXPECT_EQ((*call(*process, "script.echo", Json(2)))["input"], 2);
}

TEST_F(ScriptedHost, AnAbandonedAcquireFreesItsSlotOnTheConfirmedCancelAndReleasesItsPermit) {
  auto process = start(milliseconds(200));
  ASSERT_TRUE(process);
  // Each acquire runs into the 200 ms limit. Its entry may outlive the call until the cancel is
  // confirmed, so the count is polled below, not read once as after script.hang.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(call(*process, "tabra.acquire",
                   Json{{"fence", "hang"}, {"permitId", "p" + std::to_string(i)}})
                  .error(),
              "outcome_unknown");
  }
  EXPECT_TRUE(eventually([&] { return process->pending_count() == 0; }));
  wait_ = kLongWait;
  // A granted acquire is answered and its permit kept.
  EXPECT_TRUE(call(*process, "tabra.acquire", Json{{"fence", "f"}, {"permitId", "kept"}}));
  // The list must hold "kept" alone: p0 to p4 have to be given back although their callers never
  // got an answer.
  EXPECT_EQ(*call(*process, "script.permits"), Json::array({"kept"}));
}

TEST_F(ScriptedHost, The321stSimultaneousCallIsOverloadedAndWritesNothing) {
  auto process = start();
  ASSERT_TRUE(process);
  std::vector<std::thread> callers;
  std::atomic<int> unavailable{0};
  for (std::size_t i = 0; i < kPendingLimit; ++i) {
    callers.emplace_back([&] {
      if (call(*process, "script.hang").error() == "host_unavailable") ++unavailable;
    });
  }
  // The extra call is refused only when every slot is taken, so the test waits until all the
  // threads have registered their calls.
  ASSERT_TRUE(eventually([&] { return process->pending_count() == kPendingLimit; }));
  EXPECT_EQ(call(*process, "script.echo").error(), "overloaded");
  EXPECT_EQ(process->pending_count(), kPendingLimit);
  const int pid = process->pid();
  // This is what frees the callers, by failing their pending calls. Joining first would wait for
  // the long deadline.
  process->terminate();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(unavailable.load(), static_cast<int>(kPendingLimit));
  EXPECT_TRUE(process->exited());
  EXPECT_TRUE(process_gone(pid) || no_zombie(pid));
}

class BundleFaults : public ::testing::Test {
 protected:
  void SetUp() override { runtime = make_bundle(dir.path()) / "runtime"; }
  // Applies a change to the manifest on disk. Changes add up, since each call reads what the last
  // one wrote, so a field must be put back before the next fault can be tested alone.
  void rewrite_manifest(const std::function<void(Json&)>& change) {
    std::ifstream in(runtime / "manifest.json");
    Json manifest = Json::parse(in);
    change(manifest);
    // Truncating removes the tail of a longer old manifest, and the temporary stream closes at the
    // end of the statement, so the next launch reads the whole file.
    std::ofstream(runtime / "manifest.json", std::ios::trunc) << manifest.dump();
  }
  std::string launch_error() {
    auto process = VeskoProcess::launch(context_for(dir.path()));
    return process ? std::string("launched") : process.error();
  }
  TempDir dir;
  std::filesystem::path runtime;
};

TEST_F(BundleFaults, EachBrokenBundleFailsWithItsCode) {
  // The untouched bundle must launch, or the failures below would prove nothing about the changes.
  EXPECT_EQ(launch_error(), "launched");
  rewrite_manifest([](Json& m) { m["buildVersion"] = "0.1.0"; });
  EXPECT_EQ(launch_error(), "bundle_invalid");
  // The version is put back in the same step that breaks the target, so this failure has a single
  // cause.
  rewrite_manifest([](Json& m) {
    m["buildVersion"] = "0.1.1";
    m["target"] = "aarch64-apple-darwin";
  });
  EXPECT_EQ(launch_error(), "bundle_invalid");
  rewrite_manifest([](Json& m) { m["target"] = std::string(kBundleTarget); });
  EXPECT_EQ(launch_error(), "launched");
  rewrite_manifest([](Json& m) {
    // The digest stays correct but gains a prefix, which must be refused: the manifest holds bare
    // hex digits.
    m["files"]["worker.mjs"] = "sha256:" + m["files"]["worker.mjs"].get<std::string>();
  });
  EXPECT_EQ(launch_error(), "bundle_integrity");
  rewrite_manifest([](Json& m) {
    // substr(7) removes the seven characters of "sha256:" added in the step before. Upper case
    // then leaves the same number in a different text, and the text is what has to match.
    auto text = m["files"]["worker.mjs"].get<std::string>().substr(7);
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    m["files"]["worker.mjs"] = text;
  });
  EXPECT_EQ(launch_error(), "bundle_integrity");
}

TEST_F(BundleFaults, LinksMissingFilesAndMissingFoldersAreRefused) {
  // A link in place of the host script, even to identical bytes.
  std::filesystem::copy_file(runtime / "vesko-host.mjs", dir.path() / "host-copy.mjs");
  std::filesystem::remove(runtime / "vesko-host.mjs");
  std::filesystem::create_symlink(dir.path() / "host-copy.mjs", runtime / "vesko-host.mjs");
  EXPECT_EQ(launch_error(), "bundle_invalid");
  std::filesystem::remove(runtime / "vesko-host.mjs");
  EXPECT_EQ(launch_error(), "bundle_invalid");
  std::ofstream(runtime / "manifest.json", std::ios::trunc) << "{not json";
  EXPECT_EQ(launch_error(), "bundle_invalid");
  // A missing folder has its own code; bundle_invalid stands for a folder that exists with wrong
  // contents. An empty resource_dir below counts as missing too.
  std::filesystem::remove_all(runtime);
  EXPECT_EQ(launch_error(), "bundle_unavailable");
  auto context = context_for(dir.path());
  context.resource_dir.clear();
  EXPECT_EQ(VeskoProcess::launch(context).error(), "bundle_unavailable");
}

TEST_F(BundleFaults, AnUncreatableDataFolderIsStorageUnavailable) {
  // A plain file takes the name data, so the folder data/vesko-v1 cannot be created beneath it.
  std::ofstream(dir.path() / "data") << "a file, not a folder";
  EXPECT_EQ(launch_error(), "storage_unavailable");
}

}  // namespace
}  // namespace ostrel::desktop::extension
