#pragma once
// The vault's trash, ".ostrel/trash": a removed document or folder moves into
// an entry directory named by its trash id ("{pid}-{seconds}-{seq}") beside a
// "meta.json" record of where it came from. A payload that is itself named
// "meta.json" waits in the entry's "payload" folder, so it never replaces the
// record. A removed item's identities leave the registry with it (a new file
// at the freed path gets a new one) and travel in the record; a restore puts
// them back. Trash ids from outside are accepted only in their own form.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb {

struct Held;
class VaultScope;

inline constexpr std::string_view kTrashDir = ".ostrel/trash";
inline constexpr std::string_view kTrashMetaName = "meta.json";
inline constexpr std::string_view kTrashMetaTempPrefix = ".meta.json.ostrel-ttmp-";
inline constexpr std::string_view kTrashPayloadDir = "payload";
inline constexpr std::uint64_t kTrashMetaMaxBytes = 65'536;
inline constexpr std::uint64_t kTrashPreviewMaxBytes = 64ull * 1024 * 1024;

struct TrashMeta {
  std::string orig_rel_path;
  std::string payload_name;
  std::uint64_t deleted_at = 0;
  std::optional<std::string> stable_id;
  std::optional<std::string> origin;
  // Identities of the documents inside a removed folder, by path below it.
  std::map<std::string, std::string, std::less<>> identities;
  core::OrderedJson to_json() const;
};
// The record when every rule of a valid record holds.
std::optional<TrashMeta> parse_trash_meta(std::string_view bytes);

struct TrashEntry {
  std::string trash_id;
  std::string rel_path;
  std::uint64_t deleted_at = 0;
  bool recoverable = false;
  bool directory = false;
  core::OrderedJson to_json() const;
};
core::OrderedJson to_json(const std::vector<TrashEntry>& entries);

// `bytes` streamed as an array of numbers.
struct TrashPreviewContent {
  std::string trash_id;
  std::string rel_path;
  std::uint64_t deleted_at = 0;
  std::vector<std::uint8_t> bytes;
  std::string to_json_text() const;
};

struct TrashReceipt {
  std::optional<VaultDocumentObjectRefV1> object_ref;  // null for a folder
  std::string rel_path;
  std::string trash_id;
  core::OrderedJson to_json() const;
};
struct PurgeReceipt {
  std::string trash_id;
  core::OrderedJson to_json() const;
};
struct RestoreReceipt {
  std::string rel_path;
  core::OrderedJson to_json() const;
};
struct ReconcileReceipt {
  std::uint64_t removed_temps = 0;
  std::uint64_t removed_entries = 0;
  core::OrderedJson to_json() const;
};

// One segment of three decimal numbers joined by "-".
bool is_trash_id(std::string_view trash_id);

StoreResult<TrashReceipt> trash_document(Held& held, std::string_view stable_id);
StoreResult<TrashReceipt> trash_folder(Held& held, std::string_view rel_path);
StoreResult<std::vector<TrashEntry>> list_trash_entries(const VaultScope& scope);
StoreResult<TrashPreviewContent> read_trash_entry(const VaultScope& scope,
                                                  std::string_view trash_id);
struct CopiedFile;
// `restored`, when given, receives the bytes of every regular file that came
// back (links not followed), read once the payload is in place.
StoreResult<RestoreReceipt> restore_trash_entry(Held& held, std::string_view trash_id,
                                                std::vector<CopiedFile>* restored = nullptr);
StoreResult<PurgeReceipt> purge_trash_entry(Held& held, std::string_view trash_id, bool force);
// Leftovers of interrupted removals go; identities of entries whose removal
// or restore stopped before the registry followed are brought in line.
StoreResult<ReconcileReceipt> reconcile_trash(Held& held);

}  // namespace ostrel::kb
