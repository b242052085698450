/*
 * Checks an extraction result that comes back for a job and caches it if the file is still the one
 * that was extracted. acceptable_result tests sizes first and then each segment's location against
 * the file type. complete_extraction then reads the file again by its stable id and compares path
 * and hash. A result that breaks a limit is an error, while a file that changed or cannot be read
 * gives a plain false. The cache is changed and saved only after these checks.
 */
#include "contexts/retrieval/extraction_results.hpp"

#include "contexts/retrieval/extraction_cache.hpp"
#include "contexts/retrieval/lower_case.hpp"
#include "contexts/retrieval/search_index.hpp"
#include "platform/core/text.hpp"

namespace ostrel::retrieval {

namespace extraction {

namespace {

constexpr std::size_t kDocxSegments = 16'384;
constexpr std::size_t kSegments = 4'096;
// Limits the text of all segments together, not of each one.
constexpr std::uint64_t kSegmentText = 1'048'576;
constexpr std::size_t kWarnings = 512;
// Limits each single warning; kWarnings limits how many there may be.
constexpr std::size_t kWarningBytes = 1'024;
constexpr std::size_t kErrorBytes = 1'024;
constexpr std::size_t kQuoteBytes = 2'048;
// Equal to the read budget in extraction_jobs.cpp. With a smaller value here, a larger file could
// be handed out as a job, yet its result would be turned down each time.
constexpr std::uint64_t kCheckReadBudget = 8'388'608;

// Both ends belong to the range.
bool in_range(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return v >= lo && v <= hi; }

bool valid_sheet(std::string_view sheet) {
  // The limit counts bytes, so a name in a multi-byte script reaches it with fewer characters.
  if (sheet.empty() || sheet.size() > 128) return false;
  for (std::size_t pos = 0; pos < sheet.size();) {
    auto d = core::decode_utf8_at(sheet, pos);
    // Refuses control characters: those below 0x20, and 0x7F to 0x9F.
    if (d.scalar < 0x20 || (d.scalar >= 0x7F && d.scalar <= 0x9F)) return false;
    pos += d.length;
  }
  return true;
}

// Expects a path already in lower case. Each location type belongs to one extension, so a page
// location on a .csv file fails even if its numbers are in range.
bool location_fits(std::string_view lowered_path, const SearchLocation& location) {
  auto q = [](const std::string& quote) { return quote.size() <= kQuoteBytes; };
  return std::visit(
      [&](const auto& l) -> bool {
        using L = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<L, TextLocation>) {
          return lowered_path.ends_with(".txt") && l.line != 0 && l.column != 0;
        } else if constexpr (std::is_same_v<L, PdfLocation>) {
          return lowered_path.ends_with(".pdf") && in_range(l.page, 1, 512) && q(l.quote);
        } else if constexpr (std::is_same_v<L, CsvLocation>) {
          return lowered_path.ends_with(".csv") && in_range(l.row, 1, 10'000) &&
                 in_range(l.column, 1, 200'000) && q(l.quote);
        } else if constexpr (std::is_same_v<L, XlsxLocation>) {
          return lowered_path.ends_with(".xlsx") && valid_sheet(l.sheet) &&
                 valid_cell_address(l.address) && q(l.quote);
        } else if constexpr (std::is_same_v<L, PptxLocation>) {
          return lowered_path.ends_with(".pptx") && in_range(l.slide, 1, 512) &&
                 in_range(l.block, 1, 4'096) && q(l.quote);
        } else {
          bool paragraph = l.paragraph && *l.paragraph != 0;
          // A zero counts as missing. Table 1, row 2 without a cell does not identify a place,
          // unless a paragraph is given.
          bool cell = l.table && *l.table != 0 && l.row && *l.row != 0 && l.cell && *l.cell != 0;
          return lowered_path.ends_with(".docx") && q(l.quote) && (paragraph || cell);
        }
      },
      location);
}

}  // namespace

bool valid_cell_address(std::string_view text) {
  std::size_t letters = 0;
  std::uint64_t column = 0;
  while (letters < text.size() && letters < 3 && text[letters] >= 'A' && text[letters] <= 'Z') {
    // Letters are digits in base 26 starting at A = 1: "AB" gives 1 * 26 + 2 = 28. A fourth letter
    // is left to the digit loop, which refuses it.
    column = column * 26 + static_cast<std::uint64_t>(text[letters] - 'A' + 1);
    ++letters;
  }
  // "XFD" is 24 * 676 + 6 * 26 + 4 = 16'384 and passes; "XFE" does not. Letters with no row after
  // them fail as well.
  if (letters == 0 || column > 16'384 || letters == text.size()) return false;
  std::string_view digits = text.substr(letters);
  // At most seven digits keep the row below 10'000'000, so the sum cannot overflow. A leading zero
  // is refused, so "A01" is no second spelling of "A1".
  if (digits.front() == '0' || digits.size() > 7) return false;
  std::uint64_t row = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    row = row * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return row >= 1 && row <= 1'048'576;
}

bool acceptable_result(std::string_view rel_path, const ExtractionResult& result) {
  // Comes first, so that only the known extensions reach the limits and location checks.
  if (!supported(rel_path)) return false;
  std::string lowered = ascii_lower(rel_path);
  std::size_t max_segments = lowered.ends_with(".docx") ? kDocxSegments : kSegments;
  if (result.segments.size() > max_segments) return false;
  std::uint64_t text = 0;
  for (const auto& s : result.segments) text += s.text.size();
  if (text > kSegmentText) return false;
  if (result.warnings.size() > kWarnings) return false;
  for (const auto& w : result.warnings) {
    if (w.size() > kWarningBytes) return false;
  }
  if (result.error && result.error->size() > kErrorBytes) return false;
  for (const auto& s : result.segments) {
    if (!location_fits(lowered, s.location)) return false;
  }
  return true;
}

}  // namespace extraction

RetrievalResult<bool> SearchIndex::complete_extraction(VaultSource& source,
                                                       std::string_view rel_path,
                                                       std::string_view stable_id,
                                                       std::string_view source_hash,
                                                       ExtractionResult result) {
  // Tested before the file is read, so an unacceptable result costs no read and leaves the cache
  // untouched.
  if (!extraction::acceptable_result(rel_path, result)) return core::fail(extraction::invalid());
  auto read = source.read_bytes_bounded(stable_id, extraction::kCheckReadBudget);
  if (!read) return false;
  // The id may now belong to another path, for instance after a rename; caching under the old path
  // would then be wrong.
  if (read->rel_path != rel_path) return false;
  // The text was taken from bytes with source_hash, so other content now means the result is out
  // of date.
  if (extraction::hash(read->bytes) != source_hash) return false;

  std::string key(rel_path);
  CachedExtraction entry;
  entry.version = kCachedExtractionVersion;
  entry.stable_id = std::string(stable_id);
  entry.hash = std::string(source_hash);
  entry.result = std::move(result);
  // The new entry is not marked as projected; walk_extractions puts its text into the index.
  extractions_.store(key, std::move(entry));
  ++extraction_epoch_;
  // The size is measured with the new entry included. If it is too large, only this entry gives
  // way: its text is replaced by an error message under the same id and hash. Later walks list the
  // file as failed, and a walk with retry set treats it as not yet extracted.
  if (extractions_.byte_count() > extraction::kCacheBudget) {
    CachedExtraction kept;
    kept.stable_id = std::string(stable_id);
    kept.hash = std::string(source_hash);
    kept.result = ExtractionResult{{}, {}, std::string(extraction::kBudgetMessage)};
    extractions_.store(key, std::move(kept));
  }
  // If saving fails, the caller gets the error although the entry is already in the cache in
  // memory.
  OSTREL_TRY_VOID(save_extractions());
  return true;
}

}  // namespace ostrel::retrieval
