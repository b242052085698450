/*
 * Adds six commands over a document's saved versions to the command table, three that read and
 * three that change. Five of them make one DocumentStore call on the store the command frame hands
 * in, and VersionReply turns each result into JSON. Restore takes the vault bridge instead,
 * because after the store call it may still have to find out which vault that store belongs to and
 * emit a change event.
 */
#include "apps/desktop/knowledge/version_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "apps/desktop/knowledge/command_frame.hpp"
#include "apps/desktop/knowledge/watch_commands.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "platform/core/json_record.hpp"
#include "platform/webview/application.hpp"

namespace ostrel::desktop::knowledge {
namespace {

namespace wv = ostrel::webview;
namespace vs = ostrel::kb::versioning;
using wv::CommandResult;

// The order is a rule: read_source casts the position of the matched name straight to
// vs::VersionSource, so "external", at index 3, must be the enumerator with value 3. Moving or
// inserting a name without the same change to the enum gives versions the wrong source.
constexpr std::string_view kSourceNames[] = {"baseline", "auto", "manual", "external", "restore"};

// A source as its text, or as an object whose only key is the text and
// whose value is null.
core::Result<vs::VersionSource> read_source(const core::Json& value) {
  // {"manual": null} yields its key "manual", and the plain string "manual" passes through; both
  // end as index 2. An object with two keys goes to read_variant_name unchanged.
  const bool tagged = value.is_object() && value.size() == 1 && value.begin().value().is_null();
  const core::Json name = tagged ? core::Json(value.begin().key()) : value;
  auto index = OSTREL_TRY(core::read_variant_name(name, kSourceNames));
  return static_cast<vs::VersionSource>(index);
}

// One callable for the results of all six commands, picked by overload. An empty optional answers
// null rather than an error, and version bytes are passed on as ready JSON text. A new result type
// fits the template once it has to_json().
struct VersionReply {
  CommandResult operator()(std::monostate /*unused*/) const { return wv::reply_null(); }
  CommandResult operator()(const std::optional<vs::DocumentVersion>& version) const {
    return version ? wv::reply_json(version->to_json()) : wv::reply_null();
  }
  CommandResult operator()(const vs::DocumentVersionBytes& read) const {
    return wv::reply_json_text(read.to_json_text());
  }
  template <class T>
  requires requires(const T& value) { value.to_json(); }
  CommandResult operator()(const T& value) const { return wv::reply_json(value.to_json()); }
};

// The vault that holds `store`, for the change event of a restore made
// without a named vault.
std::optional<std::string> vault_of(KnowledgeVaultBridge& vaults, const kb::DocumentStore* store) {
  auto listed = vaults.list_recent();
  if (!listed) return std::nullopt;
  for (const auto& entry : *listed) {
    // Stores are matched by address and `store` is never dereferenced, so the caller need not be
    // inside a store callback. A vault that cannot be entered is skipped, and the first match
    // wins.
    auto same =
        vaults.with_store(entry.recent_id, [&](kb::DocumentStore& s) { return &s == store; });
    if (same && *same) return entry.recent_id;
  }
  return std::nullopt;
}

core::Status<> add_read_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(held_command_with(
      "knowledge_vault_list_versions",
      [](kb::DocumentStore& s, const std::string& id) { return s.list_versions(id); },
      VersionReply{})));
  OSTREL_TRY_VOID(table.add(held_command_with(
      "knowledge_vault_read_version",
      [](kb::DocumentStore& s, const std::string& id, const std::string& version_id) {
        return s.read_version(id, version_id);
      },
      VersionReply{}, wv::text("versionId"))));
  OSTREL_TRY_VOID(table.add(held_command_with(
      "knowledge_vault_read_version_bytes",
      [](kb::DocumentStore& s, const std::string& id, const std::string& version_id) {
        return s.read_version_bytes(id, version_id);
      },
      VersionReply{}, wv::text("versionId"))));
  return {};
}

core::Status<> add_change_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(held_command_with(
      "knowledge_vault_pin_version",
      [](kb::DocumentStore& s, const std::string& id, const std::string& version_id, bool pinned) {
        return s.pin_version(id, version_id, pinned);
      },
      VersionReply{}, wv::text("versionId"), wv::boolean("pinned"))));
  OSTREL_TRY_VOID(table.add(held_command_with(
      "knowledge_vault_checkpoint_version",
      [](kb::DocumentStore& s, const std::string& id, const std::string& expected_hash,
         vs::VersionSource source) { return s.checkpoint_version(id, expected_hash, source); },
      VersionReply{}, wv::text("expectedHash"),
      wv::record<vs::VersionSource>("source", read_source))));
  OSTREL_TRY_VOID(table.add(bridge_command_with(
      "knowledge_vault_restore_version",
      [](KnowledgeVaultBridge& vaults, const wv::AppHandle& app, const std::string& stable_id,
         const std::optional<std::string>& recent_id, const std::string& version_id,
         const std::string& before_hash) -> VaultResult<kb::DocumentVersionRestore> {
        // Remembers which store ran the restore, for the case where the caller named no vault.
        const kb::DocumentStore* used = nullptr;
        auto ran = vaults.with_store_holding(stable_id, recent_id, [&](kb::DocumentStore& s) {
          used = &s;
          return s.restore_version(stable_id, version_id, before_hash);
        });
        if (!ran) return core::fail(std::move(ran).error());
        auto restored = std::move(*ran);
        // The watcher drops the store's own writes: the UI hears of a
        // restore only from here.
        if (const auto* written = std::get_if<kb::WrittenOutcome>(&restored.write.value)) {
          // The lookup waits until with_store_holding has returned, so vault_of does not enter
          // stores from inside the restore's own callback. If no vault matches, the restore still
          // succeeds and only the event is left out.
          auto vault = recent_id ? recent_id : vault_of(vaults, used);
          if (vault)
            emit_vault_change(app, *vault,
                              kb::VaultChangeEvent{written->rel_path, kb::ChangeKind::Modified,
                                                   written->after_hash});
        }
        return restored;
      },
      VersionReply{}, wv::app(), wv::text("stableId"), wv::optional(wv::text("recentId")),
      wv::text("versionId"), wv::text("beforeHash"))));
  return {};
}

}  // namespace

core::Status<> register_version_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(add_read_commands(table));
  OSTREL_TRY_VOID(add_change_commands(table));
  return {};
}

}  // namespace ostrel::desktop::knowledge
