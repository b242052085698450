/*
 * Builds the path and text of a note from feed fields, without touching files or shared state. The
 * two build functions choose the front-matter labels and the body, and note_text lays them out
 * with yaml_scalar guarding the values. reference_assets works on the HTML beforehand, while the
 * images are still src attributes.
 */
#include "apps/desktop/feeds/capture_format.hpp"

#include <fmt/format.h>

#include "platform/core/char_class.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop::feeds::format {
namespace {

// What a YAML reader accepts unescaped inside a double-quoted scalar.
bool printable(char32_t c) {
  // Tested first because U+2028, U+2029 and U+FEFF lie inside ranges accepted below.
  if (c == 0x85 || c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
  if (c >= 0x20 && c <= 0x7E) return true;
  if (c >= 0xA0 && c <= 0xD7FF) return true;
  if (c >= 0xE000 && c <= 0xFFFD) return true;
  // The mask catches the last two code points of a plane: U+1FFFE and U+1FFFF are refused, U+1F600
  // passes.
  return c >= 0x10000 && c <= 0x10FFFF && (c & 0xFFFE) != 0xFFFE;
}

}  // namespace

// Returns the text without surrounding quotes; the caller has to add the double quotes.
std::string yaml_scalar(std::string_view text) {
  const std::string valid = core::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t pos = 0; pos < valid.size();) {
    const auto d = core::decode_utf8_at(valid, pos);
    const std::string_view raw(valid.data() + pos, d.length);
    // Moved on before the switch, because its cases continue a loop that has no step of its own.
    pos += d.length;
    const char32_t c = d.scalar;
    switch (c) {
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case 0x85: out += "\\N"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    if (printable(c)) {
      out += raw;
    } else if (c <= 0xFF) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
    } else if (c <= 0xFFFF) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
    } else {
      out += fmt::format("\\U{:08X}", static_cast<unsigned>(c));
    }
  }
  return out;
}

std::string note_rel_path(std::string_view title) {
  const std::string valid = core::utf8_lossy(title);
  std::string name;
  for (std::size_t pos = 0; pos < valid.size();) {
    const auto d = core::decode_utf8_at(valid, pos);
    const char32_t c = d.scalar;
    const bool refused = c < 0x20 || c == 0x7F || c == U'/' || c == U'\\' || c == U':' ||
                         c == U'*' || c == U'?' || c == U'"' || c == U'<' || c == U'>' ||
                         c == U'|' || c == 0x3000 || (c >= 0x80 && c <= 0x9F) || c == 0x2028 ||
                         c == 0x2029 || c == 0xFEFF;
    const bool space = refused || c == U' ' || c == 0xA0;
    if (space) {
      // Skips leading spaces and joins runs, whatever made them: "a/b: c" becomes "a b c".
      if (!name.empty() && name.back() != ' ') name += ' ';
    } else if (!(c == U'.' && name.empty())) {
      name.append(valid, pos, d.length);
    }
    pos += d.length;
  }
  std::size_t end = core::utf8_floor_boundary(name, kNameMaxBytes);
  // Trimmed after the cut, since the cut itself can leave a space or dot at the end.
  name.resize(end);
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  if (name.empty()) name = kUntitledNote;
  return fmt::format("Inbox/Feed/{}.md", name);
}

namespace {

// The labels in which the two kinds of note differ. They are written without escaping, so they
// must be plain literals.
struct FrontMatterTail {
  std::string_view source_app;
  std::string_view title_key;
};

std::string note_text(const NoteFields& note, const FrontMatterTail& tail, std::string_view body) {
  // A line break in the title would end the heading early and push the rest into the body. Each
  // one becomes a space, so "\r\n" gives two.
  std::string heading(note.title);
  for (char& c : heading)
    if (c == '\r' || c == '\n') c = ' ';
  std::string out;
  out.reserve(note.body.size() + heading.size() + 512);
  out += "---\n";
  out += fmt::format("source_url: \"{}\"\n", yaml_scalar(note.url));
  out += fmt::format("author: \"{}\"\n", yaml_scalar(note.author));
  out += fmt::format("published_at: \"{}\"\n", yaml_scalar(note.published_at));
  out += fmt::format("captured_at: \"{}\"\n", yaml_scalar(note.captured_at));
  out += fmt::format("source_app: \"{}\"\n", tail.source_app);
  out += fmt::format("content_hash: \"{}\"\n", yaml_scalar(note.content_hash));
  out += fmt::format("{}: \"{}\"\n", tail.title_key, yaml_scalar(note.feed_title));
  out += "---\n\n# ";
  out += heading;
  out += "\n\n";
  out += body;
  out += '\n';
  return out;
}

}  // namespace

std::string build_raw_content(const NoteFields& note) {
  return note_text(note, {.source_app = "feed", .title_key = "feed_title"}, note.body);
}

std::string build_clip_content(const NoteFields& note) {
  std::string_view body = note.body;
  const std::string repeated = "# " + std::string(core::trim_white_space(note.title));
  // The match must end at a line end. With the title "News", "# News\n\nText" becomes "Text",
  // while "# Newsletter" stays whole.
  if (body.starts_with(repeated) &&
      (body.size() == repeated.size() || body[repeated.size()] == '\n')) {
    body.remove_prefix(repeated.size());
    while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  }
  return note_text(note, {.source_app = "web_clip", .title_key = "site_name"}, body);
}

namespace {

std::string html_escaped_ampersands(std::string_view url) {
  std::string out;
  for (char c : url) {
    if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

}  // namespace

std::string reference_assets(std::string_view body, const std::vector<AssetAddress>& assets) {
  std::string out(body);
  for (const auto& asset : assets) {
    // An empty address would match each src="" in the body, and an empty id would blank out a real
    // address.
    if (asset.url.empty() || asset.asset_id.empty()) continue;
    const std::string target = "src=\"" + std::string(asset.asset_id) + "\"";
    for (const std::string& form : {std::string(asset.url), html_escaped_ampersands(asset.url)}) {
      // The closing quote makes the whole address match, so "a.png" does not touch "a.png?w=2".
      const std::string needle = "src=\"" + form + "\"";
      // The search goes on after the inserted id, so it ends even when the id contains the
      // address.
      for (std::size_t at = out.find(needle); at != std::string::npos;
           at = out.find(needle, at + target.size()))
        out.replace(at, needle.size(), target);
    }
  }
  return out;
}

}  // namespace ostrel::desktop::feeds::format
