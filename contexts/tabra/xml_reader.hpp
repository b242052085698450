#pragma once
// A namespace-aware XML pull reader over one part's text that reports the
// byte range of every tag, so editors can splice new text over exactly the
// elements they change and copy every other byte through.
//
// Start, empty-element and end tags are reported; text, comments, CDATA,
// processing instructions and the XML declaration are stepped over (they stay
// covered by the offsets). End tags must match their start tags and attribute
// names must not repeat. Attribute values are normalised as XML 1.0 does for
// CDATA attributes: the five predefined entities and character references
// resolved, tab, line feed and carriage return (and CR LF) turned into one
// space each. A DOCTYPE is refused, and so are elements nested deeper than
// kDepthLimit (every open element is kept, and no part nests near that
// deep). Namespaces are resolved with scopes per element; an undeclared
// prefix resolves to the empty namespace.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"

namespace ostrel::tabra::xml {

inline constexpr std::size_t kDepthLimit = 256;

struct Attribute {
  std::string name;   // as written, prefix included
  std::string value;  // normalised
};

struct Tag {
  enum class Kind { start, empty, end };
  Kind kind;
  std::string qname;
  std::string local;                  // after the first ':' of qname
  std::string ns;                     // resolved namespace of the element
  std::vector<Attribute> attributes;  // document order; none for end tags
  std::size_t start = 0;              // the '<'
  std::size_t end = 0;                // just past the '>'
};

enum class ErrorKind {
  syntax,           // malformed markup, mismatched end tag, bad characters
  attribute,        // malformed attribute list or repeated attribute name
  attribute_value,  // unknown entity or bad character reference in a value
  doctype,
  unbalanced,  // end tag with no open element
  depth,       // an element nested deeper than kDepthLimit
};

struct Error {
  ErrorKind kind;
  std::size_t offset;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The next tag, or none at the end of the input.
  core::Result<std::optional<Tag>, Error> next();

  // Elements open after the last tag returned.
  std::size_t depth() const { return open_.size(); }
  // The namespace bound to `prefix` in the scope of the last tag returned
  // (empty prefix: the default namespace).
  std::string resolve(std::string_view prefix) const;

 private:
  core::Result<Tag, Error> read_tag(std::size_t at);
  void pop_scope();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<std::string> open_;
  // (prefix, namespace) bindings and, per open element, how many it added.
  std::vector<std::pair<std::string, std::string>> bindings_;
  std::vector<std::size_t> scope_sizes_;
  bool pending_pop_ = false;
};

// Splits "p:name" into ("p", "name") at the first colon; ("", name) without one.
std::pair<std::string_view, std::string_view> split_qname(std::string_view qname);

}  // namespace ostrel::tabra::xml

namespace ostrel::tabra::xlsx {

// Text and attribute escaping of everything the engine writes: & < > and the
// double quote; the apostrophe stays.
std::string escape_xml(std::string_view text);

}  // namespace ostrel::tabra::xlsx
