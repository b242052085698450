// A saver process killed with SIGKILL at random moments, many times: after
// every kill the note holds one whole version, and a reconcile leaves no
// temporary file behind.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "contexts/knowledge-base/tests/test_support.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"

namespace ostrel::kb {
namespace {

using namespace ostrel::kb::testing;

constexpr int kKills = 40;

std::string version(unsigned generation) {
  std::string out = "generation " + std::to_string(generation) + "\n";
  out.append((generation * 7919u) % 300'000u, static_cast<char>('a' + generation % 26));
  return out;
}

std::optional<unsigned> generation_of(const std::string& bytes) {
  if (!bytes.starts_with("generation ")) return std::nullopt;
  try {
    return static_cast<unsigned>(std::stoul(bytes.substr(11)));
  } catch (...) {
    return std::nullopt;
  }
}

// Saves new versions until killed, or until `limit` saves when one is given.
[[noreturn]] void save_versions(const std::string& root, std::optional<unsigned> limit) {
  auto scope = VaultScope::bind(root);
  if (!scope) ::_exit(2);
  SelfWriteSuppressor suppressor;
  for (unsigned saves = 0;; ++saves) {
    if (limit && saves == *limit) ::_exit(0);
    auto current = read_leaf_bytes(scope->root(), "note.md", "note.md");
    if (!current) ::_exit(3);
    const std::string text = text_of(*current);
    const auto generation = generation_of(text);
    if (!generation) ::_exit(4);
    const std::string next = version(*generation + 1);
    auto saved = write_in_dir_bounded(scope->root(), "note.md", bytes_of(next), content_hash(text),
                                      "note.md", suppressor, kDefaultReadBudget);
    if (!saved || !std::holds_alternative<Committed>(*saved)) ::_exit(5);
  }
}

TEST(CrashTest, KilledSaverLeavesOneWholeVersionAndReconcileCleansUp) {
  TempDir dir;
  write_file(dir / "note.md", version(0));
  auto scope = bind_or_die(dir.path());
  // Kill within a few saves' time, whatever this machine's fsync costs. The
  // unit is a forked saver's whole life: forking a test process whose heap
  // grew in earlier tests can cost more than a save on a fast disk.
  const auto started = std::chrono::steady_clock::now();
  const pid_t calibration = ::fork();
  if (calibration == 0) save_versions(dir.path(), 1);
  int calibration_status = 0;
  ASSERT_EQ(::waitpid(calibration, &calibration_status, 0), calibration);
  ASSERT_TRUE(WIFEXITED(calibration_status) && WEXITSTATUS(calibration_status) == 0);
  const auto save_us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  const auto calibrated = generation_of(read_file(dir / "note.md"));
  ASSERT_EQ(calibrated, 1u);
  std::mt19937 random(20261215);
  std::uniform_int_distribution<long> delay_us(200, 200 + 3 * save_us.count());
  std::size_t temporaries_removed = 0;
  unsigned last = *calibrated;
  for (int kill = 0; kill < kKills; ++kill) {
    const pid_t child = ::fork();
    if (child == 0) save_versions(dir.path(), std::nullopt);
    const struct timespec pause { 0, delay_us(random) * 1000L };
    ::nanosleep(&pause, nullptr);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself: " << WEXITSTATUS(status);

    const std::string on_disk = read_file(dir / "note.md");
    const auto generation = generation_of(on_disk);
    ASSERT_TRUE(generation) << "after kill " << kill;
    ASSERT_EQ(on_disk, version(*generation)) << "after kill " << kill;
    ASSERT_GE(*generation, last);
    last = *generation;

    auto removed = reconcile_write_temporaries(scope.root(), "");
    ASSERT_TRUE(removed);
    temporaries_removed += *removed;
    ASSERT_FALSE(has_temporary(dir.path())) << "after kill " << kill;
  }
  EXPECT_GT(last, *calibrated);
  RecordProperty("generations", static_cast<int>(last));
  RecordProperty("temporaries_removed", static_cast<int>(temporaries_removed));
}

}  // namespace
}  // namespace ostrel::kb
