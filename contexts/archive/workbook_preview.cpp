/*
 * Turns the bytes of an XLSX workbook into a size-bounded preview of its sheets and can write that
 * preview as JSON. decode_workbook first inflates and checks each package entry, then streams the
 * needed XML parts through small handlers: workbook for sheet names, relationships for part names,
 * then styles and shared strings, and last the worksheets. The order matters, because each sheet
 * handler looks up the formats and strings read before it. One display budget is shared by the
 * sheets, and the first failure ends the whole decode with a PreviewError instead of a partial
 * preview.
 */
#include "contexts/archive/workbook_preview.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "contexts/archive/xml_stream.hpp"
#include "contexts/archive/zip_reader.hpp"
#include "contexts/tabra/worksheet_cells.hpp"
#include "platform/core/json_escape.hpp"

namespace ostrel::archive {
namespace {

using PreviewStatus = core::Status<PreviewError>;
template <class T>
using PreviewResult = core::Result<T, PreviewError>;

constexpr std::string_view kWorkbookPart = "xl/workbook.xml";
constexpr std::string_view kWorkbookRels = "xl/_rels/workbook.xml.rels";
constexpr std::string_view kDefaultStyles = "xl/styles.xml";
constexpr std::string_view kDefaultStrings = "xl/sharedStrings.xml";
// A number's text beyond this is not a number any producer writes.
constexpr std::size_t kNumberTextLimit = 4'096;
constexpr std::uint32_t kMaxColumns = 16'384;
constexpr std::uint32_t kMaxRows = 1'048'576;

// ---- the package -------------------------------------------------------

// Not absolute and never above the archive root; "." and "a/../b" pass.
bool enclosed(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  // Depth counts the folders entered so far. "a/../../b" goes 1, 0, -1 and is refused at the
  // second "..", even though a later segment descends again.
  long depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t cut = name.find_first_of("/\\", start);
    if (cut == std::string_view::npos) cut = name.size();
    const std::string_view segment = name.substr(start, cut - start);
    if (segment == "..") {
      if (--depth < 0) return false;
    } else if (!segment.empty() && segment != ".") {
      ++depth;
    }
    start = cut + 1;
  }
  return true;
}

// size is the declared inflated size; once validate_package has returned, it is also the proven
// one. index is what open_entry takes.
struct PartInfo {
  std::uint64_t index = 0;
  std::uint64_t size = 0;
};
using PartIndex = std::unordered_map<std::string, PartInfo>;

// Inflates every entry to its end and throws the data away, so that afterwards each PartInfo::size
// can be relied on when decode_workbook adds up its reads. The checks also run for entries the
// preview never opens, so one bad entry refuses the package.
PreviewResult<PartIndex> validate_package(const ZipReader& reader) {
  const std::uint64_t count = reader.entry_count();
  if (count > kPackageEntryLimit) return core::fail(PreviewError::expansion_limit);
  PartIndex parts;
  std::uint64_t total = 0;
  std::vector<std::uint8_t> buffer(kPackageReadChunk);
  for (std::uint64_t i = 0; i < count; ++i) {
    const ReaderEntry* info = &reader.entry(i);
    auto stream = reader.open_entry(i);
    if (!stream || info->encrypted ||
        (info->method != kMethodStored && info->method != kMethodDeflate)) {
      return core::fail(PreviewError::zip_invalid);
    }
    if (!enclosed(info->name)) return core::fail(PreviewError::zip_invalid);
    if (!parts.emplace(info->name, PartInfo{i, info->size}).second) {
      return core::fail(PreviewError::zip_invalid);
    }
    // Compares with the room left instead of adding first, because the sum could wrap around and
    // look small.
    if (info->size > std::numeric_limits<std::uint64_t>::max() - total) {
      return core::fail(PreviewError::expansion_limit);
    }
    total += info->size;
    // The floor of 1 covers entries with no compressed bytes: an empty entry then compares 0
    // against 1 times the limit and passes.
    const std::uint64_t compressed = std::max<std::uint64_t>(info->compressed_size, 1);
    // When the product would not fit in 64 bits it is larger than any possible info->size, so
    // leaving out the ratio test loses nothing.
    const bool ratio_fits =
        compressed <= std::numeric_limits<std::uint64_t>::max() / kPackageRatioLimit;
    if (info->size > kPackageEntrySizeLimit || total > kPackageTotalLimit ||
        (ratio_fits && info->size > compressed * kPackageRatioLimit)) {
      return core::fail(PreviewError::expansion_limit);
    }
    std::uint64_t produced = 0;
    while (true) {
      auto n = stream->read(buffer);
      if (!n) return core::fail(PreviewError::zip_invalid);
      if (*n == 0) break;
      produced += *n;
      // Stops at the first chunk past the declared size, so an entry that understates its size
      // costs at most one chunk more. Too little data is caught after the loop instead.
      if (produced > info->size) return core::fail(PreviewError::expansion_limit);
    }
    if (produced != info->size) return core::fail(PreviewError::zip_invalid);
  }
  return parts;
}

// Streams one part through handler: workbook_invalid on a read or XML
// failure (a handler that failed keeps its own reason).
PreviewStatus stream_part(const ZipReader& reader, const PartInfo& part, XmlHandler& handler) {
  const auto invalid = core::fail(PreviewError::workbook_invalid);
  auto stream = reader.open_entry(part.index);
  if (!stream) return invalid;
  XmlStream xml(handler);
  std::vector<std::uint8_t> buffer(kPackageReadChunk);
  std::uint64_t produced = 0;
  while (true) {
    auto n = stream->read(buffer);
    if (!n) return invalid;
    produced += *n;
    if (produced > part.size) return invalid;
    // The read of 0 bytes is fed as well, with the last flag set, since only then can the parser
    // tell a complete document from one that was cut short.
    if (!xml.feed(std::span<const std::uint8_t>(buffer.data(), *n), *n == 0)) return invalid;
    if (*n == 0) return {};
  }
}

// ---- relationships -----------------------------------------------------

// A relationship target of a part in "xl/" as a part name.
std::optional<std::string> resolve_target(std::string_view target) {
  // "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml", "/xl/styles.xml" becomes
  // "xl/styles.xml" and "../a.xml" becomes "a.xml"; "../../a.xml" climbs above the root and gives
  // nullopt.
  std::string joined =
      target.starts_with('/') ? std::string(target.substr(1)) : "xl/" + std::string(target);
  std::vector<std::string_view> segments;
  std::string_view rest(joined);
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t cut = rest.find('/', start);
    if (cut == std::string_view::npos) cut = rest.size();
    const std::string_view segment = rest.substr(start, cut - start);
    if (segment == "..") {
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = cut + 1;
  }
  std::string out;
  for (std::string_view segment : segments) {
    if (!out.empty()) out.push_back('/');
    out.append(segment);
  }
  return out;
}

struct Relationship {
  std::string type;
  std::string target;  // resolved part name
};

// Keeps only what the preview follows: the relationships the sheets name,
// and the first styles and shared-strings targets, so a part listing
// millions of relationships costs no memory.
class RelsHandler final : public XmlHandler {
 public:
  explicit RelsHandler(std::unordered_set<std::string> wanted) : wanted_(std::move(wanted)) {}

  std::unordered_map<std::string, Relationship> by_id;
  std::optional<std::string> styles;
  std::optional<std::string> strings;

  bool start(XmlName name, const XmlAttributes& attributes) override {
    if (name.local != "Relationship") return true;
    const char* id = attributes.find("", "Id");
    const char* target = attributes.find("", "Target");
    const char* type = attributes.find("", "Type");
    const char* mode = attributes.find("", "TargetMode");
    // An incomplete relationship is passed over, not treated as an error. If a sheet depends on
    // it, decode_workbook later finds no by_id entry and reports workbook_invalid.
    if (id == nullptr || target == nullptr) return true;
    if (mode != nullptr && std::string_view(mode) == "External") return true;
    const std::string_view kind = type != nullptr ? type : "";
    std::optional<std::string>* role = nullptr;
    // Matching only the end of the type accepts both the transitional and the strict form of the
    // URI, which differ in front of that.
    if (kind.ends_with("/styles") && !styles) role = &styles;
    if (kind.ends_with("/sharedStrings") && !strings) role = &strings;
    const bool named = wanted_.contains(id) && !by_id.contains(id);
    if (role == nullptr && !named) return true;
    auto resolved = resolve_target(target);
    if (!resolved) return true;
    // Copied, not moved: a relationship can fill a role and also be named by a sheet, and the next
    // line still needs the value.
    if (role != nullptr) *role = *resolved;
    if (named) by_id.emplace(id, Relationship{std::string(kind), std::move(*resolved)});
    return true;
  }
  bool end(XmlName) override { return true; }
  bool text(std::string_view) override { return true; }

 private:
  std::unordered_set<std::string> wanted_;
};

// ---- workbook ----------------------------------------------------------

struct SheetRef {
  std::string name;
  std::string rel_id;
};

class WorkbookHandler final : public XmlHandler {
 public:
  // In document order and never more than kSheetLimit + 1 entries; the extra one is what lets
  // decode_workbook see that the limit was passed.
  std::vector<SheetRef> sheets;
  bool broken = false;

  bool start(XmlName name, const XmlAttributes& attributes) override {
    if (name.local == "sheets") in_sheets_ = true;
    if (!in_sheets_ || name.local != "sheet") return true;
    const char* sheet_name = attributes.find("", "name");
    const char* id = attributes.find(tabra::xlsx::kRelTransitional, "id");
    if (id == nullptr) id = attributes.find(tabra::xlsx::kRelStrict, "id");
    if (sheet_name == nullptr || id == nullptr) {
      broken = true;
      return false;
    }
    // Bounded before the sheet count is checked: a hostile list stops here.
    if (sheets.size() > kSheetLimit) return true;
    sheets.push_back(SheetRef{sheet_name, id});
    return true;
  }
  bool end(XmlName name) override {
    if (name.local == "sheets") in_sheets_ = false;
    return true;
  }
  bool text(std::string_view) override { return true; }

 private:
  bool in_sheets_ = false;
};

// ---- styles: which cell formats show dates -----------------------------

bool builtin_date_format(std::uint32_t id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) ||
         (id >= 50 && id <= 58);
}

// A format shows a date or time when a d, m, y, h or s stands outside
// quoted text, escapes, fill and space characters and [...] parts other than
// the elapsed-time ones ([h], [mm], [ss]).
bool custom_date_format(std::string_view code) {
  // "[Red]0.00" gives false, as the d lies inside brackets; "0\d" gives false, as the backslash
  // skips the d; "[h]:mm" is true at the bracket already, and "yyyy" at its first letter.
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      const std::size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == '[') {
      const std::size_t close = code.find(']', i + 1);
      if (close == std::string_view::npos) return false;
      const std::string_view inside = code.substr(i + 1, close - i - 1);
      if (!inside.empty() && inside.find_first_not_of("hHmMsS") == std::string_view::npos) {
        return true;
      }
      i = close;
    } else {
      switch (c) {
        case 'd':
        case 'D':
        case 'm':
        case 'M':
        case 'y':
        case 'Y':
        case 'h':
        case 'H':
        case 's':
        case 'S': return true;
        default: break;
      }
    }
  }
  return false;
}

// The whole text must be digits: "", "12 ", "-1" and "+1" give nullopt, and so does a value too
// large for 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Works in two steps: the parse collects custom formats and the format id of each xf, and finish()
// joins them into date_xf. finish() must run after the part is read, and date_xf stays empty until
// then.
class StylesHandler final : public XmlHandler {
 public:
  std::vector<bool> date_xf;  // per cellXfs entry

  bool start(XmlName name, const XmlAttributes& attributes) override {
    if (name.local == "numFmts") {
      in_formats_ = true;
    } else if (name.local == "cellXfs") {
      // Other lists in the styles part hold xf elements too; only those under cellXfs count, since
      // a cell's s attribute indexes that list.
      in_cell_xfs_ = true;
    } else if (in_formats_ && name.local == "numFmt") {
      const char* id = attributes.find("", "numFmtId");
      const char* code = attributes.find("", "formatCode");
      if (id != nullptr && code != nullptr) {
        if (auto n = parse_u32(id)) custom_[*n] = custom_date_format(code);
      }
    } else if (in_cell_xfs_ && name.local == "xf") {
      const char* id = attributes.find("", "numFmtId");
      // An xf with no readable numFmtId still adds an entry, 0, because dropping it would shift
      // the index of each later format.
      const auto n = id != nullptr ? parse_u32(id) : std::optional<std::uint32_t>(0);
      xf_formats_.push_back(n.value_or(0));
    }
    return true;
  }
  bool end(XmlName name) override {
    if (name.local == "numFmts") in_formats_ = false;
    if (name.local == "cellXfs") in_cell_xfs_ = false;
    return true;
  }
  bool text(std::string_view) override { return true; }

  void finish() {
    date_xf.reserve(xf_formats_.size());
    for (std::uint32_t id : xf_formats_) {
      auto it = custom_.find(id);
      date_xf.push_back(it != custom_.end() ? it->second : builtin_date_format(id));
    }
  }

 private:
  bool in_formats_ = false;
  bool in_cell_xfs_ = false;
  std::unordered_map<std::uint32_t, bool> custom_;
  std::vector<std::uint32_t> xf_formats_;
};

// ---- shared strings: one arena of texts, bounded by the part's size -----

class StringsHandler final : public XmlHandler {
 public:
  std::string arena;
  // ends[i] is where text i stops and text i + 1 starts. For "ab", "" and "cde" the arena is
  // "abcde" and ends is 2, 2, 5, so at(1) is empty and at(2) is "cde".
  std::vector<std::size_t> ends;

  // i must be below ends.size(); finish_cell checks that before calling. The view is good only
  // while arena does not change, so strings are looked up after the part has been read completely.
  std::string_view at(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(arena).substr(begin, ends[i] - begin);
  }

  bool start(XmlName name, const XmlAttributes&) override {
    if (name.local == "si") {
      in_item_ = true;
    } else if (in_item_ && name.local == "rPh") {
      // Phonetic guides inside an item carry their own t elements; counting the open rPh elements
      // keeps that reading aid out of the text.
      ++phonetic_;
    } else if (in_item_ && name.local == "t" && phonetic_ == 0) {
      in_text_ = true;
    }
    return true;
  }
  bool end(XmlName name) override {
    if (name.local == "si") {
      in_item_ = false;
      // An item without text adds an end too, so cell indexes stay in step. The text of several t
      // elements in one item simply runs together.
      ends.push_back(arena.size());
    } else if (name.local == "rPh" && phonetic_ > 0) {
      --phonetic_;
    } else if (name.local == "t") {
      in_text_ = false;
    }
    return true;
  }
  bool text(std::string_view chunk) override {
    if (in_text_) arena.append(chunk);
    return true;
  }

 private:
  bool in_item_ = false;
  bool in_text_ = false;
  int phonetic_ = 0;
};

// ---- one worksheet, cell by cell ---------------------------------------

enum class CellKind { number, shared, inline_string, formula_string, boolean, error, iso_date };

std::optional<CellKind> kind_of(const char* type) {
  if (type == nullptr) return CellKind::number;
  const std::string_view t(type);
  if (t == "n") return CellKind::number;
  if (t == "s") return CellKind::shared;
  if (t == "inlineStr") return CellKind::inline_string;
  if (t == "str") return CellKind::formula_string;
  if (t == "b") return CellKind::boolean;
  if (t == "e") return CellKind::error;
  if (t == "d") return CellKind::iso_date;
  return std::nullopt;
}

// Kinds whose stored text is the display (a shared string's is its index).
bool stored_text(CellKind kind) {
  return kind == CellKind::inline_string || kind == CellKind::formula_string ||
         kind == CellKind::iso_date;
}

std::string_view trim_ascii(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// Integers show their digits; other numbers their shortest positional text.
std::optional<std::string> number_display(std::string_view text, bool as_float) {
  text = trim_ascii(text);
  if (!as_float) {
    // The result is printed from the parsed value, so "007" shows as "7". Text such as "1.5", or
    // an integer beyond 64 bits, does not pass here and falls through to the double.
    std::int64_t whole = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), whole);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return fmt::format("{}", whole);
  }
  double value = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads "inf" and "nan", which isfinite turns away; empty text fails here as
  // well.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return tabra::xlsx::decimal_text(value);
}

// "A1" within the sheet grid; lower-case letters are read as upper case.
std::optional<tabra::xlsx::CellRef> cell_ref(std::string_view text) {
  std::size_t letters = 0;
  while (letters < text.size() && ((text[letters] >= 'A' && text[letters] <= 'Z') ||
                                   (text[letters] >= 'a' && text[letters] <= 'z'))) {
    ++letters;
  }
  // The last cell of the grid, XFD1048576, has 3 letters and 7 digits, so anything longer is
  // refused before it is converted.
  if (letters == 0 || letters > 3 || text.size() - letters > 7) return std::nullopt;
  auto ref = tabra::xlsx::parse_ref(text);
  if (!ref || ref->column >= kMaxColumns || ref->row >= kMaxRows) return std::nullopt;
  return ref;
}

// One instance serves all sheets of a decode, so the display limit holds for the workbook and not
// for each sheet.
struct Budget {
  std::size_t display_total = 0;
};

// Tracks its place with flags: sheetData opens in_data_, a c element opens in_cell_, and until
// that c ends, each start goes to start_in_cell. text() gathers the raw value and finish_cell
// turns it into a display. A callback that returns false stops the parse, with the reason left in
// error for decode_workbook.
class SheetHandler final : public XmlHandler {
 public:
  SheetHandler(std::string name, const StringsHandler& strings, const StylesHandler& styles,
               Budget& budget)
      : strings_(strings), styles_(styles), budget_(budget) {
    sheet.name = std::move(name);
  }

  Sheet sheet;
  std::optional<PreviewError> error;

  bool start(XmlName name, const XmlAttributes& attributes) override {
    if (in_cell_) return start_in_cell(name);
    if (name.local == "sheetData") {
      in_data_ = true;
    } else if (in_data_ && name.local == "row") {
      const char* r = attributes.find("", "r");
      if (r != nullptr) {
        auto n = parse_u32(r);
        if (!n || *n == 0 || *n > kMaxRows) return fail(PreviewError::workbook_invalid);
        row_ = *n - 1;
      } else {
        row_ = row_seen_ ? row_ + 1 : 0;
      }
      row_seen_ = true;
      next_column_ = 0;
    } else if (in_data_ && name.local == "c") {
      return start_cell(attributes);
    }
    return true;
  }

  bool end(XmlName name) override {
    if (in_cell_) {
      if (name.local == "c") return finish_cell();
      if (name.local == "v") in_value_ = false;
      if (name.local == "rPh" && phonetic_ > 0) --phonetic_;
      if (name.local == "t") in_text_ = false;
      if (name.local == "is") in_inline_ = false;
      return true;
    }
    if (name.local == "sheetData") in_data_ = false;
    return true;
  }

  bool text(std::string_view chunk) override {
    if (!in_cell_) return true;
    const bool value_text = in_value_ || (in_inline_ && in_text_ && phonetic_ == 0);
    if (!value_text) return true;
    // Counted even for cells whose text is not kept, because finish_cell uses the length to tell a
    // filled cell from an empty one.
    value_length_ += chunk.size();
    if (!collect_) return true;
    // Checked before the append, so value_ never grows past its limit however many chunks the text
    // arrives in.
    if (stored_text(kind_)) {
      if (value_length_ > kCellTextLimit) return fail(PreviewError::output_limit);
    } else if (value_length_ > kNumberTextLimit) {
      return fail(PreviewError::workbook_invalid);
    }
    value_.append(chunk);
    return true;
  }

 private:
  bool fail(PreviewError e) {
    error = e;
    return false;
  }

  bool start_cell(const XmlAttributes& attributes) {
    // The count is per sheet and includes empty cells and cells outside the window, so it bounds
    // the work, not the output.
    if (cells_read_ >= kCellsReadLimit) return fail(PreviewError::cell_limit);
    ++cells_read_;
    const char* r = attributes.find("", "r");
    if (r != nullptr) {
      auto ref = cell_ref(r);
      if (!ref) return fail(PreviewError::workbook_invalid);
      cell_row_ = ref->row;
      cell_column_ = ref->column;
    } else {
      // A cell without r takes the column after the previous cell: after C5 comes column 3, which
      // is D. The counter can reach kMaxColumns after the last column, hence the check.
      if (next_column_ >= kMaxColumns) return fail(PreviewError::workbook_invalid);
      cell_row_ = row_seen_ ? row_ : 0;
      cell_column_ = next_column_;
    }
    next_column_ = cell_column_ + 1;
    auto kind = kind_of(attributes.find("", "t"));
    if (!kind) return fail(PreviewError::workbook_invalid);
    kind_ = *kind;
    style_ = 0;
    if (const char* s = attributes.find("", "s")) {
      auto n = parse_u32(s);
      if (!n) return fail(PreviewError::workbook_invalid);
      style_ = *n;
    }
    in_cell_ = true;
    has_value_ = false;
    value_length_ = 0;
    value_.clear();
    // Settled at the start, after the position is known, so that text() need not store a value
    // that would be dropped.
    collect_ = in_window();
    return true;
  }

  bool in_window() const {
    return cell_row_ < kWindowRows && cell_column_ < kWindowColumns &&
           sheet.cells.size() < kKeptCellLimit;
  }

  bool start_in_cell(XmlName name) {
    if (name.local == "v") {
      in_value_ = true;
      has_value_ = true;
    } else if (name.local == "is") {
      in_inline_ = true;
      has_value_ = true;
    } else if (in_inline_ && name.local == "rPh") {
      ++phonetic_;
    } else if (in_inline_ && name.local == "t") {
      in_text_ = true;
    }
    return true;
  }

  bool finish_cell() {
    in_cell_ = in_value_ = in_inline_ = in_text_ = false;
    phonetic_ = 0;
    // Returning before the counts means that a cell carrying only a style neither extends the
    // sheet nor marks it as truncated.
    if (!has_value_ || value_length_ == 0) return true;  // an empty cell
    // The counts are the highest used index plus one, over cells outside the window as well: a
    // lone value in C5 gives 5 rows and 3 columns.
    sheet.row_count = std::max<std::uint64_t>(sheet.row_count, std::uint64_t{cell_row_} + 1);
    sheet.col_count = std::max<std::uint64_t>(sheet.col_count, std::uint64_t{cell_column_} + 1);
    if (!collect_) {
      sheet.truncated = true;
      return true;
    }
    SheetCell cell{cell_row_, cell_column_, {}, "string"};
    switch (kind_) {
      case CellKind::number: {
        // The display stays the stored number; no calendar date is worked out, and only value_type
        // says that it is one. A style index past the end of date_xf counts as no date.
        const bool date = style_ < styles_.date_xf.size() && styles_.date_xf[style_];
        auto display = number_display(value_, date);
        if (!display) return fail(PreviewError::workbook_invalid);
        cell.display = std::move(*display);
        cell.value_type = date ? "date" : "number";
        break;
      }
      case CellKind::shared: {
        auto index = parse_u32(trim_ascii(value_));
        // Without a shared-strings part ends is empty, so the first shared cell in the window that
        // has a value fails the workbook.
        if (!index || *index >= strings_.ends.size()) return fail(PreviewError::workbook_invalid);
        const std::string_view text = strings_.at(*index);
        // Checked before the copy, because many cells can point at one long string and so ask for
        // far more text than the file holds.
        if (!fits(text.size())) return false;
        cell.display = std::string(text);
        break;
      }
      case CellKind::inline_string:
      case CellKind::formula_string:
      case CellKind::iso_date:
        if (!fits(value_.size())) return false;
        cell.display = value_;
        if (kind_ == CellKind::iso_date) cell.value_type = "date";
        break;
      case CellKind::boolean: {
        const std::string_view v = trim_ascii(value_);
        if (v == "1" || v == "true") {
          cell.display = "true";
        } else if (v == "0" || v == "false") {
          cell.display = "false";
        } else {
          return fail(PreviewError::workbook_invalid);
        }
        cell.value_type = "boolean";
        break;
      }
      case CellKind::error:
        cell.display = std::string(trim_ascii(value_));
        cell.value_type = "error";
        break;
    }
    // Numbers, booleans and errors do not go through fits(), so the total is checked here for
    // them. Passing also means the total is within the limit at the next cell, which keeps the
    // subtraction in fits() from wrapping.
    budget_.display_total += cell.display.size();
    if (budget_.display_total > kDisplayTotalLimit) return fail(PreviewError::output_limit);
    sheet.cells.push_back(std::move(cell));
    return true;
  }

  // A text-like value may be copied: not over the cell limit, and not
  // bringing the workbook's display total over its limit.
  bool fits(std::size_t size) {
    if (size > kCellTextLimit || size > kDisplayTotalLimit - budget_.display_total) {
      return fail(PreviewError::output_limit);
    }
    return true;
  }

  // Borrowed, not owned: the three objects must outlive the handler, and styles and strings must
  // be completely read before the first cell.
  const StringsHandler& strings_;
  const StylesHandler& styles_;
  Budget& budget_;
  bool in_data_ = false;
  bool row_seen_ = false;
  std::uint32_t row_ = 0;
  std::uint32_t next_column_ = 0;
  std::uint64_t cells_read_ = 0;
  // the cell being read
  bool in_cell_ = false;
  bool in_value_ = false;
  bool in_inline_ = false;
  bool in_text_ = false;
  int phonetic_ = 0;
  bool has_value_ = false;
  bool collect_ = false;
  std::size_t value_length_ = 0;
  std::string value_;
  CellKind kind_ = CellKind::number;
  std::uint32_t style_ = 0;
  std::uint32_t cell_row_ = 0;
  std::uint32_t cell_column_ = 0;
};

const PartInfo* find_part(const PartIndex& parts, std::string_view name) {
  auto it = parts.find(std::string(name));
  return it == parts.end() ? nullptr : &it->second;
}

}  // namespace

std::string_view code_text(PreviewError error) {
  switch (error) {
    case PreviewError::source_limit: return "preview_source_limit";
    case PreviewError::zip_invalid: return "preview_zip_invalid";
    case PreviewError::expansion_limit: return "preview_expansion_limit";
    case PreviewError::workbook_invalid: return "preview_workbook_invalid";
    case PreviewError::sheet_limit: return "preview_sheet_limit";
    case PreviewError::cell_limit: return "preview_cell_limit";
    case PreviewError::output_limit: return "preview_output_limit";
  }
  return "preview_workbook_invalid";
}

std::string SheetPreview::to_json_text() const {
  std::string out = R"({"sheets":[)";
  for (std::size_t s = 0; s < sheets.size(); ++s) {
    const Sheet& sheet = sheets[s];
    if (s) out.push_back(',');
    out += R"({"name":")";
    core::append_json_escaped(out, sheet.name);
    out += fmt::format(R"(","rowCount":{},"colCount":{},"truncated":{},"cells":[)", sheet.row_count,
                       sheet.col_count, sheet.truncated);
    for (std::size_t c = 0; c < sheet.cells.size(); ++c) {
      const SheetCell& cell = sheet.cells[c];
      if (c) out.push_back(',');
      out += fmt::format(R"({{"rowIndex":{},"colIndex":{},"display":")", cell.row_index,
                         cell.col_index);
      core::append_json_escaped(out, cell.display);
      out += R"(","valueType":")";
      // Goes out unescaped, since finish_cell sets it only to fixed words that need no escaping.
      out += cell.value_type;
      out += R"("})";
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

core::Result<SheetPreview, PreviewError> decode_workbook(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kWorkbookByteLimit) {
    return core::fail(PreviewError::source_limit);
  }
  auto reader = ZipReader::open(bytes, kPackageEntryLimit);
  if (!reader) {
    return core::fail(reader.error() == DirectoryFault::too_many ? PreviewError::expansion_limit
                                                                 : PreviewError::zip_invalid);
  }
  const PartIndex parts = OSTREL_TRY(validate_package(*reader));
  const PartInfo* workbook_part = find_part(parts, kWorkbookPart);
  if (workbook_part == nullptr) return core::fail(PreviewError::workbook_invalid);

  const auto invalid = core::fail(PreviewError::workbook_invalid);
  WorkbookHandler workbook;
  OSTREL_TRY_VOID(stream_part(*reader, *workbook_part, workbook));
  if (workbook.broken) return invalid;
  std::unordered_set<std::string> wanted;
  for (const SheetRef& ref : workbook.sheets) wanted.insert(ref.rel_id);
  RelsHandler rels(std::move(wanted));
  const PartInfo* rels_part = find_part(parts, kWorkbookRels);
  if (rels_part == nullptr) return invalid;
  OSTREL_TRY_VOID(stream_part(*reader, *rels_part, rels));
  if (workbook.sheets.empty() || workbook.sheets.size() > kSheetLimit) {
    return core::fail(PreviewError::sheet_limit);
  }
  // The conventional name is used only when no relationship gives one. A missing part is no error
  // here: without styles, no number counts as a date.
  const PartInfo* styles_part = find_part(parts, rels.styles.value_or(std::string(kDefaultStyles)));
  const PartInfo* strings_part =
      find_part(parts, rels.strings.value_or(std::string(kDefaultStrings)));
  std::vector<const PartInfo*> sheet_parts;
  for (const SheetRef& ref : workbook.sheets) {
    auto rel = rels.by_id.find(ref.rel_id);
    if (rel == rels.by_id.end()) return invalid;
    const PartInfo* part = find_part(parts, rel->second.target);
    if (part == nullptr) return invalid;
    // Pushed once per sheet in order, so that sheet_parts[i] belongs to workbook.sheets[i]; the
    // last loop relies on that.
    sheet_parts.push_back(part);
  }
  // Validation bounds each part and their sum, but a part named by several
  // sheets (or roles) is inflated once per name: every read together keeps
  // to the same bound, settled before any of them is spent.
  std::uint64_t reads = workbook_part->size + rels_part->size;
  for (const PartInfo* part : {styles_part, strings_part}) {
    if (part != nullptr) reads += part->size;
  }
  for (const PartInfo* part : sheet_parts) {
    reads += part->size;
    if (reads > kPackageTotalLimit) return core::fail(PreviewError::expansion_limit);
  }
  if (reads > kPackageTotalLimit) return core::fail(PreviewError::expansion_limit);

  StylesHandler styles;
  if (styles_part != nullptr) OSTREL_TRY_VOID(stream_part(*reader, *styles_part, styles));
  styles.finish();
  StringsHandler strings;
  if (strings_part != nullptr) OSTREL_TRY_VOID(stream_part(*reader, *strings_part, strings));

  SheetPreview preview;
  Budget budget;
  for (std::size_t i = 0; i < sheet_parts.size(); ++i) {
    SheetHandler sheet(workbook.sheets[i].name, strings, styles, budget);
    if (auto read = stream_part(*reader, *sheet_parts[i], sheet); !read) {
      // The handler's own reason, such as cell_limit, is more exact than the workbook_invalid that
      // stream_part returns for any failure.
      return core::fail(sheet.error.value_or(read.error()));
    }
    preview.sheets.push_back(std::move(sheet.sheet));
  }
  return preview;
}

}  // namespace ostrel::archive
