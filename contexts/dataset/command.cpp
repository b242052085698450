#include "contexts/dataset/command.hpp"

#include <limits>
#include <unordered_set>

#include "contexts/dataset/attachments.hpp"
#include "contexts/dataset/engine.hpp"
#include "contexts/dataset/library.hpp"
#include "contexts/dataset/relations.hpp"
#include "contexts/dataset/state_cache.hpp"
#include "contexts/dataset/state_codec.hpp"
#include "contexts/dataset/state_loading.hpp"

namespace ostrel::dataset {
namespace {

inline constexpr std::int64_t kFirstUnknownSchemaVersion = 7;

bool is_replay(const State& state, const Json& op) {
  auto type = op.find("type");
  auto key = op.find("idempotencyKey");
  return type != op.end() && *type == "csv.import.commit" && key != op.end() && key->is_string() &&
         state.import_ledger.contains(key->get<std::string>());
}

struct Loaded {
  std::shared_ptr<State> state;
  RecordTexts record_texts;
  std::vector<std::string> record_lines;
};

// The state to change: the kept one when the file is as we left it, a copy
// of it while a snapshot still holds it, else the stored text read afresh.
Result<Loaded> load(core::Database& db, std::optional<KeptState>& kept,
                    std::optional<std::int64_t> seen, const std::filesystem::path& path) {
  if (kept && kept->unchanged(seen, path)) {
    std::shared_ptr<State> state = kept->state.use_count() == 1
                                       ? std::move(kept->state)
                                       : std::make_shared<State>(*kept->state);
    std::vector<std::string> lines;
    if (kept->record_lines) lines = kept->record_lines->take();
    return Loaded{std::move(state), std::move(kept->record_texts), std::move(lines)};
  }
  return Loaded{std::make_shared<State>(OSTREL_TRY(read_state(db))), {}, {}};
}

const std::string* string_at(const Json& op, const char* key) {
  auto it = op.find(key);
  return it != op.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The records whose values an applied action changed, for the actions that
// change nothing else of the state but attachments: the record actions and
// view patches (none). Other actions: nothing.
std::optional<std::vector<std::string>> values_only_change(const State& state, const Json& op) {
  const std::string* type = string_at(op, "type");
  if (!type || !string_at(op, "objectId")) return std::nullopt;
  if (*type == "view.patch") return std::vector<std::string>();
  if (*type == "record.update") {
    if (const std::string* id = string_at(op, "id")) return std::vector<std::string>{*id};
  }
  if (*type == "record.batch") {
    auto ids = op.find("ids");
    if (ids == op.end() || !ids->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const Json& id : *ids) {
      if (!id.is_string()) return std::nullopt;
      out.push_back(id.get<std::string>());
    }
    return out;
  }
  if (*type == "record.add" && !state.records.empty()) {
    const std::string* position = string_at(op, "position");
    bool end = position && *position == "end";
    return std::vector<std::string>{end ? state.records.back().id : state.records.front().id};
  }
  return std::nullopt;
}

// Drops the texts of the records an action changed, keeping the others for
// the writer; after any other action all are written afresh. Serves the
// stored texts and the snapshot lines alike.
void forget_changed_texts(RecordTexts& texts, const State& state, const Json& op,
                          std::size_t records_before) {
  auto changed = values_only_change(state, op);
  if (!changed || texts.size() != records_before) {
    texts.clear();
    return;
  }
  if (*string_at(op, "type") == "record.add") {
    if (state.records.size() != records_before + 1) return texts.clear();
    const std::string* position = string_at(op, "position");
    if (position && *position == "end") {
      texts.emplace_back();
    } else {
      texts.emplace(texts.begin());
    }
    return;
  }
  if (state.records.size() != records_before) return texts.clear();
  const std::string& object_id = *string_at(op, "objectId");
  std::unordered_set<std::string_view> ids(changed->begin(), changed->end());
  for (std::size_t i = 0; i < state.records.size(); ++i) {
    const Record& r = state.records[i];
    if (r.object_id == object_id && ids.contains(r.id)) texts[i].clear();
  }
}

// The relation checks of the changed state. The state passed them before the
// action (on loading, or before its last commit), so after an action that
// only changed the values of some records only those need checking.
Status check_relations(const State& state, const Json& op) {
  if (auto changed = values_only_change(state, op)) {
    return relations::validate_changed_values(state, *string_at(op, "objectId"), *changed);
  }
  return relations::validate(state);
}

struct Applied {
  std::shared_ptr<State> state;
  RecordTexts record_texts;
  std::vector<std::string> record_lines;
  std::optional<Json> result;
};

// Steps inside the transaction, up to the written state.
Result<Applied> run(core::Database& db, std::string_view id, const Json& operation,
                    std::optional<KeptState>& kept, std::optional<std::int64_t> seen,
                    const std::filesystem::path& path) {
  std::int64_t version = OSTREL_TRY(schema_version(db));
  if (version >= kFirstUnknownSchemaVersion) return core::fail(DatasetErrorCode::SchemaTooNew);
  Loaded loaded = OSTREL_TRY(load(db, kept, seen, path));
  State& state = *loaded.state;
  std::size_t records_before = state.records.size();
  bool replay = is_replay(state, operation);
  Json prepared = OSTREL_TRY(attachments::prepare(db, state, operation));
  std::optional<Json> result = OSTREL_TRY(apply(state, std::string(id), prepared));
  OSTREL_TRY_VOID(check_relations(state, prepared));
  forget_changed_texts(loaded.record_texts, state, prepared, records_before);
  forget_changed_texts(loaded.record_lines, state, prepared, records_before);
  OSTREL_TRY_VOID(attachments::collect(db, state));
  if (!replay && state.revision != std::numeric_limits<std::uint64_t>::max()) ++state.revision;
  OSTREL_TRY_VOID(store_state(db, state, version, &loaded.record_texts));
  return Applied{std::move(loaded.state), std::move(loaded.record_texts),
                 std::move(loaded.record_lines), std::move(result)};
}

}  // namespace

Result<CommandResult> DatasetStore::command(std::string_view id, const Json& operation) const {
  std::lock_guard lock(cache_->mutex);
  // Whatever happens below, a kept state is only ever used once: it is taken
  // out here and put back only after a commit.
  auto opened = OSTREL_TRY(open_with_cache(*this, *cache_, id));
  const std::filesystem::path& path = opened.path;
  core::Database& db = opened.db;
  // The write lock is taken up front, waiting out the busy timeout: a
  // deferred transaction that has read would be refused the lock at once.
  if (!db.exec("BEGIN IMMEDIATE")) return core::fail(DatasetErrorCode::WriteUnavailable);
  // Read under the write lock: no other connection can commit until ours
  // ends, so the value seen here is also the one right after our commit.
  std::optional<std::int64_t> seen = data_version(db);
  auto applied = run(db, id, operation, opened.kept, seen, path);
  if (applied && !db.exec("COMMIT")) applied = core::fail(DatasetErrorCode::WriteUnavailable);
  if (!applied) {
    (void)db.exec("ROLLBACK");
    return std::unexpected(std::move(applied).error());
  }
  // Committed: from here on the answer is success.
  CommandResult out;
  std::shared_ptr<State> state = std::move(applied->state);
  // The relation checks ran on this state before it was written.
  auto normalized = normalize_fields_and_views(*state);
  std::shared_ptr<RecordLines> lines = record_lines(std::move(applied->record_lines));
  if (normalized && seen) {
    if (auto stamp = stamp_of(path)) {
      cache_->keep(
          CachedState{std::string(id), std::move(db),
                      KeptState{*stamp, *seen, state, std::move(applied->record_texts), lines}});
    }
  }
  auto entries = catalog();
  if (!normalized) {
    out.snapshot_error = normalized.error();
  } else if (!entries) {
    out.snapshot_error = entries.error();
  } else {
    Json last = applied->result ? std::move(*applied->result) : Json(nullptr);
    out.snapshot = Snapshot{std::move(*entries), std::string(id), std::move(state), std::move(last),
                            std::move(lines)};
  }
  return out;
}

}  // namespace ostrel::dataset
