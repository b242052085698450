#pragma once
// Per-document table layouts of the editor: column widths, wrapping,
// overflow modes and row heights of each table in a note, kept outside the
// note's text and keyed by the note's identity so they follow renames:
//
//   .ostrel/editor/table-layout/by-id/{stableId}.json
//
// An older generation named the file by the SHA-1 of the note's path
// (".ostrel/editor/table-layout/{sha1}.json", with an extra "notePath"
// key); such a file is read once, copied under the new name and left in
// place. A layout is reachable only while its document reads. Every write
// replaces the whole file through a synced temporary sibling
// ".{name}.layout-{pid}-{seq}", so a reader sees the old or the new layout.
//
// The caller holds the vault's store lock.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::kb {
class DocumentStore;
}

namespace ostrel::kb::table_layout {

inline constexpr std::string_view kLayoutRoot = ".ostrel/editor/table-layout";
inline constexpr std::string_view kLayoutById = ".ostrel/editor/table-layout/by-id";
inline constexpr std::uint64_t kLayoutBudget = 1024 * 1024;
inline constexpr std::size_t kMaxTables = 2000;
inline constexpr std::size_t kMaxKeyBytes = 160;
inline constexpr double kMinWidth = 64;
inline constexpr double kMaxWidth = 720;
inline constexpr double kMinHeight = 28;
inline constexpr double kMaxHeight = 480;

inline constexpr std::string_view kInvalidLayout = "invalid editor table layout";
inline constexpr std::string_view kOverBudget = "editor layout exceeds its size budget";
inline constexpr std::string_view kUnknownDocument = "unknown document identity";

enum class OverflowMode { Wrap, Truncate };

struct TableLayout {
  std::string table_key;
  std::map<std::string, double> column_widths;
  std::optional<std::map<std::string, bool>> column_wraps;
  std::optional<std::map<std::string, OverflowMode>> column_overflow_modes;
  std::optional<std::map<std::string, double>> row_heights;

  friend bool operator==(const TableLayout&, const TableLayout&) = default;
};

struct TableLayoutSnapshot {
  std::uint32_t version = 1;
  std::vector<TableLayout> tables;

  friend bool operator==(const TableLayoutSnapshot&, const TableLayoutSnapshot&) = default;
  // Keys in declared order, map members by key bytes, absent maps left out.
  core::OrderedJson to_json() const;
};

// The object form: unknown keys refused, optional maps absent or null,
// "version" a JSON integer within 32 bits (its value is the store's check).
core::Result<TableLayoutSnapshot> decode(const core::Json& value);

// 1 to 160 bytes of ASCII letters, digits, "#", "-", ":" and "_", and not a
// name that would reach an object's prototype in the UI.
bool safe_key(std::string_view text);
// config-corrupt "invalid editor table layout", no path.
StoreError invalid();
StoreStatus validate(const TableLayoutSnapshot& snapshot);
// Compact JSON of to_json(); none when it cannot be written.
std::optional<std::string> encode(const TableLayoutSnapshot& snapshot);

// 40 lower-case hex digits of SHA-1 over the path's bytes.
std::string legacy_path_sha1(std::string_view rel_path);
// ".ostrel/editor/table-layout/by-id/{stableId}.json", no checks.
std::string layout_file(std::string_view stable_id);

// The layout file of a UUID that names a document which reads (its read
// error otherwise; not-found "unknown document identity" for a non-UUID).
StoreResult<std::string> layout_path(DocumentStore& store, std::string_view stable_id);

// The snapshot stored at `rel_path`, none when it or its folder is missing.
// `legacy` drops a top-level "notePath" first.
StoreResult<std::optional<TableLayoutSnapshot>> read_layout_at(DocumentStore& store,
                                                               std::string_view rel_path,
                                                               bool legacy);
// The document's layout, migrating a legacy file when only that exists.
StoreResult<std::optional<TableLayoutSnapshot>> read_table_layout(DocumentStore& store,
                                                                  std::string_view stable_id);
StoreStatus write_table_layout(DocumentStore& store, std::string_view stable_id,
                               const TableLayoutSnapshot& snapshot);

}  // namespace ostrel::kb::table_layout
