/*
 * Pins how the quick-command configuration is kept as one JSON file holding a revision and a
 * value. A write names the revision it expects, goes through only if that is the stored one, and
 * returns the next; a missing file counts as revision 0, so a first write passes "0". The other
 * tests damage the file, its size, its type or the lock and check which error comes back. Each
 * test works in a temporary folder of its own.
 */
#include "apps/desktop/shell/quick_command_configuration.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ostrel::desktop::quick_command_configuration {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened gives an empty
// string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The command has b before a, and extra is a field the format does not ask for, so the stored text
// shows both the sorting of keys and the survival of additional fields.
Json valid_value() {
  return Json::parse(
      R"({"version":2,"commands":[{"b":1,"a":2}],"deletedPresetIds":[],"presetsInitialized":true,"extra":"kept"})");
}

class QuickCommandConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/ostrel-qcc-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ / "quick-commands-v2.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  fs::path path_;
};

TEST_F(QuickCommandConfigurationTest, MissingFileReadsAsRevisionZeroAndCreatesNothing) {
  auto doc = read(path_);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->dump(), R"({"revision":"0","value":null})");
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_FALSE(config_path(std::nullopt).has_value());
  EXPECT_EQ(config_path(std::nullopt).error(), text::kDirUnavailable);
  EXPECT_EQ(*config_path(dir_), path_);
}

TEST_F(QuickCommandConfigurationTest, WritesAreRevisionGuardedCompactAndSorted) {
  auto first = write(path_, valid_value(), "0");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, "1");
  EXPECT_EQ(
      slurp(path_),
      R"({"revision":"1","value":{"commands":[{"a":2,"b":1}],"deletedPresetIds":[],"extra":"kept","presetsInitialized":true,"version":2}})");
  EXPECT_EQ((*read(path_))["value"]["extra"], "kept");

  std::string before = slurp(path_);
  // The file is now at revision 1, so expecting 0 again fails, and the comparison below shows that
  // the failed write changed no byte.
  auto stale = write(path_, valid_value(), "0");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), text::kStale);
  EXPECT_EQ(slurp(path_), before);

  EXPECT_EQ(*write(path_, valid_value(), "1"), "2");
  // No temporary file is left beside the configuration.
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(QuickCommandConfigurationTest, ValueShapeIsChecked) {
  // The first entry equals 2 in value but parses as a floating-point number, and the version must
  // be an integer. Likewise 1 does not pass for true.
  const char* bad[] = {
      R"({"version":2.0,"commands":[],"deletedPresetIds":[],"presetsInitialized":true})",
      R"({"version":1,"commands":[],"deletedPresetIds":[],"presetsInitialized":true})",
      R"({"version":"2","commands":[],"deletedPresetIds":[],"presetsInitialized":true})",
      R"({"version":2,"deletedPresetIds":[],"presetsInitialized":true})",
      R"({"version":2,"commands":{},"deletedPresetIds":[],"presetsInitialized":true})",
      R"({"version":2,"commands":[],"deletedPresetIds":[],"presetsInitialized":1})",
      R"(null)",
      R"([1,2])",
  };
  for (const char* v : bad) {
    auto r = write(path_, Json::parse(v), "0");
    ASSERT_FALSE(r.has_value()) << v;
    EXPECT_EQ(r.error(), text::kBadFormat) << v;
  }
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(QuickCommandConfigurationTest, StoredFileProblems) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view read_error;
  };
  // Text that does not parse is corrupt; JSON that parses but has the wrong shape is a format
  // error. A write returns the same error as a read because it has to learn the stored revision
  // first.
  const Case cases[] = {
      {"not json", "{\"revision\":", text::kCorrupt},
      {"numeric revision", R"({"revision":5,"value":null})", text::kBadFormat},
      {"revision not decimal", R"({"revision":"-1","value":null})", text::kBadFormat},
      {"no value", R"({"revision":"1"})", text::kBadFormat},
      {"not an object", R"([])", text::kBadFormat},
  };
  for (const auto& c : cases) {
    spit(path_, c.bytes);
    auto r = read(path_);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.read_error) << c.name;
    // A broken file blocks writes and is left untouched.
    auto w = write(path_, valid_value(), "1");
    ASSERT_FALSE(w.has_value()) << c.name;
    EXPECT_EQ(w.error(), c.read_error) << c.name;
    EXPECT_EQ(slurp(path_), c.bytes) << c.name;
  }
}

TEST_F(QuickCommandConfigurationTest, SymlinksDirectoriesAndTheSizeLimit) {
  // The link's target holds a valid document, so the refusal can come only from the link.
  spit(dir_ / "real.json", R"({"revision":"3","value":null})");
  fs::create_symlink(dir_ / "real.json", path_);
  EXPECT_EQ(read(path_).error(), text::kFileUnusable);
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_EQ(read(path_).error(), text::kFileUnusable);
  fs::remove(path_);

  // Exactly 2 MiB is read; one byte more is refused.
  std::string prefix = R"({"revision":"4","value":")";
  std::string suffix = R"("})";
  // The prefix takes 25 bytes and the suffix 2, which leaves 2097152 - 27 = 2097125 for the
  // filler. The value is a plain string, so this also shows that reading does not check the
  // value's shape.
  std::string exact =
      prefix + std::string(kMaxFileBytes - prefix.size() - suffix.size(), 'x') + suffix;
  ASSERT_EQ(exact.size(), kMaxFileBytes);
  spit(path_, exact);
  EXPECT_TRUE(read(path_).has_value());
  // A trailing space is still valid JSON, which leaves the size as the reason for the refusal.
  spit(path_, exact + " ");
  EXPECT_EQ(read(path_).error(), text::kFileUnusable);
}

TEST_F(QuickCommandConfigurationTest, OversizedDocumentAndMaximalRevisionAreRefused) {
  Json big = valid_value();
  big["blob"] = std::string(kMaxFileBytes, 'y');
  EXPECT_EQ(write(path_, big, "0").error(), text::kTooLarge);
  spit(path_, R"({"revision":"18446744073709551615","value":null})");
  // The expected revision matches the stored one, but 2^64 - 1 has no successor in 64 bits, so the
  // write is refused instead of wrapping to 0.
  EXPECT_EQ(write(path_, valid_value(), "18446744073709551615").error(), text::kBadRevision);
}

TEST_F(QuickCommandConfigurationTest, ConcurrentWritesWithTheSameRevisionOneWins) {
  std::atomic<int> won{0}, stale{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = write(path_, valid_value(), "0");
      if (r) ++won;
      else if (r.error() == text::kStale) ++stale;
    });
  }
  for (auto& t : threads) t.join();
  // One thread finds no file and stores revision 1; the other seven then expect 0 and find 1. A
  // failure of another kind would be counted in neither total and break the sum of eight.
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(stale.load(), 7);
}

TEST_F(QuickCommandConfigurationTest, LockLeftByAnUnwoundWriterReportsBusy) {
  core::Guarded<int> lock(0);
  try {
    // The guard is destroyed while the exception unwinds, and the lock remembers that. The later
    // write reports busy instead of going on.
    auto held = lock.lock();
    throw std::runtime_error("writer died");
  } catch (const std::runtime_error&) {
  }
  auto r = write_with_lock(lock, path_, valid_value(), "0");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), text::kBusy);
  EXPECT_FALSE(fs::exists(path_));
}

}  // namespace
}  // namespace ostrel::desktop::quick_command_configuration
