/*
 * Turns the shared strings part into two parallel lists, the raw entries and their decoded texts,
 * takes new strings at the end and writes the table out again. A cell refers to a string by its
 * position, so parsing and appending both add to the two lists together and never reorder them. A
 * table is parsed first, append then hands out indexes into it, and to_xml joins the kept entries
 * under the remembered root tag. The number parser serves both the root's counts and the index
 * held in a cell's value element.
 */
#include "contexts/tabra/shared_strings.hpp"

#include <charconv>

#include "contexts/tabra/worksheet_cells.hpp"
#include "contexts/tabra/xml_reader.hpp"
#include "platform/core/text.hpp"

namespace ostrel::tabra::xlsx {

namespace {

// The search resumes behind the inserted text, so a replacement is not scanned again. The searched
// text must not be empty, since it would match at each position and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
}

std::string decode_text(std::string s) {
  replace_all(s, "&lt;", "<");
  replace_all(s, "&gt;", ">");
  replace_all(s, "&quot;", "\"");
  // Last of the four, so that "&amp;lt;" ends as the text "&lt;" and is not taken one step further
  // to "<".
  replace_all(s, "&amp;", "&");
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto ref = s.find("&#", i);
    if (ref == std::string::npos) {
      out.append(s, i, std::string::npos);
      break;
    }
    out.append(s, i, ref - i);
    auto semi = s.find(';', ref);
    auto body_end = semi == std::string::npos ? s.size() : semi;
    std::string_view body(s.data() + ref + 2, body_end - ref - 2);
    int base = 10;
    // from_chars accepts no plus sign, so it is dropped by hand, here and again after the x. For
    // "&#x41;" the base becomes 16, the body "41" and the code 65, which is appended as "A".
    if (!body.empty() && body[0] == '+') body.remove_prefix(1);
    if (!body.empty() && (body[0] == 'x' || body[0] == 'X')) {
      base = 16;
      body.remove_prefix(1);
      if (!body.empty() && body[0] == '+') body.remove_prefix(1);
    }
    std::uint32_t code = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), code, base);
    // Surrogates, values above 0x10FFFF, overflow and stray characters all fail here, and the
    // reference is then copied through as written, semicolon included.
    bool scalar = !body.empty() && ec == std::errc() && p == body.data() + body.size() &&
                  code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    std::size_t next = semi == std::string::npos ? s.size() : semi + 1;
    if (scalar) {
      core::append_utf8(out, code);
    } else {
      out.append(s, ref, next - ref);
    }
    i = next;
  }
  return out;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be digits: "12a", a lone "+" and a value beyond 64 bits all give none.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<Sst> Sst::parse(std::string_view text) {
  Sst t;
  auto count = attr_val(text, "count");
  auto unique = attr_val(text, "uniqueCount");
  if (!count || !unique) return std::nullopt;
  auto c = parse_unsigned(*count);
  auto u = parse_unsigned(*unique);
  if (!c || !u) return std::nullopt;
  t.count = *c;
  t.unique_count = *u;

  // Keep the root's namespace and other attributes for the write-back.
  xml::Reader reader(text);
  // If the first tag cannot be read or is not an sst element, the default root name and attributes
  // stay in force. The two counts are left out because to_xml writes them from the fields.
  if (auto first = reader.next(); first && *first && (*first)->local == "sst") {
    const auto& root = **first;
    t.root_qname = root.qname;
    t.root_attributes.clear();
    for (const auto& a : root.attributes) {
      if (a.name == "count" || a.name == "uniqueCount") continue;
      t.root_attributes += " " + a.name + "=\"" + escape_xml(a.value) + "\"";
    }
    // An unprefixed root without a default namespace gets the main one, so the written table is in
    // that namespace.
    if (root.qname.find(':') == std::string::npos && reader.resolve("").empty()) {
      t.root_attributes = R"( xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")" +
                          t.root_attributes;
    }
  }

  std::size_t at = 0;
  while (true) {
    auto open = text.find("<si>", at);
    if (open == std::string_view::npos) break;
    auto close = text.find("</si>", open);
    if (close == std::string_view::npos) return std::nullopt;
    auto inner = text.substr(open + 4, close - open - 4);
    t.entries.push_back("<si>" + std::string(inner) + "</si>");
    std::string plain;
    // An entry without a text element still gets an empty text, which keeps both lists the same
    // length.
    if (auto tt = inner.find("<t"); tt != std::string_view::npos) {
      auto gt = inner.find('>', tt);
      if (gt == std::string_view::npos) return std::nullopt;
      auto end = inner.find("</t>", gt);
      if (end == std::string_view::npos) return std::nullopt;
      plain = decode_text(std::string(inner.substr(gt + 1, end - gt - 1)));
    }
    t.texts.push_back(std::move(plain));
    at = close + 5;
  }
  return t;
}

std::uint64_t Sst::append(std::string_view text) {
  // Taken before the push, so it is the zero-based position of the new entry: with three entries
  // present the result is 3.
  auto index = entries.size();
  entries.push_back("<si><t>" + escape_xml(text) + "</t></si>");
  texts.emplace_back(text);
  ++count;
  ++unique_count;
  changed = true;
  return index;
}

std::string Sst::to_xml() const {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<";
  out += root_qname + root_attributes;
  out += " count=\"" + std::to_string(count) + "\" uniqueCount=\"" + std::to_string(unique_count) +
         "\">";
  for (const auto& e : entries) out += e;
  out += "</" + root_qname + ">";
  return out;
}

// Content holding "<v>7</v>" gives 7; a missing or empty value element gives none. The index is
// not compared with a table here.
std::optional<std::uint64_t> sst_index_from_content(std::string_view content) {
  auto open = content.find("<v>");
  if (open == std::string_view::npos) return std::nullopt;
  auto close = content.find("</v>", open);
  if (close == std::string_view::npos) return std::nullopt;
  return parse_unsigned(content.substr(open + 3, close - open - 3));
}

}  // namespace ostrel::tabra::xlsx
