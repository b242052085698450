#pragma once
// The note a feed capture writes: its vault-relative path and its text
// (front matter, title line, body). Pure functions over UTF-8 text.
//
// Front-matter values are double-quoted YAML scalars: yaml_scalar escapes
// backslash, quote, line feed, carriage return and tab, and every other
// character a YAML reader would refuse or fold (C0 and C1 controls, DEL,
// U+0085, U+2028, U+2029, U+FEFF, non-characters), so no feed text can
// break the front matter. Ill-formed UTF-8 is decoded lossily first.
//
// A note's name keeps at most 120 UTF-8 bytes of its title (cut on a
// character boundary), so the file name stays within the 255 bytes a Linux
// file system allows.
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::desktop::feeds::format {

inline constexpr std::size_t kNameMaxBytes = 120;

std::string yaml_scalar(std::string_view text);
// A captured article's note is named by its title, as a person reads it:
// "Inbox/Feed/<title>.md", the title with the characters file systems
// refuse (and leading dots) made spaces, runs of white space made one, cut
// on a character boundary at kNameMaxBytes; "网页剪藏" when nothing is left.
// Publication adds the numbered suffix when the name is taken.
inline constexpr std::string_view kUntitledNote = "网页剪藏";
std::string note_rel_path(std::string_view title);

struct NoteFields {
  std::string_view title;
  std::string_view url;
  std::string_view author;
  std::string_view published_at;
  std::string_view captured_at;
  std::string_view content_hash;
  std::string_view feed_title;
  std::string_view body;
};
std::string build_raw_content(const NoteFields& note);
// A web clip's note: the same front matter with "source_app" "web_clip"
// and the page's site as "site_name" in place of a feed's title; the body
// is Markdown, without a first heading that repeats the title.
std::string build_clip_content(const NoteFields& note);

// The body with each image whose address is one of the captured assets'
// (written as it came, or with "&" as "&amp;" the way HTML writes it)
// pointing at that asset's id instead, so publication can point it at the
// note's attachment. Other images keep their address.
struct AssetAddress {
  std::string_view asset_id;
  std::string_view url;
};
std::string reference_assets(std::string_view body, const std::vector<AssetAddress>& assets);

}  // namespace ostrel::desktop::feeds::format
