// Remembered availability answers against a fresh stat after each change a
// user or another program makes to a queue's files and folders.
#include "contexts/reader/file_availability.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "contexts/reader/tests/reader_test_support.hpp"

namespace ostrel::reader {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The temporary file sits in the target's own folder, for example .b.pdf.tmp beside b.pdf, so the
// rename stays on one file system. The name switches to a new inode in one step and is not absent
// in between.
void replace_by_rename(const fs::path& target, std::string_view bytes) {
  const fs::path temp = target.parent_path() / ("." + target.filename().string() + ".tmp");
  write_file(temp, bytes);
  fs::rename(temp, target);
}

// The tree hangs below a "queue" folder inside the temporary directory, so that a test can rename
// the whole root as well. The path list mixes plain files, ways through links, a path below a
// regular file, missing files and folders, a folder itself, and two roundabout spellings of an
// existing file.
class FileAvailabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto watch = core::make_folder_watch();
    ASSERT_TRUE(watch) << watch.error().text;
    availability_ = std::make_unique<FileAvailability>(std::move(*watch));
    fs::create_directories(root() / "docs" / "sub");
    fs::create_directories(root() / "other");
    write_file(root() / "docs" / "a.pdf", "a");
    write_file(root() / "docs" / "b.pdf", "b");
    write_file(root() / "docs" / "sub" / "c.pdf", "c");
    write_file(root() / "docs" / "plain", "not a folder");
    write_file(root() / "other" / "a.pdf", "other a");
    fs::create_symlink(root() / "docs" / "a.pdf", root() / "docs" / "link.pdf");
    fs::create_symlink(root() / "docs", root() / "docs-link");
    for (const char* name : {"docs/a.pdf", "docs/b.pdf", "docs/sub/c.pdf", "docs/link.pdf",
                             "docs-link/a.pdf", "docs/plain/x.pdf", "later/x.pdf", "docs/sub",
                             "docs/none.pdf", "docs/.//a.pdf", "docs/../docs/a.pdf"}) {
      paths_.push_back((root() / name).string());
    }
  }
  fs::path root() const { return dir_.path() / "queue"; }

  // Two listings after each change: the first learns, the second answers
  // from what it remembered; both must say what stat says.
  void expect_as_stat(const std::string& when) {
    for (int round = 0; round < 2; ++round) {
      // The listing ends with its round, so a change made by the test falls between listings and
      // not inside one.
      FileAvailability::Listing listing(*availability_);
      for (const auto& path : paths_) {
        EXPECT_EQ(listing.of(path), stat_availability(path.c_str()))
            << when << ", listing " << round << ": " << path;
      }
    }
  }

  TempDir dir_;
  std::unique_ptr<FileAvailability> availability_;
  std::vector<std::string> paths_;
};

TEST_F(FileAvailabilityTest, RememberedAnswersFollowEveryChangeOfTheWay) {
  expect_as_stat("at first");
  // Plain files of watched folders are remembered; links and odd paths not.
  EXPECT_EQ(availability_->remembered(), 7u);

  const fs::path docs = root() / "docs";
  // The steps form one sequence and each starts from the tree the previous one left, so moving or
  // dropping a step changes what later ones test.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"a file removed", [&] { fs::remove(docs / "a.pdf"); }},
      {"a file put back", [&] { write_file(docs / "a.pdf", "a again"); }},
      {"a file moved away", [&] { fs::rename(docs / "b.pdf", docs / "b2.pdf"); }},
      {"another file renamed over it", [&] { replace_by_rename(docs / "b.pdf", "b new"); }},
      {"an editor's atomic save", [&] { replace_by_rename(docs / "a.pdf", "a saved"); }},
      {"a folder moved away", [&] { fs::rename(docs / "sub", docs / "sub2"); }},
      {"a folder moved back", [&] { fs::rename(docs / "sub2", docs / "sub"); }},
      {"a folder replaced by an empty one",
       [&] {
         // The old folder is kept aside with its file. The path of sub still resolves, but c.pdf
         // is gone from under it, so an answer tied to the folder's name alone would be wrong.
         fs::rename(docs / "sub", root() / "sub-kept");
         fs::create_directory(docs / "sub");
       }},
      {"the folder put back",
       [&] {
         fs::remove(docs / "sub");
         fs::rename(root() / "sub-kept", docs / "sub");
       }},
      {"a missing folder made", [&] { fs::create_directory(root() / "later"); }},
      {"a file made in it", [&] { write_file(root() / "later" / "x.pdf", "x"); }},
      {"a file replaced by a folder",
       [&] {
         fs::remove(docs / "b.pdf");
         fs::create_directory(docs / "b.pdf");
       }},
      {"a file standing for a folder becomes one",
       [&] {
         // The path plain/x.pdf could not exist while plain was a regular file. It becomes
         // available here without passing through a missing folder first.
         fs::remove(docs / "plain");
         fs::create_directory(docs / "plain");
         write_file(docs / "plain" / "x.pdf", "x");
       }},
      {"the link's target removed", [&] { fs::remove(docs / "a.pdf"); }},
      {"the queue's own folder moved", [&] { fs::rename(root(), dir_.path() / "moved"); }},
      {"and moved back", [&] { fs::rename(dir_.path() / "moved", root()); }},
      {"a folder replaced by a link to another",
       [&] {
         // An earlier step removed a.pdf from docs, but the other folder has a file of that name.
         // The same path thus changes from missing to available although nothing in docs changed.
         fs::rename(docs, root() / "docs-kept");
         fs::create_directory_symlink(root() / "other", docs);
       }},
      {"a file removed behind that link", [&] { fs::remove(root() / "other" / "a.pdf"); }},
      {"the real folder back",
       [&] {
         // Removing the path takes away the link itself and leaves the folder behind it alone,
         // which frees the name for the real folder.
         fs::remove(docs);
         fs::rename(root() / "docs-kept", docs);
       }},
  };
  for (const auto& [when, change] : changes) {
    change();
    expect_as_stat(when);
  }
}

TEST_F(FileAvailabilityTest, PermissionChangesOfAFolderOnTheWayAreSeen) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  expect_as_stat("at first");
  const fs::path docs = root() / "docs";
  // Without the search bit a folder's names can still be read, but nothing inside can be reached,
  // so stat fails for files that are still there.
  fs::permissions(docs, fs::perms::owner_read | fs::perms::owner_write);
  expect_as_stat("search permission taken from the folder");
  fs::permissions(root(), fs::perms::owner_read | fs::perms::owner_write);
  expect_as_stat("and from the folder above it");
  // The root comes first, because docs cannot be reached by path while its parent lacks search
  // permission.
  fs::permissions(root(), fs::perms::owner_all);
  fs::permissions(docs, fs::perms::owner_all);
  expect_as_stat("both given back");
  // Searchable but unreadable: no watch can be put on it, so its files are
  // checked every time and still answered right.
  fs::permissions(docs, fs::perms::owner_exec | fs::perms::owner_write);
  expect_as_stat("the folder made unreadable");
  fs::remove(docs / "b.pdf");
  expect_as_stat("a file removed from the unreadable folder");
  // The folder becomes readable again before the fixture ends, since emptying it requires listing
  // it.
  fs::permissions(docs, fs::perms::owner_all);
}

TEST_F(FileAvailabilityTest, WithoutAWatchEveryFileIsChecked) {
  FileAvailability unwatched(nullptr);
  for (int round = 0; round < 2; ++round) {
    FileAvailability::Listing listing(unwatched);
    for (const auto& path : paths_) EXPECT_EQ(listing.of(path), stat_availability(path.c_str()));
    // The removal falls between the two rounds, so an answer kept from the first would be wrong in
    // the second. In the second round there is nothing left to remove, which is not an error for
    // fs::remove.
    fs::remove(root() / "docs" / "a.pdf");
  }
  EXPECT_EQ(unwatched.remembered(), 0u);
}

TEST_F(FileAvailabilityTest, FilesThatLeftTheQueueAreForgottenOnceTheyAreMany) {
  const fs::path many = root() / "many";
  fs::create_directory(many);
  {
    // The files do not exist, but their folder does, so the answer "missing" can be remembered for
    // all 2000 of them.
    FileAvailability::Listing listing(*availability_);
    for (int i = 0; i < 2000; ++i) {
      const auto path = (many / (std::to_string(i) + ".pdf")).string();
      EXPECT_EQ(listing.of(path), kMissing);
    }
  }
  EXPECT_EQ(availability_->remembered(), 2000u);
  {
    // This listing asks for a single path. When it ends, the 2000 entries it did not ask for are
    // dropped, which leaves a count of 1.
    FileAvailability::Listing listing(*availability_);
    EXPECT_EQ(listing.of((root() / "docs" / "a.pdf").string()), kAvailable);
  }
  EXPECT_EQ(availability_->remembered(), 1u);
  // What was forgotten is learnt again, still right.
  write_file(many / "7.pdf", "7");
  // One of the two files now exists and the other still does not, so a leftover "missing" for the
  // first would show up here.
  FileAvailability::Listing listing(*availability_);
  EXPECT_EQ(listing.of((many / "7.pdf").string()), kAvailable);
  EXPECT_EQ(listing.of((many / "8.pdf").string()), kMissing);
}

}  // namespace
}  // namespace ostrel::reader
