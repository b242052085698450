/*
 * Tests the staging path from decoding host answers up to the keychain, with real processes where
 * the point is a crash. The Host tests run over a scripted RPC that records what it was asked. The
 * others open a journal in a fresh directory, run save or reconcile_due against a host with fixed
 * answers, and read the outcome back from the journal through a second SQLite connection and,
 * where it matters, from the keychain. The crash tests kill the staging process or the native host
 * it started, then check that the stage is settled or queued for retry.
 */
#include "platform/credentials/credential_service.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/core/sqlite.hpp"
#include "platform/core/tests/temp_dir.hpp"
#include "platform/credentials/tests/test_support.hpp"

namespace ostrel::credentials {
namespace {

namespace fs = std::filesystem;
using namespace ostrel::credentials::testing;  // NOLINT(google-build-using-namespace)
using Kind = CommitOutcome::Kind;

// save refuses a principal or generation that is not a canonical UUID, so both have to pass
// canonical_uuid.
constexpr const char* kPrincipal = "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";
constexpr const char* kGeneration = "0b1c2d3e-4f5a-4b6c-9d7e-8f9a0b1c2d3e";
constexpr const char* kHandle = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

class TempDir : public core::testing::TempDir {
 public:
  TempDir() : core::testing::TempDir("ostrel-credsvc-") {}
  std::string journal() const { return (path() / "credential-stages.sqlite3").string(); }
};

// The system's time when made, moved on only by the test: a retry falls due
// when the test says so, however slowly the machine runs.
class SteppedClock final : public Clock {
 public:
  std::uint64_t now_ms() override { return now.load(); }
  std::atomic<std::uint64_t> now{SystemClock().now_ms()};
};

// Records what the agent host was asked and answers from a script.
class ScriptedRpc final : public PrivateRpc {
 public:
  core::Result<core::Json, std::string> call(const std::string& method,
                                             const core::Json& input) override {
    calls.emplace_back(method, input);
    // An exhausted script answers with an error, so an unexpected extra call shows up as a failed
    // call.
    if (answers.empty()) return std::unexpected(std::string("host_unavailable"));
    auto answer = answers.front();
    answers.erase(answers.begin());
    // A plain string in the script stands for a failed call with that code.
    if (answer.is_string()) return std::unexpected(answer.get<std::string>());
    // The handle placeholder becomes the receipt's.
    if (answer.value("credentialRef", "") == "$handle")
      answer["credentialRef"] = input["receipt"]["credentialRef"];
    return answer;
  }
  std::vector<core::Json> answers;
  std::vector<std::pair<std::string, core::Json>> calls;
};

// A not_committed outcome makes settle delete the secret, so doubtful answers have to decode to
// unknown. The table pins the rules: a committed answer needs exactly one non-null value among
// configuration and profile, the handle must match letter for letter, committed must be a real
// boolean, and a failed call, not_found included, decides nothing.
TEST(HostDecodeTest, OnlyClearAnswersDecide) {
  const core::Json profile{{"profileId", "p"}};
  struct Case {
    core::Result<core::Json, std::string> answer;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {core::Json{{"credentialRef", kHandle}, {"committed", true}, {"profile", profile}},
       Kind::committed},
      {core::Json{{"credentialRef", kHandle},
                  {"committed", true},
                  {"configuration", nullptr},
                  {"profile", profile}},
       Kind::committed},
      {core::Json{{"credentialRef", kHandle},
                  {"committed", true},
                  {"configuration", profile},
                  {"profile", profile}},
       Kind::unknown},
      {core::Json{{"credentialRef", kHandle}, {"committed", true}}, Kind::unknown},
      {core::Json{{"credentialRef", kHandle}, {"committed", false}}, Kind::not_committed},
      {core::Json{{"credentialRef", upper(kHandle)}, {"committed", false}}, Kind::unknown},
      {core::Json{{"committed", false}}, Kind::unknown},
      {core::Json{{"credentialRef", kHandle}, {"committed", nullptr}}, Kind::unknown},
      {core::Json{{"credentialRef", kHandle}, {"committed", "false"}}, Kind::unknown},
      {std::unexpected(std::string("not_found")), Kind::unknown},
      {std::unexpected(std::string("host_unavailable")), Kind::unknown},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto outcome = Host::decode(kHandle, cases[i].answer);
    EXPECT_EQ(outcome.kind, cases[i].kind) << i;
    if (outcome.kind == Kind::committed) {
      EXPECT_EQ(outcome.value, profile);
    }
  }
}

TEST(HostTest, SendsTheReceiptAndTheCallersInput) {
  ScriptedRpc rpc;
  // The second entry is a string, so the lookup meets a failed call and has to report unknown.
  rpc.answers = {core::Json{{"credentialRef", kHandle}, {"committed", false}}, core::Json("x")};
  Host host(rpc);
  Receipt receipt{"2a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", kHandle, kPrincipal, kGeneration, 42};
  EXPECT_EQ(host.commit(receipt, core::Json{{"kind", "service"}}).kind, Kind::not_committed);
  EXPECT_EQ(host.lookup(receipt).kind, Kind::unknown);
  ASSERT_EQ(rpc.calls.size(), 2U);
  // Whole objects are compared, so an extra or missing field fails too; the lookup carries the
  // receipt without the input.
  EXPECT_EQ(rpc.calls[0].first, "commitStagedCredential");
  EXPECT_EQ(rpc.calls[0].second,
            (core::Json{{"receipt", receipt.to_json()}, {"input", {{"kind", "service"}}}}));
  EXPECT_EQ(rpc.calls[1].first, "lookupStagedCredential");
  EXPECT_EQ(rpc.calls[1].second, (core::Json{{"receipt", receipt.to_json()}}));
  EXPECT_EQ(rpc.calls[1].second["receipt"]["expiresAt"], 42);
}

// The whole path: journal, the native host's private pipe, the keychain.
TEST(CredentialsTest, StagedSecretReachesTheKeychainAndNeverTheJournal) {
  TempDir dir;
  auto credentials = Credentials::open(dir.journal(), kPrincipal, kGeneration, stand_in_program());
  ASSERT_TRUE(credentials.has_value()) << credentials.error();
  ScriptedRpc rpc;
  const core::Json configuration{{"modelServiceId", "deepseek"}, {"serviceConfigId", "c"}};
  // ScriptedRpc fills in $handle, because save draws a random handle the test cannot know
  // beforehand. Here configuration is the one payload, so it is the value save returns.
  rpc.answers = {core::Json{
      {"credentialRef", "$handle"}, {"committed", true}, {"configuration", configuration}}};
  Host host(rpc);
  const std::string secret = "sk-staged-through-the-pipe-0123456789abcdef";
  auto result =
      (*credentials)
          ->staging()
          .save(kPrincipal, kGeneration, Secret(secret), core::Json{{"kind", "service"}}, host);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, configuration);
  const std::string handle = rpc.calls.at(0).second["receipt"]["credentialRef"];
  EXPECT_EQ(secret_tool_lookup(kService, handle), secret);
  credentials->reset();
  // Recent commits can sit in the write-ahead log and not yet in the main file, so the side files
  // are searched too.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string bytes = read_file(dir.journal() + suffix);
    EXPECT_EQ(bytes.find(secret), std::string::npos) << suffix;
  }
  (void)Keychain::system(kService).remove(handle);
}

struct StageRow {
  std::string handle;
  std::string state;
  // Empty when the stage has no retry row, as before its first deferral.
  std::optional<std::int64_t> attempts;
};

// Opens its own connection, which a live Staging does not prevent: the owner lock is on a separate
// file. The LEFT JOIN keeps stages without a retry row, and an error while stepping ends the loop
// just as the last row does.
std::vector<StageRow> stage_rows(const std::string& journal) {
  auto db = core::Database::open(journal);
  EXPECT_TRUE(db.has_value());
  std::vector<StageRow> rows;
  if (!db) return rows;
  auto select = db->prepare(
      "SELECT s.handle,s.state,r.attempts FROM stages s LEFT JOIN stage_retry r ON "
      "r.stage=s.stage");
  while (select && select->step().value_or(false))
    rows.push_back(
        {select->column_text(0), select->column_text(1), select->column_optional_int64(2)});
  return rows;
}

// Runs the crash child, which kills itself at `step`.
int run_crash_child(const std::string& journal, const std::string& step,
                    const std::string& secret) {
  auto run = run_tool(OSTREL_STAGING_CRASH_CHILD,
                      {journal, step, stand_in_program(), kPrincipal, kGeneration, secret});
  return run.exit_code;
}

// Gives the same answer to commit and lookup but counts them apart, so a test can tell whether the
// host was asked to adopt a stage or just asked about it.
class AnsweringHost final : public CommitPort {
 public:
  explicit AnsweringHost(CommitOutcome answer) : answer_(std::move(answer)) {}
  CommitOutcome commit(const Receipt&, const core::Json&) override {
    ++commits;
    return answer_;
  }
  CommitOutcome lookup(const Receipt&) override {
    ++lookups;
    return answer_;
  }
  int commits = 0;
  int lookups = 0;

 private:
  CommitOutcome answer_;
};

// Kills a child at each hook point and finishes its stage in this process. The inserted and stored
// steps both leave pending, with the keychain empty or filled; answered still leaves dispatching,
// since the child dies before settle can write. In the inserted case the host refuses a stage
// whose secret was never stored, so reaching reclaimed needs the removal of an absent item to
// succeed.
TEST(StagingCrashTest, EveryStepKilledIsSettledAfterRestart) {
  struct Case {
    std::string step;
    std::string state_left;   // what the killed process left
    bool secret_stored;       // whether the keychain holds it then
    CommitOutcome lookup;     // what the host answers after the restart
    std::string final_state;  // after one reconcile
    bool secret_kept;
  };
  const std::vector<Case> cases = {
      {"inserted", "pending", false, CommitOutcome::not_committed(), "reclaimed", false},
      {"stored", "pending", true, CommitOutcome::not_committed(), "reclaimed", false},
      {"dispatching", "dispatching", true, CommitOutcome::committed(core::Json::object()),
       "adopted", true},
      {"answered", "dispatching", true, CommitOutcome::unknown(), "unknown", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string secret = "sk-crash-" + c.step + "-0123456789abcdefghij";
    // Killed by its own SIGKILL: the shell-style status is not an exit.
    EXPECT_EQ(run_crash_child(dir.journal(), c.step, secret), -1) << c.step;
    auto left = stage_rows(dir.journal());
    ASSERT_EQ(left.size(), 1U) << c.step;
    EXPECT_EQ(left[0].state, c.state_left) << c.step;
    EXPECT_FALSE(left[0].attempts.has_value());
    EXPECT_EQ(secret_tool_lookup(kService, left[0].handle).has_value(), c.secret_stored) << c.step;

    // The restarted owner takes the lock the dead one held and settles the
    // stage at the first reconciliation (no retry row: due at once).
    auto clock = std::make_shared<SteppedClock>();
    auto credentials =
        Credentials::open_with(dir.journal(), kPrincipal, kGeneration,
                               std::make_shared<NativeStagingStore>(stand_in_program()), clock);
    ASSERT_TRUE(credentials.has_value()) << credentials.error();
    AnsweringHost host(c.lookup);
    auto settled = (*credentials)->staging().reconcile_due(kPrincipal, host, 4);
    ASSERT_TRUE(settled.has_value());
    EXPECT_EQ(*settled, 1U);
    // Reconciling asks through lookup and does not offer the stage again.
    EXPECT_EQ(host.commits, 0);
    auto after = stage_rows(dir.journal());
    EXPECT_EQ(after[0].state, c.final_state) << c.step;
    EXPECT_EQ(secret_tool_lookup(kService, left[0].handle).has_value(), c.secret_kept) << c.step;
    if (c.final_state == "unknown") {
      EXPECT_EQ(after[0].attempts, 1);
      // Retried later; a definite refusal then reclaims it.
      AnsweringHost refusing(CommitOutcome::not_committed());
      // The deferral at clock time T set due to T+1000, so the refusing host is not asked at T or
      // T+999 but is at T+1000, since due <= now counts as due. value_or(9) turns an error into a
      // count that no line here expects.
      EXPECT_EQ((*credentials)->staging().reconcile_due(kPrincipal, refusing, 4).value_or(9), 0U);
      clock->now += 999;
      EXPECT_EQ((*credentials)->staging().reconcile_due(kPrincipal, refusing, 4).value_or(9), 0U);
      clock->now += 1;
      EXPECT_EQ((*credentials)->staging().reconcile_due(kPrincipal, refusing, 4).value_or(9), 1U);
      EXPECT_EQ(stage_rows(dir.journal())[0].state, "reclaimed");
      EXPECT_FALSE(secret_tool_lookup(kService, left[0].handle).has_value());
    }
    (void)Keychain::system(kService).remove(left[0].handle);
    for (const char* suffix : {"", "-wal", "-shm"})
      EXPECT_EQ(read_file(dir.journal() + suffix).find(secret), std::string::npos);
  }
}

// Lists direct children from /proc. A process that has exited but was not waited for still appears
// there, so an empty result also shows that nothing was left unreaped.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name in parentheses may itself hold spaces or brackets, so the last bracket is
    // the anchor. From "41 (a) b) S 7" the text two characters on is "S 7", giving state S and
    // parent 7. A process that vanished meanwhile gives no bracket and is skipped.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) found.push_back(std::stoi(name));
  }
  return found;
}

// The name the kernel shows for a process ("" once it is gone).
std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// A native host that reads its request and then never answers.
std::string hanging_host(const fs::path& dir) {
  const fs::path path = dir / "hang";
  // cat ends when the request pipe is closed, and exec then turns the shell itself into sleep. The
  // process stays a direct child and its name becomes sleep, the sign the killer thread waits for.
  // 120 s outlasts the store's 30 s limit.
  std::ofstream(path) << "#!/bin/sh\ncat >/dev/null\nexec sleep 120\n";
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

// Covers a native host that dies after taking the request. The store call fails, so the port is
// not asked to commit, and the stage is deferred because nothing tells whether the secret was
// written.
TEST(StagingCrashTest, KilledNativeHostChildIsReapedAndTheStageRetried) {
  TempDir dir;
  auto credentials =
      Credentials::open(dir.journal(), kPrincipal, kGeneration, hanging_host(dir.path()));
  ASSERT_TRUE(credentials.has_value());
  // Needs its own thread, because save blocks this one until the native host ends or the wait runs
  // out.
  std::thread killer([] {
    // Kill whichever native host this process starts, as a crash would, once
    // it has read its whole request (the script then runs sleep). Well
    // inside the 30 s the store waits for an answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    while (std::chrono::steady_clock::now() < deadline) {
      auto kids = children_of(::getpid());
      if (std::ranges::any_of(kids, [](pid_t kid) { return comm_of(kid) == "sleep"; })) {
        for (pid_t kid : kids) ::kill(kid, SIGKILL);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  AnsweringHost host(CommitOutcome::committed(core::Json::object()));
  const auto started = std::chrono::steady_clock::now();
  auto result = (*credentials)
                    ->staging()
                    .save(kPrincipal, kGeneration, Secret("sk-killed-host"), nullptr, host);
  // Joined before the next ASSERT: a fatal failure returns from the test, and destroying a
  // joinable thread terminates the program.
  killer.join();
  ASSERT_FALSE(result.has_value());
  // No reply at all is not JSON; the store's code passes through.
  EXPECT_EQ(result.error(), "protocol_error");
  // Ended by the kill, not by the 30 s wait for an answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(29'900));
  EXPECT_EQ(host.commits, 0);
  EXPECT_TRUE(children_of(::getpid()).empty());  // reaped: no zombie left
  auto rows = stage_rows(dir.journal());
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].state, "unknown");
  EXPECT_EQ(rows[0].attempts, 1);
}

// Nothing kills the script from outside here, so the store's own time limit has to end it. The
// error tells the two cases apart: running out of time gives credential_unavailable, a reply cut
// off by the kill gives protocol_error.
TEST(StagingCrashTest, NativeHostThatNeverAnswersIsKilledAtThirtySeconds) {
  TempDir dir;
  auto credentials =
      Credentials::open(dir.journal(), kPrincipal, kGeneration, hanging_host(dir.path()));
  ASSERT_TRUE(credentials.has_value());
  AnsweringHost host(CommitOutcome::committed(core::Json::object()));
  const auto started = std::chrono::steady_clock::now();
  auto result = (*credentials)
                    ->staging()
                    .save(kPrincipal, kGeneration, Secret("sk-hanging-host"), nullptr, host);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "credential_unavailable");
  // The lower bound leaves 100 ms of slack under the 30 s limit, and the upper one leaves room for
  // a slow machine while staying well below the script's 120 s sleep.
  EXPECT_GE(took, std::chrono::milliseconds(29'900));
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_TRUE(children_of(::getpid()).empty());
  EXPECT_EQ(stage_rows(dir.journal()).at(0).state, "unknown");
}

}  // namespace
}  // namespace ostrel::credentials
