/*
 * Registers the editor's read-side commands: the catalog, one note by path, observed relation
 * targets and the documents relations may use. The catalog request goes to the vault bridge
 * itself, while the others run directly on the store of the vault named by `recentId`.
 */
#include "apps/desktop/knowledge/editor_catalog_commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/knowledge/command_frame.hpp"
#include "contexts/knowledge-base/editors/editor_catalog.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"

namespace ostrel::desktop::knowledge {
namespace {

namespace wv = ostrel::webview;
namespace ec = ostrel::kb::editor_catalog;

// The note at one path, by the identity its observation yields.
kb::StoreResult<kb::VaultDocumentContent> read_path(kb::DocumentStore& store,
                                                    const std::string& rel_path) {
  // The store takes a list of paths, so the single string is viewed as a span of one without
  // copying it. An observation error returns from here unchanged.
  const auto refs = OSTREL_TRY(store.observe_paths(std::span<const std::string>(&rel_path, 1)));
  // The observation can succeed and still yield nothing. That case becomes NotFound with the path
  // attached, and it must be caught before `front()` is used on the list.
  if (refs.empty()) {
    return core::fail(
        kb::StoreError::with_path(kb::StoreErrorCode::NotFound, "note no longer exists", rel_path));
  }
  return store.read(refs.front().stable_id);
}

}  // namespace

core::Status<> register_editor_catalog_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(bridge_command(
      "knowledge_editor_catalog",
      [](KnowledgeVaultBridge& vaults, const std::string& recent_id,
         const std::optional<bool>& md_only, const std::optional<bool>& include_reading) {
        // A flag left out of the call counts as false, so the tracker or index behind this sees
        // two plain booleans.
        return vaults.editor_catalog(recent_id, md_only.value_or(false),
                                     include_reading.value_or(false));
      },
      wv::text("recentId"), wv::optional(wv::boolean("mdOnly")),
      wv::optional(wv::boolean("includeReading")))));
  OSTREL_TRY_VOID(table.add(store_command(
      "knowledge_editor_read_path",
      [](kb::DocumentStore& s, const std::string& rel_path) { return read_path(s, rel_path); },
      wv::text("relPath"))));
  OSTREL_TRY_VOID(table.add(store_command_with(
      "knowledge_editor_observe_targets",
      [](kb::DocumentStore& s, const std::vector<std::string>& paths) {
        return ec::observe_relation_targets(s, paths);
      },
      [](const std::vector<ec::EditorObservedTarget>& targets) {
        // A vector has no `to_json` member, so the default encoder cannot take it and the free
        // function is used.
        return wv::reply_json(ec::to_json(targets));
      },
      wv::text_list("paths"))));
  OSTREL_TRY_VOID(
      table.add(store_command("knowledge_editor_relation_documents", [](kb::DocumentStore& s) {
        return ec::editor_relation_documents(s);
      })));
  return {};
}

}  // namespace ostrel::desktop::knowledge
