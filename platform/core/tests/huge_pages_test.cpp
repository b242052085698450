/*
 * Checks in the kernel's own records that prefer_huge_pages marks just the whole, aligned 2 MiB
 * pages inside a block of storage. The test maps some address space, hands over storage that
 * starts off a boundary, then looks up the flags at chosen addresses in /proc/self/smaps.
 */
#include "platform/core/huge_pages.hpp"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace ostrel::core {
namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20U;

// The VmFlags of the mapping that holds `address`, from /proc/self/smaps.
std::string flags_at(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    // A mapping's header starts with two hex addresses joined by a dash; attribute lines do not
    // parse that way, so they leave `inside` as the last header set it.
    if (head >> std::hex >> from >> dash >> to && dash == '-') {
      inside = from <= at && at < to;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line;
    }
  }
  return "";
}

bool huge_pages_on_request() {
  std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(enabled, modes);
  return modes.find("[madvise]") != std::string::npos ||
         modes.find("[always]") != std::string::npos;
}

TEST(HugePages, OnlyTheAlignedInsideOfLongStorageIsMarked) {
  if (!huge_pages_on_request()) GTEST_SKIP() << "no transparent huge pages here";
  // Four huge pages of address space, aligned, so that the storage below
  // starts one byte into the first.
  const std::size_t span = 4 * kHuge;
  // The extra huge page leaves room to round the start up to a 2 MiB boundary and still have span
  // bytes mapped.
  void* mapped =
      ::mmap(nullptr, span + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  const auto base = (reinterpret_cast<std::uintptr_t>(mapped) + kHuge - 1) & ~(kHuge - 1);
  char* storage = reinterpret_cast<char*>(base) + 1;
  // The storage runs from base + 1 to exactly base + 8 MiB, so the whole pages inside it are the
  // second to the fourth.
  prefer_huge_pages(storage, span - 1);
  EXPECT_NE(flags_at(reinterpret_cast<char*>(base) + kHuge).find(" hg"), std::string::npos)
      << "the whole huge pages inside are marked";
  EXPECT_NE(flags_at(reinterpret_cast<char*>(base) + 3 * kHuge - 1).find(" hg"), std::string::npos);
  EXPECT_EQ(flags_at(storage).find(" hg"), std::string::npos) << "the partial first one is not";
  ::munmap(mapped, span + kHuge);
}

}  // namespace
}  // namespace ostrel::core
