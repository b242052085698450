// The picked and saved files: CSV decoding, the table selection's bytes and
// limits, and the export's replace-by-rename.
#include "apps/desktop/datasets/dataset_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "apps/desktop/datasets/tests/dataset_support.hpp"

namespace ostrel::desktop::datasets {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The temporary stream is destroyed at the end of its statement, which flushes and closes the file
// before the path is returned, so a call can be nested straight into a reader. An existing file is
// truncated.
fs::path write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Gives an empty string when the file cannot be opened, so compare against non-empty text.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DatasetFiles, CsvSelectionsDecodeUtf8AndUtf16Only) {
  TempDir dir;
  const std::string kMark = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;  // empty with a code
    // Null when decoding must succeed, which is what tells an expected empty text from a failure.
    const char* code;
  };
  // Literals holding zero bytes need their explicit length, or the string would end at the first
  // zero. In the surrogate pair, 3D D8 00 DE reads little endian as D83D DE00, which is U+1F600,
  // or F0 9F 98 80 in UTF-8.
  const Case cases[] = {
      {"mark only", "\xFF\xFE", "", nullptr},
      {"big endian A", std::string("\xFE\xFF\x00\x41", 4), "A", nullptr},
      {"little endian with a second mark", std::string("\xFF\xFE\xFF\xFE\x42\x00", 6), kMark + "B",
       nullptr},
      {"surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80", nullptr},
      {"odd length", std::string("\xFF\xFE\x41", 3), "", "DATASET_CSV_ENCODING_INVALID"},
      {"unpaired surrogate", std::string("\xFF\xFE\x3D\xD8\x41\x00", 6), "",
       "DATASET_CSV_ENCODING_INVALID"},
      {"utf-8 mark dropped", kMark + "a,b\n", "a,b\n", nullptr},
      {"latin-1", "caf\xE9", "", "DATASET_CSV_ENCODING_INVALID"},
  };
  for (const auto& c : cases) {
    auto got = read_csv_selection(write(dir.path() / "x.csv", c.bytes));
    if (c.code) {
      // An unexpected success becomes an empty string, so the comparison fails without asking a
      // result that holds a value for its error.
      EXPECT_EQ(got ? std::string() : got.error().text(), c.code) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(Json::parse(*got), (Json{{"name", "x.csv"}, {"text", c.text}})) << c.name;
  }
  // The name of a file whose name is not UTF-8, and a link, which is refused.
  auto odd = read_csv_selection(write(dir.path() / "\xC3(.csv", "a"));
  ASSERT_TRUE(odd);
  // C3 opens a two-byte UTF-8 sequence and "(" cannot continue it, so the fixed name is expected
  // instead.
  EXPECT_EQ(Json::parse(*odd)["name"], "import.csv");
  // The loop's last case left x.csv in place, so the link has an existing target and is not
  // refused as dangling.
  fs::create_symlink(dir.path() / "x.csv", dir.path() / "link.csv");
  EXPECT_EQ(read_csv_selection(dir.path() / "link.csv").error(), "DATASET_CSV_INVALID");
  EXPECT_EQ(read_csv_selection(dir.path() / "missing.csv").error(), "DATASET_CSV_UNAVAILABLE");
  EXPECT_EQ(read_csv_selection(dir.path()).error(), "DATASET_CSV_INVALID");
}

TEST(DatasetFiles, TableSelectionsKeepTheirBytes) {
  TempDir dir;
  auto table = read_table_selection(write(dir.path() / "t.CSV", std::string("\xFF\x00,", 3)));
  ASSERT_TRUE(table) << table.error();
  // Compared as text, so key order and spacing count too; the comma is byte 44.
  EXPECT_EQ(*table, R"({"kind":"table","name":"t.CSV","bytes":[255,0,44]})");
  EXPECT_EQ(read_table_selection(write(dir.path() / "t.db", "x")).error(),
            "请选择 CSV 或 XLSX 文件");
  EXPECT_EQ(read_table_selection(dir.path() / "gone.xlsx").error(), "无法读取文件");
  std::string big;
  // One byte past the limit, the smallest size that must be refused.
  big.resize(kPickLimitBytes + 1, 'a');
  EXPECT_EQ(read_table_selection(write(dir.path() / "big.csv", big)).error(),
            "文件无效或超过 10 MiB");
}

TEST(DatasetFiles, SavesReplaceByRenameAndRefuseWhatIsNoFile) {
  TempDir dir;
  const fs::path out = write(dir.path() / "out.csv", "old");
  ASSERT_TRUE(save_csv(out, "new,text\n"));
  EXPECT_EQ(read(out), "new,text\n");
  fs::create_directory(dir.path() / "folder");
  EXPECT_EQ(save_csv(dir.path() / "folder", "x").error(), "DATASET_PATH_INVALID");
  fs::create_symlink(out, dir.path() / "link.csv");
  EXPECT_EQ(save_csv(dir.path() / "link.csv", "x").error(), "DATASET_PATH_INVALID");
  // The refused save did not write through the link to its target.
  EXPECT_EQ(read(out), "new,text\n");
  EXPECT_EQ(save_csv(dir.path() / "nowhere" / "x.csv", "x").error(), "DATASET_EXPORT_FAILED");
  // Nothing but the files the test made is left behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  // Directory iteration order is unspecified, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"folder", "link.csv", "out.csv"}));
}

}  // namespace
}  // namespace ostrel::desktop::datasets
