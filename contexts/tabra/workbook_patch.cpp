/*
 * Applies a list of patches to one unpacked copy of the package, in list order, so a later patch
 * sees what an earlier one did. The shared string table is parsed once and held beside the parts;
 * cell edits add to it in memory, and it is written into its part before a format, font or
 * alignment patch and again before packing. After the last patch the calculation chain is removed
 * and the workbook part is made to ask for a full recalculation. A failed patch returns at once,
 * and the half-edited copy is dropped with it.
 */
#include "contexts/tabra/workbook_patch.hpp"

#include <optional>

#include "contexts/tabra/cell_formats.hpp"
#include "contexts/tabra/fonts.hpp"
#include "contexts/tabra/package.hpp"
#include "contexts/tabra/shared_strings.hpp"
#include "contexts/tabra/sheets.hpp"
#include "contexts/tabra/worksheet_cells.hpp"
#include "contexts/tabra/xml_reader.hpp"
#include "platform/core/text.hpp"

namespace ostrel::tabra::xlsx {

namespace {

// Walks the text one decoded scalar at a time and accepts only characters XML 1.0 allows. Tab,
// line feed and carriage return pass, while 0x1F, surrogates, U+FFFE and broken UTF-8 fail. Such
// characters cannot be written even as escapes, so they have to be stopped before rendering. Empty
// text passes.
bool xml_text_ok(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = core::decode_utf8_at(s, i);
    char32_t c = d.scalar;
    if (!d.valid) return false;
    bool ok = c == 0x9 || c == 0xA || c == 0xD ||
              (c >= 0x20 && c <= 0xFFFD && !(c >= 0xD800 && c <= 0xDFFF)) ||
              (c >= 0x10000 && c <= 0x10FFFF);
    if (!ok) return false;
    i += d.length;
  }
  return true;
}

// Recurses through arrays and objects. Iterating an object yields its values, so keys are not
// checked, and numbers, booleans and null pass.
bool strings_ok(const core::Json& v) {
  if (v.is_string()) return xml_text_ok(v.get_ref<const std::string&>());
  if (v.is_array() || v.is_object()) {
    for (const auto& e : v) {
      if (!strings_ok(e)) return false;
    }
  }
  return true;
}

// Does nothing while the table is absent or unchanged, which leaves the original bytes of the part
// alone. The changed flag is not cleared here, so later calls serialize the table again.
void write_back(Parts& parts, const std::optional<Sst>& table) {
  if (!table || !table->changed) return;
  if (Part* p = find_part(parts, "xl/sharedStrings.xml")) p->bytes = table->to_xml();
}

// Copies text and tags through and leaves out each tag that mentions calcChain. A '<' with no '>'
// after it ends the scan, and the rest is copied as it stands.
std::string drop_calc_chain_relationships(std::string_view rels) {
  std::string text = core::utf8_lossy(rels);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto lt = text.find('<', i);
    if (lt == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    out.append(text, i, lt - i);
    auto gt = text.find('>', lt);
    if (gt == std::string::npos) {
      out.append(text, lt, std::string::npos);
      break;
    }
    auto tag = std::string_view(text).substr(lt, gt - lt + 1);
    if (tag.find("calcChain") == std::string_view::npos) out += tag;
    i = gt + 1;
  }
  return out;
}

// Takes one complete start or empty tag. An existing fullCalcOnLoad value is overwritten,
// otherwise the attribute goes in just before the tag's end: <calcPr calcId="5"/> becomes <calcPr
// calcId="5" fullCalcOnLoad="1"/>.
std::string mark_calc_tag(std::string tag) {
  if (auto at = tag.find("fullCalcOnLoad"); at != std::string::npos) {
    auto q = tag.find("fullCalcOnLoad=\"", at);
    if (q != std::string::npos) {
      auto open = q + 16;
      auto close = tag.find('"', open);
      if (close != std::string::npos) tag.replace(open, close - open, "1");
    }
  } else if (tag.ends_with("/>")) {
    tag.replace(tag.size() - 2, 2, " fullCalcOnLoad=\"1\"/>");
  } else {
    tag.replace(tag.size() - 1, 1, " fullCalcOnLoad=\"1\">");
  }
  if (auto m = tag.find("calcMode=\"manual\""); m != std::string::npos)
    tag.replace(m, 17, "calcMode=\"auto\"");
  return tag;
}

}  // namespace

std::string request_full_calculation(std::string_view workbook) {
  std::string text = core::utf8_lossy(workbook);
  // calcPr must come before these children of the workbook root.
  static const std::string_view later[] = {"oleSize",        "customWorkbookViews", "pivotCaches",
                                           "smartTagPr",     "smartTagTypes",       "webPublishing",
                                           "fileRecoveryPr", "webPublishObjects",   "extLst"};
  // The reader runs over the same string that is spliced below, so its tag offsets can be used
  // directly.
  xml::Reader reader(text);
  std::string root_prefix;
  std::optional<std::pair<std::size_t, std::size_t>> calc;
  std::optional<std::size_t> insert_at;
  bool well_formed = true;
  while (true) {
    auto tag = reader.next();
    if (!tag) {
      well_formed = false;
      break;
    }
    if (!*tag) break;
    const auto& t = **tag;
    std::size_t depth = reader.depth();
    if (t.kind == xml::Tag::Kind::start && depth == 1) {
      root_prefix = std::string(xml::split_qname(t.qname).first);
      if (!root_prefix.empty()) root_prefix += ':';
      continue;
    }
    // Depth is taken after the tag was read: an empty child leaves it at 1, while a child's start
    // tag has already raised it to 2.
    bool child_of_root = (t.kind == xml::Tag::Kind::empty && depth == 1) ||
                         (t.kind == xml::Tag::Kind::start && depth == 2);
    if (child_of_root && t.local == "calcPr" && !calc) calc = std::pair{t.start, t.end};
    if (child_of_root && !insert_at &&
        std::find(std::begin(later), std::end(later), t.local) != std::end(later)) {
      insert_at = t.start;
    }
    // With none of the later siblings present, the element goes last, right before the root's end
    // tag.
    if (t.kind == xml::Tag::Kind::end && depth == 0 && !insert_at) insert_at = t.start;
  }
  if (well_formed && calc) {
    auto [s, e] = *calc;
    return text.substr(0, s) + mark_calc_tag(text.substr(s, e - s)) + text.substr(e);
  }
  if (well_formed && insert_at) {
    return text.substr(0, *insert_at) + "<" + root_prefix +
           "calcPr calcMode=\"auto\" fullCalcOnLoad=\"1\"/>" + text.substr(*insert_at);
  }
  // A workbook this reader cannot follow is left as it was.
  return text;
}

PatchResult<std::string> apply_patches(std::string_view package,
                                       const std::vector<CellPatch>& patches) {
  if (patches.empty()) return std::string(package);
  // Checking the serialized form covers the strings of all patch kinds in one walk, before the
  // package is even unpacked.
  if (!strings_ok(serialize_list(patches))) {
    return core::fail(PatchError::unsupported("patch contains invalid XML 1.0 text"));
  }
  auto parts = OSTREL_TRY(unpack(package));

  // Stays empty when the package has no shared strings part; edit_cell then gets a null table and
  // strings are written inline.
  std::optional<Sst> table;
  if (const Part* sst = find_part(parts, "xl/sharedStrings.xml")) {
    if (!core::is_valid_utf8(sst->bytes)) {
      return core::fail(PatchError::zip("invalid utf-8 sequence in shared strings part"));
    }
    table = Sst::parse(normalize_namespaced_xml(sst->bytes, "sst"));
  }

  for (const auto& patch : patches) {
    PatchStatus status = std::visit(
        [&](const auto& p) -> PatchStatus {
          using P = std::decay_t<decltype(p)>;
          // The format and font handlers receive only the parts, so strings appended so far must
          // be in the part before they run.
          if constexpr (std::is_same_v<P, SetCellFormat>) {
            write_back(parts, table);
            return cell_formats::apply(parts, p.sheet, p.ref, p.format);
          } else if constexpr (std::is_same_v<P, SetFont>) {
            write_back(parts, table);
            return fonts::apply(parts, p.sheet, p.ref, p.font);
          } else if constexpr (std::is_same_v<P, SetHorizontalAlign>) {
            write_back(parts, table);
            return fonts::apply_horizontal_align(parts, p.sheet, p.ref, p.horizontal);
          } else if constexpr (std::is_same_v<P, SetRowHeight>) {
            return cell_formats::layout(parts, p.sheet, p.ref, p.custom_height, false, p.height_pt,
                                        0);
          } else if constexpr (std::is_same_v<P, SetColumnWidth>) {
            return cell_formats::layout(parts, p.sheet, p.ref, std::nullopt, true, 0, p.width);
          } else if constexpr (std::is_same_v<P, InsertSheet>) {
            return sheets::insert(parts, p.sheet, p.name, p.copy_from);
          } else {
            return edit_cell(parts, patch, table ? &*table : nullptr);
          }
        },
        patch);
    if (!status) return core::fail(std::move(status).error());
  }

  // The part and the relationship naming it go together, since a relationship left behind would
  // point to nothing.
  std::erase_if(parts, [](const Part& p) { return p.name == "xl/calcChain.xml"; });
  if (Part* rels = find_part(parts, "xl/_rels/workbook.xml.rels")) {
    rels->bytes = drop_calc_chain_relationships(rels->bytes);
  }
  if (Part* workbook = find_part(parts, "xl/workbook.xml")) {
    workbook->bytes = request_full_calculation(workbook->bytes);
  }
  // Must come before pack: edited cells already hold indexes of appended strings that so far may
  // exist only in memory.
  write_back(parts, table);
  return pack(parts);
}

}  // namespace ostrel::tabra::xlsx
