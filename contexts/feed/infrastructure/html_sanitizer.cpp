/*
 * Parses clip HTML with Gumbo and writes it out afresh from the tree, so tags reach the result
 * only through open_node and broken nesting comes out balanced. serialize walks the tree with its
 * own stack and hands each node to open_node, which writes the start tag and reports which
 * children follow and which end tag they need. The name lists decide what is kept, and the link
 * and image checks decide which URLs stay. Calls share no mutable state.
 */
#include "contexts/feed/infrastructure/html_sanitizer.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace ostrel::feed {
namespace {

// The size is written by hand: too small does not compile, while too large pads the list with
// empty names, which in() would then match.
constexpr std::array<std::string_view, 44> kAllowedElements = {
    "a",       "abbr",  "article", "aside",   "b",   "blockquote", "br",    "caption", "cite",
    "code",    "dd",    "del",     "details", "div", "dl",         "dt",    "em",      "figcaption",
    "figure",  "h1",    "h2",      "h3",      "h4",  "h5",         "h6",    "hr",      "i",
    "img",     "ins",   "li",      "mark",    "ol",  "p",          "pre",   "q",       "s",
    "section", "small", "span",    "strong",  "sub", "sup",        "table", "ul"};
constexpr std::array<std::string_view, 8> kTableElements = {"tbody", "thead", "tfoot", "tr",
                                                            "td",    "th",    "u",     "summary"};
// Dropped together with everything inside them.
constexpr std::array<std::string_view, 12> kDroppedElements = {
    "script",   "style", "iframe",   "object", "embed", "template",
    "noscript", "frame", "frameset", "svg",    "math",  "applet"};
constexpr std::array<std::string_view, 11> kAllowedAttributes = {
    "href",    "src",     "alt",      "title", "width", "height",
    "colspan", "rowspan", "datetime", "cite",  "lang"};
// Of these names only br, hr and img reach the check in open_node, because the others are
// unwrapped before it.
constexpr std::array<std::string_view, 9> kVoid = {"br",  "hr",   "img",  "area", "base",
                                                   "col", "meta", "link", "wbr"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// The result serves comparison only, and open_node still writes the original value. "Java
// Script:x" is compared as "javascript:x".
std::string lower_trimmed(std::string_view v) {
  std::string out;
  for (char c : v) {
    // Browsers ignore ASCII white space and control characters inside a scheme.
    if (static_cast<unsigned char>(c) <= 0x20) continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// A relative link such as "/about" has no scheme and is refused; open_node then drops the
// attribute but keeps the element and its text.
bool safe_link(std::string_view value) {
  const auto v = lower_trimmed(value);
  return v.starts_with("http://") || v.starts_with("https://");
}

// The semicolon is part of each prefix, so "data:image/png;base64,..." passes while
// "data:image/png,..." and SVG data do not.
bool safe_image_source(std::string_view value) {
  const auto v = lower_trimmed(value);
  for (std::string_view type :
       {"data:image/jpeg;", "data:image/png;", "data:image/gif;", "data:image/webp;"})
    if (v.starts_with(type)) return true;
  if (v.starts_with("data:")) return false;
  return safe_link(value);
}

// Gumbo has already decoded entities, so a "<" that the page wrote as an entity arrives here bare
// and would open a tag if it were copied as it is. Quotes matter only inside attributes, which
// open_node always wraps in double quotes.
void escape(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) out += "&quot;";
        else out += c;
        break;
      default: out += c;
    }
  }
}

std::string element_name(const GumboElement& e) {
  // Gumbo has no normalized name for a tag it does not know, so that name is cut out of the source
  // text and lowercased to match the lists.
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data, piece.length);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Writes one node's opening part; returns the children still to be written
// and the name to close them with, or nothing when the node is done.
const GumboVector* open_node(const GumboNode* node, std::string& out, std::string& close) {
  // serialize reuses one string for every call; a name left from the previous node would give an
  // unwrapped element a stray end tag.
  close.clear();
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA: escape(out, node->v.text.text, false); return nullptr;
    case GUMBO_NODE_COMMENT: return nullptr;
    case GUMBO_NODE_DOCUMENT: return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: break;
  }
  const GumboElement& e = node->v.element;
  const std::string name = element_name(e);
  // This comes before the unwrapping below, which would otherwise let the text of a script through
  // as visible content.
  if (in(kDroppedElements, name) || node->type == GUMBO_NODE_TEMPLATE) return nullptr;
  const bool keep = in(kAllowedElements, name) || in(kTableElements, name);
  if (!keep) return &e.children;  // unknown wrappers (html, body, font, form...) are unwrapped
  out += '<';
  out += name;
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(e.attributes.data[i]);
    std::string attr_name = attr->name;
    for (auto& c : attr_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (attr_name.starts_with("on") || !in(kAllowedAttributes, attr_name)) continue;
    if (attr_name == "href" && !safe_link(attr->value)) continue;
    if (attr_name == "cite" && !safe_link(attr->value)) continue;
    if (attr_name == "src" && (name != "img" || !safe_image_source(attr->value))) continue;
    out += ' ';
    out += attr_name;
    out += "=\"";
    escape(out, attr->value, true);
    out += '"';
  }
  out += '>';
  if (in(kVoid, name)) return nullptr;
  close = name;
  return &e.children;
}

// An explicit stack: a page's nesting depth drives no call depth.
void serialize(const GumboNode* root, std::string& out) {
  struct Frame {
    const GumboVector* children;
    unsigned next;
    std::string close;
  };
  std::vector<Frame> stack;
  std::string close;
  if (const GumboVector* kids = open_node(root, out, close)) stack.push_back({kids, 0, close});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.children->length) {
      // The index moves on before the child is opened, so the parent resumes at the next sibling
      // once the child's frame is popped.
      const auto* child = static_cast<const GumboNode*>(f.children->data[f.next++]);
      if (const GumboVector* kids = open_node(child, out, close))
        stack.push_back({kids, 0, close});  // `f` is not used past this point
      continue;
    }
    // An empty name marks an unwrapped element or the document node, which wrote no start tag.
    if (!f.close.empty()) {
      out += "</";
      out += f.close;
      out += '>';
    }
    stack.pop_back();
  }
}

}  // namespace

std::string sanitize_html(std::string_view html) {
  if (html.empty()) return {};
  GumboOptions options = kGumboDefaultOptions;
  // The input is parsed as the content of a div rather than as a whole page. The root Gumbo puts
  // around the fragment is an html element, which open_node unwraps.
  options.fragment_context = GUMBO_TAG_DIV;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  std::string out;
  if (output) {
    // The tree points into the caller's html for original tag text, so it is serialized while both
    // are alive and destroyed afterwards.
    serialize(output->root, out);
    gumbo_destroy_output(&options, output);
  }
  return out;
}

}  // namespace ostrel::feed
