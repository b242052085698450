/*
 * Loads, checks and saves the table layout that belongs to one document. Reading runs from bounded
 * bytes through JSON parsing and decode, which checks the shape, to validate, which checks
 * versions, keys and ranges. Writing runs validate and encode first and only then touches the
 * disk, through a temporary file and a rename. read_table_layout joins the two: when only a legacy
 * file exists, it passes that layout through write_table_layout before returning it.
 */
#include "contexts/knowledge-base/editors/table_layout.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/vault_fs/disk_full.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/json_record.hpp"
#include "platform/core/sha1.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::kb::table_layout {
namespace {

using Code = StoreErrorCode;

// The position of each name is the numeric value of its OverflowMode: "truncate" is index 1,
// Truncate. Decoding and to_json both cast through this index, so the table and the enum must
// change together.
constexpr std::string_view kModes[] = {"wrap", "truncate"};

core::Result<OverflowMode> decode_mode(const core::Json& value) {
  auto index = OSTREL_TRY(core::read_variant_name(value, kModes));
  return static_cast<OverflowMode>(index);
}

// One unknown mode name fails the whole map; no partial map is returned.
core::Result<std::map<std::string, OverflowMode>> decode_modes(const core::Json& value) {
  if (!value.is_object()) return core::fail(std::string("invalid type, expected a map"));
  std::map<std::string, OverflowMode> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    out.emplace(it.key(), OSTREL_TRY(decode_mode(it.value())));
  }
  return out;
}

core::Result<TableLayout> decode_table(const core::Json& value) {
  TableLayout t;
  core::BasicRecordReader<core::Json> r(value, {.expecting = "struct TableLayout"});
  r.required("tableKey", t.table_key)
      .required("columnWidths", t.column_widths)
      .optional("columnWraps", t.column_wraps)
      .optional("columnOverflowModes", t.column_overflow_modes, decode_modes)
      .optional("rowHeights", t.row_heights);
  // The reader's verdict is checked only here, so the filled-in table must not be used before
  // finish() has succeeded.
  OSTREL_TRY_VOID(r.finish());
  return t;
}

// Iterating a std::map yields keys in byte order, so equal layouts give the same member order.
template <class T, class F>
core::OrderedJson map_json(const std::map<std::string, T>& map, F&& value) {
  core::OrderedJson out = core::OrderedJson::object();
  for (const auto& [key, v] : map) out[key] = value(v);
  return out;
}

bool all_safe_keys(const auto& map) {
  for (const auto& entry : map) {
    if (!safe_key(entry.first)) return false;
  }
  return true;
}

// Bounds are inclusive: a width of 64 or 720 passes, 63.5 does not. The finite test is needed
// because NaN compares false with both bounds and would otherwise get through.
bool all_within(const std::map<std::string, double>& map, double low, double high) {
  for (const auto& [key, value] : map) {
    if (!safe_key(key) || !std::isfinite(value) || value < low || value > high) return false;
  }
  return true;
}

}  // namespace

core::OrderedJson TableLayoutSnapshot::to_json() const {
  const auto same = [](auto v) { return core::OrderedJson(v); };
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& t : tables) {
    core::OrderedJson table = core::OrderedJson::object();
    table["tableKey"] = t.table_key;
    table["columnWidths"] = map_json(t.column_widths, same);
    // Presence decides, not content: a map that is present but empty is still written, as an empty
    // object.
    if (t.column_wraps) table["columnWraps"] = map_json(*t.column_wraps, same);
    if (t.column_overflow_modes) {
      table["columnOverflowModes"] = map_json(*t.column_overflow_modes, [](OverflowMode m) {
        return core::OrderedJson(kModes[static_cast<std::size_t>(m)]);
      });
    }
    if (t.row_heights) table["rowHeights"] = map_json(*t.row_heights, same);
    list.push_back(std::move(table));
  }
  core::OrderedJson out = core::OrderedJson::object();
  out["version"] = version;
  out["tables"] = std::move(list);
  return out;
}

// Checks form only. A snapshot with version 2 decodes here and is refused later by validate.
core::Result<TableLayoutSnapshot> decode(const core::Json& value) {
  TableLayoutSnapshot s;
  core::BasicRecordReader<core::Json> r(value, {.expecting = "struct TableLayoutSnapshot"});
  r.required("version", s.version).required("tables", s.tables, core::sequence_of(decode_table));
  OSTREL_TRY_VOID(r.finish());
  return s;
}

// Works on bytes, so any non-ASCII character is refused through its bytes. A key of 160 bytes
// passes, one of 161 does not.
bool safe_key(std::string_view text) {
  if (text.empty() || text.size() > kMaxKeyBytes) return false;
  if (text == "__proto__" || text == "prototype" || text == "constructor") return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '#' || c == '-' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

StoreError invalid() { return StoreError::make(Code::ConfigCorrupt, kInvalidLayout); }

StoreStatus validate(const TableLayoutSnapshot& snapshot) {
  if (snapshot.version != 1 || snapshot.tables.size() > kMaxTables) return core::fail(invalid());
  // The set holds views into the snapshot's own strings, which stay unchanged while the loop runs.
  std::set<std::string_view> keys;
  for (const auto& t : snapshot.tables) {
    // insert reports false for a key seen before, so two tables with the same key make the whole
    // snapshot invalid.
    if (!safe_key(t.table_key) || !keys.insert(t.table_key).second) return core::fail(invalid());
    if (!all_within(t.column_widths, kMinWidth, kMaxWidth)) return core::fail(invalid());
    if (t.row_heights && !all_within(*t.row_heights, kMinHeight, kMaxHeight)) {
      return core::fail(invalid());
    }
    if (t.column_wraps && !all_safe_keys(*t.column_wraps)) return core::fail(invalid());
    if (t.column_overflow_modes && !all_safe_keys(*t.column_overflow_modes)) {
      return core::fail(invalid());
    }
  }
  return {};
}

std::optional<std::string> encode(const TableLayoutSnapshot& snapshot) {
  auto text = core::dump_compact(snapshot.to_json());
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string legacy_path_sha1(std::string_view rel_path) { return core::sha1_hex(rel_path); }

std::string layout_file(std::string_view stable_id) {
  return std::string(kLayoutById) + "/" + std::string(stable_id) + ".json";
}

StoreResult<std::string> layout_path(DocumentStore& store, std::string_view stable_id) {
  // Only the registry's form: the id becomes a file name.
  if (!core::is_uuid_text(stable_id)) {
    return core::fail(StoreError::make(Code::NotFound, kUnknownDocument));
  }
  // The content is not used. The read is made for its error, which ends the call before a layout
  // path is handed out.
  OSTREL_TRY(store.read(stable_id));
  return layout_file(stable_id);
}

// Keeps absence apart from damage: a missing folder or file gives an empty optional, while an odd
// file type, excess size, bad JSON or a broken rule gives the invalid-layout error. Other failures
// to reach or open the file are passed on as they are.
StoreResult<std::optional<TableLayoutSnapshot>> read_layout_at(DocumentStore& store,
                                                               std::string_view rel_path,
                                                               bool legacy) {
  using Out = std::optional<TableLayoutSnapshot>;
  const VaultScope& scope = store.scope();
  auto parent = scope.descend_to_parent(rel_path, false);
  if (!parent) {
    if (parent.error().code() == Code::NotFound) return Out();
    return core::fail(std::move(parent).error());
  }
  // O_NONBLOCK keeps the open from waiting if the name turns out to be a FIFO; the check on the
  // open descriptor below then refuses anything but a regular file.
  auto file = open_leaf_read_flags(parent->dir, parent->leaf, rel_path, O_NONBLOCK);
  if (!file) {
    if (file.error().code() == Code::NotFound) return Out();
    return core::fail(std::move(file).error());
  }
  auto inspected = inspect_open(*file, rel_path);
  if (!inspected || !inspected->is_regular_file) return core::fail(invalid());
  std::vector<std::uint8_t> bytes;
  const bool ok = read_fd_bounded(file->get(), kLayoutBudget, bytes);
  file->reset();
  // Exactly 1048576 bytes is within the budget, the same limit that write_table_layout applies.
  if (!ok || bytes.size() > kLayoutBudget) return core::fail(invalid());
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto value = core::parse_record_json_sorted(text);
  if (!value) return core::fail(invalid());
  // Has to happen before decode, which refuses unknown keys.
  if (legacy && value->is_object()) value->erase("notePath");
  auto snapshot = decode(*value);
  if (!snapshot) return core::fail(invalid());
  // Stored layouts must meet the same rules as new ones, so a file edited by hand cannot bring in
  // out-of-range sizes.
  OSTREL_TRY_VOID(validate(*snapshot));
  return Out(std::move(*snapshot));
}

// The file named by id wins, so once a migration has succeeded the legacy one is no longer
// consulted. The legacy name is derived from the document's present path, so a legacy file written
// under an earlier path is not found.
StoreResult<std::optional<TableLayoutSnapshot>> read_table_layout(DocumentStore& store,
                                                                  std::string_view stable_id) {
  using Out = std::optional<TableLayoutSnapshot>;
  const auto path = OSTREL_TRY(layout_path(store, stable_id));
  auto current = OSTREL_TRY(read_layout_at(store, path, false));
  if (current) return current;
  const auto rel = OSTREL_TRY(store.document_name(stable_id));
  const std::string legacy = std::string(kLayoutRoot) + "/" + legacy_path_sha1(rel) + ".json";
  auto old = OSTREL_TRY(read_layout_at(store, legacy, true));
  if (!old) return Out();
  // A failed copy is returned as this call's error, even though the legacy layout itself was
  // readable.
  OSTREL_TRY_VOID(write_table_layout(store, stable_id, *old));
  return old;
}

// Every check on the layout comes before the folder is opened or created, so a refused layout
// leaves the stored one untouched.
StoreStatus write_table_layout(DocumentStore& store, std::string_view stable_id,
                               const TableLayoutSnapshot& snapshot) {
  const auto rel_path = OSTREL_TRY(layout_path(store, stable_id));
  OSTREL_TRY_VOID(validate(snapshot));
  const auto encoded = encode(snapshot);
  if (!encoded) return core::fail(invalid());
  if (encoded->size() > kLayoutBudget) {
    return core::fail(StoreError::make(Code::TooLarge, kOverBudget));
  }
  const VaultScope& scope = store.scope();
  auto parent = OSTREL_TRY(scope.descend_to_parent(rel_path, true));
  // The temporary file sits in the target's folder so that the rename stays within one file
  // system. The process id and sequence number keep concurrent names apart, as in
  // ".{name}.layout-4242-7".
  const std::string temp = "." + parent.leaf + ".layout-" + std::to_string(::getpid()) + "-" +
                           std::to_string(next_write_sequence());
  const std::string temp_rel = std::string(kLayoutById) + "/" + temp;
  auto file = OSTREL_TRY(create_leaf_exclusive(parent.dir, temp, temp_rel));
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(encoded->data()),
                                            encoded->size());
  // The content is synced before the rename, so the final name is switched only to bytes already
  // flushed.
  if (!write_all(file.get(), bytes) || !full_sync(file.get())) {
    // Saved at once, because closing and unlinking can overwrite errno before the message is
    // built.
    const int error_number = errno;
    file.reset();
    (void)unlink_leaf(parent.dir, temp, temp_rel);
    return core::fail(unless_disk_full(
        error_number,
        StoreError::make(Code::WriteFailed, "cannot save editor layout: " +
                                                std::string(std::strerror(error_number)))));
  }
  file.reset();
  // On failure the previous layout keeps its name and only the temporary file is removed.
  if (auto renamed = rename_leaf(parent.dir, temp, parent.leaf, rel_path); !renamed) {
    (void)unlink_leaf(parent.dir, temp, temp_rel);
    return core::fail(std::move(renamed).error());
  }
  // Makes the rename itself durable. An error here is reported although the new layout is already
  // in place.
  return sync_dir(parent.dir, rel_path);
}

}  // namespace ostrel::kb::table_layout
