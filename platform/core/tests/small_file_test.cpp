/*
 * Checks reading and replacing a small file, on real files in a temporary folder made for each
 * test. A read ends in one of three ways: an errno value, success with nothing because no file is
 * there, or success with the text. Counting the folder's entries shows whether a replace left a
 * temporary behind.
 */
#include "platform/core/small_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/core/tests/temp_dir.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(SmallFile, ReadsWhatWasReplacedAndNothingWhereNothingIs) {
  testing::TempDir dir("small-file-");
  const fs::path file = dir / "state.json";
  auto missing = read_small_file(file, 100);
  // The outer result says the read did not fail, the inner one that there was no file.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(replace_small_file(file, "first"));
  ASSERT_TRUE(replace_small_file(file, "second, longer"));
  auto read = read_small_file(file, 100);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, "second, longer");
  EXPECT_EQ(entries(dir.path()), 1u) << "no temporary left";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "kept to its owner";
}

TEST(SmallFile, RefusesWhatIsNotASmallRegularFile) {
  testing::TempDir dir("small-file-");
  // 101 bytes is one more than the limit of 100 used below. The unnamed stream closes at the end
  // of this statement, so the bytes are in the file before it is read.
  std::ofstream(dir / "big") << std::string(101, 'x');
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "big", dir / "link");
  struct Case {
    const char* name;
    int error;
  };
  // The link leads to the oversized file, so ELOOP instead of EFBIG shows that the link itself was
  // refused and not followed.
  for (const Case& c : {Case{"big", EFBIG}, Case{"folder", EINVAL}, Case{"link", ELOOP}}) {
    auto read = read_small_file(dir / c.name, 100);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
}

TEST(SmallFile, AFailedReplaceLeavesTheFileAndNoTemporary) {
  testing::TempDir dir("small-file-");
  const fs::path file = dir / "state.json";
  ASSERT_TRUE(replace_small_file(file, "kept"));
  // A folder in the way of the rename: the replace fails after writing.
  const fs::path blocked = dir / "blocked";
  fs::create_directories(blocked / "inside");
  auto refused = replace_small_file(blocked, "new");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::is_directory(blocked));
  // The two are state.json and blocked; "inside" lies one level down and is not counted.
  EXPECT_EQ(entries(dir.path()), 2u) << "no temporary left";
  auto read = read_small_file(file, 100);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, "kept");
}

}  // namespace
}  // namespace ostrel::core
