// Annotation threads of local files and of vault documents. The vault
// commands check that the document is still the version the UI annotated
// and keep the store's internal key of a vault document away from the UI:
// it goes into the command before the store sees it and is replaced by the
// document's stable id in every record that comes back.
#include "apps/desktop/ports/vault_documents.hpp"
#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/reader/reader_commands.hpp"
#include "apps/desktop/shell/reply_codes.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "contexts/reader/records_json.hpp"
#include "platform/webview/reply_buffers.hpp"

namespace ostrel::desktop {
namespace {

using reply_codes::kUnauthorized;

namespace wv = ostrel::webview;
using wv::CommandMode;
using Bridge = std::shared_ptr<ReaderBridge>;
using Vaults = std::shared_ptr<VaultDocuments>;

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kScopeDenied = "annotation_scope_denied";
// The store scope of the three commands on local files; the three vault commands pass `kVault`
// instead, with the document's key as the id.
constexpr std::string_view kLocal = "local";
constexpr std::string_view kVault = "vault";
constexpr std::string_view kNotUtf8 = "command reply is not valid UTF-8";

// Handlers take this state as a shared_ptr by value, which keeps it alive until the handler
// returns.
auto bridge_param() { return wv::state<ReaderBridge>("ReaderBridge"); }
auto vaults_param() { return wv::state<VaultDocuments>("KnowledgeVaultBridge"); }

wv::CommandResult failure(std::string_view code) { return wv::reply_failure(std::string(code)); }

// The save command is decoded as a parameter, so a handler receives it already typed and does no
// JSON reading of its own.
auto save_param() {
  return wv::record<reader::AnnotationSaveCommand>(
      "command", [](const core::Json& v) -> core::Result<reader::AnnotationSaveCommand> {
        return reader::decode_annotation_save_command(v);
      });
}

auto delete_param() {
  return wv::record<reader::AnnotationDeleteCommand>(
      "command", [](const core::Json& v) -> core::Result<reader::AnnotationDeleteCommand> {
        return reader::decode_annotation_delete_command(v);
      });
}

// Shared by the saves and deletes of both scopes. The store's error becomes the failure; a success
// is the bare number, so revision 7 is answered as 7.
wv::CommandResult revision_reply(const reader::ReaderResult<std::int64_t>& revision) {
  if (!revision) return wv::reply_failure(revision.error());
  return wv::reply_json(core::OrderedJson(*revision));
}

// The threads written row by row, every stable id shown as `shown_as` when
// given: thousands of threads never become a value tree.
wv::CommandResult list_reply(reader::KnowledgeReaderStore& store,
                             std::optional<std::string_view> stable_id, std::string_view scope,
                             const std::optional<std::string>& shown_as) {
  // The text grows in a buffer taken from the webview's reply buffers and is moved into the reply
  // at the end, so the finished list is not copied here. A scope without threads answers [].
  core::JsonText out;
  out.out = wv::take_reply_buffer();
  bool first = true;
  out.raw("[");
  // Kept outside the callback so that assigning each row to it can reuse the storage its strings
  // already have.
  reader::AnnotationRecord shown;
  auto listed =
      store.each_annotation_scoped(stable_id, scope, [&](const reader::AnnotationRecord& record) {
        out.separator(first);
        // Without a replacement id the store's record is written directly, with no copy.
        if (!shown_as) {
          reader::write_json(out, record);
          return;
        }
        // The store hands out a const record, so the id is swapped in a copy. Writing `record`
        // itself here would send the internal key to the UI.
        shown = record;
        shown.stable_id = *shown_as;
        reader::write_json(out, shown);
      });
  // A store failure midway drops the rows already written: the caller gets the error, not a
  // shortened list.
  if (!listed) return wv::reply_failure(listed.error());
  out.raw("]");
  // The flag is read once, after all rows, so one string that cannot be written fails the whole
  // list.
  if (!out.ok) return failure(kNotUtf8);
  return wv::reply_json_text(std::move(out.out));
}

// The vault document's annotation key, once the command names the same
// document as the arguments and the document is still at `source_version`.
core::Result<std::string> vault_key(ReaderBridge& bridge, VaultDocuments& vaults,
                                    const std::string& command_stable_id,
                                    const std::string& recent_id, const std::string& stable_id,
                                    const std::string& source_version) {
  // Only the success of this call matters; the digest itself is dropped. Its error comes before
  // any other check, so the vaults are not asked without an active digest.
  OSTREL_TRY_VOID(bridge.active_digest());
  // The version check below covers the document named by the arguments, so the command must name
  // the same one. A command for "a" sent with the argument "b" ends here, before the vault is
  // asked.
  if (command_stable_id != stable_id) return core::fail(std::string(kScopeDenied));
  return vaults.annotation_identity(recent_id, stable_id, source_version);
}

}  // namespace

// The commands are added in order, and the first failing add ends the registration with those
// before it already in the table.
core::Status<> register_annotation_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(
      wv::command("annotation_list", CommandMode::sync,
                  wv::params(wv::window(), bridge_param(), wv::optional(wv::text("stableId"))),
                  [](const wv::WebviewInfo& caller, Bridge bridge,
                     std::optional<std::string> stable_id) -> wv::CommandResult {
                    // Each handler in this table begins with this check, before it touches the
                    // bridge, the vaults or the store.
                    if (caller.label != kMainWindow) return failure(kUnauthorized);
                    // The view points into `stable_id`, which lives until the handler returns.
                    // When the UI gives no id the view stays empty, and the store is asked for the
                    // local scope without naming a document.
                    std::optional<std::string_view> scope;
                    if (stable_id) scope = *stable_id;
                    return list_reply(bridge->store(), scope, kLocal, std::nullopt);
                  })));
  OSTREL_TRY_VOID(table.add(
      wv::command("save_annotation_thread", CommandMode::sync,
                  wv::params(wv::window(), bridge_param(), save_param()),
                  [](const wv::WebviewInfo& caller, Bridge bridge,
                     reader::AnnotationSaveCommand command) -> wv::CommandResult {
                    if (caller.label != kMainWindow) return failure(kUnauthorized);
                    // Saving and deleting need an active digest; the list above does not ask for
                    // one.
                    if (auto digest = bridge->active_digest(); !digest)
                      return wv::reply_failure(digest.error());
                    // A local command goes to the store with the stable id the UI sent; nothing is
                    // swapped, so the reply needs no translation either.
                    return revision_reply(bridge->store().save_annotation_scoped(command, kLocal));
                  })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "delete_annotation_thread", CommandMode::sync,
      wv::params(wv::window(), bridge_param(), delete_param()),
      [](const wv::WebviewInfo& caller, Bridge bridge,
         reader::AnnotationDeleteCommand command) -> wv::CommandResult {
        if (caller.label != kMainWindow) return failure(kUnauthorized);
        if (auto digest = bridge->active_digest(); !digest)
          return wv::reply_failure(digest.error());
        return revision_reply(bridge->store().delete_annotation_scoped(command, kLocal));
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "vault_annotation_list", CommandMode::sync,
      wv::params(wv::window(), bridge_param(), vaults_param(), wv::text("recentId"),
                 wv::text("stableId"), wv::text("sourceVersion")),
      [](const wv::WebviewInfo& caller, Bridge bridge, Vaults vaults, std::string recent_id,
         std::string stable_id, std::string source_version) -> wv::CommandResult {
        if (caller.label != kMainWindow) return failure(kUnauthorized);
        // Asks for the key directly instead of through `vault_key`: a list carries no command id
        // to compare, and like the local list it does not require an active digest.
        auto key = vaults->annotation_identity(recent_id, stable_id, source_version);
        if (!key) return wv::reply_failure(key.error());
        // The key selects the threads in the store, and `stable_id` is what the UI sees in its
        // place.
        return list_reply(bridge->store(), *key, kVault, stable_id);
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "vault_annotation_save", CommandMode::sync,
      wv::params(wv::window(), bridge_param(), vaults_param(), wv::text("recentId"),
                 wv::text("stableId"), wv::text("sourceVersion"), save_param()),
      [](const wv::WebviewInfo& caller, Bridge bridge, Vaults vaults, std::string recent_id,
         std::string stable_id, std::string source_version,
         reader::AnnotationSaveCommand command) -> wv::CommandResult {
        if (caller.label != kMainWindow) return failure(kUnauthorized);
        // This runs before the store is touched, so a mismatched id or a changed document leaves
        // no parent registered and no thread saved.
        auto key =
            vault_key(*bridge, *vaults, command.stable_id, recent_id, stable_id, source_version);
        if (!key) return wv::reply_failure(key.error());
        // The swap must follow `vault_key`: done earlier, the key itself would be compared with
        // `stable_id` and the command refused.
        command.stable_id = *key;
        // The parent is registered under the same key the thread is saved with, and first; if that
        // fails, the save is not tried.
        if (auto registered = bridge->store().register_vault_annotation_parent(*key); !registered)
          return wv::reply_failure(registered.error());
        return revision_reply(bridge->store().save_annotation_scoped(command, kVault));
      })));
  return table.add(wv::command(
      "vault_annotation_delete", CommandMode::sync,
      wv::params(wv::window(), bridge_param(), vaults_param(), wv::text("recentId"),
                 wv::text("stableId"), wv::text("sourceVersion"), delete_param()),
      [](const wv::WebviewInfo& caller, Bridge bridge, Vaults vaults, std::string recent_id,
         std::string stable_id, std::string source_version,
         reader::AnnotationDeleteCommand command) -> wv::CommandResult {
        if (caller.label != kMainWindow) return failure(kUnauthorized);
        auto key =
            vault_key(*bridge, *vaults, command.stable_id, recent_id, stable_id, source_version);
        if (!key) return wv::reply_failure(key.error());
        // The key replaces the id as it does for a save, so the deletion looks under the id that
        // saves use. No parent is registered on this path.
        command.stable_id = *key;
        // The reply is only a revision number, so the key placed in the command does not travel
        // back.
        return revision_reply(bridge->store().delete_annotation_scoped(command, kVault));
      }));
}

}  // namespace ostrel::desktop
