#include "contexts/retrieval/vault_walk.hpp"

#include <algorithm>
#include <deque>

#include "contexts/retrieval/lower_case.hpp"
#include "platform/core/digest.hpp"

namespace ostrel::retrieval {

namespace {

// Visits every readable Markdown file breadth-first; false when superseded.
template <class Visit>
StoreResult<bool> walk(VaultSource& source, std::optional<std::string_view> start,
                       const IsCurrent& is_current, Visit visit) {
  std::deque<std::optional<std::string>> queue;
  queue.emplace_back(start ? std::optional<std::string>(std::string(*start)) : std::nullopt);
  while (!queue.empty()) {
    auto folder = std::move(queue.front());
    queue.pop_front();
    if (!is_current()) return false;
    auto rows = OSTREL_TRY(source.list(
        folder ? std::optional<std::string_view>(*folder) : std::nullopt, is_markdown_name));
    for (auto& row : rows) {
      if (!is_current()) return false;
      if (row.directory) {
        if (!is_excluded_folder_name(row.name)) queue.emplace_back(std::move(row.rel_path));
        continue;
      }
      if (row.symlink) continue;
      auto text = source.read_text_at(row.rel_path);
      if (!text) continue;
      visit(row, std::move(*text));
    }
  }
  return true;
}

}  // namespace

bool is_markdown_name(std::string_view name) {
  bool ascii = std::all_of(name.begin(), name.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // The Kelvin sign lower-cases to "k", so a non-ASCII name takes the full mapping.
  std::string lowered = ascii ? ascii_lower(name) : lower_whole(name);
  std::string_view l(lowered);
  return l.ends_with(".md") || l.ends_with(".markdown");
}

bool is_excluded_folder_name(std::string_view name) {
  auto lowered = ascii_lower(name);
  return lowered == "target" || lowered == "node_modules";
}

SourceStamp source_stamp(std::string_view rel_path, std::optional<std::uint64_t> byte_size,
                         std::optional<std::uint64_t> modified_ms, std::string_view text) {
  core::Sha256 sha;
  sha.update(text);
  return SourceStamp{std::string(rel_path), byte_size, modified_ms, sha.finish_hex()};
}

StoreResult<std::optional<std::vector<SourceStamp>>> scan_source_snapshot(
    VaultSource& source, const IsCurrent& is_current) {
  std::vector<SourceStamp> stamps;
  bool done = OSTREL_TRY(
      walk(source, std::nullopt, is_current, [&](const ListedEntry& row, std::string text) {
        stamps.push_back(source_stamp(row.rel_path, row.byte_size, row.modified_ms, text));
      }));
  if (!done) return std::optional<std::vector<SourceStamp>>();
  std::stable_sort(stamps.begin(), stamps.end(), [](const SourceStamp& a, const SourceStamp& b) {
    return a.rel_path < b.rel_path;
  });
  return std::optional<std::vector<SourceStamp>>(std::move(stamps));
}

StoreResult<std::optional<std::vector<ScannedDocument>>> scan_documents_from(
    VaultSource& source, std::optional<std::string_view> start, const IsCurrent& is_current) {
  std::vector<ScannedDocument> documents;
  bool done =
      OSTREL_TRY(walk(source, start, is_current, [&](const ListedEntry& row, std::string text) {
        documents.push_back(
            ScannedDocument{source_stamp(row.rel_path, row.byte_size, row.modified_ms, text),
                            row.rel_path, row.name, std::move(text)});
      }));
  if (!done) return std::optional<std::vector<ScannedDocument>>();
  std::stable_sort(
      documents.begin(), documents.end(),
      [](const ScannedDocument& a, const ScannedDocument& b) { return a.rel_path < b.rel_path; });
  return std::optional<std::vector<ScannedDocument>>(std::move(documents));
}

}  // namespace ostrel::retrieval
