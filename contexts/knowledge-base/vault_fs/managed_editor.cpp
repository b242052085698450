/*
 * Picks the managed editor for a file from its lowered extension, and turns any match into a
 * refusal for generic writers.
 */
#include "contexts/knowledge-base/vault_fs/managed_editor.hpp"

#include <string>

namespace ostrel::kb::file_editors {

std::optional<std::string_view> managed_editor(std::string_view name) {
  // Folders go first, so the dot in "a.csv/notes" is not taken for the file's extension.
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (ext.empty()) return std::nullopt;
  std::string lower(ext);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // The answer views a literal, since `lower` is gone after the return.
  if (lower == "canvas") return std::string_view("canvas");
  if (lower == "xlsx" || lower == "csv") return std::string_view("sheet");
  return std::nullopt;
}

StoreStatus reject_generic_write_of(std::string_view rel_path) {
  if (!managed_editor(rel_path)) return {};
  return core::fail(StoreError::make(StoreErrorCode::PermissionDenied, kManagedWriteRefused));
}

}  // namespace ostrel::kb::file_editors
