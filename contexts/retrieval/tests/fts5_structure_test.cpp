// The structure record of an FTS5 table: read and written back byte for
// byte, and a bulk load's segments lifted so that later commits merge
// among themselves, with every query answering as before.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "contexts/retrieval/fts5_maintenance.hpp"
#include "contexts/retrieval/fts5_structure.hpp"
#include "contexts/retrieval/tests/retrieval_test_support.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::retrieval {
namespace {

using Sizes = std::vector<std::vector<std::uint64_t>>;

// A structure of segments of the given sizes in pages, level by level,
// oldest first, with ids in order of age.
Fts5Structure structure_of(const Sizes& levels) {
  Fts5Structure s;
  s.cookie = 7;
  s.write_counter = 1000;
  std::uint64_t id = 1;
  for (const auto& sizes : levels) {
    Fts5Level level;
    for (auto pages : sizes) level.segments.push_back({id++, 1, pages});
    s.levels.push_back(level);
  }
  return s;
}

Sizes sizes_of(const Fts5Structure& s) {
  Sizes out;
  for (const auto& level : s.levels) {
    out.emplace_back();
    for (const auto& seg : level.segments) out.back().push_back(seg.pages());
  }
  return out;
}

TEST(Fts5Structure, LiftsOnlyTheOldestSegmentsThatDwarfTheRest) {
  struct Case {
    const char* what;
    Sizes before;
    // Empty: left as it was.
    Sizes after;
  };
  const Case cases[] = {
      {"a bulk load of three segments alone",
       {{9906, 9909, 6843}},
       {{}, {}, {}, {}, {9906, 9909, 6843}}},
      {"a bulk load with the commits after it", {{1466, 1, 2, 1}}, {{1, 2, 1}, {}, {}, {}, {1466}}},
      {"a bulk merged once with commits on two levels",
       {{1, 1, 1}, {1496, 2}},
       {{1, 1, 1}, {2}, {}, {}, {}, {1496}}},
      {"lifted already", {{1, 1}, {2}, {}, {}, {}, {1496}}, {}},
      {"lifted, and the others have climbed a level",
       {{1}, {16}, {3}, {}, {}, {1496}},
       {{1}, {16}, {3}, {}, {}, {}, {1496}}},
      {"a small index: one merge step rewrites it anyway", {{31, 1, 1}}, {}},
      {"the others outgrew a sixteenth", {{320, 10, 11}}, {}},
      {"only the older of two large segments dwarfs the rest",
       {{4000, 200, 20}},
       {{200, 20}, {}, {}, {}, {4000}}},
      {"two large segments dwarf the rest together",
       {{4000, 200, 1}},
       {{1}, {}, {}, {}, {4000, 200}}},
      {"a newer segment larger than the oldest", {{40, 4000, 20}}, {}},
      {"empty", {{}}, {}},
  };
  for (const auto& c : cases) {
    auto s = structure_of(c.before);
    auto ids_before = s;
    const bool lifted = lift_bulk_segments(s);
    EXPECT_EQ(lifted, !c.after.empty()) << c.what;
    EXPECT_EQ(sizes_of(s), c.after.empty() ? c.before : c.after) << c.what;
    // Whatever moved, the segments keep their order of age: from the
    // highest level down, oldest first.
    std::vector<std::uint64_t> age_before, age_after;
    for (auto l = ids_before.levels.size(); l-- > 0;)
      for (const auto& seg : ids_before.levels[l].segments) age_before.push_back(seg.id);
    for (auto l = s.levels.size(); l-- > 0;)
      for (const auto& seg : s.levels[l].segments) age_after.push_back(seg.id);
    EXPECT_EQ(age_after, age_before) << c.what;
    EXPECT_EQ(s.cookie, 7u);
    EXPECT_EQ(s.write_counter, 1000u);
  }
  // A merge under way names its inputs by position: nothing moves.
  auto merging = structure_of({{1, 1}, {1496, 2}});
  merging.levels[0].merging = 2;
  auto kept = merging;
  EXPECT_FALSE(lift_bulk_segments(merging));
  EXPECT_EQ(merging, kept);
}

TEST(Fts5Structure, RecordsReadBackAsWrittenAndOddOnesAreLeftAlone) {
  std::mt19937_64 random(99);
  for (int round = 0; round < 200; ++round) {
    Fts5Structure s;
    s.cookie = static_cast<std::uint32_t>(random());
    // Values across every length of the variable-length integer.
    s.write_counter = random() >> (random() % 64);
    const auto levels = 1 + random() % 6;
    for (std::uint64_t l = 0; l < levels; ++l) {
      Fts5Level level;
      const auto count = random() % 5;
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t first = 1 + (random() >> (random() % 64 | 1)) % (1ull << 40);
        level.segments.push_back({1 + random() % 70000, first, first + random() % 100000});
      }
      level.merging = count ? random() % (count + 1) : 0;
      s.levels.push_back(level);
    }
    auto record = encode_fts5_structure(s);
    auto back = parse_fts5_structure(record);
    ASSERT_TRUE(back) << round;
    EXPECT_EQ(*back, s) << round;
    EXPECT_EQ(encode_fts5_structure(*back), record) << round;
    // Cut short or with bytes left over, it is not read.
    auto shorter = record;
    shorter.pop_back();
    EXPECT_FALSE(parse_fts5_structure(shorter)) << round;
    auto longer = record;
    longer.push_back(0);
    EXPECT_FALSE(parse_fts5_structure(longer)) << round;
  }
  // The later form, with origins and tombstones, is not read.
  std::vector<std::uint8_t> later{0, 0, 0, 1, 0xff, 0, 0, 1, 1, 0, 0, 0, 0, 0};
  EXPECT_FALSE(parse_fts5_structure(later));
}

// Three FTS5 tables as the index names them and a reference table beside
// each, filled by one bulk transaction and then by small commits.
struct UpkeptTables {
  testing::TempDir dir;
  std::string path = (dir.path() / "index.sqlite3").string();
  core::Database db;
  std::mt19937 random{5};
  std::vector<std::int64_t> rows;

  UpkeptTables() {
    auto opened = core::Database::open(path);
    EXPECT_TRUE(opened);
    db = std::move(*opened);
    for (auto table : kFts5Tables) {
      for (auto name : {std::string(table), fmt::format("{}_reference", table)}) {
        auto sql = fmt::format("CREATE VIRTUAL TABLE {} USING fts5(v)", name);
        EXPECT_TRUE(db.exec(sql.c_str()));
      }
    }
  }
  std::string words() {
    std::string out;
    for (int i = 0; i < 8; ++i) out += fmt::format("w{} ", random() % 20000);
    return out;
  }
  void write(std::int64_t row, const std::string& text, bool remove) {
    for (auto table : kFts5Tables) {
      for (auto name : {std::string(table), fmt::format("{}_reference", table)}) {
        auto st = db.prepare(remove ? fmt::format("DELETE FROM {} WHERE rowid = ?1", name)
                                    : fmt::format("INSERT INTO {}(rowid, v) VALUES(?1, ?2)", name));
        ASSERT_TRUE(st);
        ASSERT_TRUE(remove ? st->bind_all(row) : st->bind_all(row, text));
        ASSERT_TRUE(st->run());
      }
    }
  }
  std::vector<std::int64_t> matches(const std::string& table, const std::string& word) {
    auto st =
        db.prepare(fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?1 ORDER BY rowid", table));
    EXPECT_TRUE(st && st->bind_all(word));
    std::vector<std::int64_t> out;
    while (st) {
      auto row = st->step();
      if (!row || !*row) break;
      out.push_back(st->column_int64(0));
    }
    return out;
  }
  Fts5Structure structure(std::string_view table) {
    auto st = db.prepare(fmt::format("SELECT block FROM {}_data WHERE id = 10", table));
    EXPECT_TRUE(st && st->step());
    auto s = parse_fts5_structure(st->column_blob(0));
    EXPECT_TRUE(s);
    return s.value_or(Fts5Structure{});
  }
};

TEST(Fts5Structure, CommitsAfterABulkLoadMergeWithoutRewritingIt) {
  UpkeptTables t;
  Fts5Maintenance upkeep(
      [&]() -> EngineResult<core::Database> {
        auto db = core::Database::open(t.path, {.create = false});
        if (!db) return core::fail(EngineError{EngineError::Kind::Internal, "open"});
        return std::move(*db);
      },
      nullptr);
  {
    Fts5Maintenance::Turn turn(upkeep);
    ASSERT_TRUE(t.db.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(leave_merges_to_upkeep(t.db));
    for (std::int64_t row = 1; row <= 3000; ++row) {
      t.write(row, t.words(), false);
      t.rows.push_back(row);
    }
    ASSERT_TRUE(t.db.exec("COMMIT"));
  }
  upkeep.request();
  upkeep.wait_idle();
  std::vector<Fts5Segment> bulk;
  for (auto table : kFts5Tables) {
    auto s = t.structure(table);
    ASSERT_FALSE(s.levels.empty());
    ASSERT_GE(s.levels.back().segments.size(), 1u);
    EXPECT_GE(s.levels.back().segments.front().pages(), kLiftMinPages) << table;
    bulk.push_back(s.levels.back().segments.front());
  }
  EXPECT_EQ(upkeep.lifts(), 3u);
  // Sixty small commits, each a segment of each table: inserts, and deletes
  // of rows of the bulk load and of rows inserted since.
  for (int commit = 0; commit < 60; ++commit) {
    {
      Fts5Maintenance::Turn turn(upkeep);
      ASSERT_TRUE(t.db.exec("BEGIN IMMEDIATE"));
      if (commit % 3 == 2) {
        auto at = t.random() % t.rows.size();
        t.write(t.rows[at], "", true);
        t.rows.erase(t.rows.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        std::int64_t row = 10000 + commit;
        t.write(row, t.words() + fmt::format("c{}", commit % 4), false);
        t.rows.push_back(row);
      }
      ASSERT_TRUE(t.db.exec("COMMIT"));
    }
    upkeep.request();
    if (commit % 20 == 19) upkeep.wait_idle();
  }
  upkeep.wait_idle();
  // The commits merged among themselves; the bulk load's segments were
  // never rewritten: each is still there, as the oldest.
  EXPECT_GE(upkeep.merge_steps(), 3u);
  EXPECT_LE(upkeep.merge_steps(), 30u);
  for (std::size_t i = 0; i < std::size(kFts5Tables); ++i) {
    auto s = t.structure(kFts5Tables[i]);
    std::uint64_t segments = 0;
    for (const auto& level : s.levels) segments += level.segments.size();
    EXPECT_LT(segments, 16u) << kFts5Tables[i];
    ASSERT_FALSE(s.levels.empty());
    ASSERT_FALSE(s.levels.back().segments.empty());
    EXPECT_EQ(s.levels.back().segments.front(), bulk[i]) << kFts5Tables[i];
  }
  // Every table answers as its reference, and FTS5 finds it sound.
  for (auto table : kFts5Tables) {
    auto sql = fmt::format("INSERT INTO {0}({0}) VALUES('integrity-check')", table);
    EXPECT_TRUE(t.db.exec(sql.c_str())) << table;
    for (int i = 0; i < 300; ++i) {
      const std::string word =
          i < 4 ? fmt::format("c{}", i) : fmt::format("w{}", t.random() % 20000);
      EXPECT_EQ(t.matches(std::string(table), word),
                t.matches(fmt::format("{}_reference", table), word))
          << table << " " << word;
    }
  }
}

}  // namespace
}  // namespace ostrel::retrieval
