#pragma once
// The one front-matter scanner of Markdown notes, for everything that reads
// or rewrites front matter, and the one-key rewriter built on it.
//
// A block is a first line exactly "---" up to the next line exactly "---"
// or "...". Its newline is the end of the note's first line ("\r\n" or
// "\n"); a block line holding a stray "\r" or "\n" of the other convention
// is refused as complex, so mixed endings never put a second block in
// front of the first. Key lines are the block's lines that are not blank,
// indented or comments; a top-level list item ("- x", "-") makes the block
// complex, so removing a key never strands one. The YAML values themselves
// are never parsed.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/properties/property_model.hpp"

namespace ostrel::kb::properties {

struct FrontMatterKey {
  std::string key;
  std::size_t line = 0;  // index into `lines`
};

struct FrontMatter {
  bool byte_order_mark = false;
  std::string newline;             // "\n" or "\r\n"
  bool present = false;            // the note has a block
  std::vector<std::string> lines;  // the block's lines, without delimiters
  std::vector<FrontMatterKey> keys;
  std::string rest;  // everything after the closing line
};

// Refusals: "frontmatter not closed", "complex frontmatter requires source
// edit", "ambiguous frontmatter requires source edit".
StoreResult<FrontMatter> scan_front_matter(std::string_view source);

// The note with `key` set to `value` (a one-line JSON text, which YAML
// reads as the same value) at the end of the block, or removed when no
// value is given; a block left empty loses its delimiters. Refusals: those
// of the scan, "reserved frontmatter field" (a key neither safe_key nor
// safe_foreign_key, or one YAML would read as something other than a
// string), "invalid yaml value".
StoreResult<std::string> patch_frontmatter(std::string_view source, std::string_view key,
                                           const std::optional<Value>& value);

// The value as one line of JSON that YAML 1.1 and 1.2 read back as the same
// value: line-breaking and non-printable characters escaped, every float
// with a fraction and a signed exponent. None when it cannot be written.
std::optional<std::string> yaml_json_line(const Value& value);

// True when the name's extension is "md" or "markdown" in any ASCII case.
bool is_md(std::string_view name);

}  // namespace ostrel::kb::properties
