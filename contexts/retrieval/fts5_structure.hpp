#pragma once
// The structure record of an FTS5 table (the row of id 10 in its "_data"
// table): its levels and, on each, its segments from the oldest to the
// newest. A segment on a higher level is older than every segment below it,
// and a level merges all of its segments into one on the level above.
//
// A bulk load writes its segments on level 0, where the first commits after
// it pile up beside them: each merge of that level then rewrites the whole
// bulk (megabytes at a large vault) for a page or two of new terms, again
// when level 1 fills, and so on. `lift_bulk_segments` moves such segments
// up instead, unchanged, to where they would have reached by merging: the
// same segments in the same order of age, so every query reads the same
// terms and FTS5 keeps them as its own.
//
// Only the form without the origin and tombstone fields is read; any other
// record, or one in the middle of a merge, is left as it is.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ostrel::retrieval {

// A segment this large or smaller is rewritten in one merge step anyway.
inline constexpr std::uint64_t kLiftMinPages = 32;
// Lifted segments are this many times larger than all the others together.
inline constexpr std::uint64_t kLiftRatio = 16;
// Levels left empty between the lifted segments and the highest other
// segment: with sixteen segments to a merge, 16^4 one-segment commits come
// before a merge reaches them.
inline constexpr std::size_t kLiftLevels = 4;

struct Fts5Segment {
  std::uint64_t id = 0;
  std::uint64_t first_page = 0;
  std::uint64_t last_page = 0;
  std::uint64_t pages() const { return last_page - first_page + 1; }
  bool operator==(const Fts5Segment&) const = default;
};

struct Fts5Level {
  // The oldest segments that an unfinished merge reads.
  std::uint64_t merging = 0;
  std::vector<Fts5Segment> segments;
  bool operator==(const Fts5Level&) const = default;
};

struct Fts5Structure {
  std::uint32_t cookie = 0;
  std::uint64_t write_counter = 0;
  std::vector<Fts5Level> levels;
  bool operator==(const Fts5Structure&) const = default;
};

// None for a record of another form or one that does not parse whole.
std::optional<Fts5Structure> parse_fts5_structure(std::span<const std::uint8_t> record);
std::vector<std::uint8_t> encode_fts5_structure(const Fts5Structure& s);

// Moves the oldest segments of the highest level up when each is larger
// than kLiftMinPages and kLiftRatio times all other segments together, to
// kLiftLevels above the highest level that holds another segment. False,
// with nothing changed, when there is nothing to move or a merge is under
// way.
bool lift_bulk_segments(Fts5Structure& s);

}  // namespace ostrel::retrieval
