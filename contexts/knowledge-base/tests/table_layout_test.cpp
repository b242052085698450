// Table layouts over a real vault: the stored form, the rules, the legacy
// file's migration, the size budget, and a layout travelling with its note
// in a cross-vault move.
#include <gtest/gtest.h>

#include <filesystem>

#include "contexts/knowledge-base/editors/table_layout.hpp"
#include "contexts/knowledge-base/moves/cross_vault_move.hpp"
#include "contexts/knowledge-base/tests/move_test_support.hpp"
#include "platform/core/json.hpp"
#include "platform/core/sha1.hpp"

namespace ostrel::kb::testing {
namespace {

namespace tl = table_layout;

// Gives each test a new vault with one note, "notes/a.md", whose id names the layout file under
// test.
class TableLayouts : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() + "/notes");
    store = open_store(dir.path());
    ASSERT_TRUE(store);
    auto created = store->create_with_initial_identity("notes/a.md", "| a | b |\n", true,
                                                       std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(created) << created.error().message();
    id = created->object_ref.stable_id;
  }

  static tl::TableLayoutSnapshot parsed(std::string_view text) {
    auto json = core::parse_json(text);
    EXPECT_TRUE(json);
    auto snapshot = tl::decode(*json);
    EXPECT_TRUE(snapshot) << (snapshot ? "" : snapshot.error());
    return snapshot ? *snapshot : tl::TableLayoutSnapshot{};
  }
  // Returns the raw bytes, so tests can pin the exact stored form, which a decoded comparison
  // would not show.
  std::string layout_text() { return read_file(dir.path() + "/" + tl::layout_file(id)); }

  TempDir dir;
  std::unique_ptr<DocumentStore> store;
  std::string id;
};

TEST_F(TableLayouts, WritesTheCompactSortedFormAndReadsItBack) {
  // A note without a layout reads as an empty optional, not as an error.
  EXPECT_EQ(tl::read_table_layout(*store, id).value(), std::nullopt);
  // The keys are out of order, one width is an integer and columnWraps is null. When stored, "a"
  // comes before "b", 100 becomes 100.0 and the null member is dropped, while the empty rowHeights
  // stays as {}.
  const auto snapshot = parsed(
      R"({"version":1,"tables":[{"tableKey":"t#1","columnWidths":{"b":100,"a":64.5},
          "columnWraps":null,"columnOverflowModes":{"z":"truncate","y":"wrap"},
          "rowHeights":{}}]})");
  ASSERT_TRUE(tl::write_table_layout(*store, id, snapshot));
  EXPECT_EQ(layout_text(),
            R"({"version":1,"tables":[{"tableKey":"t#1","columnWidths":{"a":64.5,"b":100.0},)"
            R"("columnOverflowModes":{"y":"wrap","z":"truncate"},"rowHeights":{}}]})");
  EXPECT_EQ(tl::read_table_layout(*store, id).value(), snapshot);
  // The write must leave no temporary behind, and the folder must hold just the one file named
  // after the id.
  EXPECT_FALSE(has_temporary(dir.path() + "/" + std::string(tl::kLayoutById)));
  const auto names = names_in(dir.path() + "/" + std::string(tl::kLayoutById));
  EXPECT_EQ(names, (std::set<std::string>{id + ".json"}));
}

// Each text breaks one thing: an unknown member at the top or in a table, a missing tableKey, an
// unknown overflow mode, a number in place of a boolean, or a version that is too large,
// fractional or absent. 4294967296 is 2^32, one more than 32 unsigned bits can hold, so a
// narrowing read would turn it into 0.
TEST_F(TableLayouts, ArgumentFormIsStrict) {
  for (
      const char* text : {
          R"({"version":1,"tables":[],"notePath":"a.md"})",
          R"({"version":1,"tables":[{"tableKey":"t","columnWidths":{},"extra":1}]})",
          R"({"version":1,"tables":[{"columnWidths":{}}]})",
          R"({"version":1,"tables":[{"tableKey":"t","columnWidths":{},"columnOverflowModes":{"a":"clip"}}]})",
          R"({"version":1,"tables":[{"tableKey":"t","columnWidths":{},"columnWraps":{"a":1}}]})",
          R"({"version":4294967296,"tables":[]})",
          R"({"version":1.5,"tables":[]})",
          R"({"tables":[]})",
      }) {
    EXPECT_FALSE(tl::decode(core::parse_json(text).value())) << text;
  }
  // The value of "version" is the store's check, not the reader's.
  auto v2 = tl::decode(core::parse_json(R"({"version":2,"tables":[]})").value());
  ASSERT_TRUE(v2);
  auto refused = tl::write_table_layout(*store, id, *v2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), StoreErrorCode::ConfigCorrupt);
  EXPECT_EQ(refused.error().message(), tl::kInvalidLayout);
  // The refusal must come before anything is created on disk.
  EXPECT_FALSE(fs::exists(dir.path() + "/" + tl::layout_file(id)));
}

TEST_F(TableLayouts, RulesOnKeysWidthsHeightsAndCounts) {
  // Builds a table with one column and one row, so a case can vary a single value and keep the
  // others valid.
  const auto table = [](std::string key, double width, double height) {
    tl::TableLayout t;
    t.table_key = std::move(key);
    t.column_widths["c"] = width;
    t.row_heights = std::map<std::string, double>{{"r", height}};
    return t;
  };
  struct Case {
    std::string key;
    double width, height;
    bool ok;
  };
  // The limits are inclusive: widths from 64 to 720, heights from 28 to 480, keys from 1 to 160
  // characters. NaN has its own row because every ordered comparison with it is false, so a check
  // that only rejects values below or above the limits would let it through.
  const std::vector<Case> cases = {
      {"a-Z_0:#", 64, 28, true},
      {std::string(160, 'k'), 720, 480, true},
      {"t", 63.999, 100, false},
      {"t", 720.5, 100, false},
      {"t", 100, 27, false},
      {"t", 100, 481, false},
      {"t", std::numeric_limits<double>::infinity(), 100, false},
      {"t", std::nan(""), 100, false},
      {"", 100, 100, false},
      {"has space", 100, 100, false},
      {"ä", 100, 100, false},
      {std::string(161, 'k'), 100, 100, false},
      {"__proto__", 100, 100, false},
      {"prototype", 100, 100, false},
      {"constructor", 100, 100, false},
  };
  for (const auto& c : cases) {
    tl::TableLayoutSnapshot s;
    s.tables.push_back(table(c.key, c.width, c.height));
    EXPECT_EQ(tl::validate(s).has_value(), c.ok) << c.key << " " << c.width << " " << c.height;
  }
  tl::TableLayoutSnapshot wraps;
  wraps.tables.push_back(table("t", 100, 100));
  // The reserved names are refused for columns too, not only as table keys.
  wraps.tables[0].column_wraps = std::map<std::string, bool>{{"constructor", true}};
  EXPECT_FALSE(tl::validate(wraps));

  tl::TableLayoutSnapshot many;
  // 2000 tables are the most that pass; the one added below makes 2001.
  for (int i = 0; i < 2000; ++i) many.tables.push_back(table("t" + std::to_string(i), 100, 100));
  EXPECT_TRUE(tl::validate(many));
  many.tables.push_back(table("extra", 100, 100));
  EXPECT_FALSE(tl::validate(many));
  tl::TableLayoutSnapshot twice;
  // The widths differ, so it is the repeated key alone that is refused.
  twice.tables = {table("same", 100, 100), table("same", 200, 100)};
  EXPECT_FALSE(tl::validate(twice));
}

TEST_F(TableLayouts, LegacyFileIsMigratedOnceAndFollowsThePath) {
  // The legacy name is the SHA-1 of the note's path, while the current file is named by id. A
  // rename therefore loses track of the first but not of the second.
  const std::string legacy_rel =
      std::string(tl::kLayoutRoot) + "/" + core::sha1_hex("notes/a.md") + ".json";
  fs::create_directories(dir.path() + "/" + std::string(tl::kLayoutRoot));
  write_file(
      dir.path() + "/" + legacy_rel,
      R"({"notePath":"notes/a.md","version":1,"tables":[{"tableKey":"t","columnWidths":{"c":90}}]})");
  // Has no notePath: the strict decoder refuses that member, yet the legacy file carrying it must
  // still be read.
  const auto expected =
      parsed(R"({"version":1,"tables":[{"tableKey":"t","columnWidths":{"c":90}}]})");
  // This read also performs the migration, as the file checked next shows. The legacy file stays
  // where it was.
  EXPECT_EQ(tl::read_table_layout(*store, id).value(), expected);
  EXPECT_EQ(layout_text(),
            R"({"version":1,"tables":[{"tableKey":"t","columnWidths":{"c":90.0}}]})");
  EXPECT_TRUE(fs::exists(dir.path() + "/" + legacy_rel));
  // The new file wins from now on, whatever the legacy file says.
  write_file(dir.path() + "/" + legacy_rel, "not json");
  EXPECT_EQ(tl::read_table_layout(*store, id).value(), expected);

  // Another note's legacy file is looked up under its current path only.
  auto other = store->create_with_initial_identity("notes/b.md", "x", true, std::nullopt,
                                                   std::nullopt, std::nullopt);
  ASSERT_TRUE(other);
  write_file(dir.path() + "/" + std::string(tl::kLayoutRoot) + "/" + core::sha1_hex("notes/b.md") +
                 ".json",
             R"({"version":1,"tables":[]})");
  // Renamed before its layout was ever read, so the lookup hashes "notes/c.md" and finds nothing.
  ASSERT_TRUE(store->rename_document(other->object_ref.stable_id, "c.md"));
  EXPECT_EQ(tl::read_table_layout(*store, other->object_ref.stable_id).value(), std::nullopt);
}

TEST_F(TableLayouts, BadIdsStoredFilesAndBudget) {
  // An id that is no UUID, including one shaped like a path, must be reported as an unknown
  // document.
  for (const auto* bad : {"not-a-uuid", "../../etc", ""}) {
    auto read = tl::read_table_layout(*store, bad);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code(), StoreErrorCode::NotFound);
    EXPECT_EQ(read.error().message(), tl::kUnknownDocument);
    EXPECT_FALSE(tl::write_table_layout(*store, bad, {}));
  }
  const std::string path = dir.path() + "/" + tl::layout_file(id);
  fs::create_directories(fs::path(path).parent_path());
  // In turn: cut-off JSON, an unknown member, a width of 1 where 64 is the least, and a valid
  // layout padded with 1 MiB of spaces, which only its size makes invalid. All must give the same
  // message.
  for (const std::string& stored :
       {std::string("{"), std::string(R"({"version":1,"tables":[],"x":1})"),
        std::string(R"({"version":1,"tables":[{"tableKey":"t","columnWidths":{"c":1}}]})"),
        std::string(R"({"version":1,"tables":[]})") + std::string(1024 * 1024, ' ')}) {
    write_file(path, stored);
    auto read = tl::read_table_layout(*store, id);
    ASSERT_FALSE(read) << stored.substr(0, 60);
    EXPECT_EQ(read.error().message(), tl::kInvalidLayout);
  }
  // A snapshot whose compact form is exactly one byte over the budget.
  const std::size_t target = tl::kLayoutBudget + 1;
  tl::TableLayoutSnapshot probe;
  // column_wraps is present but empty, so the reference taken below has a map to fill.
  probe.tables.push_back({"t", {}, std::map<std::string, bool>{}, std::nullopt, std::nullopt});
  auto& wraps = *probe.tables[0].column_wraps;
  wraps["a"] = true;
  // Each further member adds its key and 8 bytes (comma, quotes, colon,
  // true), so the size is counted rather than encoded again.
  std::size_t size = tl::encode(probe)->size();
  // Each round adds 150 + 8 = 158 bytes and runs only while more than 168 are left, so 11 to 168
  // remain at the end.
  for (int i = 0; target - size > 168; ++i) {
    std::string key = "b" + std::to_string(1000000 + i);
    key.resize(150, 'k');
    wraps[key] = true;
    size += key.size() + 8;
  }
  // Takes up the rest exactly: with r bytes left the key has r - 8 characters and its member adds
  // r. For r from 11 to 168 that is 3 to 160 characters, no longer than the longest table key
  // accepted above.
  wraps["z" + std::string(target - size - 9, 'z')] = true;
  ASSERT_EQ(tl::encode(probe)->size(), 1024u * 1024 + 1);
  // Puts a valid layout in place first, so the last line can show that a refused write leaves the
  // earlier file untouched.
  write_file(path, R"({"version":1,"tables":[]})");
  auto over = tl::write_table_layout(*store, id, probe);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), StoreErrorCode::TooLarge);
  EXPECT_EQ(over.error().message(), tl::kOverBudget);
  EXPECT_EQ(read_file(path), R"({"version":1,"tables":[]})");
}

TEST(TableLayoutMove, LayoutTravelsWithItsNote) {
  TempDir dir_a, dir_b;
  auto fixture = make_fixture(dir_a.path(), dir_b.path(), 0);
  ASSERT_FALSE(fixture.stable_id.empty());
  // Only the older file exists: the move carries it in the current form.
  fs::create_directories(dir_a.path() + "/" + std::string(tl::kLayoutRoot));
  // Named by the note's path in the first vault, which is where a legacy layout is looked up.
  write_file(dir_a.path() + "/" + std::string(tl::kLayoutRoot) + "/" +
                 core::sha1_hex(fixture.note_path) + ".json",
             R"({"version":1,"tables":[{"tableKey":"t","columnWidths":{"c":120}}]})");
  auto stores = open_pair(fixture);
  auto p = stores.forward();
  auto prepared = cvm::prepare_planned(p, fixture.request(), fixture.plan());
  ASSERT_TRUE(prepared) << prepared.error().message();
  auto committed = cvm::commit_with(p, fixture.operation_id);
  ASSERT_TRUE(committed) << committed.error().message();
  acknowledge_all(p, fixture.operation_id);
  // Reads through a store opened on the second vault after the move, under the same stable id.
  auto b = open_store(fixture.root_b);
  ASSERT_TRUE(b);
  auto moved = tl::read_table_layout(*b, fixture.stable_id);
  ASSERT_TRUE(moved) << moved.error().message();
  ASSERT_TRUE(moved->has_value());
  EXPECT_EQ((*moved)->tables.at(0).column_widths.at("c"), 120);
  // The file is named by id and 120 has become 120.0, so the layout was written in the current
  // form and not copied byte for byte.
  EXPECT_EQ(read_file(dir_b.path() + "/" + tl::layout_file(fixture.stable_id)),
            R"({"version":1,"tables":[{"tableKey":"t","columnWidths":{"c":120.0}}]})");
}

}  // namespace
}  // namespace ostrel::kb::testing
