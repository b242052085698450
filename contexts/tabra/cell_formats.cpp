/*
 * Applies one patch of font, fill, borders, alignment and number format to a single worksheet cell
 * by deriving a new `xf` entry from the one the cell uses now. The patch is validated first, then
 * the cell and the style sheet are read, and each requested section adds text edits to one shared
 * list and new ids to one shared attribute map. Edit positions count from the start of the
 * unchanged style text, so the list is applied in one go at the end. fonts::store does that and
 * replaces the parts last, so a failure in an earlier step leaves them as they were.
 */
#include "contexts/tabra/cell_formats.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "contexts/tabra/fonts.hpp"
#include "contexts/tabra/xml_reader.hpp"
#include "platform/core/text.hpp"

namespace ostrel::tabra::xlsx::cell_formats {

namespace {

PatchError fail_with(std::string_view message) { return PatchError::format(message); }

// 1 to 1024 bytes and no C0, DEL or C1 control character.
bool plain_text(std::string_view s) {
  if (s.empty() || s.size() > 1024) return false;
  for (std::size_t i = 0; i < s.size();) {
    // Invalid UTF-8 fails the whole text. The position moves by the decoded length, so
    // continuation bytes are not tested as characters of their own.
    auto d = core::decode_utf8_at(s, i);
    if (!d.valid) return false;
    if (d.scalar < 32 || (d.scalar >= 127 && d.scalar <= 159)) return false;
    i += d.length;
  }
  return true;
}

// Exactly one of rgb, theme and automatic must be present; color_xml relies on this, since it
// writes the first one it finds and treats the last as the default.
bool color_ok(const FormatColor& c) {
  int given = (c.rgb ? 1 : 0) + (c.theme ? 1 : 0) + (c.automatic ? 1 : 0);
  if (given != 1) return false;
  if (c.rgb) {
    if (c.rgb->size() != 6 && c.rgb->size() != 8) return false;
    for (char ch : *c.rgb) {
      if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    }
  }
  if (c.theme && *c.theme > 11) return false;
  // `automatic` may be absent or true. A present false would name no color at all, so it is
  // refused.
  if (c.automatic && !*c.automatic) return false;
  return true;
}

// An absent value passes, because absent means that the patch leaves the property alone.
bool one_of(const std::optional<std::string>& v, std::initializer_list<std::string_view> allowed) {
  return !v || std::find(allowed.begin(), allowed.end(), *v) != allowed.end();
}

PatchStatus check(const CellFormatPatch& p) {
  if (p.font) {
    const auto& f = *p.font;
    // A font delta needs at least one field. When a name is given that condition is met, so only
    // its text is tested here, while size, underline and color are still checked below.
    bool ok = true;
    if (f.name) ok = plain_text(*f.name);
    else ok = f.size || f.bold || f.italic || f.strike || f.underline || f.color;
    if (f.size) ok = ok && std::isfinite(*f.size) && *f.size >= 1 && *f.size <= 409;
    ok = ok && one_of(f.underline, {"single", "double", "none"});
    if (f.color) ok = ok && color_ok(*f.color);
    if (!ok) return core::fail(fail_with("invalid font delta"));
  } else if (!p.fill && !p.borders && !p.alignment && !p.number_format) {
    return core::fail(fail_with("empty format delta"));
  }
  if (p.fill && !color_ok(*p.fill)) return core::fail(fail_with("invalid fill color"));
  if (p.borders) {
    const auto& b = *p.borders;
    if (!b.top && !b.bottom && !b.left && !b.right && !b.diagonal && !b.diagonal_up &&
        !b.diagonal_down) {
      return core::fail(fail_with("empty border delta"));
    }
    for (const auto* side : {&b.top, &b.bottom, &b.left, &b.right, &b.diagonal}) {
      // A side that is absent keeps its current border, so there is nothing to validate.
      if (!*side) continue;
      bool ok =
          one_of((*side)->style, {"none", "thin", "medium", "dashed", "dotted", "thick", "double",
                                  "hair", "mediumDashed", "dashDot", "mediumDashDot", "dashDotDot",
                                  "mediumDashDotDot", "slantDashDot"});
      if ((*side)->color) ok = ok && color_ok(*(*side)->color);
      if (!ok) return core::fail(fail_with("invalid border delta"));
    }
  }
  if (p.alignment) {
    const auto& a = *p.alignment;
    // These tests ask whether a value is present, not what it is: wrap_text set to false counts as
    // a change.
    bool ok = a.horizontal || a.vertical || a.wrap_text || a.text_rotation;
    ok = ok &&
         one_of(a.horizontal, {"general", "left", "center", "right", "justify", "distributed"});
    ok = ok && one_of(a.vertical, {"top", "center", "bottom"});
    // Rotation may be 0 to 180, or exactly 255; 181, for example, is refused.
    if (a.text_rotation) ok = ok && (*a.text_rotation <= 180 || *a.text_rotation == 255);
    if (!ok) return core::fail(fail_with("invalid alignment delta"));
  }
  if (p.number_format && !plain_text(*p.number_format))
    return core::fail(fail_with("invalid number format"));
  return {};
}

// The table of one component and the entry the base format points at, after
// the inheritance guard: ("applyFont", "fonts", "fontId", "font") and so on.
struct Component {
  const Node* table;
  const Node* entry;
};
PatchResult<Component> base_component(const Node& root, const Node& base,
                                      std::string_view apply_attribute, std::string_view table_name,
                                      std::string_view id_attribute, std::string_view entry_name) {
  // The guard comes before the lookup, so a base format that fails it is refused without its id
  // being used. Both returned pointers point into the tree under `root`, which has to outlive
  // them.
  OSTREL_TRY_VOID(guard_inheritance(base.attributes, apply_attribute));
  const Node* table = OSTREL_TRY(child(root, table_name));
  auto position = OSTREL_TRY(index(base.attributes, id_attribute));
  const Node* entry = OSTREL_TRY(component(*table, position, entry_name));
  return Component{table, entry};
}

std::string attribute_text(const Attributes& attrs) {
  std::string out;
  // Each attribute brings its own leading space, so the result can follow an element name directly
  // and an empty map adds nothing.
  for (const auto& [name, value] : attrs) out += " " + name + "=\"" + escape_xml(value) + "\"";
  return out;
}

}  // namespace

std::string color_xml(std::string_view pfx, std::string_view element, const FormatColor& color) {
  std::string attr;
  if (color.rgb) {
    std::string upper;
    for (char c : *color.rgb)
      upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Six digits get an opaque alpha in front, eight are kept: "1a2b3c" becomes "FF1A2B3C".
    attr = fmt::format("rgb=\"{}{}\"", color.rgb->size() == 6 ? "FF" : "", upper);
  } else if (color.theme) {
    attr = fmt::format("theme=\"{}\"", *color.theme);
  } else {
    attr = "auto=\"1\"";
  }
  return fmt::format("<{}{} {}/>", pfx, element, attr);
}

PatchStatus apply(Parts& parts, std::uint32_t sheet, std::string_view cell,
                  const CellFormatPatch& patch) {
  OSTREL_TRY_VOID(check(patch));
  // The rich-text checks are requested only for a font change, since runs inside the text carry
  // their own font properties, which a cell font would not override.
  auto target = OSTREL_TRY(fonts::locate(parts, sheet, cell, patch.font.has_value()));
  auto styles = OSTREL_TRY(fonts::read_style_sheet(parts, target.root.ns));
  const std::string& st = styles.text;
  const Node* xfs = OSTREL_TRY(child(styles.root, "cellXfs"));
  // A format index is a position among these children, so a foreign element between them would
  // shift the count.
  for (const auto& c : xfs->children) {
    if (c.local != "xf" || c.ns != styles.root.ns)
      return core::fail(fail_with("unknown style table child"));
  }
  if (target.format_index >= xfs->children.size())
    return core::fail(fail_with("cell style out of range"));
  const Node& base = xfs->children[target.format_index];
  // These three collect the result: attributes of the new `xf`, its inner text, and edits to the
  // other style tables. Every section starts from `base`, which itself stays unchanged, so
  // sections do not see each other's output.
  Attributes attrs = base.attributes;
  std::string xf_body(body(st, base));
  Edits edits;

  if (patch.font) {
    const auto& f = *patch.font;
    auto [fonts_table, base_font] =
        OSTREL_TRY(base_component(styles.root, base, "applyFont", "fonts", "fontId", "font"));
    auto pfx = prefix(*base_font);
    Replacements list;
    // A flag set to false is written as val="0" rather than left out; an absent flag adds no
    // replacement, so the base font's own element stays.
    auto flag = [&](std::string_view name, const std::optional<bool>& v) {
      if (v) list.emplace_back(name, fmt::format("<{}{} val=\"{}\"/>", pfx, name, *v ? "1" : "0"));
    };
    flag("b", f.bold);
    flag("i", f.italic);
    flag("strike", f.strike);
    if (f.name) {
      list.emplace_back("name", fmt::format("<{}name val=\"{}\"/>", pfx, escape_xml(*f.name)));
      // The old scheme and family describe the previous font. A remaining scheme would tie the
      // font to the theme and could win over the new name, so both are blanked.
      list.emplace_back("scheme", "");
      list.emplace_back("family", "");
    }
    if (f.size)
      list.emplace_back("sz", fmt::format("<{}sz val=\"{}\"/>", pfx, decimal_text(*f.size)));
    if (f.underline) list.emplace_back("u", fmt::format("<{}u val=\"{}\"/>", pfx, *f.underline));
    if (f.color) list.emplace_back("color", color_xml(pfx, "color", *f.color));
    auto new_font = OSTREL_TRY(rewrite_children(st, *base_font, list));
    auto id = OSTREL_TRY(append_component(st, *fonts_table, new_font, edits));
    attrs["fontId"] = std::to_string(id);
    attrs["applyFont"] = "1";
  }
  if (patch.fill) {
    auto [fills, base_fill] =
        OSTREL_TRY(base_component(styles.root, base, "applyFill", "fills", "fillId", "fill"));
    auto pfx = prefix(*base_fill);
    // In a solid pattern the visible color is the foreground color, so the patch color goes into
    // fgColor. An automatic color means no fill here and gives the "none" pattern.
    std::string pattern = patch.fill->automatic
                              ? fmt::format("<{}patternFill patternType=\"none\"/>", pfx)
                              : fmt::format(
                                    "<{0}patternFill patternType=\"solid\">{1}<{0}bgColor "
                                    "indexed=\"64\"/></{0}patternFill>",
                                    pfx, color_xml(pfx, "fgColor", *patch.fill));
    // A fill holds either a pattern or a gradient, so the gradient is blanked when the pattern is
    // set.
    auto new_fill = OSTREL_TRY(
        rewrite_children(st, *base_fill, {{"patternFill", pattern}, {"gradientFill", ""}}));
    auto id = OSTREL_TRY(append_component(st, *fills, new_fill, edits));
    attrs["fillId"] = std::to_string(id);
    attrs["applyFill"] = "1";
  }
  if (patch.borders) {
    const auto& b = *patch.borders;
    auto [borders, base_border] = OSTREL_TRY(
        base_component(styles.root, base, "applyBorder", "borders", "borderId", "border"));
    auto pfx = prefix(*base_border);
    Replacements list;
    const std::pair<std::string_view, const std::optional<FormatBorderSide>*> sides[] = {
        {"left", &b.left},
        {"right", &b.right},
        {"top", &b.top},
        {"bottom", &b.bottom},
        {"diagonal", &b.diagonal}};
    for (const auto& [name, side] : sides) {
      if (!*side) continue;
      const auto& s = **side;
      // Style "none" gives an empty element, so a color sent along with it is not written.
      if (s.style == "none") {
        list.emplace_back(name, fmt::format("<{}{}/>", pfx, name));
      } else {
        list.emplace_back(name,
                          fmt::format("<{0}{1} style=\"{2}\">{3}</{0}{1}>", pfx, name, s.style,
                                      s.color ? color_xml(pfx, "color", *s.color) : ""));
      }
    }
    auto new_border = OSTREL_TRY(rewrite_children(st, *base_border, list));
    if (b.diagonal_up || b.diagonal_down) {
      // The diagonal switches are attributes of the border element itself, not children. The
      // rewritten text is parsed again because the offsets in `base_border` belong to `st` and do
      // not fit `new_border`.
      auto node = OSTREL_TRY(parse(new_border));
      Attributes battrs = node.attributes;
      if (b.diagonal_up) battrs["diagonalUp"] = *b.diagonal_up ? "1" : "0";
      if (b.diagonal_down) battrs["diagonalDown"] = *b.diagonal_down ? "1" : "0";
      new_border = render(new_border, node, battrs, body(new_border, node));
    }
    auto id = OSTREL_TRY(append_component(st, *borders, new_border, edits));
    attrs["borderId"] = std::to_string(id);
    attrs["applyBorder"] = "1";
  }
  if (patch.alignment) {
    const auto& a = *patch.alignment;
    OSTREL_TRY_VOID(guard_inheritance(base.attributes, "applyAlignment"));
    auto existing = children_named(base, "alignment");
    if (existing.size() > 1) return core::fail(fail_with("duplicate alignment"));
    // Starting from the existing attributes keeps settings that the patch does not mention.
    Attributes aattrs = existing.empty() ? Attributes{} : existing.front()->attributes;
    // "general" is stored as a literal value here, while fonts::apply_horizontal_align removes the
    // attribute for it.
    if (a.horizontal) aattrs["horizontal"] = *a.horizontal;
    if (a.vertical) aattrs["vertical"] = *a.vertical;
    if (a.wrap_text) aattrs["wrapText"] = *a.wrap_text ? "1" : "0";
    if (a.text_rotation) aattrs["textRotation"] = std::to_string(*a.text_rotation);
    std::string alignment =
        existing.empty() ? fmt::format("<{}alignment{}/>", prefix(base), attribute_text(aattrs))
                         : render(st, *existing.front(), aattrs, body(st, *existing.front()));
    auto new_xf = OSTREL_TRY(rewrite_children(st, base, {{"alignment", alignment}}));
    auto node = OSTREL_TRY(parse(new_xf));
    // Only the inner text is taken from the rewritten `xf`. Its attributes are still those of the
    // base; the final render supplies the collected ones.
    xf_body = std::string(body(new_xf, node));
    attrs["applyAlignment"] = "1";
  }
  if (patch.number_format) {
    std::size_t id = 0;
    const std::string& code = *patch.number_format;
    // "General" needs no table entry and uses id 0. Any other code is looked up by exact text
    // among the entries of the style sheet, and the first match lends its id.
    if (code != "General") {
      auto tables = children_named(styles.root, "numFmts");
      const Node* num_fmts = tables.empty() ? nullptr : tables.front();
      bool found = false;
      if (num_fmts) {
        for (const Node* nf : children_named(*num_fmts, "numFmt")) {
          if (const auto* fc = nf->attribute("formatCode"); fc && *fc == code) {
            id = OSTREL_TRY(index(nf->attributes, "numFmtId"));
            found = true;
            break;
          }
        }
      }
      if (!found) {
        // Starting at 163 makes 164 the lowest new id, since lower ids are reserved for built-in
        // formats. With entries 164 and 170 the next id is 171, as gaps are not filled.
        std::size_t largest = 163;
        if (num_fmts) {
          for (const auto& c : num_fmts->children) {
            const auto* v = c.attribute("numFmtId");
            if (!v) continue;
            auto n = index(c.attributes, "numFmtId");
            if (n && *n > largest) largest = *n;
          }
        }
        // The check precedes the increment, so the highest id that can be handed out is 65535.
        if (largest >= 65535) return core::fail(fail_with("number format table limit"));
        id = largest < 164 ? 164 : largest + 1;
        auto rp = prefix(styles.root);
        std::string element =
            fmt::format("<{}numFmt numFmtId=\"{}\" formatCode=\"{}\"/>", rp, id, escape_xml(code));
        if (num_fmts) {
          edits.push_back({num_fmts->start, num_fmts->end, table_append(st, *num_fmts, element)});
        } else {
          // Without a table, one is created at the very start of the style sheet body, because the
          // schema puts numFmts before the other tables.
          edits.push_back({styles.root.body_start, styles.root.body_start,
                           fmt::format("<{0}numFmts count=\"1\">{1}</{0}numFmts>", rp, element)});
        }
      }
    }
    attrs["numFmtId"] = std::to_string(id);
    attrs["applyNumberFormat"] = "1";
  }
  std::string new_xf = render(st, base, attrs, xf_body);
  return fonts::store(parts, styles, *xfs, target, new_xf, std::move(edits));
}

}  // namespace ostrel::tabra::xlsx::cell_formats
