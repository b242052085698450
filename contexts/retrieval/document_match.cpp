/*
 * Finds a query in a document's name, parent path and text without regard to case, and turns the
 * hits into sorted, displayable matches. Text is lower-cased into a copy and searched bytewise
 * there, and the hits are mapped back to byte and character offsets of the original text. Those
 * offsets then yield line, column, snippet and highlight. Cached extraction segments take the same
 * route, after which their positions are shifted to the segment's place in the source. Line
 * counting keeps its progress in a cursor, so one cursor must serve one text only.
 */
#include "contexts/retrieval/document_match.hpp"

#include <algorithm>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <limits>

#include "contexts/retrieval/lower_case.hpp"
#include "platform/core/text.hpp"

namespace ostrel::retrieval {

namespace {

// Applies across the segments of one document together, not to each segment.
constexpr std::size_t kListedExtractedMatches = 20;
// This and the lead below count characters, not bytes, so a cut never splits a UTF-8 sequence.
constexpr std::uint64_t kExtractedSnippetChars = 500;
constexpr std::uint64_t kExtractedSnippetLead = 120;

// The first occurrence of `needle` (two bytes or more) in `hay` at or after
// `pos`, or npos, testing positions one at a time.
std::size_t find_plain(const char* base, std::size_t size, std::size_t pos,
                       std::string_view needle) {
  // Needs n >= 2: the middle comparison covers n - 2 bytes, which would wrap around for a single
  // byte. With n == 2 it compares nothing, since both bytes have been checked already.
  const std::size_t n = needle.size();
  const char first = needle[0];
  const char last = needle[n - 1];
  for (std::size_t at = pos; at + n <= size; ++at) {
    if (base[at] == first && base[at + n - 1] == last &&
        std::memcmp(base + at + 1, needle.data() + 1, n - 2) == 0)
      return at;
  }
  return std::string_view::npos;
}

#if defined(__x86_64__)
// The same, 32 positions at a time: the needle's first and last bytes are
// compared at once, and only the positions where both agree in full.
__attribute__((target("avx2"))) std::size_t find_avx2(const char* base, std::size_t size,
                                                      std::size_t pos, std::string_view needle) {
  const std::size_t n = needle.size();
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i last = _mm256_set1_epi8(needle[n - 1]);
  std::size_t i = pos;
  // Both loads stay inside the text: i + n - 1 + 32 <= size.
  for (; i + n - 1 + 32 <= size; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i + n - 1));
    // Bit k is set when position i + k holds the needle's first byte and position i + k + n - 1
    // its last.
    auto mask = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    while (mask != 0) {
      // The lowest set bit is the leftmost candidate, so the first full match found is the first
      // in the text.
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(base + at + 1, needle.data() + 1, n - 2) == 0) return at;
      // Clears the lowest set bit, moving on to the next candidate.
      mask &= mask - 1;
    }
  }
  // Fewer than n bytes are left, so no further occurrence can start here.
  if (i + n > size) return std::string_view::npos;
  // Too short for even one block; j below would wrap around.
  if (size < n - 1 + 32) return find_plain(base, size, i, needle);
  // The last block ends at the text's end and overlaps the positions
  // already tested, which are masked off.
  const std::size_t j = size - (n - 1) - 32;
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + j));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + j + n - 1));
  auto mask = static_cast<unsigned>(_mm256_movemask_epi8(
      _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
  // The main loop ended because i > j, and i + n <= size keeps i - j at 31 or less, so the shift
  // is always in range. With size 100 and n 4 the loop stops at i = 96 and j is 65: the shift by
  // 31 leaves only position 96 to test.
  mask &= ~0U << (i - j);
  while (mask != 0) {
    const std::size_t at = j + static_cast<std::size_t>(__builtin_ctz(mask));
    if (std::memcmp(base + at + 1, needle.data() + 1, n - 2) == 0) return at;
    mask &= mask - 1;
  }
  return std::string_view::npos;
}

// Asked once at start-up. find_avx2 is compiled for AVX2 whatever the rest of the build targets,
// so it must not run on a processor without it.
const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

// The first occurrence of `needle` (not empty) in `hay` at or after `pos`,
// or npos. A query's prefix is short and most texts hold no occurrence, so
// whole blocks of positions are ruled out on two bytes at a time.
std::size_t find_from(std::string_view hay, std::size_t pos, std::string_view needle) {
  const std::size_t n = needle.size();
  // Testing pos first keeps the subtraction from wrapping, and the searches below can rely on at
  // least n bytes after pos.
  if (pos > hay.size() || hay.size() - pos < n) return std::string_view::npos;
  const char* base = hay.data();
  // One byte has no distinct first and last to compare, and the block searches require two or
  // more.
  if (n == 1) {
    const void* hit = std::memchr(base + pos, needle[0], hay.size() - pos);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - base)
               : std::string_view::npos;
  }
#if defined(__x86_64__)
  if (kHasAvx2) return find_avx2(base, hay.size(), pos, needle);
#endif
  return find_plain(base, hay.size(), pos, needle);
}

// Occurrences of `needle` in `hay`, left to right, without overlap.
template <class Emit>
void each_occurrence(std::string_view hay, std::string_view needle, Emit emit) {
  // The needle must not be empty; callers check this first. Resuming after the end of a hit is
  // what rules out overlap: "aa" in "aaaaa" is reported at 0 and 2, and the single "a" left over
  // gives nothing.
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = find_from(hay, pos, needle);
    if (at == std::string_view::npos) return;
    emit(at, at + needle.size());
    pos = at + needle.size();
  }
}

std::uint64_t chars_between(std::string_view text, std::size_t from, std::size_t to) {
  return core::scalar_count(text.substr(from, to - from));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left above a, so the test itself cannot overflow.
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The characters [from, from + count) of `text` as bytes.
std::string char_slice(std::string_view text, std::uint64_t from, std::uint64_t count) {
  // Both walks stop at the end of the text, so a range reaching past it gives a shorter or empty
  // string.
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < from && pos < text.size(); ++i) {
    pos += core::decode_utf8_at(text, pos).length;
  }
  std::size_t end = pos;
  for (std::uint64_t i = 0; i < count && end < text.size(); ++i) {
    end += core::decode_utf8_at(text, end).length;
  }
  return std::string(text.substr(pos, end - pos));
}

void sort_matches(std::vector<SearchMatch>& matches) {
  // Pairs an absent value with 0 and a present one with 1, so matches without a line or column
  // come before those that have one, even if the value is 0.
  auto opt_key = [](const std::optional<std::uint64_t>& v) {
    return v ? std::pair<int, std::uint64_t>{1, *v} : std::pair<int, std::uint64_t>{0, 0};
  };
  std::stable_sort(matches.begin(), matches.end(), [&](const SearchMatch& a, const SearchMatch& b) {
    // Kind decides first, then line, column and highlight start. Name and path matches carry no
    // line or column, so within their kind the highlight start orders them.
    if (a.match_kind != b.match_kind) return a.match_kind < b.match_kind;
    if (opt_key(a.line) != opt_key(b.line)) return opt_key(a.line) < opt_key(b.line);
    if (opt_key(a.column) != opt_key(b.column)) return opt_key(a.column) < opt_key(b.column);
    return a.highlight.start < b.highlight.start;
  });
}

void add_field_matches(std::vector<SearchMatch>& out, std::string_view text, std::string_view query,
                       MatchKind kind, HighlightTarget target) {
  for (const auto& f : find_all_folded(text, query)) {
    // The snippet is the whole field, so the character offsets of the hit serve as the highlight
    // unchanged.
    out.push_back(SearchMatch{kind, std::string(text), std::nullopt, std::nullopt,
                              HighlightRange{target, f.char_start, f.char_end}, std::nullopt});
  }
}

}  // namespace

std::string_view parent_path_of(std::string_view rel_path) {
  auto slash = rel_path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash);
}

std::string_view name_of(std::string_view rel_path) {
  auto slash = rel_path.rfind('/');
  return slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
}

std::uint64_t count_lowered(std::string_view lowered_text, std::string_view lowered_query) {
  std::uint64_t count = 0;
  // An empty query counts as no hits, as in find_all_folded; each_occurrence must not see an empty
  // needle.
  if (lowered_query.empty()) return count;
  each_occurrence(lowered_text, lowered_query, [&](std::size_t, std::size_t) { ++count; });
  return count;
}

std::vector<Found> find_all_folded(std::string_view text, std::string_view query) {
  std::vector<Found> out;
  std::string needle = lower_whole(query);
  if (needle.empty()) return out;
  // First pass: the lower-cased copy, and whether every character kept its
  // byte length, in which case bytes map to themselves and only the
  // occurrences' character offsets need counting.
  std::string lowered;
  lowered.reserve(text.size());
  bool same_layout = true;
  for (std::size_t pos = 0; pos < text.size();) {
    auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      // ASCII is lowered in place of a full decode; it keeps its one-byte length and so leaves
      // same_layout alone.
      lowered.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++pos;
      continue;
    }
    auto d = core::decode_utf8_at(text, pos);
    std::size_t before = lowered.size();
    append_lower_scalar(lowered, d.scalar);
    // Compared per character, not on the total: one character growing and another shrinking could
    // cancel out while the offsets between them had moved.
    same_layout = same_layout && lowered.size() - before == d.length;
    pos += d.length;
  }
  std::vector<std::pair<std::size_t, std::size_t>> hits;
  each_occurrence(lowered, needle, [&](std::size_t i, std::size_t j) { hits.emplace_back(i, j); });
  if (hits.empty()) return out;
  if (same_layout) {
    // Scalars start at every byte that is not a continuation byte.
    std::size_t pos = 0;
    std::uint64_t chars = 0;
    // Continues from where the last call stopped. Hits are ordered and do not overlap, so the text
    // is walked at most once.
    auto chars_to = [&](std::size_t to) {
      for (; pos < to; ++pos) chars += !core::is_utf8_continuation(text[pos]);
      return chars;
    };
    for (auto [i, j] : hits) {
      std::uint64_t a = chars_to(i);
      std::uint64_t b = chars_to(j);
      out.push_back(Found{i, j, a, b});
    }
    return out;
  }
  // Per character of the text: where it starts, and where its mapping starts
  // in the lower-cased copy; a sentinel closes both.
  std::vector<std::size_t> src_start;
  std::vector<std::size_t> low_start;
  std::size_t low = 0;
  std::string scratch;
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = core::decode_utf8_at(text, pos);
    src_start.push_back(pos);
    low_start.push_back(low);
    scratch.clear();
    append_lower_scalar(scratch, d.scalar);
    low += scratch.size();
    pos += d.length;
  }
  src_start.push_back(text.size());
  low_start.push_back(low);
  // Index of the character whose mapping contains the given byte: the last entry of low_start that
  // is not above it.
  auto char_of = [&](std::size_t low_byte) {
    return static_cast<std::size_t>(std::upper_bound(low_start.begin(), low_start.end(), low_byte) -
                                    low_start.begin()) -
           1;
  };
  for (auto [i, j] : hits) {
    // Suppose a three-byte character that lowers to one byte is followed by "x": src_start is {0,
    // 3, 4} and low_start {0, 1, 2}. A hit on "x" at [1, 2) gives a = 1 and b = 2, hence bytes 3
    // to 4 and characters 1 to 2.
    std::size_t a = char_of(i);
    // Looks up the hit's last byte rather than its end, so a character only partly covered is
    // included whole. b may be one past the last character, where the sentinel supplies the end of
    // the text.
    std::size_t b = char_of(j - 1) + 1;
    out.push_back(Found{src_start[a], src_start[b], a, b});
  }
  return out;
}

namespace {

// Line feeds counted up to a position, resumed from the last one asked:
// occurrences come in text order, so one pass serves them all.
struct LineCursor {
  std::size_t pos = 0;
  std::uint64_t feeds = 0;
  std::uint64_t feeds_before(std::string_view text, std::size_t to) {
    // A position before the last one restarts the count from the top, so out-of-order calls cost
    // time but stay correct.
    if (to < pos) {
      pos = 0;
      feeds = 0;
    }
    feeds += static_cast<std::uint64_t>(std::count(text.begin() + pos, text.begin() + to, '\n'));
    pos = to;
    return feeds;
  }
};

// Declared ahead because content_match, outside the unnamed namespace, calls it before its
// definition.
SearchMatch content_match_at(std::string_view text, const Found& found, LineCursor& cursor);

}  // namespace

SearchMatch content_match(std::string_view text, const Found& found) {
  LineCursor cursor;
  return content_match_at(text, found, cursor);
}

namespace {

SearchMatch content_match_at(std::string_view text, const Found& found, LineCursor& cursor) {
  auto s = static_cast<std::size_t>(found.byte_start);
  auto t = static_cast<std::size_t>(found.byte_end);
  std::size_t e = 0;
  // e becomes the start of the line holding the hit. At s == 0 it is already 0, and s - 1 would
  // wrap and search the entire text.
  if (s > 0) {
    auto lf = text.rfind('\n', s - 1);
    if (lf != std::string_view::npos) e = lf + 1;
  }
  std::size_t d = text.size();
  auto first_lf = text.find('\n', t);
  // The snippet runs to the end of the line after the one where the hit ends, or to the end of the
  // text. In "ab\ncd\nef" a hit on "b" gives e = 0 and d = 5, so the snippet is "ab\ncd".
  if (first_lf != std::string_view::npos) {
    auto next_lf = text.find('\n', first_lf + 1);
    d = next_lf == std::string_view::npos ? text.size() : next_lf;
  }
  std::uint64_t line = cursor.feeds_before(text, e) + 1;
  std::uint64_t before = chars_between(text, e, s);

  // Leading white space stops at a line feed; trailing white space includes it.
  std::string_view span = text.substr(e, d - e);
  std::size_t lead_bytes = 0;
  std::uint64_t k = 0;
  while (lead_bytes < span.size()) {
    auto dec = core::decode_utf8_at(span, lead_bytes);
    if (dec.scalar == '\n' || !core::is_white_space(dec.scalar)) break;
    lead_bytes += dec.length;
    ++k;
  }
  std::string_view trimmed_end = core::trim_white_space_end(span);
  std::uint64_t total = core::scalar_count(span);
  std::uint64_t m = total - core::scalar_count(trimmed_end);
  std::string snippet;
  // In a span made only of white space the leading and trailing runs cover the same characters, so
  // k + m can exceed the total; the snippet then stays empty.
  if (k + m <= total && lead_bytes <= trimmed_end.size()) {
    snippet.assign(span.substr(lead_bytes, trimmed_end.size() - lead_bytes));
  }
  // The highlight is relative to the trimmed snippet, the column to the untrimmed line. For "  ab"
  // and a hit on "b", before is 3 and k is 2: highlight start 1, column 4. A hit inside the
  // trimmed lead starts at 0 instead of wrapping.
  std::uint64_t start = before > k ? before - k : 0;
  SearchMatch match;
  match.match_kind = MatchKind::Content;
  match.snippet = std::move(snippet);
  match.line = line;
  match.column = before + 1;
  match.highlight =
      HighlightRange{HighlightTarget::Snippet, start, start + (found.char_end - found.char_start)};
  return match;
}

}  // namespace

std::optional<SearchDocument> collect_document(const IndexedDocument& document,
                                               std::string_view query) {
  std::string_view parent = parent_path_of(document.rel_path);
  std::vector<SearchMatch> matches;
  add_field_matches(matches, document.name, query, MatchKind::FileName, HighlightTarget::Name);
  // The parent path excludes the name, so a hit in the name is not reported a second time as a
  // path match.
  add_field_matches(matches, parent, query, MatchKind::Path, HighlightTarget::Path);
  LineCursor cursor;
  for (const auto& f : find_all_folded(document.body, query)) {
    matches.push_back(content_match_at(document.body, f, cursor));
  }
  if (matches.empty()) return std::nullopt;
  sort_matches(matches);
  SearchDocument out;
  out.stable_id = document.stable_id;
  out.rel_path = document.rel_path;
  out.parent_path = std::string(parent);
  out.name = document.name;
  out.total_matches = matches.size();
  out.matches = std::move(matches);
  return out;
}

namespace extraction {

std::optional<SearchDocument> collect_extracted(const IndexedDocument& document,
                                                std::string_view query,
                                                const ExtractionResult& result) {
  // With an empty body, collect_document can yield name and path matches only; content comes from
  // the segments below.
  IndexedDocument without_body{document.stable_id, document.rel_path, document.name, {}};
  auto base = collect_document(without_body, query);
  std::vector<SearchMatch> content;
  std::uint64_t hits = 0;
  for (const auto& segment : result.segments) {
    auto founds = find_all_folded(segment.text, query);
    // Counted before the listing limit applies, so the total stays exact once the list is full.
    hits += founds.size();
    LineCursor cursor;
    for (std::size_t i = 0; i < founds.size() && content.size() < kListedExtractedMatches; ++i) {
      SearchMatch m = content_match_at(segment.text, founds[i], cursor);
      if (core::scalar_count(m.snippet) > kExtractedSnippetChars) {
        // Keeps some context ahead of the highlight. A highlight at 300 to 305 in a 900-character
        // snippet gives from = 180; the slice holds characters 180 to 680 and the highlight
        // becomes 120 to 125.
        std::uint64_t from = m.highlight.start > kExtractedSnippetLead
                                 ? m.highlight.start - kExtractedSnippetLead
                                 : 0;
        m.snippet = char_slice(m.snippet, from, kExtractedSnippetChars);
        m.highlight.start -= from;
        m.highlight.end -= from;
      }
      if (const auto* text = std::get_if<TextLocation>(&segment.location)) {
        std::uint64_t line = saturating_add(text->line, *m.line - 1);
        std::uint64_t column =
            *m.line == 1 ? saturating_add(text->column, *m.column - 1) : *m.column;
        m.line = line;
        m.column = column;
        m.location = TextLocation{line, column};
      } else {
        // Line and column within the segment's text are dropped for other kinds of location. The
        // hit is told apart by its zero-based index in the segment, set on a copy so the cached
        // segment stays unchanged.
        m.line.reset();
        m.column.reset();
        SearchLocation location = segment.location;
        set_occurrence(location, i);
        m.location = std::move(location);
      }
      content.push_back(std::move(m));
    }
  }
  // The first hit is always listed, so an empty list means there were no content hits and base,
  // possibly absent, is the full answer.
  if (content.empty()) return base;
  if (base) {
    // Appended after the sorted name and path matches, in segment order and without sorting again.
    for (auto& m : content) base->matches.push_back(std::move(m));
    base->total_matches += hits;
    base->matches_truncated = base->matches.size() < base->total_matches;
    return base;
  }
  SearchDocument out;
  out.stable_id = document.stable_id;
  out.rel_path = document.rel_path;
  out.parent_path = std::string(parent_path_of(document.rel_path));
  out.name = document.name;
  out.total_matches = hits;
  out.matches = std::move(content);
  out.matches_truncated = out.matches.size() < hits;
  return out;
}

}  // namespace extraction

void rank_documents(std::vector<SearchDocument>& documents) {
  // Holds the lower-cased path so that it is computed once per document, not at every comparison,
  // and the sort moves these small keys in place of whole documents.
  struct Keyed {
    int rank;
    std::string lowered;
    std::size_t index;
  };
  std::vector<Keyed> keys;
  keys.reserve(documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    keys.push_back(Keyed{documents[i].best_rank(), lower_whole(documents[i].rel_path), i});
  }
  std::stable_sort(keys.begin(), keys.end(), [&](const Keyed& a, const Keyed& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.lowered != b.lowered) return a.lowered < b.lowered;
    // Reads the documents through their index, so they may be moved out only after the sort has
    // finished.
    return documents[a.index].rel_path < documents[b.index].rel_path;
  });
  std::vector<SearchDocument> sorted;
  sorted.reserve(documents.size());
  for (const auto& k : keys) sorted.push_back(std::move(documents[k.index]));
  documents = std::move(sorted);
}

std::uint64_t clamp_limit(std::optional<std::uint64_t> limit) {
  if (!limit) return 50;
  return std::clamp<std::uint64_t>(*limit, 1, 100);
}

}  // namespace ostrel::retrieval
