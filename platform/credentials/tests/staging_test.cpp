/*
 * Drives Staging, which puts a secret in a credential store, asks a port to commit it and journals
 * the stage in SQLite. The fakes script the store's and the port's answers and the clock, so
 * refusals, lost answers and expiry can be produced at will. Without a clear commit, save turns to
 * a lookup, and the stage ends adopted, reclaimed or unknown; reconcile_due takes up the unknown
 * ones later. Tests then read the journal over a connection of their own to check states, due
 * times and attempts.
 */
#include "platform/credentials/staging.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/sqlite.hpp"
#include "platform/core/tests/temp_dir.hpp"
#include "platform/credentials/tests/test_support.hpp"

namespace ostrel::credentials {
namespace {

namespace fs = std::filesystem;
using Kind = CommitOutcome::Kind;

// Both are well-formed UUIDs. A malformed principal makes save and reconcile_due answer
// protocol_error before anything else is tested.
constexpr const char* kPrincipal = "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";
constexpr const char* kGeneration = "0b1c2d3e-4f5a-4b6c-9d7e-8f9a0b1c2d3e";

// Time stands still until a test moves it, so expiry and due times can be compared exactly. The
// current time is atomic because a save may run on another thread; step_after_read is not, so set
// it before threads start.
class ManualClock final : public Clock {
 public:
  std::uint64_t now_ms() override {
    const std::uint64_t value = now.load();
    if (step_after_read) now += step_after_read;
    return value;
  }
  std::atomic<std::uint64_t> now{1'700'000'000'000};
  std::uint64_t step_after_read = 0;
};

// Records each call and then gives the scripted answer, where an empty string means success and
// other text is the error code. Calls that are refused are recorded too.
class FakeStore final : public CredentialStore {
 public:
  core::Status<StagingError> store(std::string_view handle, std::string_view secret) override {
    std::lock_guard lock(mutex);
    stored.emplace_back(handle, secret);
    // Runs with the mutex held, so the hook must not call back into this store.
    if (on_store) on_store();
    if (!store_answer.empty()) return std::unexpected(store_answer);
    return {};
  }
  core::Status<StagingError> remove(std::string_view handle) override {
    std::lock_guard lock(mutex);
    removed.emplace_back(handle);
    if (!remove_answer.empty()) return std::unexpected(remove_answer);
    return {};
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> stored;
  std::vector<std::string> removed;
  std::string store_answer;
  std::string remove_answer;
  std::function<void()> on_store;
};

// Hands out scripted answers in order and keeps copies of what it was asked. Once a queue is empty
// the answer is unknown, so a port without a script acts like a service that can't be heard. It
// has no lock and is for one thread at a time.
class FakePort final : public CommitPort {
 public:
  CommitOutcome commit(const Receipt& receipt, const core::Json& input) override {
    commits.push_back({receipt, input});
    return next(commit_answers);
  }
  CommitOutcome lookup(const Receipt& receipt) override {
    lookups.push_back(receipt);
    return next(lookup_answers);
  }
  static CommitOutcome next(std::deque<CommitOutcome>& answers) {
    // Calling front on an empty deque is undefined, so the empty case is settled first.
    if (answers.empty()) return CommitOutcome::unknown();
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::deque<CommitOutcome> commit_answers;
  std::deque<CommitOutcome> lookup_answers;
  std::vector<std::pair<Receipt, core::Json>> commits;
  std::vector<Receipt> lookups;
};

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "credential-stages.sqlite3").string();
    store_ = std::make_shared<FakeStore>();
    clock_ = std::make_shared<ManualClock>();
  }
  // Closes the journal while its temporary directory still exists.
  void TearDown() override { staging_.reset(); }
  // Opens on first use, so a test can set up the store and clock beforehand. The instance is kept
  // because a second open of the same path is refused while the first one lives. The first call
  // sets staging_ without a lock.
  Staging& staging() {
    if (!staging_) {
      auto opened = Staging::open(path_, store_, clock_);
      EXPECT_TRUE(opened.has_value()) << opened.error();
      staging_ = std::move(*opened);
    }
    return *staging_;
  }
  core::Result<core::Json, StagingError> save(std::string_view secret, FakePort& port,
                                              const std::string& principal = kPrincipal) {
    return staging().save(principal, kGeneration, Secret(secret), core::Json{{"kind", "service"}},
                          port);
  }
  struct Row {
    std::string stage, handle, state;
    std::int64_t expires;
    std::optional<std::int64_t> due, attempts;
  };
  // Reads through a separate connection, so it sees what was really written to the journal. The
  // left join keeps stages that have no retry row, leaving due and attempts empty for them.
  // Ordering by rowid puts the latest save last, which is what the tests rely on when they take
  // back().
  std::vector<Row> rows() {
    auto db = core::Database::open(path_);
    EXPECT_TRUE(db.has_value());
    auto select = db->prepare(
        "SELECT s.stage,s.handle,s.state,s.expires,r.due,r.attempts FROM stages s LEFT JOIN "
        "stage_retry r ON r.stage=s.stage ORDER BY s.rowid");
    std::vector<Row> out;
    // A failed step ends the loop just as the last row does, and a failed prepare gives an empty
    // list.
    while (select && select->step().value_or(false))
      out.push_back({select->column_text(0), select->column_text(1), select->column_text(2),
                     select->column_int64(3), select->column_optional_int64(4),
                     select->column_optional_int64(5)});
    return out;
  }

  // Declared before dir_, which is initialised from it, and so destroyed after all the members
  // below.
  core::testing::TempDir temp_{"ostrel-staging-"};
  const fs::path dir_ = temp_.path();
  std::string path_;
  std::shared_ptr<FakeStore> store_;
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<Staging> staging_;
};

// Index 14 of the text is the version digit and index 19 the variant. The table shows versions 0
// and 9 refused and 8 accepted, variant c refused and 8 or B accepted. One bad entry has the full
// 36 characters but lacks a hyphen, so length alone does not decide.
TEST(StagingUuidTest, CanonicalTextRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {kPrincipal, true},
      {testing::upper(kPrincipal), true},
      {"6f1c2d3e-4b5a-0c7d-8e9f-0a1b2c3d4e5f", false},  // version 0
      {"6f1c2d3e-4b5a-9c7d-8e9f-0a1b2c3d4e5f", false},  // version 9
      {"6f1c2d3e-4b5a-8c7d-8e9f-0a1b2c3d4e5f", true},   // version 8
      {"6f1c2d3e-4b5a-4c7d-ce9f-0a1b2c3d4e5f", false},  // variant c
      {"6f1c2d3e-4b5a-4c7d-Be9f-0a1b2c3d4e5f", true},
      {"6f1c2d3e4b5a-4c7d-8e9f-0a1b2c3d4e5f0", false},
      {"6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5", false},
      {"6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5g", false},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_uuid(c.text), c.ok) << c.text;
  auto id = random_id();
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(canonical_uuid(*id));
  EXPECT_EQ((*id)[14], '4');
}

TEST_F(StagingTest, CommittedStageIsAdoptedAndTheJournalHoldsNoSecret) {
  FakePort port;
  // A clear commit needs no lookup, which the empty lookups list confirms.
  port.commit_answers.push_back(CommitOutcome::committed({{"modelServiceId", "deepseek"}}));
  const std::string secret = "sk-journal-must-not-see-this-0123456789";
  auto result = save(secret, port);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ((*result)["modelServiceId"], "deepseek");
  ASSERT_EQ(port.commits.size(), 1U);
  EXPECT_TRUE(port.lookups.empty());
  const Receipt& receipt = port.commits[0].first;
  EXPECT_EQ(port.commits[0].second, (core::Json{{"kind", "service"}}));
  EXPECT_EQ(receipt.principal, kPrincipal);
  EXPECT_EQ(receipt.generation, kGeneration);
  // Exact equality holds because the manual clock does not move during the save.
  EXPECT_EQ(receipt.expires, clock_->now.load() + kStageLifetimeMs);
  // Comparing the dumped text pins the set of members as well as their values: an extra member in
  // the receipt would fail.
  EXPECT_EQ(receipt.to_json().dump(), core::Json({{"credentialRef", receipt.handle},
                                                  {"expiresAt", receipt.expires},
                                                  {"generation", kGeneration},
                                                  {"principalId", kPrincipal},
                                                  {"stageId", receipt.stage}})
                                          .dump());
  ASSERT_EQ(store_->stored.size(), 1U);
  EXPECT_EQ(store_->stored[0].first, receipt.handle);
  EXPECT_EQ(store_->stored[0].second, secret);

  auto all = rows();
  ASSERT_EQ(all.size(), 1U);
  EXPECT_EQ(all[0].state, "adopted");
  EXPECT_EQ(all[0].stage, receipt.stage);
  EXPECT_FALSE(all[0].due.has_value());
  // Closes the journal before its bytes are searched. SQLite may keep recent pages in the -wal and
  // -shm files, so these are searched along with the main file.
  staging_.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string bytes = testing::read_file(path_ + suffix);
    EXPECT_EQ(bytes.find(secret), std::string::npos) << suffix;
  }
  // The owner file stays after its Staging is gone, so finding it does not mean that the journal
  // is in use.
  EXPECT_TRUE(fs::exists(dir_ / "credential-stages.owner"));
}

TEST_F(StagingTest, UncommittedAnswersAreFollowedByOneLookupThatDecides) {
  struct Case {
    CommitOutcome commit;
    CommitOutcome lookup;
    std::string remove_answer;
    std::string code;   // empty: success
    std::string state;  // state afterwards
    std::size_t removes;
  };
  // The lookup outweighs the commit's answer: in the first case commit says no, lookup says yes,
  // and the secret is kept. In the last case both say no but the removal fails, so the stage stays
  // unknown and the caller gets the store's error.
  const std::vector<Case> cases = {
      {CommitOutcome::not_committed(), CommitOutcome::committed({{"a", 1}}), "", "", "adopted", 0},
      {CommitOutcome::unknown(), CommitOutcome::not_committed(), "", "credential_not_committed",
       "reclaimed", 1},
      {CommitOutcome::unknown(), CommitOutcome::unknown(), "", "outcome_unknown", "unknown", 0},
      {CommitOutcome::not_committed(), CommitOutcome::not_committed(), "credential_unavailable",
       "credential_unavailable", "unknown", 1},
  };
  for (const auto& c : cases) {
    // The cases share one store and one journal. The removals are cleared so that they count per
    // case, while the rows pile up and the newest is read with back().
    store_->removed.clear();
    FakePort port;
    port.commit_answers.push_back(c.commit);
    port.lookup_answers.push_back(c.lookup);
    store_->remove_answer = c.remove_answer;
    auto result = save("a-secret", port);
    EXPECT_EQ(port.commits.size(), 1U);
    EXPECT_EQ(port.lookups.size(), 1U);
    if (c.code.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.code);
    }
    EXPECT_EQ(rows().back().state, c.state) << c.code;
    EXPECT_EQ(store_->removed.size(), c.removes);
    if (c.state == "unknown") {
      // The first deferral waits 1000 ms and counts as attempt 1.
      EXPECT_EQ(rows().back().due, static_cast<std::int64_t>(clock_->now.load() + 1000));
      EXPECT_EQ(rows().back().attempts, 1);
    }
  }
}

TEST_F(StagingTest, SecretLimitsAndBadIdsWriteNothingAndZeroTheBuffer) {
  struct Case {
    std::size_t length;
    std::string principal;
    std::string code;
  };
  const std::vector<Case> cases = {
      {kMaxStagedSecretBytes, kPrincipal, ""},
      {kMaxStagedSecretBytes + 1, kPrincipal, "resource_limit"},
      {0, kPrincipal, "protocol_error"},
      {12, "6f1c2d3e-4b5a-4c7d-ce9f-0a1b2c3d4e5f", "protocol_error"},
  };
  std::size_t expected_rows = 0;
  for (const auto& c : cases) {
    FakePort port;
    // Queued for each case, so a refusal below can't be put down to the port.
    port.commit_answers.push_back(CommitOutcome::committed(core::Json::object()));
    Secret secret(std::string(c.length, 's'));
    // Taken before the call. std::move is just a cast, and save empties the buffer without taking
    // its storage over, so the pointer stays valid for the check below.
    const char* bytes = secret.view().data();
    const std::size_t capacity = secret.capacity();
    auto result = staging().save(c.principal, kGeneration, std::move(secret), nullptr, port);
    if (c.code.empty()) {
      EXPECT_TRUE(result.has_value());
      // An accepted save adds one row and a refused one adds none, so the count would show a stage
      // written before the checks were done.
      ++expected_rows;
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.code);
    }
    // The buffer is cleared in place; its memory is still the caller's.
    for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(bytes[i], '\0') << c.length;
    EXPECT_EQ(rows().size(), expected_rows);
  }
}

TEST_F(StagingTest, StoreAnswersReclaimOrDefer) {
  FakePort port;
  // On a conflict the handle holds a secret that this stage did not put there. The stage is closed
  // as reclaimed, and a remove would delete the other secret.
  store_->store_answer = "command_conflict";
  auto conflict = save("secret", port);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error(), "command_conflict");
  EXPECT_EQ(rows().back().state, "reclaimed");
  EXPECT_TRUE(store_->removed.empty());  // the existing secret is left alone
  EXPECT_TRUE(port.commits.empty());

  // Here the stage stays open for reconcile_due with one attempt counted, and the port is asked
  // nothing.
  store_->store_answer = "credential_unavailable";
  auto refused = save("secret", port);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "credential_unavailable");
  EXPECT_EQ(rows().back().state, "unknown");
  EXPECT_EQ(rows().back().attempts, 1);
  EXPECT_TRUE(port.commits.empty());
  EXPECT_TRUE(port.lookups.empty());
}

TEST_F(StagingTest, ExpiredWhileStoringSendsNoCommit) {
  FakePort port;
  // Although no commit is sent, the lookup is still made, and its answer is what lets the stage be
  // reclaimed.
  port.lookup_answers.push_back(CommitOutcome::not_committed());
  // Moves the clock to exactly the expiry time, start plus lifetime, while the store call runs.
  // The stage must already count as expired at that moment, not one millisecond later.
  store_->on_store = [this] { clock_->now += kStageLifetimeMs; };
  auto result = save("secret", port);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "credential_not_committed");
  EXPECT_TRUE(port.commits.empty());
  EXPECT_EQ(port.lookups.size(), 1U);
  EXPECT_EQ(rows().back().state, "reclaimed");
}

TEST_F(StagingTest, DeferralsBackOffAndAttemptsStopAtThirtyTwo) {
  FakePort failing;
  store_->store_answer = "credential_unavailable";
  // This failed save is attempt 1, with a delay of 1000 ms.
  ASSERT_FALSE(save("secret", failing).has_value());
  store_->store_answer.clear();
  // The delay doubles with each attempt from 1000 ms: attempt 2 gives 2000 and attempt 5 gives
  // 16000. Attempt 6 would give 32000 and is held at 30000.
  const std::vector<std::uint64_t> delays = {2000, 4000, 8000, 16000, 30000, 30000};
  for (std::uint64_t delay : delays) {
    // Longer than the longest delay, so the stage is due in each round.
    clock_->now += 60'000;
    FakePort port;  // every lookup unknown
    auto settled = staging().reconcile_due(kPrincipal, port, 4);
    ASSERT_TRUE(settled.has_value());
    EXPECT_EQ(*settled, 1U);
    EXPECT_EQ(rows().back().due, static_cast<std::int64_t>(clock_->now.load() + delay));
  }
  // Seven attempts are counted by now, so 40 more rounds would reach 47 if the count did not stop
  // at 32.
  for (int i = 0; i < 40; ++i) {
    clock_->now += 60'000;
    FakePort port;
    ASSERT_TRUE(staging().reconcile_due(kPrincipal, port, 1).has_value());
  }
  EXPECT_EQ(rows().back().attempts, 32);
}

TEST_F(StagingTest, ReconcileSelectsDueStagesInOrderOfOnePrincipal) {
  // Three stages left unknown, due at t0+1000, t0+1500 and t0+2000, and one
  // of another principal.
  const std::uint64_t t0 = clock_->now.load();
  store_->store_answer = "credential_unavailable";
  FakePort none;
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(save("secret", none).has_value());
    // Saves at t0, t0+500 and t0+1000, each due 1000 ms later, give the three due times. The other
    // principal's save at t0+1500 is due at t0+2500.
    clock_->now += 500;
  }
  constexpr const char* kOther = "7f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";
  ASSERT_FALSE(save("secret", none, kOther).has_value());
  store_->store_answer.clear();
  // Kept in save order: entries 0 to 2 belong to kPrincipal and entry 3 to kOther. Later checks
  // use these positions.
  const auto all = rows();
  ASSERT_EQ(all.size(), 4U);

  // The second stage is due at exactly this time and is counted, so a due time equal to now is
  // enough.
  clock_->now = t0 + 1500;
  // With no script both lookups answer unknown. Each stage moves to attempt 2 and is due at
  // t0+1500+2000 = t0+3500, which makes the tie used below.
  FakePort early;
  auto first = staging().reconcile_due(kPrincipal, early, 4);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 2U);
  ASSERT_EQ(early.lookups.size(), 2U);
  EXPECT_EQ(early.lookups[0].stage, all[0].stage);
  EXPECT_EQ(early.lookups[1].stage, all[1].stage);
  EXPECT_EQ(early.lookups[0].handle, all[0].handle);
  EXPECT_EQ(early.lookups[0].generation, kGeneration);
  EXPECT_TRUE(early.commits.empty());  // reconciliation only asks

  // Now all three are due: t0+2000 first, then the two at t0+3500 by id.
  clock_->now = t0 + 100'000;
  FakePort port;
  // The answers go out in selection order: the stage due at t0+2000 is adopted, and the tied stage
  // with the smaller id is reclaimed. The limit of 2 leaves the third one open.
  port.lookup_answers = {CommitOutcome::committed(core::Json::object()),
                         CommitOutcome::not_committed()};
  auto settled = staging().reconcile_due(kPrincipal, port, 2);
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(*settled, 2U);
  ASSERT_EQ(port.lookups.size(), 2U);
  EXPECT_EQ(port.lookups[0].stage, all[2].stage);
  // Stage ids are random, so which of the tied two comes first is known only at run time.
  EXPECT_EQ(port.lookups[1].stage, std::min(all[0].stage, all[1].stage));
  auto after = rows();
  EXPECT_EQ(after[2].state, "adopted");
  EXPECT_EQ(after[3].state, "unknown");  // the other principal's is never touched
  EXPECT_EQ(after[3].attempts, 1);
  const std::string& reclaimed = port.lookups[1].stage;
  for (const auto& row : after) {
    if (row.stage == reclaimed) {
      EXPECT_EQ(row.state, "reclaimed");
    }
  }
  // The whole list is compared: neither the unknown answers before nor the adopted stage caused a
  // removal.
  EXPECT_EQ(store_->removed, std::vector<std::string>{port.lookups[1].handle});

  // Closed stages are never selected again.
  FakePort later;
  clock_->now = t0 + 200'000;
  auto last = staging().reconcile_due(kPrincipal, later, 16);
  ASSERT_TRUE(last.has_value());
  // The one stage left is the tied one that the limit of 2 passed over. The other principal's
  // stage is due as well but is not counted.
  EXPECT_EQ(*last, 1U);
}

TEST_F(StagingTest, ReconcileLimitsAndUnknownPrincipal) {
  FakePort port;
  // The values just outside the accepted range of 1 to 16; 16 itself is used below.
  for (std::size_t limit : {0UL, 17UL}) {
    auto result = staging().reconcile_due(kPrincipal, port, limit);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "protocol_error");
  }
  auto bad = staging().reconcile_due("nope", port, 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "protocol_error");
  // Having nothing to settle is a success with a count of 0, not an error.
  auto empty = staging().reconcile_due(kPrincipal, port, 16);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0U);
}

TEST_F(StagingTest, StageClaimedByARunningSaveIsSkipped) {
  std::mutex gate;
  std::condition_variable changed;
  bool in_commit = false;
  bool release = false;
  // Holds a save inside commit until the test lets it go, so the stage stays claimed while
  // reconcile_due runs on the other thread.
  class BlockingPort final : public CommitPort {
   public:
    explicit BlockingPort(std::function<void()> wait) : wait_(std::move(wait)) {}
    CommitOutcome commit(const Receipt&, const core::Json&) override {
      wait_();
      return CommitOutcome::committed(core::Json::object());
    }
    CommitOutcome lookup(const Receipt&) override { return CommitOutcome::unknown(); }

   private:
    std::function<void()> wait_;
  } blocking([&] {
    std::unique_lock lock(gate);
    in_commit = true;
    changed.notify_all();
    // Waiting gives up the gate while it sleeps, so the test thread can take it to see in_commit
    // and set release.
    changed.wait(lock, [&] { return release; });
  });
  // Opens the journal on this thread first. The helper sets staging_ without a lock, so a first
  // call from both threads would race.
  staging();
  std::thread saver([&] {
    auto result =
        staging_->save(kPrincipal, kGeneration, Secret("secret"), core::Json::object(), blocking);
    EXPECT_TRUE(result.has_value());
  });
  {
    std::unique_lock lock(gate);
    // The predicate covers the case where the saver reached commit before this wait began and its
    // notification has already gone by.
    changed.wait(lock, [&] { return in_commit; });
  }
  FakePort port;
  // Must come back without waiting for the save, because the gate is released further down and the
  // test would otherwise hang.
  auto settled = staging_->reconcile_due(kPrincipal, port, 4);
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(*settled, 0U);
  EXPECT_TRUE(port.lookups.empty());
  EXPECT_EQ(rows().back().state, "dispatching");
  {
    std::lock_guard lock(gate);
    // Set under the gate, so the waiting thread can't miss the change between testing release and
    // going to sleep.
    release = true;
  }
  changed.notify_all();
  // The saver uses this test's locals by reference, so it has to end before they go; the final
  // state is also settled by then.
  saver.join();
  EXPECT_EQ(rows().back().state, "adopted");
}

TEST_F(StagingTest, OpenRefusesLinksRelativePathsAndASecondOwner) {
  staging();
  auto second = Staging::open(path_, store_, clock_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "credential_owner_busy");

  // Another process gets the same answer while this one lives.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto other =
        Staging::open(path_, std::make_shared<FakeStore>(), std::make_shared<ManualClock>());
    // The exit status carries the result, since an expectation that fails in the child would not
    // reach the parent. _exit skips the destructors of the copied objects, which would otherwise
    // delete the parent's temporary directory.
    _exit(!other && other.error() == "credential_owner_busy" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  staging_.reset();
  // Succeeds once the owner has closed, so ownership ends with the Staging object. The one opened
  // here is a temporary and closes at the end of the statement.
  EXPECT_TRUE(Staging::open(path_, store_, clock_).has_value());

  EXPECT_EQ(Staging::open("relative.sqlite3", store_, clock_).error(), "storage_unavailable");
  const fs::path linked = dir_ / "linked.sqlite3";
  // The link leads to a good journal with no owner, so the refusal comes from the link itself.
  fs::create_symlink(path_, linked);
  EXPECT_EQ(Staging::open(linked.string(), store_, clock_).error(), "storage_unavailable");
  const fs::path journal = dir_ / "j.sqlite3";
  // The journal path is plain here. The owner file takes the journal's name with .owner as its
  // extension, so j.sqlite3 leads to j.owner, and a link in that place is refused too, even though
  // its target does not exist.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "j.owner");
  EXPECT_EQ(Staging::open(journal.string(), store_, clock_).error(), "storage_unavailable");
}

}  // namespace
}  // namespace ostrel::credentials
