// Turns a built UI directory into the embedded asset table: one blob of Brotli
// streams pulled in by an `.incbin` assembly file, and a C++ index of paths,
// offsets, sizes, content types and CSP script hashes. Output depends only on
// the directory's content, never on walk order, time or the output location
// (the assembly file alone names the blob's absolute path).
//
//   ostrel_asset_generator --ui-dir DIR --out-dir DIR --name NAME
//                          [--function NAME] [--default-icon [--icon-png FILE]]
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "apps/desktop/assets/asset_mime.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/digest.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kBrotliQuality = BROTLI_MAX_QUALITY;
constexpr int kBrotliWindow = BROTLI_DEFAULT_WINDOW;
// Default window icon: raw RGBA, square.
constexpr int kIconSide = 1024;

// The command line as parse_options leaves it: the two directories and both names are set, and an
// icon file is given only together with default_icon.
struct Options {
  fs::path ui_dir;
  fs::path out_dir;
  // Goes into file and symbol names: "ui" gives ui_assets.bin, ui_asset_index.cpp and the symbol
  // ostrel_assets_ui_blob.
  std::string name;
  std::string function;
  bool default_icon = false;
  fs::path icon_png;  // empty: draw the stand-in icon
};

// Each file is read once and kept in memory, so its stream, its recorded size and its hashes all
// come from the same bytes.
struct File {
  std::string path;  // "/" + relative path with "/" separators
  std::string content;
};

// One row of the generated index. The offset counts from the start of the blob and size is the
// length before compression.
struct Entry {
  std::string path;
  std::uint64_t offset;
  std::uint64_t compressed_size;
  std::uint64_t size;
  // A view of text owned elsewhere, so that text must last until index_source has written it out.
  std::string_view mime;
};

// One for each HTML file, including those without inline scripts, whose hash list is then empty.
struct Page {
  std::string path;
  std::vector<std::string> inline_hashes;
};

// Exits without unwinding, so destructors of the callers' local objects do not run. Callers
// release what they need to release before calling it.
[[noreturn]] void die(const std::string& message) {
  std::cerr << "ostrel_asset_generator: " << message << "\n";
  std::exit(1);
}

// Both names are pasted unescaped into C++ and assembly text, so only ASCII letters, digits and
// underscores pass, with no digit first. The ranges are spelled out to stay independent of the
// locale.
bool is_identifier(std::string_view text) {
  if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes the next argument and moves i onto it, so the loop's own step then passes it. Whatever
    // follows the option is taken as its value, and a repeated option overwrites the earlier one.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + std::string(arg));
      return argv[++i];
    };
    if (arg == "--ui-dir") options.ui_dir = value();
    else if (arg == "--out-dir") options.out_dir = value();
    else if (arg == "--name") options.name = value();
    else if (arg == "--function") options.function = value();
    else if (arg == "--default-icon") options.default_icon = true;
    else if (arg == "--icon-png") options.icon_png = value();
    else die("unknown argument " + std::string(arg));
  }
  // An option given with an empty value counts as missing.
  if (options.ui_dir.empty() || options.out_dir.empty() || options.name.empty()) {
    die("usage: --ui-dir DIR --out-dir DIR --name NAME [--function NAME] "
        "[--default-icon [--icon-png FILE]]");
  }
  if (!options.icon_png.empty() && !options.default_icon) die("--icon-png needs --default-icon");
  // The default is filled in before the check below, so the derived name is checked like a given
  // one.
  if (options.function.empty()) options.function = options.name + "_asset_table";
  if (!is_identifier(options.name) || !is_identifier(options.function)) {
    die("--name and --function must be C identifiers");
  }
  return options;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // The check looks at the input stream, not the buffer. Inserting an empty file sets the buffer's
  // fail bit, and testing that would wrongly refuse empty assets.
  if (in.bad()) die("cannot read " + path.string());
  return std::move(buffer).str();
}

// Regular files only, sorted by path bytes. Links and special files are
// refused rather than followed, so the table never depends on what a link
// happens to point at.
std::vector<File> collect_files(const fs::path& root) {
  std::error_code ec;
  // symlink_status does not follow links, so a root that is itself a link is refused, as is one
  // that does not exist.
  if (!fs::is_directory(fs::symlink_status(root, ec))) die("not a directory: " + root.string());
  std::vector<File> files;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) die("cannot list " + root.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) die("cannot list " + root.string() + ": " + ec.message());
    auto status = it->symlink_status(ec);
    if (ec) die("cannot stat " + it->path().string());
    // The iterator still descends into the directory. It just gets no entry of its own, so an
    // empty directory leaves no trace in the table.
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) die("not a regular file: " + it->path().string());
    // For the root "ui", the file "ui/docs/index.html" becomes "docs/index.html" here and
    // "/docs/index.html" in the table.
    std::string rel = it->path().lexically_relative(root).generic_string();
    files.push_back(File{"/" + rel, read_file(it->path())});
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if the walk
  // were done. Without this check a partial listing would pass for a full one.
  if (ec) die("cannot list " + root.string() + ": " + ec.message());
  // The walk order is unspecified, so this sort is what fixes the blob's layout and the order of
  // the hashes. Paths are unique, so there are no ties to settle.
  std::sort(files.begin(), files.end(),
            [](const File& a, const File& b) { return a.path < b.path; });
  return files;
}

// Runs on several threads at once, each with a different file, and keeps its working data in
// locals. The text mode is a hint to the encoder and makes no difference to how the stream is
// decoded.
std::string compress(const File& file) {
  std::string_view mime = ostrel::desktop::mime_type_for_path(file.path);
  bool text = mime.starts_with("text/") || mime == "application/json" || mime == "image/svg+xml";
  std::size_t bound = BrotliEncoderMaxCompressedSize(file.content.size());
  // A bound of 0 means the library could not express one. If this substitute is too small, the
  // encoder reports failure and does not write past the buffer.
  if (bound == 0) bound = file.content.size() + 1024;
  std::string out(bound, '\0');
  // Holds the capacity going in and the stream's length coming out.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(kBrotliQuality, kBrotliWindow,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, file.content.size(),
                             reinterpret_cast<const std::uint8_t*>(file.content.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    die("brotli compression failed for " + file.path);
  }
  out.resize(size);
  return out;
}

// Builds a CSP source, quotes included, from the exact bytes given. Browsers hash the script text
// unchanged, so trimming or converting line ends first would break the match. A 32-byte digest
// gives 44 base64 characters, so a source is 53 characters long.
std::string csp_hash(std::string_view content) {
  ostrel::core::Sha256 sha;
  sha.update(content);
  auto digest = sha.finish();
  return "'sha256-" + ostrel::core::base64_encode(digest) + "'";
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the text is folded, so the word must be passed in lower case. A word that would run past
// the end of the text does not match.
bool starts_with_ci(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[pos + i]) != word[i]) return false;
  }
  return true;
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::size_t find_ci(std::string_view text, std::size_t pos, std::string_view word) {
  // The bound is written as a sum because text.size() - word.size() would wrap round when the text
  // is shorter than the word.
  for (; pos + word.size() <= text.size(); ++pos) {
    if (starts_with_ci(text, pos, word)) return pos;
  }
  return std::string_view::npos;
}

// Scans one start tag from just after its name; returns the position after
// '>' and whether a src attribute is present.
std::optional<std::pair<std::size_t, bool>> scan_script_tag(std::string_view html,
                                                            std::size_t pos) {
  bool has_src = false;
  while (pos < html.size()) {
    char c = html[pos];
    // Reached only between attributes. A '>' inside a quoted value, as in data-a="x>y", is skipped
    // with the value and does not end the tag.
    if (c == '>') return std::make_pair(pos + 1, has_src);
    if (is_html_space(c) || c == '/') {
      ++pos;
      continue;
    }
    std::size_t name_start = pos;
    // A stray '=' leaves the name empty, but the value branch below steps over it, so the outer
    // loop still moves forward.
    while (pos < html.size() && !is_html_space(html[pos]) && html[pos] != '=' && html[pos] != '>' &&
           html[pos] != '/') {
      ++pos;
    }
    std::string name;
    for (std::size_t i = name_start; i < pos; ++i) name.push_back(lower(html[i]));
    // The whole name is compared, so data-src does not count, while src without a value does.
    if (name == "src") has_src = true;
    while (pos < html.size() && is_html_space(html[pos])) ++pos;
    if (pos < html.size() && html[pos] == '=') {
      ++pos;
      while (pos < html.size() && is_html_space(html[pos])) ++pos;
      // A quoted value ends at the same kind of quote that opened it. An unquoted one runs to
      // white space or '>', so slashes in a URL stay part of it.
      if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
        std::size_t close = html.find(html[pos], pos + 1);
        if (close == std::string_view::npos) return std::nullopt;
        pos = close + 1;
      } else {
        while (pos < html.size() && !is_html_space(html[pos]) && html[pos] != '>') ++pos;
      }
    }
  }
  // The text ended before a '>' was found, which the caller treats as a fatal error.
  return std::nullopt;
}

// Hashes of the inline scripts (script elements without src) of one page;
// script-like text inside comments is skipped.
std::vector<std::string> inline_script_hashes(const File& page) {
  std::string_view html = page.content;
  std::vector<std::string> hashes;
  std::size_t pos = 0;
  while (pos < html.size()) {
    std::size_t lt = html.find('<', pos);
    if (lt == std::string_view::npos) break;
    // The contents of a comment are jumped over in one step. If the comment is never closed, the
    // rest of the page belongs to it and the scan ends without an error.
    if (html.compare(lt, 4, "<!--") == 0) {
      std::size_t end = html.find("-->", lt + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    constexpr std::string_view kOpen = "<script";
    // The name must be followed by white space, '>' or '/', so a tag such as "<scripture>" is not
    // taken for a script.
    if (!starts_with_ci(html, lt, kOpen) || lt + kOpen.size() >= html.size() ||
        !(is_html_space(html[lt + kOpen.size()]) || html[lt + kOpen.size()] == '>' ||
          html[lt + kOpen.size()] == '/')) {
      pos = lt + 1;
      continue;
    }
    auto tag = scan_script_tag(html, lt + kOpen.size());
    if (!tag) die("unterminated script tag in " + page.path);
    // Searching straight for the closing tag means that "<!--" or "<script" inside a script's body
    // is not read as markup.
    std::size_t close = find_ci(html, tag->first, "</script");
    if (close == std::string_view::npos) die("unterminated script element in " + page.path);
    std::string_view body = html.substr(tag->first, close - tag->first);
    // In "<script>a</script>" the tag ends at 8 and the close is found at 9, so the body is "a". A
    // body of white space alone is still hashed, while an empty one has nothing to run.
    if (!tag->second && !body.empty()) hashes.push_back(csp_hash(body));
    // Steps past the '<' of the closing tag, so the search resumes with whatever follows it.
    pos = close + 1;
  }
  return hashes;
}

// A C++ string literal for arbitrary bytes (octal escapes never run into the
// next character, unlike \x).
std::string literal(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up do not turn negative and print as oversized octal numbers.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

// A rounded square on a transparent ground; stands in until the brand icon
// pixels are supplied by the UI build.
std::string draw_default_icon() {
  // Starts out all zero, so each pixel skipped below stays fully transparent.
  std::string rgba(static_cast<std::size_t>(kIconSide) * kIconSide * 4, '\0');
  constexpr int kInset = 100;
  constexpr int kRadius = 185;
  constexpr int lo = kInset;
  // Gives 923, so with lo at 100 the square covers 824 pixels a side.
  constexpr int hi = kIconSide - 1 - kInset;
  for (int y = 0; y < kIconSide; ++y) {
    for (int x = 0; x < kIconSide; ++x) {
      if (x < lo || x > hi || y < lo || y > hi) continue;
      // Clamping to 285..738 finds the nearest centre of a corner circle. Pixel (100, 100) is 185
      // away on both axes, and 68450 exceeds 34225, so it stays clear. Pixel (100, 500) is 185
      // away on one axis only, and 34225 is not greater, so it is painted.
      int cx = std::clamp(x, lo + kRadius, hi - kRadius);
      int cy = std::clamp(y, lo + kRadius, hi - kRadius);
      long dx = x - cx;
      long dy = y - cy;
      if (dx * dx + dy * dy > static_cast<long>(kRadius) * kRadius) continue;
      std::size_t i = (static_cast<std::size_t>(y) * kIconSide + x) * 4;
      rgba[i + 0] = static_cast<char>(0x2f);
      // Green rises by one every 12 rows. The last row adds 823 / 12 = 68 to 93, giving 161, which
      // still fits a byte.
      rgba[i + 1] = static_cast<char>(0x5d + (y - lo) / 12);
      rgba[i + 2] = static_cast<char>(0x62);
      rgba[i + 3] = static_cast<char>(0xff);
    }
  }
  return rgba;
}

// The brand icon decoded once at build time, so the program holds raw RGBA
// ready for the window system. It must already be kIconSide square.
std::string decode_icon_png(const fs::path& path) {
  GError* error = nullptr;
  GdkPixbuf* decoded = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (decoded == nullptr) {
    // The text is copied before the error is freed, and both happen before die, which does not
    // return.
    std::string message = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    die("cannot decode icon " + path.string() + ": " + message);
  }
  // Returns a new pixbuf with an alpha channel in any case, so the decoded one can be released at
  // once. FALSE means no colour is made transparent.
  GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(decoded);
  if (pixbuf == nullptr) die("cannot convert icon " + path.string());
  // Read into locals because the error message below uses them after the pixbuf is released.
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  // An image of another size is refused, not scaled, since index_source writes the dimensions and
  // the byte count from kIconSide.
  if (width != kIconSide || height != kIconSide || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      gdk_pixbuf_get_n_channels(pixbuf) != 4) {
    g_object_unref(pixbuf);
    die("icon " + path.string() + " must be " + std::to_string(kIconSide) + "x" +
        std::to_string(kIconSide) + " pixels, is " + std::to_string(width) + "x" +
        std::to_string(height));
  }
  // Rows may carry padding at the end, so the distance between them can exceed 4096 bytes. Copying
  // 4096 bytes from each row leaves the padding out.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::string rgba;
  rgba.reserve(static_cast<std::size_t>(kIconSide) * kIconSide * 4);
  for (int y = 0; y < kIconSide; ++y) {
    rgba.append(reinterpret_cast<const char*>(pixels) + static_cast<std::ptrdiff_t>(y) * stride,
                static_cast<std::size_t>(kIconSide) * 4);
  }
  g_object_unref(pixbuf);
  return rgba;
}

// Written beside the target and renamed over it, so an interrupted run never
// leaves a half-written output for the build to pick up.
void write_output(const fs::path& path, std::string_view content) {
  // The temporary file sits in the target's directory, so the rename stays within one file system
  // and replaces the target in one step. If a later step fails, the temporary file may remain but
  // the target is untouched.
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) die("cannot write " + tmp.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closed by hand so that a failure in the final flush, such as a full disk, is seen before the
    // rename. The destructor would hide it.
    out.close();
    if (!out) die("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) die("cannot rename " + tmp.string() + ": " + ec.message());
}

std::string assembly(const Options& options, const fs::path& blob, std::string_view blob_digest,
                     const fs::path& icon, std::string_view icon_digest) {
  // Quotes and backslashes in the path would otherwise end or alter the string the assembler
  // reads.
  auto quoted = [](const fs::path& p) {
    std::string out = "\"";
    for (char c : p.string()) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  auto symbol = [&](std::string_view sym, const fs::path& file, std::string_view digest) {
    std::string s;
    s += "/* content sha256 " + std::string(digest) + " */\n";
    // Each symbol gets a read-only section of its own, so the linker can handle the blob and the
    // icon separately.
    s += "  .section .rodata." + std::string(sym) + ",\"a\"\n";
    s += "  .balign 16\n";
    s += "  .global " + std::string(sym) + "\n";
    s += "  .type " + std::string(sym) + ", @object\n";
    s += std::string(sym) + ":\n";
    s += "  .incbin " + quoted(file) + "\n";
    s += "  .byte 0\n";  // keeps the symbol valid for an empty table
    // The measured size includes the extra byte, so the symbol is one byte longer than the file.
    // The sizes in the generated index do not count it.
    s += "  .size " + std::string(sym) + ", . - " + std::string(sym) + "\n";
    return s;
  };
  std::string s = "/* Generated by ostrel_asset_generator. */\n";
  s += symbol("ostrel_assets_" + options.name + "_blob", blob, blob_digest);
  if (options.default_icon) {
    s += symbol("ostrel_assets_" + options.name + "_icon", icon, icon_digest);
  }
  // Marks the object as not needing an executable stack. GNU linkers can otherwise assume that an
  // assembly file without this note does.
  s += "  .section .note.GNU-stack,\"\",@progbits\n";
  return s;
}

std::string index_source(const Options& options, const std::vector<Entry>& entries,
                         const std::vector<std::string>& script_hashes,
                         const std::vector<Page>& pages) {
  // Must be spelled as in assembly(), since the two generated files meet only through this name at
  // link time. The same goes for the icon symbol.
  const std::string blob_symbol = "ostrel_assets_" + options.name + "_blob";
  std::ostringstream s;
  s << "// Generated by ostrel_asset_generator.\n"
    << "#include <array>\n#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
    << "#include \"apps/desktop/assets/asset_table.hpp\"\n";
  if (options.default_icon) s << "#include \"apps/desktop/assets/desktop_context.hpp\"\n";
  s << "\nextern \"C\" const std::uint8_t " << blob_symbol << "[];\n";
  if (options.default_icon) {
    s << "extern \"C\" const std::uint8_t ostrel_assets_" << options.name << "_icon[];\n";
  }
  s << "\nnamespace ostrel::desktop {\nnamespace {\n\n";

  s << "constexpr std::array<AssetEntry, " << entries.size() << "> kEntries{{\n";
  for (const auto& e : entries) {
    s << "    {" << literal(e.path) << ", " << e.offset << "u, " << e.compressed_size << "u, "
      << e.size << "u, " << literal(e.mime) << "},\n";
  }
  s << "}};\n\n";

  s << "constexpr std::array<std::string_view, " << script_hashes.size() << "> kScriptHashes{{\n";
  for (const auto& h : script_hashes) s << "    " << literal(h) << ",\n";
  s << "}};\n\n";

  // These arrays are written before kPages because its rows refer to them. The number in kInline
  // is the page's position, so both loops must walk the pages in the same order.
  for (std::size_t i = 0; i < pages.size(); ++i) {
    s << "constexpr std::array<std::string_view, " << pages[i].inline_hashes.size() << "> kInline"
      << i << "{{\n";
    for (const auto& h : pages[i].inline_hashes) s << "    " << literal(h) << ",\n";
    s << "}};\n";
  }
  s << "\nconstexpr std::array<PageHashes, " << pages.size() << "> kPages{{\n";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    s << "    {" << literal(pages[i].path) << ", kInline" << i << "},\n";
  }
  s << "}};\n\n}  // namespace\n\n";

  // Written after the unnamed namespace closes, so other sources can link to it. The arrays it
  // hands over are namespace-scope constants and last as long as the program.
  s << "AssetTable " << options.function << "() {\n"
    << "  return AssetTable(kEntries, " << blob_symbol << ", kScriptHashes, kPages);\n}\n";
  if (options.default_icon) {
    s << "\nRgbaImage embedded_default_window_icon() {\n"
      << "  return RgbaImage{" << kIconSide << "u, " << kIconSide
      << "u, std::span<const std::uint8_t>("
      << "ostrel_assets_" << options.name << "_icon, " << kIconSide * kIconSide * 4 << "u)};\n}\n";
  }
  s << "\n}  // namespace ostrel::desktop\n";
  return std::move(s).str();
}

// Scripts are what the server types as scripts, so every file a page can run
// from the table has its hash.
bool is_script(std::string_view path) {
  return ostrel::desktop::mime_type_for_path(path) == "text/javascript";
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  std::vector<File> files = collect_files(options.ui_dir);

  std::string blob;
  std::vector<Entry> entries;
  std::vector<std::string> script_hashes;
  std::vector<Page> pages;
  // Brotli at its best quality is slow; files are compressed side by side
  // (the blob's order stays the files' order, so the output is the same).
  std::vector<std::string> streams(files.size());
  {
    // Hands each index to one worker. As streams already has its full length, workers write to
    // different elements and need no lock.
    std::atomic<std::size_t> next{0};
    // hardware_concurrency may answer 0 when it does not know, so at least one worker is forced.
    // At most four run.
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    // A jthread joins when destroyed, so the end of this block waits for all workers and the
    // streams are complete before they are read. Being declared after the counter, the workers are
    // gone before it is.
    std::vector<std::jthread> workers;
    for (unsigned w = 0; w < count; ++w)
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < files.size(); i = next++) streams[i] = compress(files[i]);
      });
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const File& file = files[i];
    std::string& stream = streams[i];
    // The offset is the blob's length before this stream is appended: streams of 10 and 7 bytes
    // get offsets 0 and 10.
    entries.push_back(Entry{file.path, blob.size(), stream.size(), file.content.size(),
                            ostrel::desktop::mime_type_for_path(file.path)});
    blob += stream;
    if (is_script(file.path)) script_hashes.push_back(csp_hash(file.content));
    if (ostrel::desktop::mime_type_for_path(file.path) == "text/html") {
      pages.push_back(Page{file.path, inline_script_hashes(file)});
    }
  }

  std::error_code ec;
  fs::create_directories(options.out_dir, ec);
  if (ec) die("cannot create " + options.out_dir.string() + ": " + ec.message());
  // The assembler resolves a relative .incbin path from its own search directories, not from the
  // assembly file's place, so the path is made absolute.
  const fs::path out = fs::absolute(options.out_dir);
  const fs::path blob_path = out / (options.name + "_assets.bin");
  const fs::path icon_path = out / (options.name + "_icon.rgba");
  // Everything that can fail runs before the first output is written.
  std::string icon;
  if (options.default_icon) {
    icon = options.icon_png.empty() ? draw_default_icon() : decode_icon_png(options.icon_png);
  }
  write_output(blob_path, blob);
  std::string icon_digest;
  if (options.default_icon) {
    write_output(icon_path, icon);
    icon_digest = ostrel::core::digest(icon).value_or("");
  }
  write_output(out / (options.name + "_asset_index.cpp"),
               index_source(options, entries, script_hashes, pages));
  // The digest comment makes the assembly text change with the blob, so no
  // cache keyed on the source text can hand back an object with stale bytes.
  write_output(out / (options.name + "_assets.s"),
               assembly(options, blob_path, ostrel::core::digest(blob).value_or(""), icon_path,
                        icon_digest));
  return 0;
}
