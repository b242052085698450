/*
 * Checks folder watches against real temporary folders: a test opens a folder, hands the
 * descriptor to watch, changes the file system and compares what the next drain reports. The
 * descriptor is closed straight after watch, so the watch has to work without it. Drains are
 * consumed in step with the changes, so each expectation covers only what happened since the drain
 * before.
 */
#include "platform/core/folder_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path;
  Folder() {
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "ostrel-folder-watch-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

int open_folder(const fs::path& path) {
  return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// What one drain reported, as "id:name" texts, and whether it was complete.
std::pair<std::set<std::string>, bool> drained(FolderWatch& watch) {
  // A set drops order and repeats, so a name touched by several events counts once.
  std::set<std::string> seen;
  const bool complete = watch.drain([&](int id, std::string_view name) {
    seen.insert(std::to_string(id) + ":" + std::string(name));
  });
  return {seen, complete};
}

TEST(FolderWatch, ReportsNameChangesOfTheWatchedFolderOnly) {
  Folder folder;
  fs::create_directory(folder.path / "below");
  auto made = make_folder_watch();
  ASSERT_TRUE(made) << made.error().text;
  auto& watch = **made;
  const int fd = open_folder(folder.path);
  auto id = watch.watch(fd);
  ::close(fd);
  ASSERT_TRUE(id) << id.error().text;
  const std::string at = std::to_string(*id) + ":";

  EXPECT_EQ(drained(watch), std::make_pair(std::set<std::string>{}, true));
  std::ofstream(folder.path / "new.pdf") << "x";
  std::ofstream(folder.path / "new.pdf", std::ios::app) << "content writes are not names";
  fs::rename(folder.path / "new.pdf", folder.path / "renamed.pdf");
  std::ofstream(folder.path / "below" / "deeper.pdf") << "not this folder's name";
  // With id 1 this is "1:new.pdf" and "1:renamed.pdf"; deeper.pdf is absent because its name
  // belongs to the folder below.
  EXPECT_EQ(drained(watch),
            std::make_pair(std::set<std::string>{at + "new.pdf", at + "renamed.pdf"}, true));
  // A permission change of an entry counts too, reported under the entry's name.
  fs::permissions(folder.path / "below", fs::perms::owner_all);
  EXPECT_EQ(drained(watch), std::make_pair(std::set<std::string>{at + "below"}, true));

  // The folder itself moved: reported with an empty name.
  fs::rename(folder.path, folder.path.string() + "-moved");
  EXPECT_EQ(drained(watch), std::make_pair(std::set<std::string>{at}, true));
  // Moved back so that the later steps and the destructor find the path again; the drain after it
  // discards the events of this move.
  fs::rename(folder.path.string() + "-moved", folder.path);
  (void)drained(watch);

  // Watched twice, the folder has one id until both watches end.
  const int again = open_folder(folder.path);
  auto second = watch.watch(again);
  ::close(again);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *id);
  // Ends one of the two watches, so still.pdf must be reported; only the second unwatch silences
  // the id, and unseen.pdf stays out.
  watch.unwatch(*id);
  std::ofstream(folder.path / "still.pdf") << "x";
  EXPECT_EQ(drained(watch), std::make_pair(std::set<std::string>{at + "still.pdf"}, true));
  watch.unwatch(*id);
  std::ofstream(folder.path / "unseen.pdf") << "x";
  EXPECT_EQ(drained(watch), std::make_pair(std::set<std::string>{}, true));
}

TEST(FolderWatch, ARemovedFolderEndsItsWatch) {
  Folder folder;
  fs::create_directory(folder.path / "gone");
  auto made = make_folder_watch();
  ASSERT_TRUE(made);
  const int fd = open_folder(folder.path / "gone");
  auto id = (*made)->watch(fd);
  ::close(fd);
  ASSERT_TRUE(id);
  fs::remove(folder.path / "gone");
  // Only the names are compared here; whether the drain was complete is left open.
  EXPECT_EQ(drained(**made).first, std::set<std::string>{std::to_string(*id) + ":"});
  (*made)->unwatch(*id);  // already ended by the kernel: nothing to do
  EXPECT_EQ(drained(**made), std::make_pair(std::set<std::string>{}, true));
}

TEST(FolderWatch, RefusesFoldersWhoseChangesItCouldMiss) {
  auto made = make_folder_watch();
  ASSERT_TRUE(made);
  // procfs changes without any event.
  const int fd = open_folder("/proc/self");
  // The descriptor must be valid first, so that the refusal below is about the file system and not
  // about a failed open.
  ASSERT_GE(fd, 0);
  auto id = (*made)->watch(fd);
  ::close(fd);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind, NotifierErrorKind::InvalidConfig);
}

}  // namespace
}  // namespace ostrel::core
