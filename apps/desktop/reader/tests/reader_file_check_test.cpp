/*
 * Checks that read_file_bounded copes with a file whose size changed after it was measured,
 * reading at most one byte more than the measure.
 */
#include "apps/desktop/reader/reader_file_check.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "contexts/reader/tests/reader_test_support.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
using reader::testing::TempDir;
using reader::testing::write_file;

TEST(ReaderFileCheck, ABoundedReadStopsOneBytePastTheMeasuredSize) {
  TempDir dir;
  const fs::path path = dir / "a.pdf";
  write_file(path, "%PDF-1.7 ten");
  // The text written above is 12 bytes long. A result of 13 tells a caller that the file grew,
  // without the whole gibibyte being read.
  const std::uint64_t measured = 12;
  const struct {
    const char* name;
    off_t size;
    std::size_t read;
  } cases[] = {
      {"unchanged", 12, 12},
      {"grown (sparse) after the measure", off_t{1} << 30, 13},
      {"shrunk after the measure", 5, 5},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::truncate(path.c_str(), c.size), 0);
    auto bytes = read_file_bounded(path, measured, kReaderFileLimit);
    ASSERT_TRUE(bytes) << c.name;
    EXPECT_EQ(bytes->size(), c.read) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::desktop
