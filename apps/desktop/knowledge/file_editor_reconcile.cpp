// One reconciliation pass of the file editors with the extension runtime,
// run by the runtime's health loop: sessions never acknowledged are closed,
// unfinished operations are settled from the vault's effect records (or
// from the document itself when only the intent was recorded), and grants
// whose session this program no longer holds are reported closed. The
// pass never waits: a session or store that is busy or poisoned is skipped
// until a later tick, so a long save cannot hold up the health loop (nor
// the restart of a runtime that died meanwhile). The lock of a store is
// held while its operation is examined, so a commit in progress (which
// holds it from "issue" to the settlement) is never seen half done. Each
// list is walked from a rotating start so entries that stay unfinished
// never hide the ones after them.
#include <vector>

#include "apps/desktop/knowledge/file_editor_sessions.hpp"
#include "apps/desktop/knowledge/open_vaults.hpp"
#include "apps/desktop/ports/file_editor_owner.hpp"
#include "contexts/knowledge-base/editors/effect_records.hpp"
#include "contexts/knowledge-base/editors/effect_settlement.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"

namespace ostrel::desktop::knowledge {
namespace {

namespace fe = file_editors;
namespace effects = kb::managed_effects;

using fe::member_or_null;

const std::string* text_at(const core::Json& object, const char* key) {
  const core::Json& value = member_or_null(object, key);
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

bool decided(const core::Json& settlement) {
  const core::Json& kind = member_or_null(settlement, "kind");
  return kind == "written" || kind == "rejected";
}

// Closes the sessions whose acknowledgement never came.
core::Status<std::string> expire_sessions(FileEditorSessions& sessions,
                                          const FileEditorRuntime& runtime) {
  std::vector<std::pair<std::string, SharedSession>> copied;
  {
    auto map = sessions.map.lock();
    if (!map) return core::fail(fe::denied());
    copied.assign((*map)->by_ref.begin(), (*map)->by_ref.end());
  }
  for (auto& [ref, shared] : copied) {
    // A session a command holds (a save talking to the runtime) is busy,
    // so it is acknowledged: never waited for.
    auto held = shared->try_lock();
    if (!held || !*held) continue;
    NativeFileEditor& session = ***held;
    if (session.acknowledged || session.closed) continue;
    if (sessions.now() - session.opened_at < kAcknowledgeWindow) continue;
    auto closed = runtime.owner("close", core::Json{{"scopeRef", ref}});
    if (!closed) return core::fail(std::move(closed).error());
    session.closed = true;
    auto map = sessions.map.lock();
    if (!map) return core::fail(fe::denied());
    auto it = (*map)->by_ref.find(ref);
    if (it != (*map)->by_ref.end() && it->second == shared) (*map)->by_ref.erase(it);
  }
  return {};
}

// The settlement of one listed operation under its vault's store lock;
// none when it stays unfinished this pass.
core::Result<std::optional<core::Json>, std::string> settle_operation(
    kb::DocumentStore& store, const core::Json& operation, const std::string& stable_id) {
  const core::Json& intent = member_or_null(operation, "intent");
  const core::Json& permit = member_or_null(operation, "permitId");
  const std::string* operation_id = text_at(intent, "operationId");
  const std::string* scope = text_at(operation, "resourceScope");
  if (!operation_id || !scope) return std::optional<core::Json>();
  auto save_key =
      effects::managed_effect_key(core::Json{{"operationId", *operation_id}, {"scopeRef", *scope}});
  if (!save_key) return core::fail(fe::store_error(save_key.error()));
  auto create_key = effects::managed_effect_key(
      core::Json{{"mode", "exclusive-create"}, {"operationId", *operation_id}});
  if (!create_key) return core::fail(fe::store_error(create_key.error()));

  std::optional<core::Json> found;
  for (const auto& [key, creation] :
       {std::pair<const std::string&, bool>{*save_key, false}, {*create_key, true}}) {
    auto record = effects::read_recovery_effect(store, stable_id, key, "intent");
    if (!record) return core::fail(fe::store_error(record.error()));
    if (!*record) continue;
    if (member_or_null(**record, "intent") != intent ||
        member_or_null(**record, "permitId") != permit) {
      continue;
    }
    auto outcome = effects::read_recovery_effect(store, stable_id, key, "outcome");
    if (!outcome) return core::fail(fe::store_error(outcome.error()));
    if (!*outcome) {
      // The intent stands alone: the document tells how the commit ended,
      // and that answer is recorded before it is settled.
      auto settled = creation ? effects::settle_creation_from_vault(store, stable_id, **record, key)
                              : effects::settle_save_from_vault(store, stable_id, intent, key);
      if (!settled) return std::optional<core::Json>();
      core::Json outcome_record{
          {"permitId", permit}, {"result", settled->result}, {"settlement", settled->settlement}};
      auto rel = effects::recovery_effect_path(stable_id, key, "outcome");
      if (!rel) return core::fail(fe::store_error(rel.error()));
      if (auto written = effects::record_effect_rel(store.scope(), *rel, outcome_record);
          !written) {
        return core::fail(fe::store_error(written.error()));
      }
      outcome = std::optional<core::Json>(std::move(outcome_record));
    }
    const core::Json& settlement = member_or_null(**outcome, "settlement");
    if (decided(settlement)) found = settlement;
  }
  if (found) return found;
  if (member_or_null(operation, "phase") == "issued") {
    return std::optional<core::Json>(
        core::Json{{"kind", "rejected"}, {"reason", "native-abandoned-before-enter"}});
  }
  return std::optional<core::Json>();
}

// The indexes of at most kReconcileBatch elements of a list of `size`,
// starting at the cursor; the cursor moves past them.
std::vector<std::size_t> batch(std::atomic<std::size_t>& cursor, std::size_t size) {
  std::vector<std::size_t> out;
  if (size == 0) return out;
  const std::size_t start = cursor.load() % size;
  const std::size_t count = std::min(size, kReconcileBatch);
  for (std::size_t i = 0; i < count; ++i) out.push_back((start + i) % size);
  cursor.store(count < size ? start + count : 0);
  return out;
}

}  // namespace

core::Status<std::string> OpenVaults::reconcile_file_editor_effects(
    const std::shared_ptr<FileEditorOwner>& vesko) {
  auto& sessions = file_editor_sessions();
  const FileEditorRuntime runtime = runtime_of(vesko);
  OSTREL_TRY_VOID(expire_sessions(sessions, runtime));

  auto inventory = runtime.owner("recoveryInventory", core::Json::object());
  if (!inventory) return core::fail(std::move(inventory).error());
  const core::Json& operations = member_or_null(*inventory, "operations");
  if (!operations.is_array()) return core::fail(fe::denied());

  core::Json settlements = core::Json::array();
  for (std::size_t index : batch(sessions.operation_cursor, operations.size())) {
    const core::Json& operation = operations[index];
    const core::Json& owner = member_or_null(operation, "nativeOwner");
    const std::string* recent_id = text_at(owner, "recentId");
    const std::string* stable_id = text_at(owner, "stableId");
    if (!recent_id || !stable_id) continue;
    auto examined = try_with_store(*recent_id, [&](kb::DocumentStore& store) {
      return settle_operation(store, operation, *stable_id);
    });
    if (!examined) continue;
    if (!*examined) return core::fail(std::move(*examined).error());
    if (**examined) {
      settlements.push_back(core::Json{{"intent", member_or_null(operation, "intent")},
                                       {"permitId", member_or_null(operation, "permitId")},
                                       {"outcome", std::move(***examined)}});
    }
  }

  const core::Json& grants = member_or_null(*inventory, "grants");
  if (!grants.is_array()) return core::fail(fe::denied());
  core::Json closed_scopes = core::Json::array();
  for (std::size_t index : batch(sessions.grant_cursor, grants.size())) {
    const core::Json& grant = grants[index];
    const std::string* scope_ref = text_at(grant, "scopeRef");
    const std::string* recent_id = text_at(member_or_null(grant, "nativeOwner"), "recentId");
    if (!scope_ref || !recent_id) continue;
    auto orphaned = try_with_store(*recent_id, [&](kb::DocumentStore&) -> std::optional<bool> {
      auto map = sessions.map.lock();
      if (!map) return std::nullopt;
      return !(*map)->by_ref.contains(*scope_ref) && !(*map)->opening.contains(*recent_id);
    });
    if (!orphaned) continue;
    if (!*orphaned) return core::fail(fe::denied());
    if (**orphaned) closed_scopes.push_back(*scope_ref);
  }

  auto recovered = runtime.owner("recover", core::Json{{"closedScopes", std::move(closed_scopes)},
                                                       {"settlements", std::move(settlements)}});
  if (!recovered) return core::fail(std::move(recovered).error());
  return {};
}

}  // namespace ostrel::desktop::knowledge
