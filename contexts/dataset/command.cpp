#include "contexts/dataset/command.hpp"

#include <limits>

#include "contexts/dataset/attachments.hpp"
#include "contexts/dataset/engine.hpp"
#include "contexts/dataset/library.hpp"
#include "contexts/dataset/relations.hpp"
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

struct Applied {
  State state;
  std::optional<Json> result;
};

// Steps inside the transaction, up to the written state.
Result<Applied> run(core::Database& db, std::string_view id, const Json& operation) {
  std::int64_t version = OSTREL_TRY(schema_version(db));
  if (version >= kFirstUnknownSchemaVersion) return core::fail(Error("DATASET_SCHEMA_TOO_NEW"));
  State state = OSTREL_TRY(read_state(db));
  bool replay = is_replay(state, operation);
  Json prepared = OSTREL_TRY(attachments::prepare(db, state, operation));
  std::optional<Json> result = OSTREL_TRY(apply(state, std::string(id), prepared));
  OSTREL_TRY_VOID(relations::validate(state));
  OSTREL_TRY_VOID(attachments::collect(db, state));
  if (!replay && state.revision != std::numeric_limits<std::uint64_t>::max()) ++state.revision;
  OSTREL_TRY_VOID(store_state(db, state, version));
  return Applied{std::move(state), std::move(result)};
}

}  // namespace

Result<CommandResult> DatasetStore::command(std::string_view id, const Json& operation) const {
  auto db = OSTREL_TRY(open(id));
  // The write lock is taken up front, waiting out the busy timeout: a
  // deferred transaction that has read would be refused the lock at once.
  if (!db.exec("BEGIN IMMEDIATE")) return core::fail(Error("DATASET_WRITE_UNAVAILABLE"));
  auto applied = run(db, id, operation);
  if (applied && !db.exec("COMMIT")) applied = core::fail(Error("DATASET_WRITE_UNAVAILABLE"));
  if (!applied) {
    (void)db.exec("ROLLBACK");
    return std::unexpected(std::move(applied).error());
  }
  // Committed: from here on the answer is success.
  CommandResult out;
  State& state = applied->state;
  auto normalized = normalize_state(state);
  auto entries = catalog();
  if (!normalized) {
    out.snapshot_error = normalized.error();
  } else if (!entries) {
    out.snapshot_error = entries.error();
  } else {
    Json last = applied->result ? std::move(*applied->result) : Json(nullptr);
    out.snapshot =
        Snapshot{std::move(*entries), std::string(id), std::move(state), std::move(last)};
  }
  return out;
}

}  // namespace ostrel::dataset
