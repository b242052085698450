/*
 * Finds a worksheet cell and the format in effect for it, and points the cell at a new or reused
 * entry in the style tables. Both patch functions follow the same path: locate the cell, read the
 * style sheet, render a changed `xf` from the base one, and hand it to store. Nodes hold offsets
 * into the text they were parsed from, so a tree and its text have to be kept together and
 * unmodified until the new text is built. The parts are replaced at the end of store, after the
 * steps that can fail.
 */
#include "contexts/tabra/fonts.hpp"

#include <fmt/format.h>

#include "contexts/tabra/xml_reader.hpp"

namespace ostrel::tabra::xlsx::fonts {

using namespace cell_formats;

namespace {

PatchError fail_with(std::string_view message) { return PatchError::format(message); }

// A missing attribute, unparsable text and a value above 32 bits all give no value, so callers can
// skip such an entry with one test.
std::optional<std::uint32_t> u32_text(const std::string* v) {
  if (!v) return std::nullopt;
  auto n = parse_unsigned(*v);
  if (!n || *n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// Lets a stored reference such as $B$3 match the plain B3.
std::string without_dollars(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '$') out += c;
  }
  return out;
}

}  // namespace

PatchResult<CellTarget> locate(const Parts& parts, std::uint32_t sheet, std::string_view ref,
                               bool rich_checks) {
  auto at = parse_strict_ref(ref);
  if (!at) return core::fail(fail_with("invalid cell reference"));
  CellTarget target;
  target.ref = std::string(ref);
  target.at = *at;
  target.part = OSTREL_TRY(worksheet_part(parts, sheet));
  target.text = OSTREL_TRY(cell_formats::text(parts, target.part));
  // The row, cell and sheet_data pointers set below point into this tree, and its offsets refer to
  // target.text.
  target.root = OSTREL_TRY(parse(target.text));
  const Node& root = target.root;
  if (root.local != "worksheet" || !is_main_namespace(root.ns)) {
    return core::fail(fail_with("invalid worksheet namespace"));
  }
  target.sheet_data = OSTREL_TRY(child(root, "sheetData"));
  // Parsed rows count from zero and the file counts from one: row 4 is looked up as "5".
  std::string row_number = std::to_string(at->row + 1);
  for (const Node* row : children_named(*target.sheet_data, "row")) {
    if (const auto* r = row->attribute("r"); r && *r == row_number) {
      target.row = row;
      break;
    }
  }
  if (target.row) {
    for (const Node* c : children_named(*target.row, "c")) {
      // A cell without an `r` attribute is not matched by its position; it is passed over.
      if (const auto* r = c->attribute("r"); r && without_dollars(*r) == ref) {
        target.cell = c;
        break;
      }
    }
  }
  if (rich_checks && target.cell) {
    const Node& cell = *target.cell;
    for (const Node* is : children_named(cell, "is")) {
      // An inline string with `r` children has runs with their own formatting, which a change to
      // the cell font would not reach.
      if (!children_named(*is, "r").empty())
        return core::fail(fail_with("inline rich-text font overrides"));
    }
    // For type "s" the cell value is an index into the shared string table, so the runs have to be
    // looked for there.
    if (const auto* t = cell.attribute("t"); t && *t == "s") {
      auto sst_text = OSTREL_TRY(cell_formats::text(parts, "xl/sharedStrings.xml"));
      auto sst = OSTREL_TRY(parse(sst_text));
      auto v = children_named(cell, "v");
      if (v.empty()) return core::fail(fail_with("missing shared string index"));
      auto raw = std::string(body(target.text, *v.front()));
      // Whitespace around the index is dropped, so " 7\n" reads as 7; a value of whitespace alone
      // becomes an empty string.
      auto first = raw.find_first_not_of(" \t\r\n");
      auto last = raw.find_last_not_of(" \t\r\n");
      std::string trimmed = first == std::string::npos ? "" : raw.substr(first, last - first + 1);
      auto n = parse_unsigned(trimmed);
      if (!n) return core::fail(fail_with("invalid shared string index"));
      if (*n >= sst.children.size()) return core::fail(fail_with("shared string out of range"));
      const Node& entry = sst.children[static_cast<std::size_t>(*n)];
      // A string table in a different namespace from the worksheet is refused with the same
      // message as an entry with runs.
      if (sst.ns != root.ns || !children_named(entry, "r").empty()) {
        return core::fail(fail_with("shared rich-text font overrides"));
      }
    }
  }
  // A6: the format the cell shows now.
  if (target.cell && target.cell->attribute("s")) {
    target.format_index = OSTREL_TRY(index(target.cell->attributes, "s"));
  } else if (const auto* cf = target.row ? target.row->attribute("customFormat") : nullptr;
             cf && (*cf == "1" || *cf == "true")) {
    target.format_index = OSTREL_TRY(index(target.row->attributes, "s"));
  } else {
    auto cols = children_named(root, "cols");
    bool covered = false;
    if (!cols.empty()) {
      std::uint32_t column = at->column + 1;
      for (const Node* col : children_named(*cols.front(), "col")) {
        auto lo = u32_text(col->attribute("min"));
        auto hi = u32_text(col->attribute("max"));
        // Column numbers in the file count from one and both ends are included: column D has index
        // 3, becomes 4, and is covered by min 2 and max 5.
        if (!lo || !hi || *lo > column || *hi < column) continue;
        // The loop goes on after a hit in order to notice a second covering entry, which would
        // make the style ambiguous.
        if (covered) return core::fail(fail_with("overlapping column styles"));
        covered = true;
        target.format_index = OSTREL_TRY(index(col->attributes, "style"));
      }
    }
  }
  return target;
}

// Re-renders the smallest element that already exists (the cell, else its row, else sheetData) and
// splices it into the worksheet text. The target must still hold the text and tree that locate
// produced.
std::string write_format_index(const CellTarget& t, std::size_t format_index) {
  const Node* replaced = nullptr;
  std::string rendered;
  if (t.cell) {
    Attributes attrs = t.cell->attributes;
    attrs["s"] = std::to_string(format_index);
    rendered = render(t.text, *t.cell, attrs, body(t.text, *t.cell));
    replaced = t.cell;
  } else {
    // The new element has no prefix, so it declares the worksheet namespace itself; otherwise it
    // would fall outside that namespace in a file that uses prefixes.
    std::string cell =
        fmt::format("<c r=\"{}\" s=\"{}\" xmlns=\"{}\"/>", t.ref, format_index, t.root.ns);
    if (t.row) {
      std::string row_body(body(t.text, *t.row));
      std::size_t point = row_body.size();
      for (const Node* c : children_named(*t.row, "c")) {
        const auto* r = c->attribute("r");
        auto other = r ? parse_ref(*r) : std::nullopt;
        // Cells must stay in column order, so the new one goes before the first cell further
        // right, or at the end if there is none. With A3 and D3 present, B3 lands before D3. Cells
        // without a readable reference are passed over.
        if (other && other->column > t.at.column) {
          // Node offsets count from the start of the worksheet text, while the insertion is made
          // in the row body, hence the subtraction.
          point = c->start - t.row->body_start;
          break;
        }
      }
      row_body.insert(point, cell);
      rendered = render(t.text, *t.row, t.row->attributes, row_body);
      replaced = t.row;
    } else {
      std::string row =
          fmt::format("<row r=\"{}\" xmlns=\"{}\">{}</row>", t.at.row + 1, t.root.ns, cell);
      std::string data_body(body(t.text, *t.sheet_data));
      std::size_t point = data_body.size();
      for (const Node* r : children_named(*t.sheet_data, "row")) {
        auto n = u32_text(r->attribute("r"));
        // Rows are kept in ascending order in the same way: a new row 5 goes between rows 3 and 8.
        if (n && *n > t.at.row + 1) {
          point = r->start - t.sheet_data->body_start;
          break;
        }
      }
      data_body.insert(point, row);
      rendered = render(t.text, *t.sheet_data, t.sheet_data->attributes, data_body);
      replaced = t.sheet_data;
    }
  }
  return t.text.substr(0, replaced->start) + rendered + t.text.substr(replaced->end);
}

PatchResult<StyleSheet> read_style_sheet(const Parts& parts, std::string_view worksheet_ns) {
  StyleSheet s;
  s.part = OSTREL_TRY(styles_part(parts));
  s.text = OSTREL_TRY(cell_formats::text(parts, s.part));
  s.root = OSTREL_TRY(parse(s.text));
  // Entries rendered for one part are tied to the namespace of the other, so a workbook that mixes
  // main namespaces is refused.
  if (s.root.local != "styleSheet" || s.root.ns != worksheet_ns) {
    return core::fail(fail_with("invalid style namespace"));
  }
  return s;
}

namespace {

// The cellXfs table with every child an `xf`, and the base format.
PatchResult<std::pair<const Node*, const Node*>> base_format(const StyleSheet& s,
                                                             std::size_t format_index) {
  // The returned pointers point into `s`, so the style sheet must outlive them.
  const Node* xfs = OSTREL_TRY(child(s.root, "cellXfs"));
  for (const auto& c : xfs->children) {
    if (c.local != "xf" || c.ns != s.root.ns)
      return core::fail(fail_with("unknown style table child"));
  }
  if (format_index >= xfs->children.size()) return core::fail(fail_with("cell style out of range"));
  return std::pair{xfs, &xfs->children[format_index]};
}

}  // namespace

PatchStatus store(Parts& parts, const StyleSheet& styles, const Node& cell_xfs,
                  const CellTarget& target, std::string_view new_xf, Edits edits) {
  // This adds the `xf` edit to the same list as the caller's edits, so it has to run before the
  // list is applied. The index it returns is the one the cell will refer to.
  auto xf_index = OSTREL_TRY(append_component(styles.text, cell_xfs, new_xf, edits));
  std::string new_styles = apply_edits(styles.text, std::move(edits));
  std::string new_sheet = write_format_index(target, xf_index);
  // Both new texts are complete by now, so neither part is replaced while the other could still
  // fail to build.
  replace(parts, styles.part, std::move(new_styles));
  replace(parts, target.part, std::move(new_sheet));
  return {};
}

PatchStatus apply(Parts& parts, std::uint32_t sheet, std::string_view cell, const FontPatch& font) {
  if (!font.bold && !font.italic && !font.strike) return core::fail(fail_with("empty font delta"));
  auto target = OSTREL_TRY(locate(parts, sheet, cell, true));
  auto styles = OSTREL_TRY(read_style_sheet(parts, target.root.ns));
  const Node* fonts = OSTREL_TRY(child(styles.root, "fonts"));
  const Node* xfs = OSTREL_TRY(child(styles.root, "cellXfs"));
  // fontId is a position in this table, so a foreign child would make the index point at the wrong
  // font.
  for (const auto& c : fonts->children) {
    if (c.local != "font" || c.ns != styles.root.ns)
      return core::fail(fail_with("unknown style table child"));
  }
  auto [table, base] = OSTREL_TRY(base_format(styles, target.format_index));
  (void)table;
  // Only an explicit "0" or "false" is refused; a missing applyFont is accepted.
  if (const auto* af = base->attribute("applyFont"); af && (*af == "0" || *af == "false")) {
    return core::fail(fail_with("inherited font is not supported"));
  }
  auto font_index = OSTREL_TRY(index(base->attributes, "fontId"));
  if (font_index >= fonts->children.size()) return core::fail(fail_with("font out of range"));
  const Node& base_font = fonts->children[font_index];
  if (!base_font.qname.ends_with("font")) return core::fail(fail_with("font tag"));
  // Cutting the four letters of "font" leaves the prefix with its colon: "x:font" gives "x:", and
  // plain "font" gives an empty prefix.
  std::string pfx = base_font.qname.substr(0, base_font.qname.size() - 4);

  Edits font_edits;
  std::string addition;
  const std::pair<std::string_view, const std::optional<bool>*> flags[] = {
      {"b", &font.bold}, {"i", &font.italic}, {"strike", &font.strike}};
  for (const auto& [name, value] : flags) {
    if (!*value) continue;
    auto found = children_named(base_font, name);
    if (found.size() > 1) return core::fail(fail_with("duplicate font flag"));
    std::string flag = fmt::format("<{}{} val=\"{}\"/>", pfx, name, **value ? "1" : "0");
    if (found.size() == 1) {
      const Node& f = *found.front();
      // The old flag element is replaced as a whole, so one with children or with attributes other
      // than `val` is refused rather than losing them.
      bool simple = f.children.empty();
      for (const auto& [attr, v] : f.attributes) simple = simple && attr == "val";
      if (!simple) return core::fail(fail_with("complex font flag"));
      // These edits apply to the font body alone, so positions are made relative to it. The later
      // `edits` list counts from the start of the whole style text, and the two must not be mixed.
      font_edits.push_back({f.start - base_font.body_start, f.end - base_font.body_start, flag});
    } else {
      addition += flag;
    }
  }
  // Flags the font already had are replaced in place; the others are added after the rest of the
  // body.
  std::string font_body =
      apply_edits(body(styles.text, base_font), std::move(font_edits)) + addition;
  std::string new_font = render(styles.text, base_font, base_font.attributes, font_body);

  Edits edits;
  auto new_font_index = OSTREL_TRY(append_component(styles.text, *fonts, new_font, edits));
  Attributes attrs = base->attributes;
  attrs["fontId"] = std::to_string(new_font_index);
  attrs["applyFont"] = "1";
  std::string new_xf = render(styles.text, *base, attrs, body(styles.text, *base));
  return store(parts, styles, *xfs, target, new_xf, std::move(edits));
}

PatchStatus apply_horizontal_align(Parts& parts, std::uint32_t sheet, std::string_view cell,
                                   std::string_view horizontal) {
  static const std::string_view allowed[] = {"general", "left",    "center",
                                             "right",   "justify", "distributed"};
  if (std::find(std::begin(allowed), std::end(allowed), horizontal) == std::end(allowed)) {
    return core::fail(fail_with("invalid horizontal alignment"));
  }
  // Alignment belongs to the cell and not to text runs, so cells with rich text are accepted.
  auto target = OSTREL_TRY(locate(parts, sheet, cell, false));
  auto styles = OSTREL_TRY(read_style_sheet(parts, target.root.ns));
  auto [xfs, base] = OSTREL_TRY(base_format(styles, target.format_index));
  if (const auto* aa = base->attribute("applyAlignment"); aa && (*aa == "0" || *aa == "false")) {
    return core::fail(fail_with("inherited alignment is not supported"));
  }
  auto alignments = children_named(*base, "alignment");
  if (alignments.size() > 1) return core::fail(fail_with("duplicate alignment"));
  if (!base->qname.ends_with("xf")) return core::fail(fail_with("xf tag"));
  std::string pfx = base->qname.substr(0, base->qname.size() - 2);

  std::string xf_body(body(styles.text, *base));
  if (alignments.size() == 1) {
    const Node& a = *alignments.front();
    Attributes attrs = a.attributes;
    // "general" is the default, so it is expressed by removing the attribute; the other alignment
    // settings stay.
    if (horizontal == "general") attrs.erase("horizontal");
    else attrs["horizontal"] = std::string(horizontal);
    xf_body.replace(a.start - base->body_start, a.end - a.start,
                    render(styles.text, a, attrs, body(styles.text, a)));
  } else if (horizontal != "general") {
    std::size_t point = xf_body.size();
    for (const auto& c : base->children) {
      // The schema wants alignment before protection and extLst, so the new element goes in front
      // of the first of these, or at the end if neither exists.
      if (c.ns == base->ns && (c.local == "protection" || c.local == "extLst")) {
        point = c.start - base->body_start;
        break;
      }
    }
    xf_body.insert(point, fmt::format("<{}alignment horizontal=\"{}\"/>", pfx, horizontal));
  }
  Attributes attrs = base->attributes;
  attrs["applyAlignment"] = "1";
  std::string new_xf = render(styles.text, *base, attrs, xf_body);
  // The edit list starts out empty because alignment lives inside the `xf` and needs no change in
  // another style table.
  return store(parts, styles, *xfs, target, new_xf, {});
}

}  // namespace ostrel::tabra::xlsx::fonts
