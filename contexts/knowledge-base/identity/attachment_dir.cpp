/*
 * Derives readable folder names for a document's attachments from its path and id. The path is
 * reduced to its file stem, the stem to letters, numbers, "_" and "-", and the id is appended so
 * that documents with equal stems get different folders. Only text is computed; no folder is
 * created or looked up.
 */
#include "contexts/knowledge-base/identity/attachment_dir.hpp"

#include "platform/core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <optional>

namespace ostrel::kb {

// Only the last extension goes: "a/b.tar.gz" gives "b.tar", and ".env" stays whole because its dot
// comes first. The result is a view into the argument and must not outlive it.
std::optional<std::string_view> path_file_stem(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

namespace {

bool keeps(UChar32 c) {
  if (c == '_' || c == '-') return true;
  if (u_isUAlphabetic(c)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// A run of dropped characters becomes one "-", and hyphens at both ends are trimmed: "My  note!"
// gives "My-note". Hyphens in the input are kept and end a run, so "a - b" gives "a---b". Callers
// check for valid UTF-8 first.
std::string kept_stem(std::string_view stem) {
  std::string cleaned;
  bool in_run = false;
  std::size_t i = 0;
  // The limit counts characters read, dropped ones included, which bounds the work on a very long
  // name.
  for (std::size_t seen = 0; i < stem.size() && seen < kAttachmentStemScanChars; ++seen) {
    const std::size_t start = i;
    UChar32 c = 0;
    U8_NEXT(stem.data(), i, stem.size(), c);
    if (keeps(c)) {
      cleaned.append(stem.substr(start, i - start));
      in_run = false;
    } else if (!in_run) {
      cleaned.push_back('-');
      in_run = true;
    }
  }
  std::string_view trimmed = cleaned;
  while (!trimmed.empty() && trimmed.front() == '-') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '-') trimmed.remove_suffix(1);
  std::size_t end = 0;
  // Counts code points, not bytes, so the cut never splits a character.
  for (std::size_t count = 0; end < trimmed.size() && count < kAttachmentStemMaxChars; ++count) {
    UChar32 c = 0;
    U8_NEXT(trimmed.data(), end, trimmed.size(), c);
  }
  return std::string(trimmed.substr(0, end));
}

}  // namespace

// The fallback is used as given, without cleaning, when the text is invalid UTF-8 or nothing of it
// is kept.
std::string safe_stem(std::string_view text, std::string_view fallback) {
  std::string stem = core::is_valid_utf8(text) ? kept_stem(text) : std::string();
  if (stem.empty()) stem = fallback;
  return stem;
}

std::string attachment_dir(std::string_view vault_path, std::string_view stable_id) {
  std::string stem;
  if (auto raw = path_file_stem(vault_path); raw && core::is_valid_utf8(*raw))
    stem = kept_stem(*raw);
  if (stem.empty()) stem = "note";
  std::string out = "attachments/";
  out += stem;
  out += '-';
  out += stable_id;
  return out;
}

}  // namespace ostrel::kb
