/*
 * Checks the store of recently used folders, the argument rules of the directory commands, and
 * folder grants made through a scripted host. The store tests open RecentDirectories on a
 * temporary folder and compare its list in memory with the JSON file it writes. The
 * DirectoryGrants fixture adds a launched bridge; its tests either read back the echoed request or
 * first program the host's reply, then look at the store to see whether the grant was recorded.
 */
#include "apps/desktop/agent/services/recent_directories.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "apps/desktop/agent/services/directory_commands.hpp"
#include "apps/desktop/tests/support/agent_fixture.hpp"

namespace ostrel::desktop::agent {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Binary mode gives the bytes as they are on disk, so offsets found in the text are file offsets.
// A file that cannot be opened gives an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps the order of the list, so comparing two results checks order as well as content.
std::vector<std::string> paths_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) out.push_back(entry["path"]);
  return out;
}

TEST(RecentDirectories, KeepsTwentyMostRecentWithoutDuplicates) {
  TempDir dir;
  auto recent = RecentDirectories::open(dir.path() / "data");
  ASSERT_TRUE(recent.has_value());
  // Records f0 to f20, which is 21 distinct folders and one more than the list holds, so the last
  // record pushes out the oldest.
  for (int i = 0; i < 21; ++i) (*recent)->record("/work/f" + std::to_string(i), "read");
  auto list = (*recent)->list();
  ASSERT_EQ(list.size(), 20U);
  EXPECT_EQ(list.front()["path"], "/work/f20");
  EXPECT_EQ(list.back()["path"], "/work/f1");  // f0 dropped
  (*recent)->record("/work/f5", "readWrite");
  // f5 was already listed, so recording it again moves it to the front and replaces its mode. The
  // size stays at 20 and no other folder is dropped for it.
  list = (*recent)->list();
  ASSERT_EQ(list.size(), 20U);
  EXPECT_EQ(list.front()["path"], "/work/f5");
  EXPECT_EQ(list.front()["name"], "f5");
  EXPECT_EQ(list.front()["mode"], "readWrite");
  // The bound is a millisecond count that falls in 2020, so a time stored in seconds would fail
  // here.
  EXPECT_GT(list.front()["lastUsedAt"].get<std::uint64_t>(), 1'600'000'000'000U);
  const auto listed = paths_of(list);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "/work/f5"), 1);

  (*recent)->record("/", "read");
  (*recent)->record("/work/trailing/", "read");
  // The root has no last component, so its name is the path itself. A trailing slash is left out
  // of the name but, as the file text below shows, stays in the path.
  list = (*recent)->list();
  EXPECT_EQ(list[1]["name"], "/");
  EXPECT_EQ(list[0]["name"], "trailing");

  // The file holds the list with its keys in order, and a reopen reads it.
  const std::string text = read_text(dir.path() / "data" / "recent-agent-directories.json");
  // Offset 1 is just after the opening bracket of the array, so this also requires the newest
  // entry to come first and the file to have no white space before it.
  EXPECT_EQ(text.find(R"({"path":"/work/trailing/","name":"trailing","lastUsedAt":)"), 1U);
  auto again = RecentDirectories::open(dir.path() / "data");
  ASSERT_TRUE(again.has_value());
  // The comparison includes lastUsedAt, so reopening must not stamp the entries with a new time.
  EXPECT_EQ((*again)->list(), (*recent)->list());

  (*recent)->forget("/work/f5");
  (*recent)->forget("/never/listed");
  // The list was full at 20. Forgetting f5 takes one away, and forgetting a path that is not
  // listed changes nothing.
  EXPECT_EQ((*recent)->list().size(), 19U);
  // A second store reads the file afresh, which shows that the removal was written and not just
  // made in memory.
  EXPECT_EQ((*RecentDirectories::open(dir.path() / "data"))->list().size(), 19U);
}

TEST(RecentDirectories, DamagedFilesAreAnEmptyListAndADeletedFileIsWrittenAgain) {
  TempDir dir;
  const fs::path file = dir.path() / "recent-agent-directories.json";
  // Each text fails for its own reason: no JSON, an object in place of an array, a missing time, a
  // negative time, a time given as a string, and a repeated key.
  const std::vector<std::string> damaged = {
      "not json",
      R"({"path":"/a"})",
      R"([{"path":"/a","name":"a"}])",
      R"([{"path":"/a","name":"a","lastUsedAt":-1}])",
      R"([{"path":"/a","name":"a","lastUsedAt":"1"}])",
      R"([{"path":"/a","name":"a","lastUsedAt":1,"path":"/b"}])",
  };
  for (const auto& text : damaged) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // store opens it.
    std::ofstream(file, std::ios::trunc) << text;
    auto recent = RecentDirectories::open(dir.path());
    // Damage is not an error of open: the caller still gets a usable store.
    ASSERT_TRUE(recent.has_value());
    EXPECT_TRUE((*recent)->list().empty()) << text;
  }
  // Unknown keys are ignored; an entry without a mode is offered for reading.
  std::ofstream(file, std::ios::trunc) << R"([{"path":"/a","name":"a","lastUsedAt":7,"x":1}])";
  auto recent = RecentDirectories::open(dir.path());
  ASSERT_EQ((*recent)->list().size(), 1U);
  EXPECT_EQ((*recent)->entries()[0].mode, "read");

  fs::remove(file);
  // The list is served from memory, so it survives the loss of the file. The next record writes
  // the whole list, which brings /a back to disk behind /b.
  EXPECT_EQ((*recent)->list().size(), 1U);
  (*recent)->record("/b", "read");
  EXPECT_EQ(paths_of(core::parse_json(read_text(file)).value()),
            (std::vector<std::string>{"/b", "/a"}));
}

// Eight threads record 25 distinct folders each, 200 in all for 20 places, so which ones remain
// depends on scheduling. The test therefore compares the file with memory and not with a fixed
// list.
TEST(RecentDirectories, ConcurrentChangesLeaveTheWholeCurrentList) {
  TempDir dir;
  auto recent = RecentDirectories::open(dir.path());
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        (*recent)->record("/w/" + std::to_string(t) + "-" + std::to_string(i), "read");
    });
  }
  for (auto& writer : writers) writer.join();
  auto on_disk = core::parse_json(read_text(dir.path() / "recent-agent-directories.json"));
  ASSERT_TRUE(on_disk.has_value());
  // A thread that wrote an older copy of the list after a newer one would make the file differ
  // from memory here.
  EXPECT_EQ(paths_of(*on_disk), paths_of((*recent)->list()));
  // No temporary file is left beside it.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1U);
}

TEST(RecentDirectories, ApprovedAnswersTheCanonicalPathOfARememberedFolder) {
  TempDir dir;
  fs::create_directories(dir.path() / "real" / "inner");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  // The temporary folder's own path may pass through a symlink, so the expected path is resolved
  // in full before it is recorded.
  const std::string canonical = fs::canonical(dir.path() / "real").string();
  auto recent = RecentDirectories::open(dir.path() / "data");
  (*recent)->record(canonical, "read");
  auto through_link = (*recent)->approved((dir.path() / "link").string());
  ASSERT_TRUE(through_link.has_value());
  EXPECT_EQ(through_link->path, canonical);
  EXPECT_EQ(through_link->mode, "read");
  // Approval covers just the remembered folder: a folder inside it is not approved, and neither is
  // a path that does not exist.
  EXPECT_FALSE((*recent)->approved((dir.path() / "real" / "inner").string()).has_value());
  EXPECT_FALSE((*recent)->approved((dir.path() / "missing").string()).has_value());

  // The first argument is the mode asked for and the second the mode held. "write" is not a mode,
  // so it is refused even against the widest one.
  EXPECT_TRUE(mode_within("read", "readWrite"));
  EXPECT_TRUE(mode_within("readWrite", "readWrite"));
  EXPECT_FALSE(mode_within("readWrite", "read"));
  EXPECT_FALSE(mode_within("write", "readWrite"));
}

TEST(DirectoryArguments, RulesOfTheCommands) {
  EXPECT_TRUE(conversation_id_ok(std::string(256, 'c')));
  EXPECT_FALSE(conversation_id_ok(std::string(257, 'c')));
  EXPECT_FALSE(conversation_id_ok(""));
  EXPECT_TRUE(grant_mode_ok("read"));
  EXPECT_TRUE(grant_mode_ok("readWrite"));
  EXPECT_FALSE(grant_mode_ok("ReadWrite"));
  EXPECT_FALSE(grant_mode_ok("write"));
  // The limit counts the leading slash: 1 + 4095 = 4096 bytes pass and 4097 do not.
  EXPECT_TRUE(directory_path_ok("/" + std::string(4095, 'p')));
  EXPECT_FALSE(directory_path_ok("/" + std::string(4096, 'p')));
  EXPECT_FALSE(directory_path_ok("/a\tb"));
  EXPECT_FALSE(directory_path_ok("/a\x7f"));
  // The bytes C2 85 are the UTF-8 form of the control character U+0085, refused like the tab and
  // DEL above. The accented letter below is also two bytes above 0x7F and passes, so the rule
  // looks at characters and not at single bytes.
  EXPECT_FALSE(directory_path_ok("/a\xc2\x85"));
  EXPECT_TRUE(directory_path_ok("/caf\xc3\xa9"));
  EXPECT_FALSE(directory_path_ok(""));
  EXPECT_TRUE(reveal_id_ok(std::string(512, 'm')));
  EXPECT_FALSE(reveal_id_ok(std::string(513, 'm')));
  // The length is given because a string made from the literal alone would stop at the NUL and
  // hold just "a".
  EXPECT_FALSE(reveal_id_ok(std::string("a\0b", 3)));
  EXPECT_FALSE(reveal_id_ok("a\nb"));
}

// Launches a bridge on a scripted runtime in a temporary folder, with one real folder and a
// symlink to it as the subjects of the grants. The runtime has to be in place before the launch,
// and start-up is initialized before a test exchanges anything. A failed assertion in SetUp keeps
// the test body from running.
class DirectoryGrants : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_runtime(dir.path(), testing::kScriptedHost);
    fs::create_directories(dir.path() / "data");
    auto launched = Bridge::launch(testing::options_for(dir.path()), {});
    ASSERT_TRUE(launched) << launched.error();
    bridge = *launched;
    ASSERT_TRUE(bridge->initialize_startup());
    fs::create_directories(dir.path() / "granted");
    fs::create_directory_symlink(dir.path() / "granted", dir.path() / "alias");
    canonical = fs::canonical(dir.path() / "granted").string();
    recent = *RecentDirectories::open(dir.path() / "data");
  }
  // Sets the host's replies by method name for the exchanges that follow. A failed assertion here
  // ends this helper but not the test that called it.
  void program(const Json& results) { ASSERT_TRUE(bridge->exchange("program", results, true)); }

  // Declared first so that it is destroyed last, after the store and the bridge that work inside
  // the folder have been let go.
  TempDir dir;
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<RecentDirectories> recent;
  std::string canonical;
};

TEST_F(DirectoryGrants, ARegrantSendsTheCanonicalPathAndNeverWidensTheAccess) {
  // Through the alias, the remembered canonical path is what the host gets
  // (the scripted host echoes what it was sent).
  recent->record(canonical, "read");
  auto echoed =
      approve_recent_directory(*bridge, *recent, "c2", (dir.path() / "alias").string(), "read");
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ((*echoed)["method"], "requestDirectoryGrant");
  EXPECT_EQ((*echoed)["input"],
            (Json{{"conversationId", "c2"}, {"mode", "read"}, {"path", canonical}}));

  // Wider than it was granted, or not remembered: refused before the host.
  auto wider = approve_recent_directory(*bridge, *recent, "c3", canonical, "readWrite");
  ASSERT_FALSE(wider);
  EXPECT_EQ(wider.error(), "scope_denied");
  // This is the parent of the remembered folder, so being near an approved folder does not help
  // either.
  auto outside = approve_recent_directory(*bridge, *recent, "c3", dir.path().string(), "read");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "scope_denied");

  // A host confirming the desktop's own path moves the folder to the front
  // and keeps the access it was first granted with.
  recent->record("/elsewhere", "readWrite");
  program({{"requestDirectoryGrant", {{"canonicalRoot", canonical}, {"granted", true}}}});
  auto granted = approve_recent_directory(*bridge, *recent, "c4", canonical, "read");
  ASSERT_TRUE(granted) << granted.error();
  EXPECT_EQ((*granted)["granted"], true);
  // /elsewhere was recorded last and stood in front, so finding the canonical path first shows the
  // move, and the size of 2 shows that it was not added twice.
  ASSERT_EQ(recent->entries().size(), 2U);
  EXPECT_EQ(recent->entries()[0].path, canonical);
  EXPECT_EQ(recent->entries()[0].mode, "read");
}

// Tries three replies: another root, no root, and the root that was asked for. The grant itself
// succeeds each time and hands back the host's reply; just the last one, where canonicalRoot
// equals the desktop's own canonical path, is recorded.
TEST_F(DirectoryGrants, AHostReportingAnotherRootRecordsNothing) {
  program({{"requestDirectoryGrant", {{"canonicalRoot", "/etc"}}}});
  auto granted = grant_directory(*bridge, *recent, "c1", canonical, "readWrite", "readWrite");
  ASSERT_TRUE(granted);
  EXPECT_EQ((*granted)["canonicalRoot"], "/etc");
  EXPECT_TRUE(recent->entries().empty());
  program({{"requestDirectoryGrant", {{"granted", true}}}});
  ASSERT_TRUE(grant_directory(*bridge, *recent, "c1", canonical, "read", "read"));
  EXPECT_TRUE(recent->entries().empty());
  program({{"requestDirectoryGrant", {{"canonicalRoot", canonical}}}});
  ASSERT_TRUE(grant_directory(*bridge, *recent, "c1", canonical, "readWrite", "readWrite"));
  ASSERT_EQ(recent->entries().size(), 1U);
  EXPECT_EQ(recent->entries()[0].mode, "readWrite");
}

}  // namespace
}  // namespace ostrel::desktop::agent
