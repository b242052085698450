// The catalog and dataset files under failures and crashes: every step of a
// create made to fail, a process killed at every step, and a writer killed
// at random moments while it creates datasets and rewrites their states.
// After each, every catalog entry opens and loads, and the old catalog
// survives any failed write whole.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "contexts/dataset/file_port.hpp"
#include "contexts/dataset/library.hpp"
#include "contexts/dataset/state_loading.hpp"
#include "contexts/dataset/tests/test_support.hpp"

namespace ostrel::dataset {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every catalog entry opens and its state loads.
::testing::AssertionResult all_reachable(const DatasetStore& store) {
  auto entries = store.catalog();
  if (!entries) return ::testing::AssertionFailure() << "catalog: " << entries.error();
  for (const LibraryRef& e : *entries) {
    auto db = store.open(e.id);
    if (!db) return ::testing::AssertionFailure() << e.id << ": " << db.error();
    auto state = read_state(*db);
    if (!state) return ::testing::AssertionFailure() << e.id << ": " << state.error();
  }
  return ::testing::AssertionSuccess();
}

std::size_t temporaries(const DatasetStore& store) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(store.root())) n += e.path().extension() == ".tmp";
  return n;
}

std::size_t dataset_files(const DatasetStore& store) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(store.root())) n += e.path().extension() == ".sqlite";
  return n;
}

// Counts port calls, and fails or kills the process at call `target`.
class StepPort : public FilePort {
 public:
  enum class Mode { count, fail, kill };
  StepPort(Mode mode, int target) : mode_(mode), target_(target) {}
  int calls = 0;

  int open(const char* p, int f, mode_t m) override {
    return step() ? FilePort::open(p, f, m) : -1;
  }
  ssize_t write(int fd, const void* b, std::size_t n) override {
    return step() ? FilePort::write(fd, b, n) : -1;
  }
  int fsync(int fd) override { return step() ? FilePort::fsync(fd) : -1; }
  int fchmod(int fd, mode_t m) override { return step() ? FilePort::fchmod(fd, m) : -1; }
  int chmod(const char* p, mode_t m) override { return step() ? FilePort::chmod(p, m) : -1; }
  int close(int fd) override {
    if (step()) return FilePort::close(fd);
    FilePort::close(fd);
    return -1;
  }
  int rename(const char* a, const char* b) override { return step() ? FilePort::rename(a, b) : -1; }

 private:
  bool step() {
    if (++calls != target_ || mode_ == Mode::count) return true;
    if (mode_ == Mode::kill) ::raise(SIGKILL);
    errno = EIO;
    return false;
  }
  Mode mode_;
  int target_;
};

class Crash : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"One", "Two"}) ASSERT_TRUE(store.create_sample(name));
    auto third = store.create("Three").value();
    testing::put_state_text(store.file_path(third.id).value(), "{damaged");
    damaged = third.id;
  }

  // Reachable apart from the dataset whose state the test damaged on purpose.
  ::testing::AssertionResult others_reachable() {
    auto entries = store.catalog();
    if (!entries) return ::testing::AssertionFailure() << entries.error();
    std::vector<LibraryRef> kept;
    for (const LibraryRef& e : *entries) {
      if (e.id != damaged) kept.push_back(e);
    }
    for (const LibraryRef& e : kept) {
      auto db = store.open(e.id);
      if (!db) return ::testing::AssertionFailure() << e.id << ": " << db.error();
      if (auto s = read_state(*db); !s)
        return ::testing::AssertionFailure() << e.id << ": " << s.error();
    }
    return ::testing::AssertionSuccess();
  }

  int steps_of_a_create() {
    StepPort counter(StepPort::Mode::count, 0);
    ScopedFilePort scope(counter);
    EXPECT_TRUE(store.create_sample("Counted"));
    return counter.calls;
  }

  TempDir dir;
  DatasetStore store{dir.path()};
  std::string damaged;
};

TEST_F(Crash, EveryFailingStepOfACreateLeavesTheLibraryAsItWas) {
  const int steps = steps_of_a_create();
  ASSERT_GT(steps, 8);
  for (int step = 1; step <= steps; ++step) {
    const std::string before = read_text(store.root() / "catalog.json");
    const std::size_t files_before = dataset_files(store);
    Result<LibraryRef> made = core::fail(DatasetError::message("not run"));
    {
      StepPort port(StepPort::Mode::fail, step);
      ScopedFilePort scope(port);
      made = store.create_sample("Faulty");
    }
    SCOPED_TRACE("failing step " + std::to_string(step));
    EXPECT_EQ(temporaries(store), 0u);
    EXPECT_TRUE(others_reachable());
    const std::string after = read_text(store.root() / "catalog.json");
    if (made) {
      // A failure that does not touch the outcome (such as the root's mode
      // already being right) may still succeed; then it is whole.
      EXPECT_EQ(dataset_files(store), files_before + 1);
      continue;
    }
    if (after == before) {
      EXPECT_EQ(dataset_files(store), files_before) << "an unlisted new file is removed";
    } else {
      // Only the flush of the directory failed: the new catalog is in place
      // and the file it names stays.
      EXPECT_EQ(dataset_files(store), files_before + 1);
      EXPECT_NE(after.find("\"Faulty\""), std::string::npos);
    }
  }
}

TEST_F(Crash, AProcessKilledAtAnyStepOfACreateLeavesEveryDatasetReachable) {
  const int steps = steps_of_a_create();
  for (int step = 1; step <= steps; ++step) {
    const auto before = store.catalog().value();
    const pid_t child = ::fork();
    if (child == 0) {
      StepPort port(StepPort::Mode::kill, step);
      ScopedFilePort scope(port);
      auto made = store.create_sample("Killed");
      ::_exit(made ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    SCOPED_TRACE("killed at step " + std::to_string(step));
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(others_reachable());
    auto after = store.catalog();
    ASSERT_TRUE(after);
    ASSERT_GE(after->size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after->begin()));
  }
}

[[noreturn]] void write_forever(const DatasetStore& store, unsigned seed) {
  std::mt19937 random(seed);
  for (;;) {
    auto entries = store.catalog();
    if (!entries) ::_exit(2);
    if (random() % 4 == 0 || entries->size() < 2) {
      if (!store.create_sample("Loop")) ::_exit(3);
      continue;
    }
    const LibraryRef& e = (*entries)[random() % entries->size()];
    auto db = store.open(e.id);
    if (!db) ::_exit(4);
    if (!db->exec("BEGIN IMMEDIATE")) ::_exit(5);
    auto state = read_state(*db);
    if (!state) ::_exit(6);
    state->revision += 1;
    state->records.push_back(state->records.front());
    state->records.back().id = "copy-" + std::to_string(state->revision);
    auto version = schema_version(*db);
    if (!version || !store_state(*db, *state, *version) || !db->exec("COMMIT")) ::_exit(7);
  }
}

TEST(CrashLoop, AWriterKilledAtRandomMomentsNeverLosesADataset) {
  TempDir dir;
  DatasetStore store(dir.path());
  ASSERT_TRUE(store.create_sample("Seed"));
  std::mt19937 random(20261215);
  std::uniform_int_distribution<long> delay_us(500, 60000);
  std::map<std::string, std::uint64_t> revisions;
  for (int kill = 0; kill < 30; ++kill) {
    const pid_t child = ::fork();
    if (child == 0) write_forever(store, static_cast<unsigned>(kill));
    const struct timespec pause { 0, delay_us(random) * 1000L };
    ::nanosleep(&pause, nullptr);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << WEXITSTATUS(status);
    ASSERT_TRUE(all_reachable(store)) << "after kill " << kill;
    const auto entries = store.catalog().value();
    EXPECT_EQ(testing::sqlite_cli(store.root() / (entries.front().id + ".sqlite"),
                                  "PRAGMA integrity_check")
                  .out,
              "ok\n");
    // Committed changes stay: no revision goes backwards.
    for (const LibraryRef& e : entries) {
      auto db = store.open(e.id);
      std::uint64_t revision = read_state(*db).value().revision;
      EXPECT_GE(revision, revisions[e.id]) << e.id;
      revisions[e.id] = revision;
    }
  }
  // Files a killed create left unlisted are whole or empty; none is listed
  // half-made, and the library still accepts new datasets.
  EXPECT_TRUE(store.create("After"));
  EXPECT_TRUE(all_reachable(store));
}

}  // namespace
}  // namespace ostrel::dataset
