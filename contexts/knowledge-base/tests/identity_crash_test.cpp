// A process that flushes the identity registry is killed at every step of
// the write, and at random moments while it flushes in a loop: after every
// kill the next load gives the registry as it was before or after that
// flush, never one that lost an identity, and the flush after it succeeds.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <limits>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "contexts/knowledge-base/identity/identity_persistence.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"

namespace ostrel::kb::identity {
namespace {

using namespace ostrel::kb::testing;

// The identity in the schema 1 file, which has to come through the upgrade unchanged.
constexpr std::string_view kOldId = "11111111-2222-4333-8444-555555555555";
constexpr int kRandomKills = 15;

std::string note(std::size_t n) { return "note-" + std::to_string(n) + ".md"; }

// Counts from note-0.md up to the first missing number. With notes 0, 1 and 3 the result is 2, so
// a gap shows up as a count below the number of entries.
std::size_t notes_in(const IdentityRegistry& registry) {
  std::size_t n = 0;
  while (registry.id_at(note(n))) ++n;
  return n;
}

// One flush that adds the next note: a whole-file write, or the store's
// flush that appends to the registry's log.
bool add_note_and_flush(const VaultScope& scope, bool appending = false) {
  // Loads from disk on every call, so each flush builds on what the last one, finished or killed,
  // really left there.
  auto registry = IdentityRegistry::load(scope);
  if (!registry) return false;
  // The count is also the next free number: with note-0.md and note-1.md present, note-2.md is
  // added. This keeps the names free of gaps.
  if (!registry->assign(note(notes_in(*registry)), std::nullopt)) return false;
  if (appending) return registry->flush_appending(scope, FlushPolicy::Ordinary).has_value();
  return registry->flush_with_policy(scope, FlushPolicy::Ordinary).has_value();
}

using Ids = std::map<std::string, std::string>;

// A copy that no longer depends on the registry object, so states from different loads can be
// compared.
Ids ids_of(const IdentityRegistry& registry) {
  Ids out;
  for (const auto& [path, entry] : registry.file().entries) out[path] = entry.stable_id;
  return out;
}

// The registry on disk holds every identity of `before`, unchanged, and at
// most the one note the interrupted flush added.
void expect_consistent(const std::string& root, const Ids& before, std::size_t extra_allowed) {
  // A fatal assertion here leaves only this helper; the calling test goes on, already marked as
  // failed.
  auto loaded = IdentityRegistry::load(bind_or_die(root));
  ASSERT_TRUE(loaded) << loaded.error().message();
  const Ids now = ids_of(*loaded);
  for (const auto& [path, id] : before) {
    auto it = now.find(path);
    ASSERT_NE(it, now.end()) << "lost " << path;
    EXPECT_EQ(it->second, id) << path;
  }
  EXPECT_LE(now.size(), before.size() + extra_allowed);
  // The only entry outside the numbering is old.md. With old.md and note-0.md the sum is 1 + 1,
  // equal to the size; a lost note in the middle would make it smaller.
  EXPECT_EQ(notes_in(*loaded) + (now.contains("old.md") ? 1 : 0), now.size())
      << "notes are not contiguous";
}

// What the disk holds before the flush that gets killed.
enum class Start { Current, SchemaOne, CorruptLive };

void prepare(const TempDir& dir, Start start) {
  std::filesystem::create_directories(dir / ".ostrel");
  const VaultScope scope = bind_or_die(dir.path());
  // Written by hand, as a flush would write the current schema. There are no numbered notes yet,
  // so the first one added is note-0.md.
  if (start == Start::SchemaOne) {
    write_file(dir / kRegistryPath,
               R"({"schemaVersion":1,"revision":1,"entries":{"old.md":{"stableId":")" +
                   std::string(kOldId) + R"(","revision":1}}})");
    return;
  }
  ASSERT_TRUE(add_note_and_flush(scope));
  // The second flush finds a live file to rotate, so an earlier copy exists beside it when
  // CorruptLive then spoils the live one.
  ASSERT_TRUE(add_note_and_flush(scope));
  if (start == Start::CorruptLive) write_file(dir / kRegistryPath, "{\"schemaVersion\":2,");
}

struct StartCase {
  Start start;
  const char* name;
  // The steps this start's first flush passes.
  std::vector<PersistStep> reached;
};

TEST(IdentityCrash, KillAtEveryPersistStepLeavesALoadableConsistentRegistry) {
  using S = PersistStep;
  // The lists differ by what the flush finds. An old or damaged live file is archived before
  // anything new is written, and a damaged one is not rotated afterwards, so Rotated is missing
  // from the last list.
  const std::vector<StartCase> starts = {
      {Start::Current, "current", {S::TempCreated, S::TempSynced, S::Rotated, S::Renamed}},
      {Start::SchemaOne,
       "schema 1",
       {S::ArchiveTempCreated, S::ArchiveTempSynced, S::ArchiveRenamed, S::TempCreated,
        S::TempSynced, S::Rotated, S::Renamed}},
      {Start::CorruptLive,
       "corrupt live",
       {S::ArchiveTempCreated, S::ArchiveTempSynced, S::ArchiveRenamed, S::TempCreated,
        S::TempSynced, S::Renamed}},
  };
  for (const auto& start : starts) {
    // Goes through all steps, not only the listed ones: for the others the child has to finish
    // normally, which checks the list in both directions.
    for (int s = 0; s < kPersistStepCount; ++s) {
      const auto step = static_cast<PersistStep>(s);
      SCOPED_TRACE(std::string(start.name) + ", step " + std::to_string(s));
      TempDir dir;
      prepare(dir, start.start);
      // The baseline is what a load gives before the kill. For the damaged live file that is the
      // recovered state, not everything prepare once wrote.
      auto before = IdentityRegistry::load(bind_or_die(dir.path()));
      ASSERT_TRUE(before);
      const Ids ids = ids_of(*before);

      const pid_t child = ::fork();
      // The hook is set in the child only, so the parent's own flushes run undisturbed. SIGKILL
      // cannot be caught and no destructor runs, as in a real crash. The child leaves through
      // _exit so that it does not run the test program's exit handlers.
      if (child == 0) {
        ScopedPersistStepHook hook([step](PersistStep at) {
          if (at == step) ::raise(SIGKILL);
        });
        ::_exit(add_note_and_flush(bind_or_die(dir.path())) ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      const bool reached =
          std::find(start.reached.begin(), start.reached.end(), step) != start.reached.end();
      if (reached) {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      } else {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      }
      // One extra note is allowed, because a kill after the new data is in place leaves the flush
      // completed on disk.
      expect_consistent(dir.path(), ids, 1);

      // Recovery goes on from there: the next flush works and keeps everything.
      auto after = IdentityRegistry::load(bind_or_die(dir.path()));
      ASSERT_TRUE(after);
      // Read again because the interrupted flush may or may not have landed: this is either the
      // baseline or the baseline with one more note.
      const Ids recovered = ids_of(*after);
      ASSERT_TRUE(add_note_and_flush(bind_or_die(dir.path())));
      expect_consistent(dir.path(), recovered, 1);
      auto final_state = IdentityRegistry::load(bind_or_die(dir.path()));
      ASSERT_TRUE(final_state);
      // Exactly one more, so the flush after the kill neither skipped its note nor brought back or
      // dropped others.
      EXPECT_EQ(final_state->file().entries.size(), recovered.size() + 1);
      EXPECT_FALSE(final_state->dirty());
    }
  }
}

TEST(IdentityCrash, KillAtEveryLogStepLeavesALoadableConsistentRegistry) {
  using S = PersistStep;
  struct LogCase {
    const char* name;
    // Whether an appending flush has already made the log before the one that is killed.
    bool log_exists;
    std::vector<PersistStep> reached;
  };
  // Only a log that does not exist yet has to be put in place, so JournalPlaced is missing from
  // the second list.
  const std::vector<LogCase> cases = {
      {"new log", false, {S::JournalWritten, S::JournalPlaced, S::JournalSynced}},
      {"existing log", true, {S::JournalWritten, S::JournalSynced}},
  };
  for (const auto& c : cases) {
    for (int s = 0; s < kPersistStepCount; ++s) {
      const auto step = static_cast<PersistStep>(s);
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(s));
      TempDir dir;
      prepare(dir, Start::Current);
      if (c.log_exists) {
        ASSERT_TRUE(add_note_and_flush(bind_or_die(dir.path()), true));
      }
      auto before = IdentityRegistry::load(bind_or_die(dir.path()));
      ASSERT_TRUE(before);
      // Makes sure the setup really produced the state the case is named after.
      ASSERT_EQ(before->journal_pending(), c.log_exists);
      const Ids ids = ids_of(*before);

      const pid_t child = ::fork();
      if (child == 0) {
        ScopedPersistStepHook hook([step](PersistStep at) {
          if (at == step) ::raise(SIGKILL);
        });
        ::_exit(add_note_and_flush(bind_or_die(dir.path()), true) ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      const bool reached = std::find(c.reached.begin(), c.reached.end(), step) != c.reached.end();
      if (reached) {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      } else {
        // The steps of a whole-file write belong here too: an appending flush does not pass them,
        // so the child must end by itself.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      }
      expect_consistent(dir.path(), ids, 1);

      auto after = IdentityRegistry::load(bind_or_die(dir.path()));
      ASSERT_TRUE(after);
      const Ids recovered = ids_of(*after);
      ASSERT_TRUE(add_note_and_flush(bind_or_die(dir.path()), true));
      expect_consistent(dir.path(), recovered, 1);
      auto final_state = IdentityRegistry::load(bind_or_die(dir.path()));
      ASSERT_TRUE(final_state);
      EXPECT_EQ(final_state->file().entries.size(), recovered.size() + 1);
      // An appending flush leaves its entries in the log, so the registry still reports them as
      // pending after a load.
      EXPECT_TRUE(final_state->journal_pending());
    }
  }
}

[[noreturn]] void flush_forever(const std::string& root, bool appending) {
  const VaultScope scope = bind_or_die(root);
  while (true) {
    // Returns only by ending the process. Status 3 tells the parent that a flush failed, which it
    // can distinguish from the kill.
    if (!add_note_and_flush(scope, appending)) ::_exit(3);
  }
}

// The parameter chooses the kind of flush: true appends to the log, false writes the whole file.
class KilledFlusher : public ::testing::TestWithParam<bool> {};

TEST_P(KilledFlusher, NeverLosesAnIdentity) {
  const bool appending = GetParam();
  TempDir dir;
  prepare(dir, Start::Current);
  // Kill delays scale with what a forked flusher needs for one flush, fork
  // and binding included: on a fast disk that start-up, not the sync, is
  // most of it.
  const auto started = std::chrono::steady_clock::now();
  // The timed child does the same work as one round of the flusher, so the measured time includes
  // the fork and the binding.
  const pid_t first = ::fork();
  if (first == 0) ::_exit(add_note_and_flush(bind_or_die(dir.path()), appending) ? 0 : 3);
  int first_status = 0;
  ASSERT_EQ(::waitpid(first, &first_status, 0), first);
  ASSERT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0);
  const auto flush_us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
  std::mt19937 random(20270113);
  // With a measured 500 microseconds the delays lie between 2000 and 7000. The seed is fixed, but
  // the upper end follows the machine's speed.
  std::uniform_int_distribution<long> delay_us(2000, 2000 + 10 * flush_us);
  Ids seen = ids_of(*IdentityRegistry::load(bind_or_die(dir.path())));
  for (int kill = 0; kill < kRandomKills; ++kill) {
    const pid_t child = ::fork();
    if (child == 0) flush_forever(dir.path(), appending);
    const struct timespec pause { 0, delay_us(random) * 1000L };
    ::nanosleep(&pause, nullptr);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that was not killed has left its loop because a flush failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the flusher stopped by itself: " << WEXITSTATUS(status);
    // The number of flushes before the kill is unknown, so growth is not limited. Half the maximum
    // is used because the helper adds the old size to it, and the full maximum would wrap around.
    expect_consistent(dir.path(), seen, std::numeric_limits<std::size_t>::max() / 2);
    auto loaded = IdentityRegistry::load(bind_or_die(dir.path()));
    ASSERT_TRUE(loaded);
    // The baseline moves forward with each kill, so an identity seen after any round must still be
    // there in all later ones.
    seen = ids_of(*loaded);
  }
  // Two notes come from prepare and one from the timed flush, so more than three proves that the
  // killed flushers completed work of their own.
  EXPECT_GT(seen.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(IdentityCrash, KilledFlusher, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "Appending" : "WholeFile"; });

}  // namespace
}  // namespace ostrel::kb::identity
