/*
 * Splits a Markdown note into a front-matter block and the text after it, and rewrites a single
 * key of that block without parsing the YAML of the others. The scan yields the block's lines plus
 * an index of top-level keys; the rewrite walks both together, drops the lines owned by the key,
 * appends the new line and joins everything again. New values go through a small recursive writer
 * whose failure at any depth discards the whole line. A note the scan can't read unambiguously is
 * refused rather than changed.
 */
#include "contexts/knowledge-base/properties/front_matter.hpp"

#include <charconv>
#include <cmath>
#include <regex>
#include <unordered_set>

#include "contexts/knowledge-base/properties/property_validation.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb::properties {
namespace {

constexpr std::string_view kMark = "\xEF\xBB\xBF";

// Yields one piece more than there are separators, so the result is never empty and "a\n" gives
// "a" and "". Joining the pieces with the same separator restores the text exactly; the scan
// relies on both.
std::vector<std::string> split(std::string_view body, std::string_view newline) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto at = body.find(newline, start);
    if (at == std::string_view::npos) {
      out.emplace_back(body.substr(start));
      return out;
    }
    out.emplace_back(body.substr(start, at - start));
    start = at + newline.size();
  }
}

// Expects a line that isn't empty; the scan tests for that first.
bool starts_with_white_space(std::string_view line) {
  const auto d = core::decode_utf8_at(line, 0);
  return d.valid && core::is_white_space(d.scalar);
}

// Plain scalars YAML 1.1 or 1.2 would resolve to something other than a
// string: null, booleans, numbers, timestamps, the merge and value keys.
bool yaml_reads_as_non_string(std::string_view key) {
  // Built once and matched against the whole key, so "no" and "12:30" are caught while "node" is
  // not.
  static const std::regex pattern(
      "~|null|Null|NULL|"
      "y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|"
      "=|<<|"
      "[-+]?0b[0-1_]+|[-+]?0o?[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|"
      "[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+|"
      "[-+]?([0-9][0-9_]*)?\\.[0-9_]*([eE][-+]?[0-9]+)?|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+|"
      "[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)|"
      "[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?",
      std::regex::ECMAScript | std::regex::optimize);
  return std::regex_match(key.begin(), key.end(), pattern);
}

void append_hex_escape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
}

bool yaml_string(std::string& out, std::string_view text) {
  // Checked up front so that the loop below decodes only well-formed text and moves forward at
  // every step.
  if (!core::is_valid_utf8(text)) return false;
  std::string quoted;
  if (!core::append_json_string(quoted, text)) return false;
  // JSON leaves these raw; YAML 1.1 takes U+0085, U+2028 and U+2029 as line
  // breaks and refuses DEL, C1 controls and the two non-characters.
  for (std::size_t at = 0; at < quoted.size();) {
    const auto d = core::decode_utf8_at(quoted, at);
    const char32_t c = d.scalar;
    if (c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF ||
        c == 0xFFFE || c == 0xFFFF) {
      append_hex_escape(out, c);
    } else {
      out.append(quoted, at, d.length);
    }
    at += d.length;
  }
  return true;
}

// Forces the shape digits, point, digits, then a signed exponent if there is one: 1 becomes 1.0,
// and 1e+21 becomes 1.0e+21. Without the point a reader could take the value for an integer.
// Infinity and NaN have no JSON form and are refused.
bool yaml_number(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  if (r.ec != std::errc()) return false;
  std::string text(buf, r.ptr);
  const auto e = text.find('e');
  std::string mantissa = text.substr(0, e);
  std::string exponent = e == std::string::npos ? "" : text.substr(e + 1);
  if (mantissa.find('.') == std::string::npos) mantissa += ".0";
  out += mantissa;
  if (!exponent.empty()) {
    out += 'e';
    if (exponent[0] != '-' && exponent[0] != '+') out += '+';
    out += exponent;
  }
  return true;
}

// Appends as it goes, so after a false result the output may hold half a value; the caller has to
// throw it away, as yaml_json_line does.
bool yaml_value(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; return true;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return true;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return true;
    case Value::value_t::number_float: return yaml_number(out, v.get<double>());
    case Value::value_t::string: return yaml_string(out, v.get_ref<const std::string&>());
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (!yaml_value(out, item)) return false;
      }
      out += ']';
      return true;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (!yaml_string(out, it.key())) return false;
        out += ':';
        if (!yaml_value(out, it.value())) return false;
      }
      out += '}';
      return true;
    }
    default: return false;
  }
}

StoreError complex() { return invalid("complex frontmatter requires source edit"); }

}  // namespace

StoreResult<FrontMatter> scan_front_matter(std::string_view source) {
  FrontMatter fm;
  std::string_view body = source;
  // Leading marks are all stripped but remembered as one flag, so a rewritten note starts with at
  // most one.
  if (body.starts_with(kMark)) {
    fm.byte_order_mark = true;
    while (body.starts_with(kMark)) body.remove_prefix(kMark.size());
  }
  // The test for a position above zero keeps the look-back inside the text when the note begins
  // with a newline.
  const auto first_end = body.find('\n');
  fm.newline = first_end != std::string_view::npos && first_end > 0 && body[first_end - 1] == '\r'
                   ? "\r\n"
                   : "\n";
  auto lines = split(body, fm.newline);
  if (lines.front() != "---") {
    fm.rest = std::string(body);
    return fm;
  }
  std::size_t close = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i] == "---" || lines[i] == "...") {
      close = i;
      break;
    }
  }
  if (close == 0) return core::fail(invalid("frontmatter not closed"));
  fm.present = true;
  fm.lines.assign(std::make_move_iterator(lines.begin() + 1),
                  std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(close)));
  // The newline goes between lines only, so the rest keeps its own ending: for "---\na:
  // 1\n---\nBody" it is "Body", with nothing added.
  for (std::size_t i = close + 1; i < lines.size(); ++i) {
    if (i > close + 1) fm.rest += fm.newline;
    fm.rest += lines[i];
  }
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < fm.lines.size(); ++i) {
    const std::string_view line = fm.lines[i];
    // With "\n" as separator a leftover "\r" shows up here, and with "\r\n" a lone "\n" does. The
    // check comes before the skips below, so it covers blank and comment lines as well.
    if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos)
      return core::fail(complex());
    if (line.empty() || starts_with_white_space(line) || line.starts_with('#')) continue;
    if (line == "-" || line.starts_with("- ")) return core::fail(complex());
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return core::fail(complex());
    // Space before the colon is not part of the key, so "title : x" and "title: y" count as the
    // same key and the second is refused.
    std::string key(core::trim_white_space_end(line.substr(0, colon)));
    if (key == "<<" || key.starts_with('[') || key.starts_with('{') || key.starts_with('!') ||
        key.starts_with('&') || key.starts_with('"') || key.starts_with('\'') ||
        !seen.insert(key).second) {
      return core::fail(invalid("ambiguous frontmatter requires source edit"));
    }
    // Keys are added in rising line order, which lets the rewriter follow them with one cursor.
    fm.keys.push_back({std::move(key), i});
  }
  return fm;
}

std::optional<std::string> yaml_json_line(const Value& value) {
  std::string out;
  if (!yaml_value(out, value)) return std::nullopt;
  return out;
}

StoreResult<std::string> patch_frontmatter(std::string_view source, std::string_view key,
                                           const std::optional<Value>& value) {
  // The key is judged before the note is scanned, so a reserved key gets this message even when
  // the front matter is malformed too.
  if ((!safe_key(key) && !safe_foreign_key(key)) || yaml_reads_as_non_string(key))
    return core::fail(invalid("reserved frontmatter field"));
  auto fm = OSTREL_TRY(scan_front_matter(source));
  std::vector<std::string> block;
  block.reserve(fm.lines.size() + 1);
  std::size_t next_key = 0;
  bool dropping = false;
  for (std::size_t i = 0; i < fm.lines.size(); ++i) {
    // A key owns every line from its own up to the next key's, so indented continuation lines
    // leave with it. Lines ahead of the first key belong to none and are kept.
    if (next_key < fm.keys.size() && fm.keys[next_key].line == i) {
      dropping = fm.keys[next_key].key == key;
      ++next_key;
    }
    if (!dropping) block.push_back(std::move(fm.lines[i]));
  }
  // The old line is already gone, so a changed key moves to the end of the block. A note without a
  // block has no lines here and gets a new block holding just this one.
  if (value) {
    auto line = yaml_json_line(*value);
    if (!line) return core::fail(invalid("invalid yaml value"));
    block.push_back(std::string(key) + ": " + *line);
  }
  std::string out;
  if (fm.byte_order_mark) out += kMark;
  // Also the path for removing a key from a note that has no block: the text comes back without
  // delimiters being added.
  if (block.empty()) {
    out += fm.rest;
    return out;
  }
  out += "---";
  out += fm.newline;
  for (const auto& line : block) {
    out += line;
    out += fm.newline;
  }
  // The closing line is written as "---" even where the note used "...".
  out += "---";
  out += fm.newline;
  out += fm.rest;
  return out;
}

// A name without a dot is compared as a whole, so "md" alone passes; "a.b.MD" is judged by "MD",
// and a name ending in a dot fails.
bool is_md(std::string_view name) {
  const auto dot = name.rfind('.');
  const auto ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (ext.empty()) return false;
  std::string lower(ext);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "md" || lower == "markdown";
}

}  // namespace ostrel::kb::properties
