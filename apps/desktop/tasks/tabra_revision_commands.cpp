/*
 * Saves a reviewed revision once per operation id and reports how that operation ended. The
 * revision journal decides the path: with no row for the id, a persist goes to the ordinary save
 * and a query looks for a derived copy; with a row, both end in the query, which checks the row
 * against the host's job and settles it. Exceptions become result codes here, and a query answers
 * JSON null when nothing was found for the operation.
 */
#include "apps/desktop/tasks/tabra_revision_commands.hpp"

#include <limits>

#include "apps/desktop/shell/reply_codes.hpp"
#include "apps/desktop/tasks/revision_persistence.hpp"

namespace ostrel::desktop::tasks {
namespace {

// An empty inner name asks for the outer member itself. A non-object or absent member gives
// nullptr at either level, so callers compare without checking the shape first. The pointer refers
// into the given object and is good only while that lives.
const Json* at(const Json& object, std::string_view outer, std::string_view inner = {}) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(outer);
  if (found == object.end()) return nullptr;
  if (inner.empty()) return &*found;
  if (!found->is_object()) return nullptr;
  auto nested = found->find(inner);
  return nested == found->end() ? nullptr : &*nested;
}
bool same_text(const Json* value, const std::string& expected) {
  return value && value->is_string() && value->get<std::string>() == expected;
}
// Large unsigned values are refused before the cast: 18446744073709551615 would otherwise turn
// into -1 and match an expected -1.
bool same_int(const Json* value, std::int64_t expected) {
  if (!value) return false;
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
           static_cast<std::int64_t>(v) == expected;
  }
  return value->is_number_integer() && value->get<std::int64_t>() == expected;
}

// The journaled write belongs to the job the host describes.
bool write_of_job(const reader::RevisionWrite& row, const Json& job) {
  // A field that is absent or of another type counts as a mismatch. The job id is not compared
  // here; the caller does that against the row.
  return same_text(at(job, "sourceStableId"), row.source_stable_id) &&
         same_text(at(job, "sourceDigest"), row.source_digest) &&
         same_int(at(job, "review", "revision"), row.review_revision) &&
         same_int(at(job, "review", "generation"), row.generation) &&
         same_text(at(job, "review", "candidateDigest"), row.plan_digest) &&
         same_text(at(job, "verified", "outputDigest"), row.output_digest);
}

// The derived copy of an operation as a persistence record, under a permit.
Result<Json> copy_persistence(const SavePorts& ports, const std::string& window,
                              const std::string& session_id, const std::string& job_id,
                              const std::string& operation_id) {
  ReaderDerivedSaves& reader = *ports.reader;
  OSTREL_TRY_VOID(authorize_persistence_source(reader, session_id));
  const std::string fence = OSTREL_TRY(ports.task.authorize_fence());
  const std::string permit = OSTREL_TRY(ports.runtime.acquire_permit(fence));
  // The steps sit in a lambda so that an early error return leaves only the lambda, and the permit
  // is still released below.
  auto body = [&]() -> Result<Json> {
    const Json queried = OSTREL_TRY(tabra_query_save(ports, window, job_id, operation_id, {}));
    if (queried.is_null()) return Json(nullptr);
    // The query above answers in JSON, so the typed receipt that the record is built from is
    // fetched from the ledger.
    const auto receipt = OSTREL_TRY(ports.ledger->reconcile_derived(operation_id));
    if (!receipt) return code("derived_result_unknown");
    const RevisionPersistence record = OSTREL_TRY(
        persistence_result(reader, *ports.ledger, session_id, *receipt, "copy", std::nullopt));
    return record.to_json();
  };
  Result<Json> result = code("derived_result_unknown");
  try {
    result = body();
  } catch (...) {
    result = code("derived_result_unknown");
  }
  // A settled answer stands; an unconfirmed release stays with the runtime
  // bridge's abandoned releases, which it retries.
  (void)ports.runtime.release_permit(permit);
  return result;
}

}  // namespace

Result<Json> tabra_query_revision_persistence(const SavePorts& ports, const std::string& window,
                                              const std::string& session_id,
                                              const std::string& job_id,
                                              const std::string& operation_id) {
  if (window != "main" || !valid_tabra_session(session_id) || !tabra_uuid(job_id) ||
      !tabra_uuid(operation_id))
    return code("unauthorized");
  Result<Json> job = code("host_unavailable");
  try {
    job = tabra_read(ports.task, job_id);
  } catch (...) {
    job = code("host_unavailable");
  }
  if (!job) return job;
  // Other kinds of job are refused before the journal is read.
  if (!same_text(at(*job, "kind"), "revision")) return code("scope_denied");
  const auto row = OSTREL_TRY(ports.ledger->revision_write(operation_id));
  // No in-place write was journaled under this id, so the revision can only have ended as a
  // derived copy, if at all.
  if (!row) return copy_persistence(ports, window, session_id, job_id, operation_id);
  // Checked before settling, so a caller naming another job cannot cause this row to be settled.
  if (row->job_id != job_id || !write_of_job(*row, *job)) return code("scope_denied");
  core::Result<std::optional<RevisionPersistence>> settled = code("derived_result_unknown");
  try {
    settled = query_revision_persistence(*ports.reader, *ports.ledger, ports.task.authorize_fence,
                                         ports.runtime, session_id, operation_id);
  } catch (...) {
    settled = code("derived_result_unknown");
  }
  if (!settled) return core::fail(std::move(settled).error());
  if (!*settled) return Json(nullptr);
  return (*settled)->to_json();
}

// A repeated call with the same operation id and review revision is answered from the journal
// instead of saving again.
Result<Json> tabra_persist_revision(const SavePorts& ports, const std::string& window,
                                    const std::string& session_id, const std::string& job_id,
                                    std::uint64_t review_revision,
                                    const std::string& operation_id) {
  if (window != "main" || !valid_tabra_session(session_id) || !tabra_uuid(job_id) ||
      review_revision == 0 || !tabra_uuid(operation_id))
    return code("unauthorized");
  const auto row = OSTREL_TRY(ports.ledger->revision_write(operation_id));
  if (!row)
    return tabra_save(ports,
                      SaveArgs{window, session_id, job_id, review_revision, operation_id, true});
  // The id is already bound to one review revision: a row at 3 called again with 4 is a conflict,
  // not a new save. The range check comes first because the cast could wrap a huge value to a
  // negative one.
  if (review_revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      static_cast<std::int64_t>(review_revision) != row->review_revision)
    return code("derived_idempotency_conflict");
  return tabra_query_revision_persistence(ports, window, session_id, job_id, operation_id);
}

}  // namespace ostrel::desktop::tasks
