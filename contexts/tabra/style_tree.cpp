/*
 * Reads XML parts into trees of byte offsets and turns style changes into text edits. Control runs
 * from the workbook's relationships to the name of the styles part, then to its text, its tree and
 * a table in that tree. The offsets in a tree fit only the text it was parsed from, so functions
 * that take both must be given that same text. New text is gathered as edits against the unchanged
 * source and spliced in together; after that the old tree no longer matches and the result has to
 * be parsed again.
 */
#include "contexts/tabra/style_tree.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "contexts/tabra/xml_reader.hpp"
#include "platform/core/text.hpp"

namespace ostrel::tabra::xlsx::cell_formats {

namespace {

PatchError fail_with(std::string_view message) { return PatchError::format(message); }

std::string_view message_for(xml::ErrorKind kind) {
  switch (kind) {
    case xml::ErrorKind::attribute: return "invalid attribute";
    case xml::ErrorKind::attribute_value: return "invalid value";
    case xml::ErrorKind::doctype: return "DOCTYPE";
    case xml::ErrorKind::unbalanced: return "unbalanced XML";
    case xml::ErrorKind::depth: return "XML nested too deep";
    case xml::ErrorKind::syntax: break;
  }
  return "invalid XML";
}

// Either type marks the styles relationship, so one of each in the same workbook counts as two and
// is refused as ambiguous.
constexpr std::string_view kStylesTransitional =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
constexpr std::string_view kStylesStrict =
    "http://purl.oclc.org/ooxml/officeDocument/relationships/styles";
constexpr std::string_view kPackageRels =
    "http://schemas.openxmlformats.org/package/2006/relationships";

}  // namespace

// Null means the attribute is absent, while an empty value gives a pointer to an empty string. The
// pointer goes into this node's map and must not outlive it.
const std::string* Node::attribute(std::string_view name) const {
  auto it = attributes.find(std::string(name));
  return it == attributes.end() ? nullptr : &it->second;
}

std::string apply_edits(std::string_view text, Edits edits) {
  // Working from the back keeps the earlier offsets valid. With "abcdef" and the edits (1, 2,
  // "XY") and (4, 5, ""), the "e" goes first and then "b" is replaced, giving "aXYcdf". Ranges
  // must not overlap. Of two insertions at one start, the later in the list ends up in front.
  std::stable_sort(edits.begin(), edits.end(),
                   [](const Edit& a, const Edit& b) { return a.start > b.start; });
  std::string out(text);
  for (const auto& e : edits) out.replace(e.start, e.end - e.start, e.text);
  return out;
}

PatchResult<std::string> text(const Parts& parts, std::string_view name) {
  const Part* part = find_part(parts, name);
  if (!part) return core::fail(PatchError::missing_entry(std::string(name)));
  if (!core::is_valid_utf8(part->bytes)) return core::fail(fail_with("invalid UTF8"));
  return part->bytes;
}

void replace(Parts& parts, std::string_view name, std::string bytes) {
  if (Part* part = find_part(parts, name)) part->bytes = std::move(bytes);
}

PatchResult<Node> parse(std::string_view text) {
  xml::Reader reader(text);
  std::vector<Node> stack;
  std::optional<Node> root;
  // Hands a finished element to the innermost open one, or makes it the root. Children finish in
  // document order, so their position in the vector is their position in the source.
  auto complete = [&](Node node) -> PatchStatus {
    if (!stack.empty()) {
      stack.back().children.push_back(std::move(node));
      return {};
    }
    if (root) return core::fail(fail_with("multiple roots"));
    root = std::move(node);
    return {};
  };
  while (true) {
    auto tag = reader.next();
    if (!tag) return core::fail(fail_with(message_for(tag.error().kind)));
    // An empty tag without an error is the end of the input.
    if (!*tag) break;
    auto& t = **tag;
    if (t.kind == xml::Tag::Kind::end) {
      Node node = std::move(stack.back());
      stack.pop_back();
      node.body_end = t.start;
      node.end = t.end;
      OSTREL_TRY_VOID(complete(std::move(node)));
      continue;
    }
    Node node;
    node.qname = std::move(t.qname);
    node.local = std::move(t.local);
    node.ns = std::move(t.ns);
    // The map sorts by name, so a rendered start tag lists its attributes in byte order and not in
    // source order. A repeated name would keep its first value.
    for (auto& a : t.attributes) node.attributes.emplace(std::move(a.name), std::move(a.value));
    node.start = t.start;
    node.body_start = t.end;
    // A self-closing element never goes on the stack. Its body is an empty range just past the
    // tag, so body() and source() work on it as on the others.
    if (t.kind == xml::Tag::Kind::empty) {
      node.body_end = node.end = t.end;
      OSTREL_TRY_VOID(complete(std::move(node)));
    } else {
      stack.push_back(std::move(node));
    }
  }
  if (!stack.empty()) return core::fail(fail_with("unbalanced XML"));
  if (!root) return core::fail(fail_with("missing root"));
  return std::move(*root);
}

// Attribute values are escaped here, but the body goes in as it is and must already be XML. The
// text is used only to see how the start tag was written.
std::string render(std::string_view text, const Node& node, const Attributes& attributes,
                   std::string_view body_text) {
  std::string attrs;
  for (const auto& [name, value] : attributes)
    attrs += " " + name + "=\"" + escape_xml(value) + "\"";
  auto start_tag = text.substr(node.start, node.body_start - node.start);
  // The short form is kept only if the source used it and the body is still empty. A self-closing
  // table that gains an entry is written with an end tag, and an empty start and end pair stays a
  // pair.
  if (body_text.empty() && start_tag.size() >= 2 && start_tag.ends_with("/>")) {
    return "<" + node.qname + attrs + "/>";
  }
  return "<" + node.qname + attrs + ">" + std::string(body_text) + "</" + node.qname + ">";
}

std::string_view body(std::string_view text, const Node& node) {
  return text.substr(node.body_start, node.body_end - node.body_start);
}

// Keeps the colon: "x:font" with local name "font" gives "x:", and an unprefixed name gives an
// empty string. New sibling elements can put it directly before their local name.
std::string prefix(const Node& node) {
  return node.qname.substr(0, node.qname.size() - node.local.size());
}

std::string source(std::string_view text, const Node& node) {
  return std::string(text.substr(node.start, node.end - node.start));
}

// The pointers go into the node's own children, so the tree must stay alive and unchanged while
// they are used.
std::vector<const Node*> children_named(const Node& node, std::string_view local) {
  std::vector<const Node*> out;
  for (const auto& c : node.children) {
    if (c.local == local && c.ns == node.ns) out.push_back(&c);
  }
  return out;
}

PatchResult<const Node*> child(const Node& parent, std::string_view local) {
  auto found = children_named(parent, local);
  if (found.empty()) return core::fail(fail_with("missing style table"));
  if (found.size() > 1) return core::fail(fail_with("duplicate style table"));
  return found.front();
}

PatchResult<const Node*> component(const Node& table, std::size_t position,
                                   std::string_view local) {
  // Every child is checked before the position is used, because a position equals a style index
  // only when the table holds nothing but elements of this kind.
  for (const auto& c : table.children) {
    if (c.local != local || c.ns != table.ns)
      return core::fail(fail_with("unknown style table child"));
  }
  if (position >= table.children.size())
    return core::fail(fail_with("style component out of range"));
  return &table.children[position];
}

PatchResult<std::size_t> index(const Attributes& attributes, std::string_view name) {
  auto it = attributes.find(std::string(name));
  // An absent attribute means index 0, but one that is present has to be a whole number. "+3"
  // gives 3, while "", "+", "-1", "3x" and a value too large for the type all fail.
  if (it == attributes.end()) return std::size_t{0};
  std::string_view v = it->second;
  if (v.starts_with('+')) v.remove_prefix(1);
  std::size_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size())
    return core::fail(fail_with("invalid style index"));
  return out;
}

// Only an explicit "0" or "false" is refused; an absent attribute or another value passes.
PatchStatus guard_inheritance(const Attributes& attributes, std::string_view name) {
  auto it = attributes.find(std::string(name));
  if (it != attributes.end() && (it->second == "0" || it->second == "false")) {
    return core::fail(fail_with("inherited component is not supported"));
  }
  return {};
}

PatchResult<std::string> styles_part(const Parts& parts) {
  auto rels_text = OSTREL_TRY(text(parts, "xl/_rels/workbook.xml.rels"));
  auto root = OSTREL_TRY(parse(rels_text));
  if (root.local != "Relationships" || root.ns != kPackageRels) {
    return core::fail(fail_with("invalid relationship namespace"));
  }
  const Node* found = nullptr;
  for (const auto& c : root.children) {
    if (c.local != "Relationship" || c.ns != root.ns) continue;
    const auto* type = c.attribute("Type");
    if (!type || (*type != kStylesTransitional && *type != kStylesStrict)) continue;
    if (found) return core::fail(fail_with("ambiguous/external styles relationship"));
    found = &c;
  }
  if (!found) return core::fail(fail_with("missing styles relationship"));
  // A relationship without TargetMode is internal.
  if (const auto* mode = found->attribute("TargetMode"); mode && *mode != "Internal") {
    return core::fail(fail_with("ambiguous/external styles relationship"));
  }
  const auto* target = found->attribute("Target");
  if (!target) return core::fail(fail_with("missing styles target"));
  // A leading slash counts from the package root, otherwise the target is relative to the
  // workbook's folder. Both "/xl/styles.xml" and "styles.xml" become "xl/styles.xml".
  std::string name = target->starts_with('/') ? target->substr(1) : "xl/" + *target;
  bool safe = name.starts_with("xl/") && name.find_first_of("\\?#%") == std::string::npos;
  std::size_t at = 0;
  // Walks the name segment by segment and refuses empty and dot segments instead of resolving
  // them. "../styles.xml" has become "xl/../styles.xml" by now and stops at its second segment.
  // Percent signs were refused above, so the segments are compared as spelled.
  while (safe) {
    auto slash = name.find('/', at);
    auto seg = std::string_view(name).substr(
        at, slash == std::string::npos ? std::string::npos : slash - at);
    if (seg.empty() || seg == "." || seg == "..") safe = false;
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  if (!safe) return core::fail(fail_with("unsafe styles target"));
  return name;
}

std::string table_append(std::string_view text, const Node& table, std::string_view entry) {
  Attributes attrs = table.attributes;
  // The count comes from the children actually present, so a wrong count in the source is not
  // carried on.
  attrs["count"] = std::to_string(table.children.size() + 1);
  std::string new_body = std::string(body(text, table)) + std::string(entry);
  return render(text, table, attrs, new_body);
}

// Returns the index of a byte-identical entry if there is one, and otherwise queues an edit that
// appends it. That edit replaces the whole table, so one batch must hold no second append to this
// table and no edit inside it.
PatchResult<std::size_t> append_component(std::string_view text, const Node& table,
                                          std::string_view entry, Edits& edits) {
  std::size_t position = table.children.size();
  for (std::size_t i = 0; i < table.children.size(); ++i) {
    const auto& c = table.children[i];
    if (text.substr(c.start, c.end - c.start) == entry) {
      position = i;
      break;
    }
  }
  // Index 65535 is the last one accepted, for a found entry as well as a new one.
  if (position > 65535) return core::fail(fail_with("style table limit"));
  if (position == table.children.size()) {
    edits.push_back({table.start, table.end, table_append(text, table, entry)});
  }
  return position;
}

// Replaces, removes or inserts children and returns the whole element as new text. Each name
// should occur once in the replacements, since two edits over one child would clash.
PatchResult<std::string> rewrite_children(std::string_view text, const Node& node,
                                          const Replacements& replacements) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> orders = {
      {"xf", {"alignment", "protection", "extLst"}},
      {"fill", {"patternFill", "gradientFill", "extLst"}},
      {"border",
       {"start", "end", "left", "right", "top", "bottom", "diagonal", "vertical", "horizontal",
        "extLst"}},
  };
  static const std::vector<std::string> none;
  auto order_it = orders.find(node.local);
  const auto& order = order_it == orders.end() ? none : order_it->second;
  auto rank = [&](std::string_view name) {
    auto it = std::find(order.begin(), order.end(), name);
    return static_cast<std::size_t>(it - order.begin());  // past the end ranks last
  };
  static const std::vector<std::string_view> font_fields = {"b",    "i",      "u",      "sz",
                                                            "name", "strike", "scheme", "family"};

  std::string_view body_text = body(text, node);
  Edits edits;
  std::map<std::size_t, std::vector<std::pair<std::size_t, std::string>>> insertions;
  for (const auto& [name, new_text] : replacements) {
    auto existing = children_named(node, name);
    if (existing.size() > 1) return core::fail(fail_with("duplicate style child"));
    if (existing.size() == 1) {
      const Node& c = *existing.front();
      // The new text takes the place of the whole element, so a font field holding more than a val
      // attribute is refused rather than losing the rest.
      if (std::find(font_fields.begin(), font_fields.end(), name) != font_fields.end()) {
        bool simple = c.children.empty();
        for (const auto& [attr, value] : c.attributes) simple = simple && attr == "val";
        if (!simple) return core::fail(fail_with("complex font field"));
      }
      // Offsets are moved from the part to the body, because the edits are applied to the body
      // alone.
      edits.push_back({c.start - node.body_start, c.end - node.body_start, new_text});
      continue;
    }
    // A new child goes before the first known sibling of higher rank, or at the end of the body.
    // Adding alignment (rank 0) to an xf holding only protection (rank 1) puts it in front.
    // Unknown siblings and those of other namespaces do not set the place.
    std::size_t point = body_text.size();
    auto r = rank(name);
    for (const auto& c : node.children) {
      if (c.ns != node.ns) continue;
      auto cr = rank(c.local);
      if (cr < order.size() && cr > r) {
        point = c.start - node.body_start;
        break;
      }
    }
    insertions[point].emplace_back(r, new_text);
  }
  // New children sharing a place are joined into one edit in rank order, and equal ranks keep the
  // order of the replacements. These edits must follow the replacing ones in the list: at an equal
  // start the replacement is then applied first, and the insertion lands in front of it instead of
  // being overwritten.
  for (auto& [point, texts] : insertions) {
    std::stable_sort(texts.begin(), texts.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string joined;
    for (const auto& t : texts) joined += t.second;
    edits.push_back({point, point, joined});
  }
  return render(text, node, node.attributes, apply_edits(body_text, std::move(edits)));
}

PatchResult<std::size_t> cell_format_count(const Parts& parts) {
  auto name = OSTREL_TRY(styles_part(parts));
  auto styles = OSTREL_TRY(text(parts, name));
  auto root = OSTREL_TRY(parse(styles));
  const Node* xfs = OSTREL_TRY(child(root, "cellXfs"));
  // Counts only the cell formats, not the xf entries of cellStyleXfs. The pointer leads into the
  // local tree, so the count is taken before that goes.
  return children_named(*xfs, "xf").size();
}

}  // namespace ostrel::tabra::xlsx::cell_formats
