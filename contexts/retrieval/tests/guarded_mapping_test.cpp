// A guarded mapping never faults the process: a file cut under it reads as
// zeros and the mapping no longer holds; a write in place ends it too, while
// a replacement by rename leaves the mapped bytes as they were.
#include "contexts/retrieval/guarded_mapping.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "contexts/retrieval/tests/retrieval_test_support.hpp"

namespace ostrel::retrieval {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Several pages, none of them zero.
std::string pages_of(char fill) { return std::string(3 * 4096 + 100, fill); }

// Opens `path` and maps it whole.
std::shared_ptr<GuardedMapping> map_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  auto mapped = GuardedMapping::map(fd, static_cast<std::size_t>(fs::file_size(path)));
  ::close(fd);
  return mapped;
}

std::string bytes_of(const GuardedMapping& mapped) {
  return std::string(mapped.data(), mapped.size());
}

// Sets the file's modification time a minute back, so that a write in
// place within the same tick of the file system's clock still shows.
void age(const fs::path& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec -= 60;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(GuardedMapping, WhatChangesTheFileDecidesWhetherItHolds) {
  TempDir dir;
  const auto file = dir / "mapped";
  struct Case {
    const char* name;
    std::function<void()> change;
    bool holds;
    // The bytes read after the change, from `from` on.
    std::string bytes;
    std::size_t from = 0;
  };
  const std::string before = pages_of('a');
  const std::vector<Case> cases = {
      {"unchanged", [] {}, true, before},
      {"replaced by a rename",
       [&] {
         write_file(dir / "next", pages_of('b'));
         fs::rename(dir / "next", file);
       },
       true, before},
      {"a byte written in place",
       [&] {
         const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "b", 1, 5000), 1);
         ::close(fd);
       },
       false, before.substr(0, 5000) + "b" + before.substr(5001)},
      {"cut to nothing", [&] { fs::resize_file(file, 0); }, false,
       std::string(before.size(), '\0')},
      {"cut after its first page", [&] { fs::resize_file(file, 4096); }, false,
       std::string(before.size() - 4096, '\0'), 4096},
  };
  for (const auto& c : cases) {
    write_file(file, before);
    age(file);
    auto mapped = map_file(file);
    ASSERT_NE(mapped, nullptr) << c.name;
    EXPECT_EQ(bytes_of(*mapped), before) << c.name;
    EXPECT_TRUE(mapped->holds()) << c.name;
    c.change();
    // Read whole: a page past a cut end must not end the process.
    EXPECT_EQ(bytes_of(*mapped).substr(c.from), c.bytes) << c.name;
    EXPECT_EQ(mapped->holds(), c.holds) << c.name;
  }
}

TEST(GuardedMapping, ACutOfOneFileLeavesAnotherMappingWhole) {
  TempDir dir;
  write_file(dir / "cut", pages_of('a'));
  write_file(dir / "kept", pages_of('k'));
  auto cut = map_file(dir / "cut");
  auto kept = map_file(dir / "kept");
  ASSERT_NE(cut, nullptr);
  ASSERT_NE(kept, nullptr);
  fs::resize_file(dir / "cut", 0);
  EXPECT_EQ(bytes_of(*cut), std::string(pages_of('a').size(), '\0'));
  EXPECT_FALSE(cut->holds());
  EXPECT_EQ(bytes_of(*kept), pages_of('k'));
  EXPECT_TRUE(kept->holds());
  // A mapping ended frees its place for another.
  cut.reset();
  auto again = map_file(dir / "kept");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->holds());
}

TEST(GuardedMappingDeathTest, AFaultOnAnotherMappingStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  write_file(dir / "guarded", pages_of('g'));
  write_file(dir / "plain", pages_of('p'));
  EXPECT_EXIT(
      {
        // The guard is in place, for a mapping of its own.
        auto guarded = map_file(dir / "guarded");
        if (!guarded) ::_exit(2);
        const int fd = ::open((dir / "plain").c_str(), O_RDONLY | O_CLOEXEC);
        const std::size_t size = pages_of('p').size();
        auto* plain =
            static_cast<const volatile char*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
        if (plain == MAP_FAILED) ::_exit(3);
        if (::ftruncate(::open((dir / "plain").c_str(), O_WRONLY), 0) != 0) ::_exit(4);
        (void)plain[size - 1];
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
}  // namespace ostrel::retrieval
