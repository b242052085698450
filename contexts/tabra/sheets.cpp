/*
 * Adds a worksheet to an in-memory package by editing the text of three registering parts: the
 * workbook, its relationships and the content types. Each part is fetched as text, scanned into
 * tags with byte offsets, and spliced at one of those offsets, which leaves the rest of its bytes
 * as they were. insert drives the work and gets the new sheet's XML either from a fixed empty
 * template or from copy_content. The offsets hold only for the exact text that was scanned.
 * Failures are returned before the package is touched, because the new texts are all built first
 * and stored together at the end.
 */
#include "contexts/tabra/sheets.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "contexts/tabra/worksheet_cells.hpp"
#include "contexts/tabra/xml_reader.hpp"
#include "platform/core/text.hpp"

namespace ostrel::tabra::xlsx::sheets {

namespace {

PatchError invalid(std::string_view message) {
  return PatchError::unsupported(std::string(message));
}

constexpr std::string_view kContentTypes =
    "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr std::string_view kLocalNamesText = "工作簿含局部定义名称，暂不支持增建／复制工作表";
constexpr std::string_view kCopyRefusedText =
    "工作表含宏／对象／独立关系，暂不支持完整复制；草稿保留";

// UTF-8 validity is checked first because the loop decodes scalar by scalar. Length is counted in
// UTF-16 units with a limit of 31, so a character above 0xFFFF, such as an emoji, counts as two.
// An apostrophe is refused only at either end of the name.
bool name_ok(std::string_view name) {
  if (name.empty() || !core::is_valid_utf8(name)) return false;
  std::size_t units = 0;
  char32_t first = 0, last = 0;
  for (std::size_t i = 0; i < name.size();) {
    auto d = core::decode_utf8_at(name, i);
    char32_t c = d.scalar;
    if (i == 0) first = c;
    last = c;
    units += c > 0xFFFF ? 2 : 1;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (c == '[' || c == ']' || c == '*' || c == '?' || c == ':' || c == '/' || c == '\\')
      return false;
    i += d.length;
  }
  return units <= 31 && first != '\'' && last != '\'';
}

// Null means the attribute is absent, which differs from an empty value. The pointer reaches into
// the tag's own map, so it is valid only as long as that tag.
const std::string* attr(const Tag& t, std::string_view name) {
  auto it = t.attributes.find(std::string(name));
  return it == t.attributes.end() ? nullptr : &it->second;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns the XML for the copy, or refuses when the workbook has macros or the sheet depends on
// things that its own XML text does not carry. The source is zero-based and is resolved against
// the package as it stands before the insertion.
PatchResult<std::string> copy_content(const Parts& parts, std::uint32_t from,
                                      std::string_view main_ns) {
  auto source_name = OSTREL_TRY(worksheet_part(parts, from));
  auto source = OSTREL_TRY(text(parts, source_name));
  auto tags = OSTREL_TRY(scan(source));
  auto slash = source_name.rfind('/');
  if (slash == std::string::npos) return core::fail(invalid("invalid worksheet part"));
  // For "xl/worksheets/sheet1.xml" this is "xl/worksheets/_rels/sheet1.xml.rels". The mere
  // presence of that part refuses the copy, because the relationship ids in the sheet's XML would
  // have no relationships part beside the new sheet.
  std::string own_rels =
      fmt::format("{}/_rels/{}.rels", source_name.substr(0, slash), source_name.substr(slash + 1));
  auto types = OSTREL_TRY(text(parts, "[Content_Types].xml"));
  auto type_tags = OSTREL_TRY(scan(types));
  auto rels = OSTREL_TRY(text(parts, "xl/_rels/workbook.xml.rels"));
  auto rel_tags = OSTREL_TRY(scan(rels));

  bool refused = std::any_of(parts.begin(), parts.end(), [](const Part& p) {
    return lower_ascii(p.name).ends_with("vbaproject.bin");
  });
  for (const auto& t : type_tags) {
    const auto* ct = attr(t, "ContentType");
    refused = refused || (ct && (ct->find("macroEnabled") != std::string::npos ||
                                 ct->find("vbaProject") != std::string::npos));
  }
  for (const auto& t : rel_tags) {
    const auto* type = attr(t, "Type");
    refused = refused || (type && type->find("vbaProject") != std::string::npos);
  }
  refused = refused || find_part(parts, own_rels) != nullptr;
  static const std::string_view objects[] = {"extLst",     "drawing",    "controls",
                                             "tableParts", "oleObjects", "legacyDrawing"};
  // Only local names are compared, so an element counts whatever its prefix or namespace. A
  // codeName is tolerated on sheetPr alone, where the loop below can remove it.
  for (const auto& t : tags) {
    refused =
        refused || std::find(std::begin(objects), std::end(objects), t.local) != std::end(objects);
    refused = refused || (t.local != "sheetPr" && attr(t, "codeName"));
  }
  if (refused) return core::fail(invalid(kCopyRefusedText));

  // A code name identifies one sheet, so the copy must not repeat it. The first matching sheetPr
  // tag is rebuilt without it, and the function returns at once, with the surrounding text cut at
  // offsets that still fit the source.
  for (const auto& t : tags) {
    if (t.closing || t.local != "sheetPr" || t.ns != main_ns || !attr(t, "codeName")) continue;
    std::string tag = "<" + t.qname;
    for (const auto& [name, value] : t.attributes) {
      if (name != "codeName") tag += " " + name + "=\"" + escape_xml(value) + "\"";
    }
    // The rebuilt tag keeps its self-closing or open form; otherwise an existing end tag would
    // lose its partner, or a new start tag would lack one.
    tag += std::string_view(source).substr(t.start, t.end - t.start).ends_with("/>") ? "/>" : ">";
    return source.substr(0, t.start) + tag + source.substr(t.end);
  }
  return source;
}

}  // namespace

// Lists the tags in document order, start and end tags alike, with offsets into the given text. A
// reader error ends the scan with one of four fixed messages, and no partial list is returned.
PatchResult<std::vector<Tag>> scan(std::string_view input) {
  xml::Reader reader(input);
  std::vector<Tag> out;
  while (true) {
    auto tag = reader.next();
    if (!tag) {
      switch (tag.error().kind) {
        case xml::ErrorKind::attribute: return core::fail(invalid("invalid XML attributes"));
        case xml::ErrorKind::attribute_value:
          return core::fail(invalid("invalid XML attribute value"));
        case xml::ErrorKind::doctype: return core::fail(invalid("DOCTYPE is not supported"));
        default: return core::fail(invalid("invalid workbook XML"));
      }
    }
    if (!*tag) return out;
    auto& t = **tag;
    Tag s;
    s.qname = std::move(t.qname);
    s.local = std::move(t.local);
    s.ns = std::move(t.ns);
    for (auto& a : t.attributes) s.attributes.emplace(std::move(a.name), std::move(a.value));
    s.start = t.start;
    s.end = t.end;
    s.closing = t.kind == xml::Tag::Kind::end;
    out.push_back(std::move(s));
  }
}

// Returns a copy, so later changes to the package do not alter it. A missing part has its own
// error kind, apart from the one for bytes that are not UTF-8.
PatchResult<std::string> text(const Parts& parts, std::string_view name) {
  const Part* part = find_part(parts, name);
  if (!part) return core::fail(PatchError::missing_entry(std::string(name)));
  if (!core::is_valid_utf8(part->bytes)) return core::fail(invalid("non-UTF8 OOXML part"));
  return part->bytes;
}

// Puts the fragment right before the root's end tag, making it the last child. The tags must come
// from a scan of this same input. Searching from the back finds the outermost end tag first, even
// if a nested element shares the root's name.
PatchResult<std::string> append(std::string_view input, const std::vector<Tag>& tags,
                                std::string_view root_name, std::string_view root_ns,
                                std::string_view fragment) {
  if (tags.empty()) return core::fail(invalid("missing XML root"));
  if (tags.front().local != root_name || tags.front().ns != root_ns) {
    return core::fail(invalid("invalid package namespace"));
  }
  for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
    if (it->closing && it->local == root_name && it->ns == root_ns) {
      return std::string(input.substr(0, it->start)) + std::string(fragment) +
             std::string(input.substr(it->start));
    }
  }
  return core::fail(invalid("missing package root close"));
}

// The sheet argument is a zero-based position in the present sheet list, and a value equal to the
// number of sheets adds at the end. With three sheets, 0 to 3 are accepted. Names are compared in
// lower case, so "Data" and "data" collide.
PatchStatus insert(Parts& parts, std::uint32_t sheet, std::string_view name,
                   std::optional<std::uint32_t> copy_from) {
  if (!name_ok(name)) return core::fail(invalid("invalid worksheet name"));
  auto workbook = OSTREL_TRY(text(parts, "xl/workbook.xml"));
  auto tags = OSTREL_TRY(scan(workbook));
  if (tags.empty() || tags.front().local != "workbook" || !is_main_namespace(tags.front().ns)) {
    return core::fail(invalid("invalid workbook namespace"));
  }
  const std::string main_ns = tags.front().ns;
  bool strict = main_ns == kMainStrict;
  std::vector<const Tag*> sheet_tags;
  for (const auto& t : tags) {
    if (!t.closing && t.local == "sheet" && t.ns == main_ns) sheet_tags.push_back(&t);
  }
  auto count = static_cast<std::uint32_t>(sheet_tags.size());
  std::string lowered = core::to_lower_full(name);
  bool taken = std::any_of(sheet_tags.begin(), sheet_tags.end(), [&](const Tag* t) {
    const auto* n = attr(*t, "name");
    return n && core::to_lower_full(*n) == lowered;
  });
  if (sheet > count || taken) return core::fail(invalid("worksheet index or duplicate name"));
  // The results are not used; the point is to stop if any sheet already listed does not resolve to
  // a worksheet part.
  for (std::uint32_t i = 0; i < count; ++i) OSTREL_TRY(worksheet_part(parts, i));
  std::uint64_t largest = 0;
  for (const Tag* t : sheet_tags) {
    const auto* id = attr(*t, "sheetId");
    auto v = id ? parse_unsigned(*id) : std::nullopt;
    if (!v || *v > 0xFFFFFFFFull) return core::fail(invalid("invalid sheetId"));
    largest = std::max(largest, *v);
  }
  if (largest == 0xFFFFFFFFull) return core::fail(invalid("sheetId exhausted"));
  // One above the largest id, so gaps are not filled: ids 1, 2 and 7 give 8. The check before it
  // keeps the result within 32 bits.
  std::uint64_t sheet_id = sheet_tags.empty() ? 1 : largest + 1;
  // localSheetId names a sheet by its position, which an insertion could shift, so a workbook with
  // such names is refused, even when the new sheet goes last.
  for (const auto& t : tags) {
    if (t.local == "definedName" && attr(t, "localSheetId"))
      return core::fail(invalid(kLocalNamesText));
  }
  std::string_view rel_ns = strict ? kRelStrict : kRelTransitional;
  std::string content =
      copy_from
          ? OSTREL_TRY(copy_content(parts, *copy_from, main_ns))
          : fmt::format(
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"{}\"><sheetViews>"
                "<sheetView workbookViewId=\"0\"/></sheetViews><sheetFormatPr "
                "defaultRowHeight=\"18\" "
                "defaultColWidth=\"12\"/><sheetData></sheetData></worksheet>",
                main_ns);

  auto rels = OSTREL_TRY(text(parts, "xl/_rels/workbook.xml.rels"));
  auto rel_tags = OSTREL_TRY(scan(rels));
  std::string part_name, rel_id;
  // One number must be free both as a part name and as a relationship id. If the part for 1 exists
  // and the id for 2 is taken, 3 is chosen.
  for (std::uint64_t n = 1;; ++n) {
    if (n >= 0xFFFFFFFFull) return core::fail(invalid("worksheet part exhausted"));
    part_name = fmt::format("xl/worksheets/ostrelSheet{}.xml", n);
    rel_id = fmt::format("ostrelSheet{}", n);
    bool used = find_part(parts, part_name) != nullptr;
    for (const auto& t : rel_tags) {
      const auto* id = attr(t, "Id");
      used = used || (id && *id == rel_id);
    }
    if (!used) break;
  }
  // The element takes the qualified name of the first sheet, prefix included. It declares the main
  // and r namespaces itself, so an unprefixed name and r:id resolve whatever the workbook root
  // declares.
  std::string element =
      fmt::format("<{} xmlns=\"{}\" xmlns:r=\"{}\" name=\"{}\" sheetId=\"{}\" r:id=\"{}\"/>",
                  sheet_tags.empty() ? std::string("sheet") : sheet_tags.front()->qname, main_ns,
                  rel_ns, escape_xml(name), sheet_id, rel_id);
  std::optional<std::size_t> offset;
  // The new element goes before the sheet now at that position, which moves back by one. At the
  // end of the list, or when there are no sheets yet, it goes before the end tag of the sheets
  // container.
  if (sheet < count) {
    offset = sheet_tags[sheet]->start;
  } else {
    for (const auto& t : tags) {
      if (t.closing && t.local == "sheets" && t.ns == main_ns) {
        offset = t.start;
        break;
      }
    }
  }
  if (!offset) return core::fail(invalid("missing sheets container"));
  std::string new_workbook = workbook.substr(0, *offset) + element + workbook.substr(*offset);

  // The target is relative to the xl folder, so the first three characters, "xl/", are cut off.
  // The content type entry below needs the full name with a leading slash instead.
  std::string relationship =
      fmt::format("<Relationship xmlns=\"{}\" Id=\"{}\" Type=\"{}/worksheet\" Target=\"{}\"/>",
                  kPackageRels, rel_id, rel_ns, part_name.substr(3));
  auto new_rels = OSTREL_TRY(append(rels, rel_tags, "Relationships", kPackageRels, relationship));
  auto types = OSTREL_TRY(text(parts, "[Content_Types].xml"));
  auto type_tags = OSTREL_TRY(scan(types));
  std::string override_element = fmt::format(
      "<Override xmlns=\"{}\" PartName=\"/{}\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>",
      kContentTypes, part_name);
  auto new_types = OSTREL_TRY(append(types, type_tags, "Types", kContentTypes, override_element));

  // Nothing from here on returns an error. The three lookups cannot be null, since the same names
  // were read above. The new part is pushed last, so growth of the list cannot disturb a pointer
  // in use.
  find_part(parts, "xl/workbook.xml")->bytes = std::move(new_workbook);
  find_part(parts, "xl/_rels/workbook.xml.rels")->bytes = std::move(new_rels);
  find_part(parts, "[Content_Types].xml")->bytes = std::move(new_types);
  parts.push_back({part_name, std::move(content)});
  return {};
}

}  // namespace ostrel::tabra::xlsx::sheets
