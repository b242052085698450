/*
 * Exercises StartupTimings against a fresh temporary directory for each test: marks gather in
 * memory, attach names the directory, and persist writes startup-timings.json into it. The tests
 * pin down how attach, hold, release and persist depend on each other, the exact text of the file,
 * and that a failed write stays silent and keeps the earlier file.
 */
#include "apps/desktop/shell/startup_timings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/core/json.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string rather than an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class StartupTimingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/ostrel-timings-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(StartupTimingsTest, FirstMarkOfAStageStands) {
  StartupTimings t;
  t.mark("native_entry");
  t.mark("setup_enter");
  auto first = t.marks();
  t.mark("native_entry");
  auto after = t.marks();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].stage, "native_entry");
  // Compared with the copy taken before the repeated mark, so a repeat that refreshed the time
  // would show up even though the size stays 2.
  EXPECT_EQ(after[0].elapsed_ms, first[0].elapsed_ms);
  EXPECT_LE(after[0].elapsed_ms, after[1].elapsed_ms);
}

TEST_F(StartupTimingsTest, PersistWritesNothingBeforeAttach) {
  StartupTimings t;
  t.mark("native_entry");
  t.persist();
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(StartupTimingsTest, AHeldFileIsWrittenOnlyAtReleaseWithEveryMarkSoFar) {
  StartupTimings t;
  t.attach(dir_);
  t.hold();
  t.mark("first_current_shell_frame");
  t.persist();
  EXPECT_TRUE(fs::is_empty(dir_)) << "a held file was written";
  t.mark("agent_process_spawned");
  // release does the write itself, without another persist call, and includes the mark made after
  // the held persist.
  t.release();
  auto doc = core::parse_json(read_file(dir_ / "startup-timings.json"));
  ASSERT_TRUE(doc);
  ASSERT_EQ((*doc)["marks"].size(), 2u);
  EXPECT_EQ((*doc)["marks"][0]["stage"], "first_current_shell_frame");
  EXPECT_EQ((*doc)["marks"][1]["stage"], "agent_process_spawned");
  // After the release every persist writes again.
  t.mark("agent_control_ready");
  t.persist();
  doc = core::parse_json(read_file(dir_ / "startup-timings.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["marks"].size(), 3u);
}

TEST_F(StartupTimingsTest, FileLayoutIsSortedPrettyAndHasNoTrailingNewline) {
  // The fixed wall clock makes startedAtEpochMs predictable; elapsed times stay real and are
  // matched by pattern only.
  auto wall = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  StartupTimings t(std::chrono::steady_clock::now(), wall);
  t.attach(dir_);
  t.persist();
  EXPECT_EQ(read_file(dir_ / "startup-timings.json"),
            "{\n  \"marks\": [],\n  \"startedAtEpochMs\": 1700000000123\n}");

  t.mark("native_entry");
  t.mark("setup_enter");
  t.persist();
  // The pattern demands a decimal point and allows a negative exponent, as in 0.25 or 1.5e-05,
  // because a very short interval may be printed that way. regex_match has to cover the whole
  // text, so a trailing newline would fail too.
  const std::regex layout(
      "\\{\n  \"marks\": \\[\n"
      "    \\{\n      \"elapsedMs\": [0-9]+\\.[0-9]+(e-[0-9]+)?,\n      \"stage\": "
      "\"native_entry\"\n    \\},\n"
      "    \\{\n      \"elapsedMs\": [0-9]+\\.[0-9]+(e-[0-9]+)?,\n      \"stage\": "
      "\"setup_enter\"\n    \\}\n"
      "  \\],\n  \"startedAtEpochMs\": 1700000000123\n\\}");
  std::string text = read_file(dir_ / "startup-timings.json");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  EXPECT_FALSE(fs::exists(dir_ / "startup-timings.json.tmp"));
}

TEST_F(StartupTimingsTest, WholeMillisecondsKeepAFractionalPart) {
  // Elapsed times are real measurements; check the writer's form directly.
  StartupTimings t;
  t.attach(dir_);
  t.mark("native_entry");
  auto text = t.serialize();
  ASSERT_TRUE(text.has_value());
  core::Json doc = core::Json::parse(*text);
  EXPECT_TRUE(doc["marks"][0]["elapsedMs"].is_number_float());
  // A whole double keeps its ".0", so a reader gets a float back and not an integer.
  EXPECT_EQ(core::Json(12.0).dump(), "12.0");
}

TEST_F(StartupTimingsTest, WallClockBefore1970GivesZero) {
  // Five seconds before the epoch is -5000 ms; the expected result is 0, neither negative nor
  // wrapped round to a huge number.
  auto before = std::chrono::system_clock::time_point(std::chrono::milliseconds(-5000));
  StartupTimings t(std::chrono::steady_clock::now(), before);
  EXPECT_EQ(t.started_at_epoch_ms(), 0u);
}

TEST_F(StartupTimingsTest, UnwritableDirectoryIsSilent) {
  StartupTimings t;
  t.attach(dir_ / "missing" / "deeper");
  t.mark("native_entry");
  t.persist();  // must neither throw nor create anything
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  // A failed write leaves the previous file as it was.
  t.attach(dir_);
  t.persist();
  std::string before = read_file(dir_ / "startup-timings.json");
  fs::create_directory(dir_ / "startup-timings.json.tmp");  // makes the temp write fail
  t.mark("setup_enter");
  t.persist();
  // A directory holding the temporary name cannot be opened for output, so the new mark does not
  // reach the real file.
  EXPECT_EQ(read_file(dir_ / "startup-timings.json"), before);
}

}  // namespace
}  // namespace ostrel::desktop
