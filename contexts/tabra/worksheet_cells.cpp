/*
 * Finds the worksheet part behind a sheet index and rewrites one cell in it. edit_cell drives the
 * work: worksheet_part follows the workbook's sheet list and relationships to a part name,
 * find_cell gives the byte range of the old cell, render_cell builds the new element, and a single
 * splice puts it in. A cell that does not exist yet is placed by column in its row, or in a new
 * row placed by number. The workbook and relationship parts go through the XML reader, but
 * worksheets are searched as literal text, with r expected as the first attribute of a row or
 * cell. Rendering may append to the shared string table, so a cell that finds no place has that
 * append undone.
 */
#include "contexts/tabra/worksheet_cells.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "contexts/tabra/style_tree.hpp"
#include "contexts/tabra/xml_reader.hpp"
#include "platform/core/text.hpp"

namespace ostrel::tabra::xlsx {

namespace {

PatchError bad_relationship() { return PatchError::unsupported("invalid workbook relationship"); }

bool is_rel_namespace(std::string_view ns) { return ns == kRelTransitional || ns == kRelStrict; }

// Reads a whole part with the pull reader: exactly one root `root_local` in
// one of `root_ns`, nothing left open. `visit` sees every tag with the stack
// of open local names in force before it.
template <class Visit>
PatchStatus read_registry_part(std::string_view text, std::string_view root_local,
                               std::initializer_list<std::string_view> root_ns, Visit&& visit) {
  // The stack holds the open local names, and its size is the nesting level of the tag being
  // looked at.
  xml::Reader reader(text);
  std::vector<std::string> stack;
  bool root_seen = false;
  while (true) {
    auto tag = reader.next();
    if (!tag) return core::fail(bad_relationship());
    if (!*tag) break;
    const auto& t = **tag;
    if (t.kind == xml::Tag::Kind::end) {
      stack.pop_back();
      continue;
    }
    // An empty stack means a top-level element. The first must be the expected root in an accepted
    // namespace, and a second one is refused through root_seen.
    if (stack.empty()) {
      bool ns_ok = false;
      for (auto ns : root_ns) ns_ok = ns_ok || t.ns == ns;
      if (root_seen || t.local != root_local || !ns_ok) return core::fail(bad_relationship());
      root_seen = true;
    }
    // Runs before the push, so a visitor looking at a sheet element sees the stack as workbook,
    // sheets, without the element itself.
    OSTREL_TRY_VOID(visit(t, stack, reader));
    if (t.kind == xml::Tag::Kind::start) stack.push_back(t.local);
  }
  if (!root_seen || reader.depth() != 0) return core::fail(bad_relationship());
  return {};
}

// Splits the name at each slash and refuses empty, "." and ".." segments.
// "xl/worksheets/sheet1.xml" passes, while "xl//a.xml", "xl/../a.xml" and a name ending in a slash
// fail.
bool safe_segments(std::string_view name) {
  std::size_t at = 0;
  while (true) {
    auto slash = name.find('/', at);
    auto seg =
        name.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

// Refuses values that do not fit instead of cutting them: 4294967295 is accepted and 4294967296
// gives nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  auto v = parse_unsigned(text);
  if (!v || *v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// Leaves the tag open because more attributes may follow r. The closing quote is part of the text
// so that row 1 does not match row 10.
std::string row_open(std::uint32_t n) { return fmt::format("<row r=\"{}\"", n); }

// Forward search for a literal; glibc's memmem beats a first-character scan
// on XML, where '<' is everywhere.
std::size_t find_text(std::string_view text, std::string_view needle, std::size_t from = 0) {
  // Without this test the length below would wrap around for a start past the end.
  if (from > text.size()) return std::string_view::npos;
  const void* hit = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data())
             : std::string_view::npos;
}

}  // namespace

bool is_main_namespace(std::string_view ns) { return ns == kMainTransitional || ns == kMainStrict; }

// Works in two steps: the sheet's position in the workbook's list gives a relationship id, and
// that id gives the target. The index is 0-based and follows document order, so it has nothing to
// do with the number in a part's file name.
PatchResult<std::string> worksheet_part(const Parts& parts, std::uint32_t sheet) {
  const Part* workbook = find_part(parts, "xl/workbook.xml");
  if (!workbook) return core::fail(PatchError::missing_entry("xl/workbook.xml"));
  if (!core::is_valid_utf8(workbook->bytes)) return core::fail(bad_relationship());
  std::vector<std::string> ids;
  OSTREL_TRY_VOID(read_registry_part(
      workbook->bytes, "workbook", {kMainTransitional, kMainStrict},
      [&](const xml::Tag& t, const std::vector<std::string>& stack,
          const xml::Reader& reader) -> PatchStatus {
        // Only sheet elements directly under workbook/sheets count, so one of the same name
        // elsewhere cannot shift the indexes.
        if (t.local != "sheet" || !is_main_namespace(t.ns) || stack.size() != 2 ||
            stack[0] != "workbook" || stack[1] != "sheets") {
          return {};
        }
        // The id attribute is recognised by its namespace, because the prefix is free to differ
        // from the usual r. A plain id without prefix is skipped, and two matching attributes are
        // an error, as the choice between them would be arbitrary.
        const std::string* id = nullptr;
        for (const auto& a : t.attributes) {
          auto [prefix, local] = xml::split_qname(a.name);
          if (prefix.empty() || local != "id" || !is_rel_namespace(reader.resolve(prefix)))
            continue;
          if (id) return core::fail(bad_relationship());
          id = &a.value;
        }
        if (!id) return core::fail(bad_relationship());
        ids.push_back(*id);
        return {};
      }));
  // Also covers a workbook that lists no sheets.
  if (sheet >= ids.size()) return core::fail(PatchError::not_worksheet(sheet));

  const Part* rels = find_part(parts, "xl/_rels/workbook.xml.rels");
  if (!rels) return core::fail(PatchError::missing_entry("xl/_rels/workbook.xml.rels"));
  if (!core::is_valid_utf8(rels->bytes)) return core::fail(bad_relationship());
  std::optional<std::string> target;
  bool matched = false;
  bool not_worksheet = false;
  OSTREL_TRY_VOID(read_registry_part(
      rels->bytes, "Relationships", {kPackageRels},
      [&](const xml::Tag& t, const std::vector<std::string>& stack,
          const xml::Reader&) -> PatchStatus {
        if (t.local != "Relationship" || t.ns != kPackageRels || stack.size() != 1) return {};
        auto get = [&](std::string_view name) -> const std::string* {
          for (const auto& a : t.attributes) {
            if (a.name == name) return &a.value;
          }
          return nullptr;
        };
        const auto* id = get("Id");
        if (!id || *id != ids[sheet]) return {};
        // Reading goes on after the match, so a second relationship with the same Id is noticed
        // and refused.
        if (matched) return core::fail(bad_relationship());
        matched = true;
        // A missing TargetMode counts as internal. Any other mode, such as External, names
        // something that is not a part of the package.
        if (const auto* mode = get("TargetMode"); mode && *mode != "Internal")
          return core::fail(bad_relationship());
        const auto* type = get("Type");
        // Only remembered here and reported after the whole part was read, so a malformed
        // relationship part is reported as such first. A chart sheet is one case that ends up
        // here.
        if (!type || (*type != std::string(kRelTransitional) + "/worksheet" &&
                      *type != std::string(kRelStrict) + "/worksheet")) {
          not_worksheet = true;
          return {};
        }
        const auto* tg = get("Target");
        if (!tg) return core::fail(bad_relationship());
        target = *tg;
        return {};
      }));
  if (not_worksheet) return core::fail(PatchError::not_worksheet(sheet));
  if (!matched || !target) return core::fail(bad_relationship());
  // A target with a leading slash counts from the package root, any other from xl/. Both
  // "/xl/worksheets/sheet1.xml" and "worksheets/sheet1.xml" give "xl/worksheets/sheet1.xml".
  std::string name = target->starts_with('/') ? target->substr(1) : "xl/" + *target;
  // The name has to stay below xl/. Refusing dot segments matters here, since "xl/../a.xml" also
  // starts with "xl/".
  if (!name.starts_with("xl/") || name.find_first_of("\\:?#") != std::string::npos ||
      !safe_segments(name)) {
    return core::fail(bad_relationship());
  }
  return name;
}

// Searches for the name followed by =" and returns the raw text up to the next double quote, with
// entities left as they are. A missing attribute or an unclosed value gives nullopt, while an
// empty value gives an empty string.
std::optional<std::string> attr_val(std::string_view text, std::string_view name) {
  std::string key = std::string(name) + "=\"";
  auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  auto from = at + key.size();
  auto quote = text.find('"', from);
  if (quote == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(from, quote - from));
}

// Turns <x:worksheet> and its <x:c> children into <worksheet> and <c>, so that the literal
// searches in this code can find them. Whenever the prefix or its namespace is not clearly the
// expected one, the text comes back unchanged.
std::string normalize_namespaced_xml(std::string_view text, std::string_view root) {
  std::string unchanged(text);
  if (text.find("<" + std::string(root)) != std::string_view::npos) return unchanged;
  auto colon = text.find(":" + std::string(root));
  if (colon == std::string_view::npos) return unchanged;
  auto lt = text.rfind('<', colon);
  if (lt == std::string_view::npos) return unchanged;
  auto prefix = text.substr(lt + 1, colon - lt - 1);
  if (prefix.empty()) return unchanged;
  // The nearest '<' before the match may belong to a tag that only mentions the name in an
  // attribute. A space, '=' or quote in between shows that, and nothing is changed.
  for (char c : prefix) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return unchanged;
  }
  auto tag_end = text.find('>', lt);
  auto root_tag = text.substr(
      lt, tag_end == std::string_view::npos ? std::string_view::npos : tag_end - lt + 1);
  auto ns = attr_val(root_tag, "xmlns:" + std::string(prefix));
  if (!ns || !is_main_namespace(*ns)) return unchanged;
  // `attr_val` on "xmlns" would also match inside "xmlns:x": look for it with a space in front.
  auto default_ns = attr_val(root_tag, " xmlns");
  // With a different default namespace, names stripped of their prefix would move into that
  // namespace and change meaning.
  if (default_ns && *default_ns != *ns) return unchanged;

  std::string out;
  out.reserve(text.size());
  std::string open = "<" + std::string(prefix) + ":";
  std::string close = "</" + std::string(prefix) + ":";
  // Only element names lose the prefix. Prefixed attributes and the xmlns:prefix declaration are
  // copied as they are, so those attributes still resolve.
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, close.size(), close) == 0) {
      out += "</";
      i += close.size();
    } else if (text.compare(i, open.size(), open) == 0) {
      out += "<";
      i += open.size();
    } else {
      out += text[i++];
    }
  }
  // The stripped names need a default namespace, or they would belong to none.
  if (!default_ns) {
    std::string from = "<" + std::string(root);
    auto at = out.find(from);
    if (at != std::string::npos) {
      out.replace(at, from.size(), fmt::format("<{} xmlns=\"{}\"", root, *ns));
    }
  }
  return out;
}

// Reads the letters as a base-26 number without a zero digit, then shifts both parts to 0-based.
// "AB12" gives 1 * 26 + 2 = 28, so column 27 and row 11. Lower-case letters are accepted and the
// limits of the grid are not applied; parse_strict_ref does that.
std::optional<CellRef> parse_ref(std::string_view text) {
  std::size_t i = 0;
  std::uint32_t column = 0;
  while (i < text.size() &&
         ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z'))) {
    // Clearing bit 0x20 turns an ASCII lower-case letter into its upper-case form.
    char up = static_cast<char>(text[i] & ~0x20);
    column = column * 26 + static_cast<std::uint32_t>(up - 'A' + 1);
    ++i;
  }
  if (i == 0 || i == text.size()) return std::nullopt;
  auto number = parse_u32(text.substr(i));
  if (!number) return std::nullopt;
  return CellRef{column - 1, *number - 1};
}

std::optional<CellRef> parse_strict_ref(std::string_view text) {
  std::size_t letters = 0;
  while (letters < text.size() && text[letters] >= 'A' && text[letters] <= 'Z') ++letters;
  std::size_t digits = text.size() - letters;
  // The digit count is tested before text[letters] is read, which keeps that index inside the
  // text.
  if (letters < 1 || letters > 3 || digits < 1 || digits > 7 || text[letters] == '0')
    return std::nullopt;
  for (std::size_t i = letters; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  auto ref = parse_ref(text);
  // The length limits alone let too much through: ZZZ is column 18277 and seven digits reach row
  // 9999999. XFD is column 16383, the last one accepted.
  if (!ref || ref->column >= 16384 || ref->row >= 1048576) return std::nullopt;
  return ref;
}

// Returns the half-open byte range of the whole element, through "/>" for an empty one and through
// "</c>" otherwise. The quote after the reference keeps A1 from matching A10. A start tag that is
// never closed counts as not found.
std::optional<std::pair<std::size_t, std::size_t>> find_cell(std::string_view text,
                                                             std::string_view ref) {
  auto at = find_text(text, fmt::format("<c r=\"{}\"", ref));
  if (at == std::string_view::npos) return std::nullopt;
  auto gt = text.find('>', at);
  if (gt == std::string_view::npos) return std::nullopt;
  if (text[gt - 1] == '/') return std::pair{at, gt + 1};
  auto close = find_text(text, "</c>", gt);
  if (close == std::string_view::npos) return std::nullopt;
  return std::pair{at, close + 4};
}

// Gives what stands between the start tag and "</c>": <c r="A1"><v>5</v></c> yields <v>5</v>. A
// self-closing cell and the empty range passed for a new cell yield an empty string.
std::string cell_content(std::string_view text, std::size_t start, std::size_t end) {
  auto range = text.substr(start, end - start);
  auto gt = range.find('>');
  // The size test comes first because the subtraction below would wrap on a shorter range.
  if (gt == std::string_view::npos || range.size() - gt - 1 < 4 || !range.ends_with("</c>"))
    return {};
  auto inner = range.substr(gt + 1, range.size() - gt - 1 - 4);
  if (inner.empty() || inner.ends_with("/>")) return {};
  return std::string(inner);
}

// Below 1e15 a whole number fits int64 exactly, so the cast loses nothing and 3.0 is written as 3.
// NaN fails the comparison and infinity is too large, so neither reaches the cast.
std::string number_text(double value) {
  if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
    return std::to_string(static_cast<std::int64_t>(value));
  }
  return decimal_text(value);
}

std::string decimal_text(double value) {
  // Fixed notation can be long: the largest double has 309 digits, and 5e-324 takes 326
  // characters. 400 bytes hold either with a sign.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

// Builds the complete replacement element. The style and type arguments are ready attribute texts
// with a leading space, or empty, and go in right after the reference. The range in text is the
// old cell, read only by the patches that keep content. For strings this has a side effect: with a
// table present the text is appended to it.
PatchResult<std::string> render_cell(const CellPatch& patch, std::string_view style,
                                     std::string_view type, std::string_view text,
                                     std::size_t start, std::size_t end, Sst* table) {
  return std::visit(
      [&](const auto& p) -> PatchResult<std::string> {
        using P = std::decay_t<decltype(p)>;
        // The style survives, but the type goes away with the content it described.
        if constexpr (std::is_same_v<P, ClearContents>) {
          return fmt::format("<c r=\"{}\"{}></c>", p.ref, style);
        } else if constexpr (std::is_same_v<P, SetValue> || std::is_same_v<P, SetString>) {
          std::string_view str;
          if constexpr (std::is_same_v<P, SetValue>) {
            if (const auto* d = std::get_if<double>(&p.value)) {
              // Infinity and NaN have no numeric form in a cell, so they are refused before any
              // text is built.
              if (!std::isfinite(*d))
                return core::fail(PatchError::unsupported("invalid number value"));
              return fmt::format("<c r=\"{}\"{}><v>{}</v></c>", p.ref, style, number_text(*d));
            }
            if (const auto* b = std::get_if<bool>(&p.value)) {
              return fmt::format("<c r=\"{}\"{} t=\"b\"><v>{}</v></c>", p.ref, style, *b ? 1 : 0);
            }
            str = std::get<std::string>(p.value);
          } else {
            str = p.text;
          }
          // With a table the cell holds only the index of the appended entry. Without one the text
          // stands in the cell itself and has to be escaped here.
          if (table) {
            auto index = table->append(str);
            return fmt::format("<c r=\"{}\"{} t=\"s\"><v>{}</v></c>", p.ref, style, index);
          }
          return fmt::format("<c r=\"{}\"{} t=\"inlineStr\"><is><t>{}</t></is></c>", p.ref, style,
                             escape_xml(str));
        } else if constexpr (std::is_same_v<P, SetFormula>) {
          // The file format stores formulas without the leading equals sign, so "=A1+B1" is
          // written as A1+B1. One sign is removed at most.
          std::string_view f = p.formula;
          if (f.starts_with('=')) f.remove_prefix(1);
          return fmt::format("<c r=\"{}\"{}><f>{}</f><v>{}</v></c>", p.ref, style, escape_xml(f),
                             escape_xml(p.cache));
        } else if constexpr (std::is_same_v<P, SetStyle>) {
          // The mirror image of a value patch: type and content are carried over, and the old
          // style attribute is replaced by the new index.
          return fmt::format("<c r=\"{}\" s=\"{}\"{}>{}</c>", p.ref, p.style_index, type,
                             cell_content(text, start, end));
        } else if constexpr (std::is_same_v<P, SetType>) {
          // Number is the default cell type, so no t attribute is needed. The cell is written with
          // an empty body.
          if (p.type == "n") return fmt::format("<c r=\"{}\"{}></c>", p.ref, style);
          auto content = cell_content(text, start, end);
          if (p.type == "b" || p.type == "d" || p.type == "s") {
            return fmt::format("<c r=\"{}\"{} t=\"{}\">{}</c>", p.ref, style, p.type, content);
          }
          if (p.type == "inlineStr") {
            // An inline string cannot refer to the table, so the index in <v> is exchanged for the
            // text it stands for, escaped again. An index outside the table leaves the content as
            // it was.
            if (table && content.find("<v>") != std::string::npos) {
              auto index = sst_index_from_content(content);
              if (index && *index < table->entries.size()) {
                content = "<is><t>" + escape_xml(table->texts[*index]) + "</t></is>";
              }
            }
            return fmt::format("<c r=\"{}\"{} t=\"inlineStr\">{}</c>", p.ref, style, content);
          }
          return core::fail(PatchError::unsupported("invalid set_type value: " + p.type));
        } else if constexpr (std::is_same_v<P, SetHorizontalAlign>) {
          // apply_patches sends alignment, format and sheet patches elsewhere. These branches
          // answer a direct call with an error, since the work needs more than one cell's text.
          return core::fail(PatchError::unsupported("alignment patch requires package context"));
        } else if constexpr (std::is_same_v<P, InsertSheet>) {
          return core::fail(PatchError::unsupported("worksheet operation used as cell patch"));
        } else {
          return core::fail(PatchError::unsupported("format patch requires package context"));
        }
      },
      patch);
}

namespace {

// The style and type attribute texts of an existing cell's start tag.
std::pair<std::string, std::string> cell_attributes(std::string_view cell) {
  // Cuts the start tag at spaces and keeps the first s and the first t attribute: <c r="B2" s="3"
  // t="s"> gives the texts s="3" and t="s", each with one space in front.
  auto gt = cell.find('>');
  auto tag = cell.substr(0, gt);
  // Otherwise the last attribute of a self-closing cell would end in a slash and fail the quote
  // test below.
  if (tag.ends_with('/')) tag.remove_suffix(1);
  std::string style, type;
  bool style_seen = false, type_seen = false;
  std::size_t at = 0;
  while (at <= tag.size()) {
    auto space = tag.find(' ', at);
    auto piece =
        tag.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at);
    // The prefix and closing quote take four characters, so a longer piece has at least one
    // character of value. A value that is not a 32-bit number is dropped, and the cell then has no
    // style.
    if (!style_seen && piece.starts_with("s=\"") && piece.size() > 4 && piece.ends_with('"')) {
      style_seen = true;
      if (auto v = parse_u32(piece.substr(3, piece.size() - 4)))
        style = fmt::format(" s=\"{}\"", *v);
    }
    if (!type_seen && piece.starts_with("t=\"") && piece.size() >= 4 && piece.ends_with('"')) {
      type_seen = true;
      type = fmt::format(" t=\"{}\"", piece.substr(3, piece.size() - 4));
    }
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  return {style, type};
}

// Where a row that begins at `row_at` ends: past its own "/>" when it is
// self-closing, else past its "</row>".
std::optional<std::size_t> row_end(std::string_view text, std::size_t row_at) {
  auto gt = text.find('>', row_at);
  if (gt == std::string_view::npos) return std::nullopt;
  if (text[gt - 1] == '/') return gt + 1;
  auto close = text.find("</row>", gt);
  if (close == std::string_view::npos) return std::nullopt;
  return close + 6;
}

}  // namespace

// All checks and the rendering come before commit, which is the only place the part's bytes
// change. An existing cell is replaced whole; a missing one is rendered without style or type and
// inserted in order.
PatchStatus edit_cell(Parts& parts, const CellPatch& patch, Sst* table) {
  std::uint32_t sheet = std::visit([](const auto& p) { return p.sheet; }, patch);
  std::string ref = std::visit(
      [](const auto& p) -> std::string {
        // The requires test lets one visitor serve records that have no ref member; those give an
        // empty reference.
        if constexpr (requires { p.ref; }) return p.ref;
        return {};
      },
      patch);
  auto name = OSTREL_TRY(worksheet_part(parts, sheet));
  Part* part = find_part(parts, name);
  if (!part) return core::fail(PatchError::cell_not_found(ref, sheet));
  if (!core::is_valid_utf8(part->bytes))
    return core::fail(PatchError::zip("invalid utf-8 sequence in worksheet part"));
  // Checked before the cell is looked up, so an index beyond the existing cell formats never gets
  // into the sheet.
  if (const auto* s = std::get_if<SetStyle>(&patch)) {
    auto count = OSTREL_TRY(cell_formats::cell_format_count(parts));
    if (s->style_index >= count)
      return core::fail(PatchError::unsupported("style index out of range"));
  }
  // Most parts need no prefix removal: they are then edited in place.
  std::optional<std::string> normalized;
  if (find_text(part->bytes, "<worksheet") == std::string::npos) {
    normalized = normalize_namespaced_xml(part->bytes, "worksheet");
  }
  std::string_view text =
      normalized ? std::string_view(*normalized) : std::string_view(part->bytes);
  // The one change of the part: `with` in place of [start, end) of `text`.
  auto commit = [&](std::size_t start, std::size_t end, const std::string& with) -> PatchStatus {
    // The offsets refer to the normalized text when there is one, so it has to become the part's
    // bytes before the splice. From here on the text view no longer holds, which is why each path
    // returns straight after commit.
    if (normalized) part->bytes = std::move(*normalized);
    part->bytes.replace(start, end - start, with);
    return {};
  };

  auto found = find_cell(text, ref);
  // Clearing a cell that is not there succeeds without checking the reference. The empty commit
  // inserts nothing, but still stores the text with its prefix removed if that was done.
  if (!found && std::holds_alternative<ClearContents>(patch)) return commit(0, 0, "");
  if (found) {
    auto [start, end] = *found;
    auto cell = text.substr(start, end - start);
    // Cells of a shared formula depend on one another through the master, so replacing one could
    // break the others. The refusal holds for every patch kind that gets here, a style change
    // included.
    if (cell.find("<f") != std::string_view::npos &&
        cell.find("t=\"shared\"") != std::string_view::npos) {
      return core::fail(PatchError::unsupported(
          fmt::format("shared formula master {}（共享公式区域编辑暂不支持写回）", ref)));
    }
    auto [style, type] = cell_attributes(cell);
    auto rendered = OSTREL_TRY(render_cell(patch, style, type, text, start, end, table));
    return commit(start, end, rendered);
  }

  // A new cell: its reference must name a real cell of the grid.
  auto cell_ref = parse_strict_ref(ref);
  // Tells two failures apart. Text that is no reference at all is reported as a cell not found,
  // while one that can be read but is not valid in the grid, such as "a1" or "XFE1", is an invalid
  // reference.
  if (!cell_ref) {
    if (!parse_ref(ref)) return core::fail(PatchError::cell_not_found(ref, sheet));
    return core::fail(PatchError::unsupported("invalid cell reference"));
  }
  // A string appended for a cell that then cannot be placed is taken back.
  std::optional<Sst::Mark> mark;
  // Has to be taken before render_cell, which is where the append happens.
  if (table) mark = table->mark();
  auto not_found = [&] {
    if (mark) table->restore(*mark);
    return core::fail(PatchError::cell_not_found(ref, sheet));
  };
  auto rendered = OSTREL_TRY(render_cell(patch, "", "", "", 0, 0, table));
  // Rows are numbered from 1 in the file: B7 has row 6 in the parsed reference and is looked up as
  // row 7.
  std::uint32_t n = cell_ref->row + 1;
  std::string open = row_open(n);
  auto row_at = find_text(text, open);
  if (row_at != std::string::npos) {
    auto gt = text.find('>', row_at);
    if (gt == std::string::npos) return not_found();
    // The replaced range is exactly the two characters "/>", so the row's own attributes stay.
    if (text[gt - 1] == '/') {
      // A row written as an empty-element tag is opened around the new cell.
      return commit(gt - 1, gt + 1, ">" + rendered + "</row>");
    } else {
      auto close = find_text(text, "</row>", gt);
      if (close == std::string::npos) return not_found();
      // Starts right after the row's start tag and moves behind each cell with a lower column. For
      // C3 in a row holding B3 and D3 it stops behind B3: column 1 is below 2, column 3 is not.
      std::size_t insert_at = gt + 1;
      std::size_t scan = gt + 1;
      const std::string cell_open = "<c r=\"";
      while (true) {
        auto hit = text.find(cell_open, scan);
        // A hit at or beyond the row's end tag belongs to a later row.
        if (hit == std::string::npos || hit >= close) break;
        auto q = text.find('"', hit + cell_open.size());
        if (q == std::string::npos || q > close) break;
        auto other =
            std::string_view(text).substr(hit + cell_open.size(), q - hit - cell_open.size());
        auto other_ref = parse_ref(other);
        // The cell met here is the one to step over, so its end is looked for from here.
        auto other_cell = find_cell(text.substr(hit), other);
        // A cell that is not to the left, or whose reference cannot be read, only moves the scan
        // on. The insertion point stays behind the last cell known to be further left.
        if (other_ref && other_ref->column < cell_ref->column && other_cell) {
          scan = hit + other_cell->second;
          insert_at = hit + other_cell->second;
        } else {
          scan = hit + cell_open.size();
        }
      }
      return commit(insert_at, insert_at, rendered);
    }
  } else {
    auto data = text.find("<sheetData>");
    std::string new_row = fmt::format("<row r=\"{}\">{}</row>", n, rendered);
    if (data == std::string::npos) {
      // An empty sheetData written as an empty-element tag gets the row as its body.
      auto empty = text.find("<sheetData/>");
      // With no sheetData in either form there is no place for a row, and the string appended for
      // it is taken back.
      if (empty == std::string::npos) return not_found();
      return commit(empty, empty + 12, "<sheetData>" + new_row + "</sheetData>");
    } else {
      // Steps over whole rows while their numbers are lower. With rows 1, 2 and 5 present, a new
      // row 4 goes behind row 2, as 5 ends the walk. With no rows it goes directly after the
      // sheetData start tag.
      std::size_t insert_at = data + 11;
      const std::string any_row = "<row r=\"";
      while (true) {
        auto hit = find_text(text, any_row, insert_at);
        if (hit == std::string::npos) break;
        auto q = text.find('"', hit + any_row.size());
        if (q == std::string::npos) break;
        auto value = parse_u32(
            std::string_view(text).substr(hit + any_row.size(), q - hit - any_row.size()));
        // An unreadable or zero row number also ends the walk, and the new row goes in before that
        // row.
        if (!value || *value == 0 || *value >= n) break;
        auto after = row_end(text, hit);
        if (!after) break;
        insert_at = *after;
      }
      return commit(insert_at, insert_at, new_row);
    }
  }
}

}  // namespace ostrel::tabra::xlsx
