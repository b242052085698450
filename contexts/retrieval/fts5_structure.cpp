#include "contexts/retrieval/fts5_structure.hpp"

namespace ostrel::retrieval {

namespace {

// FTS5's limits on a record it reads.
constexpr std::size_t kMaxLevels = 64;
constexpr std::uint64_t kMaxSegments = 2000;

// SQLite's variable-length integer: seven bits a byte, high bit first, the
// ninth byte whole.
bool get_varint(std::span<const std::uint8_t> in, std::size_t& at, std::uint64_t& out) {
  out = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= in.size()) return false;
    std::uint8_t c = in[at++];
    if (i == 8) {
      out = (out << 8) | c;
      return true;
    }
    out = (out << 7) | (c & 0x7f);
    if (!(c & 0x80)) return true;
  }
  return true;
}

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  if (v & (std::uint64_t{0xff000000} << 32)) {
    std::uint8_t buf[9];
    buf[8] = static_cast<std::uint8_t>(v);
    v >>= 8;
    for (int i = 7; i >= 0; --i) {
      buf[i] = static_cast<std::uint8_t>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out.insert(out.end(), buf, buf + 9);
    return;
  }
  std::uint8_t buf[10];
  int n = 0;
  do {
    buf[n++] = static_cast<std::uint8_t>((v & 0x7f) | 0x80);
    v >>= 7;
  } while (v);
  buf[0] &= 0x7f;
  for (int i = n - 1; i >= 0; --i) out.push_back(buf[i]);
}

}  // namespace

std::optional<Fts5Structure> parse_fts5_structure(std::span<const std::uint8_t> record) {
  if (record.size() < 4) return std::nullopt;
  Fts5Structure s;
  s.cookie = (std::uint32_t{record[0]} << 24) | (std::uint32_t{record[1]} << 16) |
             (std::uint32_t{record[2]} << 8) | record[3];
  std::size_t at = 4;
  // The later form starts with this marker; its segments carry more fields.
  if (record.size() >= 8 && record[4] == 0xff && record[5] == 0 && record[6] == 0 && record[7] == 1)
    return std::nullopt;
  std::uint64_t levels = 0, segments = 0;
  if (!get_varint(record, at, levels) || !get_varint(record, at, segments) ||
      !get_varint(record, at, s.write_counter))
    return std::nullopt;
  if (levels > kMaxLevels || segments > kMaxSegments) return std::nullopt;
  std::uint64_t seen = 0;
  for (std::uint64_t l = 0; l < levels; ++l) {
    Fts5Level level;
    std::uint64_t count = 0;
    if (!get_varint(record, at, level.merging) || !get_varint(record, at, count))
      return std::nullopt;
    if (count > kMaxSegments - seen || level.merging > count) return std::nullopt;
    seen += count;
    for (std::uint64_t i = 0; i < count; ++i) {
      Fts5Segment seg;
      if (!get_varint(record, at, seg.id) || !get_varint(record, at, seg.first_page) ||
          !get_varint(record, at, seg.last_page))
        return std::nullopt;
      if (seg.first_page == 0 || seg.last_page + 1 < seg.first_page) return std::nullopt;
      level.segments.push_back(seg);
    }
    s.levels.push_back(std::move(level));
  }
  if (seen != segments || at != record.size()) return std::nullopt;
  return s;
}

std::vector<std::uint8_t> encode_fts5_structure(const Fts5Structure& s) {
  std::vector<std::uint8_t> out{
      static_cast<std::uint8_t>(s.cookie >> 24), static_cast<std::uint8_t>(s.cookie >> 16),
      static_cast<std::uint8_t>(s.cookie >> 8), static_cast<std::uint8_t>(s.cookie)};
  std::uint64_t segments = 0;
  for (const auto& level : s.levels) segments += level.segments.size();
  put_varint(out, s.levels.size());
  put_varint(out, segments);
  put_varint(out, s.write_counter);
  for (const auto& level : s.levels) {
    put_varint(out, level.merging);
    put_varint(out, level.segments.size());
    for (const auto& seg : level.segments) {
      put_varint(out, seg.id);
      put_varint(out, seg.first_page);
      put_varint(out, seg.last_page);
    }
  }
  return out;
}

bool lift_bulk_segments(Fts5Structure& s) {
  std::size_t top = s.levels.size();
  std::uint64_t total = 0;
  for (std::size_t l = 0; l < s.levels.size(); ++l) {
    // An unfinished merge names its inputs and its output by position.
    if (s.levels[l].merging) return false;
    if (!s.levels[l].segments.empty()) top = l;
    for (const auto& seg : s.levels[l].segments) total += seg.pages();
  }
  if (top == s.levels.size()) return false;
  // The longest run of the oldest segments of the highest level each of
  // which dwarfs everything outside the run (a bulk load of several
  // segments moves together).
  const auto& highest = s.levels[top].segments;
  std::size_t run = 0;
  std::uint64_t in_run = 0;
  for (std::size_t n = 1; n <= highest.size(); ++n) {
    in_run += highest[n - 1].pages();
    const std::uint64_t rest = total - in_run;
    bool dwarfs = true;
    for (std::size_t i = 0; i < n && dwarfs; ++i) {
      const auto pages = highest[i].pages();
      dwarfs = pages >= kLiftMinPages && rest <= pages / kLiftRatio;
    }
    if (dwarfs) run = n;
  }
  if (run == 0) return false;
  // The highest level that keeps a segment once the run has gone.
  std::size_t other = 0;
  for (std::size_t l = 0; l < s.levels.size(); ++l) {
    std::size_t left = s.levels[l].segments.size() - (l == top ? run : 0);
    if (left) other = l;
  }
  const std::size_t target = other + kLiftLevels;
  if (target <= top || target >= kMaxLevels) return false;
  Fts5Level lifted;
  lifted.segments.assign(highest.begin(), highest.begin() + static_cast<std::ptrdiff_t>(run));
  auto& from = s.levels[top].segments;
  from.erase(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(run));
  // No empty level stays above the lifted segments: they are the oldest.
  s.levels.resize(target);
  s.levels.push_back(std::move(lifted));
  return true;
}

}  // namespace ostrel::retrieval
