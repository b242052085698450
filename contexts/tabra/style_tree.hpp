#pragma once
// A light element tree over one part's text for the style-side editors: each
// node remembers where its start tag, body and end tag lie, so an edit
// renders only the elements it changes and splices them over their ranges.
// Everything outside those ranges (declarations, comments, white space,
// unknown elements, attribute quoting) stays byte for byte.
//
// Failures raised here are the unsupported kind with "font format: "
// in front of the short message.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contexts/tabra/package.hpp"

namespace ostrel::tabra::xlsx::cell_formats {

using Attributes = std::map<std::string, std::string>;  // byte order of names

struct Node {
  std::string qname;
  std::string local;
  std::string ns;
  Attributes attributes;
  std::vector<Node> children;
  std::size_t start = 0;       // the '<' of the start tag
  std::size_t body_start = 0;  // just past the start tag
  std::size_t body_end = 0;    // the '<' of the end tag
  std::size_t end = 0;         // just past the end tag

  const std::string* attribute(std::string_view name) const;
};

// (start, end, new text) against one unchanged text.
struct Edit {
  std::size_t start;
  std::size_t end;
  std::string text;
};
using Edits = std::vector<Edit>;
// Applies largest start first, stably, to a copy of `text`.
std::string apply_edits(std::string_view text, Edits edits);

PatchResult<std::string> text(const Parts& parts, std::string_view name);
void replace(Parts& parts, std::string_view name, std::string bytes);

PatchResult<Node> parse(std::string_view text);
std::string render(std::string_view text, const Node& node, const Attributes& attributes,
                   std::string_view body);
std::string_view body(std::string_view text, const Node& node);
std::string prefix(const Node& node);
std::string source(std::string_view text, const Node& node);

PatchResult<const Node*> child(const Node& parent, std::string_view local);
PatchResult<const Node*> component(const Node& table, std::size_t position, std::string_view local);
PatchResult<std::size_t> index(const Attributes& attributes, std::string_view name);
PatchStatus guard_inheritance(const Attributes& attributes, std::string_view name);

PatchResult<std::string> styles_part(const Parts& parts);
std::string table_append(std::string_view text, const Node& table, std::string_view entry);
PatchResult<std::size_t> append_component(std::string_view text, const Node& table,
                                          std::string_view entry, Edits& edits);
// (child local name, new element text); an empty text removes the child.
using Replacements = std::vector<std::pair<std::string, std::string>>;
PatchResult<std::string> rewrite_children(std::string_view text, const Node& node,
                                          const Replacements& replacements);

// The number of cell formats (`xf` in cellXfs) of the workbook's style sheet.
PatchResult<std::size_t> cell_format_count(const Parts& parts);

// The children of `node` with that local name in the node's namespace.
std::vector<const Node*> children_named(const Node& node, std::string_view local);

}  // namespace ostrel::tabra::xlsx::cell_formats
