// The kept member texts of the extraction cache against the whole-cache
// encoder: after every kind of change the saved file is cache_json of the
// entries, byte for byte.
#include <gtest/gtest.h>

#include "contexts/retrieval/extraction_cache.hpp"
#include "contexts/retrieval/extraction_store.hpp"
#include "contexts/retrieval/tests/retrieval_test_support.hpp"

namespace ostrel::retrieval {
namespace {

// Drives an extraction store through stores, erasures, clears and reloads, and compares its byte
// count and its saved file with a fresh encoding of the same entries. The entries come from entry,
// whose variant decides the warning, the error and the number of segments. The step test saves
// after each step, and a reload reads what the step before it saved. The other tests cover a
// failed save and a cache of thousands of entries.
CachedExtraction entry(int variant) {
  CachedExtraction e;
  e.stable_id = "id" + std::to_string(variant);
  e.hash = std::string(64, static_cast<char>('a' + variant % 6));
  // Variants 1 and 4 carry a warning with quotes to escape, 2 and 5 a non-ASCII error, and 0, 3
  // and 6 neither.
  if (variant % 3 == 1) e.result.warnings.push_back("warn \"" + std::to_string(variant) + "\"");
  if (variant % 3 == 2) e.result.error = "error é";
  for (int i = 0; i < variant; ++i) {
    e.result.segments.push_back(
        SearchSegment{std::string(static_cast<std::size_t>(i) * 7 + 1, 'x') + "\n\x01",
                      PdfLocation{static_cast<std::uint64_t>(i + 1), "q", 0}});
  }
  return e;
}

// DropFound erases through the result of find, Drop by key.
enum class Op { Store, Drop, DropFound, Clear, Reload };

struct Step {
  Op op;
  std::string key;
  int variant = 0;
};

TEST(ExtractionStore, EverySaveWritesTheWholeCacheEncoderText) {
  const std::vector<Step> steps = {
      {Op::Store, "m.pdf", 1},
      {Op::Store, "B.pdf", 2},
      {Op::Store, "a/\"quoted\" é.pdf", 3},
      {Op::Store, "z.csv", 0},
      {Op::Store, "m.pdf", 4},  // replaced: a longer text
      {Op::Store, "m.pdf", 0},  // replaced: a shorter one
      {Op::Reload, ""},
      {Op::Store, "B.pdf", 5},  // replaced after a reload
      {Op::Drop, "z.csv"},
      {Op::Drop, "absent.pdf"},
      {Op::DropFound, "a/\"quoted\" é.pdf"},
      {Op::Store, "c.txt", 2},
      {Op::Reload, ""},
      {Op::Drop, "m.pdf"},
      {Op::Clear, ""},
      {Op::Store, "only.docx", 6},
      {Op::Reload, ""},
      {Op::Drop, "only.docx"},
  };
  testing::TempDir dir;
  auto index_dir = dir / "idx";
  ExtractionStore store;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    switch (step.op) {
      case Op::Store: store.store(step.key, entry(step.variant)); break;
      case Op::Drop: store.erase(step.key); break;
      case Op::DropFound: store.erase(store.find(step.key)); break;
      case Op::Clear: store.clear(); break;
      case Op::Reload: {
        // Taken before the store is replaced, since the loaded one must encode to the same text.
        auto before = cache_json(store.entries());
        store = ExtractionStore(extraction::load_cache(index_dir));
        ASSERT_EQ(cache_json(store.entries()), before) << "step " << i;
        break;
      }
    }
    std::string expected = cache_json(store.entries());
    EXPECT_EQ(store.byte_count(), cache_byte_count(store.entries())) << "step " << i;
    EXPECT_EQ(store.byte_count(), expected.size()) << "step " << i;
    ASSERT_TRUE(extraction::save_cache(index_dir, store)) << "step " << i;
    EXPECT_EQ(testing::read_file(extraction::cache_path(index_dir)), expected) << "step " << i;
    // A finished save may leave no temporary file behind.
    EXPECT_FALSE(std::filesystem::exists(extraction::cache_temp_path(index_dir)));
  }
}

TEST(ExtractionStore, AFailedSaveLeavesTheKeptTextsAsTheyWere) {
  testing::TempDir dir;
  ExtractionStore store;
  store.store("a.pdf", entry(3));
  store.store("b.pdf", entry(2));
  std::string expected = cache_json(store.entries());
  // A plain file in the middle of the path keeps the directories below it from being created, so
  // the save fails whatever the user's rights.
  testing::write_file(dir / "blocker", "");
  auto failed = extraction::save_cache(dir / "blocker/sub/idx", store);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), extraction::invalid());
  EXPECT_EQ(cache_json(store.entries()), expected);
  ASSERT_TRUE(extraction::save_cache(dir / "idx", store));
  EXPECT_EQ(testing::read_file(extraction::cache_path(dir / "idx")), expected);
}

// More pieces than one system call takes, and each piece written whole.
TEST(ExtractionStore, ManyEntriesAreWrittenInOrder) {
  testing::TempDir dir;
  ExtractionStore store;
  // Keys go in from f3000 down to f1 with sizes cycling through four variants, so a misplaced or
  // shortened piece changes the file.
  for (int i = 3000; i > 0; --i) store.store("f" + std::to_string(i) + ".pdf", entry(i % 4));
  ASSERT_TRUE(extraction::save_cache(dir / "idx", store));
  EXPECT_EQ(testing::read_file(extraction::cache_path(dir / "idx")), cache_json(store.entries()));
}

}  // namespace
}  // namespace ostrel::retrieval
