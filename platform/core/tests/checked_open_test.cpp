/*
 * Opens entries of one temporary tree relative to a directory descriptor and checks which are
 * accepted and which errno a refusal carries. The tree holds a regular file, a directory, symbolic
 * links to both, a hard-linked pair and a FIFO. A separate test follows one raw descriptor number
 * through moves of its owner until it is closed.
 */
#include "platform/core/checked_open.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/core/tests/temp_dir.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;

class CheckedOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(root / "file.txt") << "12345";
    fs::create_directory(root / "dir");
    fs::create_symlink(root / "file.txt", root / "file-link");
    fs::create_directory_symlink(root / "dir", root / "dir-link");
    std::ofstream(root / "linked.txt") << "x";
    fs::create_hard_link(root / "linked.txt", root / "linked-again.txt");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    // The base descriptor comes from the opener under test, so a fault there fails the setup of
    // each fixture test.
    auto opened = open_directory_at(AT_FDCWD, root.string());
    ASSERT_TRUE(opened) << opened.error();
    dir = std::move(*opened);
  }
  testing::TempDir temp{"ostrel-open-"};
  const fs::path root = temp.path();
  UniqueFd dir;
};

TEST_F(CheckedOpenTest, ARegularFileOpensWithinItsChecks) {
  auto file = open_regular_at(dir.get(), "file.txt");
  ASSERT_TRUE(file) << file.error();
  // Zero-filled and longer than the five bytes read, so the text is terminated when it is made
  // into a string below.
  char bytes[8] = {};
  EXPECT_EQ(::read(file->get(), bytes, sizeof bytes), 5);
  EXPECT_EQ(std::string(bytes), "12345");
  EXPECT_EQ(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // The bound is inclusive; a path of the working directory works too.
  EXPECT_TRUE(open_regular_at(dir.get(), "file.txt", {.max_bytes = 5}));
  EXPECT_TRUE(open_regular_at(AT_FDCWD, (root / "file.txt").string()));
  // A second hard link is refused only when asked.
  EXPECT_TRUE(open_regular_at(dir.get(), "linked.txt"));
}

TEST_F(CheckedOpenTest, WhatIsNotTheAskedKindIsRefusedWithItsErrno) {
  struct Case {
    const char* name;
    RegularFileCheck check;
    int expected;
  };
  // The limits sit just past what the files satisfy: file.txt has 5 bytes against a bound of 4,
  // and linked.txt has two links. The FIFO asks for a non-blocking open because a plain open for
  // reading would wait for a writer.
  const Case cases[] = {
      {"file-link", {}, ELOOP},
      {"dir", {}, EINVAL},
      {"missing", {}, ENOENT},
      {"file.txt", {.max_bytes = 4}, EFBIG},
      {"linked.txt", {.single_link = true}, EMLINK},
      {"fifo", {.non_blocking = true}, EINVAL},
  };
  for (const auto& c : cases) {
    auto file = open_regular_at(dir.get(), c.name, c.check);
    ASSERT_FALSE(file) << c.name;
    EXPECT_EQ(file.error(), c.expected) << c.name;
  }
  // The explicit length of 10 keeps the NUL and the 'x'. Without it the string would stop at
  // "file.txt", a name that opens.
  const std::string with_nul("file.txt\0x", 10);
  auto nul = open_regular_at(dir.get(), with_nul);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), EINVAL);
}

TEST_F(CheckedOpenTest, ADirectoryOpensOnlyAsItselfNeverThroughALink) {
  auto opened = open_directory_at(dir.get(), "dir");
  ASSERT_TRUE(opened) << opened.error();
  struct stat st {};
  ASSERT_EQ(::fstat(opened->get(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  for (const char* name : {"dir-link", "file.txt", "missing"}) {
    auto refused = open_directory_at(dir.get(), name);
    ASSERT_FALSE(refused) << name;
    EXPECT_NE(refused.error(), 0) << name;
  }
  EXPECT_EQ(open_directory_at(dir.get(), "file.txt").error(), ENOTDIR);
}

// Covers both move construction and move assignment; the number must stay the same and stay open
// until the last owner leaves the block.
TEST(UniqueFd, ClosesItsDescriptorOnceAndHandsItOnWhenMoved) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  {
    UniqueFd first(fds[0]);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(second.get(), fds[0]);
    UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), fds[0]);
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);  // still open
  }
  // This holds only while nothing opens a descriptor after the block, since the system would hand
  // out the freed number again.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace ostrel::core
