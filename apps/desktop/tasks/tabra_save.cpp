/*
 * Turns a reviewed candidate from the agent host into a saved document, and tells later what
 * became of that save. A save locks the job, has the host finalize the candidate between two
 * snapshots of the source, checks report, digests and bytes, and only then writes, in place for a
 * persisted revision where possible and otherwise as a derived copy. The status and query calls
 * settle the ledger's receipt first and then match it against the host's job. Receipts for kinds
 * other than revision are also sent to the host in the background, limited by a shared set of
 * notices in flight.
 */
#include "apps/desktop/tasks/tabra_save.hpp"

#include <cstdio>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "apps/desktop/shell/reply_codes.hpp"
#include "apps/desktop/tasks/job_fences.hpp"
#include "apps/desktop/tasks/revision_persistence.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/guarded.hpp"
#include "platform/core/thread_owner.hpp"

namespace ostrel::desktop::tasks {
namespace {

using reply_codes::kScopeDenied;
using reply_codes::kUnauthorized;

using reader::DerivedDocxReceipt;

constexpr std::string_view kInvalid = "tabra_invalid_candidate";
constexpr std::string_view kVerification = "tabra_verification_failed";
// Upper bound on notices in flight at once; further ones are dropped, not queued.
constexpr std::size_t kNoticeLimit = 16;

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}
std::optional<std::string> text_of(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}
// An unsigned value above the signed maximum gives none instead of wrapping to a negative number.
std::optional<std::int64_t> int_of(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}
const Json* nested(const Json& job, std::string_view outer, std::string_view inner) {
  const Json* object = member(job, outer);
  return object ? member(*object, inner) : nullptr;
}

// Revision is left out on purpose of the callers: they handle it separately, and its receipts are
// not sent to the host as save results.
bool derived_kind(std::string_view kind) {
  return kind == "format" || kind == "rewrite" || kind == "proofread" || kind == "translation";
}

// The receipt goes through text and back, so its values have the form the parser gives them; a
// failed parse yields null.
Json receipt_json(const DerivedDocxReceipt& receipt) {
  auto parsed = core::parse_json(receipt.to_json().dump());
  return parsed ? *parsed : Json();
}

// The receipt settled against the disk, after finishing a staged Markdown
// output of the operation.
Result<std::optional<DerivedDocxReceipt>> query_derived(ReaderDerivedSaves& reader,
                                                        ReaderOutputLedger& ledger,
                                                        const std::string& operation_id) {
  try {
    // Finishing comes before reconciling, so that the receipt reflects the completed output. An
    // exception in either step becomes a code, since callers of this helper do not catch.
    OSTREL_TRY_VOID(finish_markdown_output(reader, ledger, operation_id));
    return ledger.reconcile_derived(operation_id);
  } catch (...) {
    return code("derived_host_unavailable");
  }
}

// Both sides name the same text, or the receipt has none and the job no text.
bool same_optional_text(const std::optional<std::string>& receipt, const Json* job) {
  if (receipt) return job && job->is_string() && job->get<std::string>() == *receipt;
  return !job || !job->is_string();
}
// Receipt 3 matches only a job value of 3; a receipt without a number matches only a job without a
// usable one.
bool same_optional_int(const std::optional<std::int64_t>& receipt, const Json* job) {
  const auto value = int_of(job);
  return receipt ? value && *value == *receipt : !value;
}

// The receipt belongs to the job the host describes.
bool receipt_of_job(const DerivedDocxReceipt& r, const Json& job) {
  // A required text missing from the job is compared as an empty string, while the optional fields
  // must be present on both sides or on neither. This is looser than the classification used for
  // the save status, which needs each compared field to be present.
  return r.source_stable_id == text_of(job, "sourceStableId").value_or("") &&
         r.source_digest == text_of(job, "sourceDigest").value_or("") &&
         r.output_digest == (nested(job, "verified", "outputDigest") &&
                                     nested(job, "verified", "outputDigest")->is_string()
                                 ? nested(job, "verified", "outputDigest")->get<std::string>()
                                 : std::string()) &&
         same_optional_text(r.job_id, member(job, "jobId")) &&
         same_optional_text(r.plan_digest, nested(job, "review", "candidateDigest")) &&
         same_optional_int(r.review_revision, nested(job, "review", "revision")) &&
         same_optional_int(r.generation, nested(job, "review", "generation"));
}

// The job's lock taken without waiting; none when a save holds it.
Result<std::optional<JobGuard>> try_job(const std::string& job_id) {
  auto fence = tabra_job_fence(job_id);
  if (!fence) return code(kJobRegistryUnavailable);
  return (*fence)->try_take();
}

// What the host returned, with the fence it was asked under and the revision hint of the first
// snapshot; the later write carries both along.
struct Finalized {
  Json candidate;
  std::string fence;
  std::string source_hint;
};

// The fence is obtained first and sent with the request, together with the source as it stood
// before the host began.
Result<Finalized> finalize(const SavePorts& ports, const SaveArgs& args) {
  std::string fence = OSTREL_TRY(ports.task.authorize_fence());
  const TabraSourceSnapshot first = OSTREL_TRY(ports.task.snapshot(args.session_id));
  Json input = Json::object();
  input["authorityFence"] = fence;
  input["jobId"] = args.job_id;
  input["reviewRevision"] = args.review_revision;
  input["source"] = first.to_json();
  Json reply = OSTREL_TRY(ports.task.exchange("tabra.finalize", input));
  const TabraSourceSnapshot second = OSTREL_TRY(ports.task.snapshot(args.session_id));
  // The exchange can take time, and the user may edit the source meanwhile. A candidate made from
  // the first snapshot is dropped when the second differs, so it is not saved against a changed
  // source.
  if (!same_tabra_source(first, second)) return code("reader_file_changed");
  return Finalized{std::move(reply), std::move(fence), first.revision_hint};
}

// Never destroyed: a detached sender may still be finishing while the
// program's statics are torn down at exit.
core::Guarded<std::set<std::string>>& notices() {
  static auto* set = new core::Guarded<std::set<std::string>>();
  return *set;
}

}  // namespace

// Accepts a passing report from one of two known verifiers, and only when both digests match the
// candidate. An absent field fails its comparison.
bool qualified_tabra_visual_report(const Json& report, const std::string& source_digest,
                                   const std::string& output_digest) {
  if (text_of(report, "status") != "pass") return false;
  const auto verifier = text_of(report, "verifier");
  // The Markdown verifier counts only together with the md format and a passed structural check;
  // its name alone does not qualify.
  const bool markdown = verifier == "markdown-structure-v1" && text_of(report, "format") == "md" &&
                        text_of(report, "structuralCheck") == "pass";
  if (!markdown && verifier != "ostrel-docx-render-v1") return false;
  // A report about other bytes proves nothing about this candidate, in any
  // format.
  return text_of(report, "sourceDigest") == source_digest &&
         text_of(report, "outputDigest") == output_digest;
}

// Maps kind and purpose to the label of the copy, with no default: a pair not listed, such as
// translation with purpose revision, is an invalid candidate.
Result<reader::CopyLabel> tabra_copy_label(const Json& candidate) {
  using reader::CopyLabel;
  const auto kind = text_of(candidate, "kind").value_or("");
  const auto purpose = text_of(candidate, "copyPurpose").value_or("");
  const bool editing = kind == "rewrite" || kind == "revision" || kind == "proofread";
  if (editing && purpose == "revision") return CopyLabel::Revision;
  if (kind == "format" && purpose == "revision") return CopyLabel::Format;
  const Json* explicit_policy = member(candidate, "explicitOutputPolicy");
  // A clean copy needs three things besides the editing kind: the clean purpose, an explicit
  // policy flag that is the boolean true, and the clean-copy policy itself. A flag given as text
  // or a number does not count.
  if (editing && purpose == "clean" && explicit_policy && explicit_policy->is_boolean() &&
      explicit_policy->get<bool>() && text_of(candidate, "outputPolicy") == "clean-copy")
    return CopyLabel::CleanCopy;
  if (kind == "translation" && purpose == "translation-comparison")
    return CopyLabel::TranslationComparison;
  if (kind == "translation" && purpose == "translation-clean") return CopyLabel::TranslationClean;
  return code(kInvalid);
}

namespace save_recovery {

// Lets recovery go on only for the very review the caller names. A job at revision 5 asked about
// revision 4 is stale, as is a job in another phase or of kind revision, which has its own query.
core::Status<std::string> validate_job(const Json& job, const std::string& job_id,
                                       std::uint64_t review_revision) {
  const auto revision = int_of(nested(job, "review", "revision"));
  // The sign is tested before the cast, since a negative revision would become a huge unsigned
  // number.
  const bool revision_ok =
      revision && *revision >= 0 && static_cast<std::uint64_t>(*revision) == review_revision;
  const auto kind = text_of(job, "kind").value_or("");
  const auto phase = text_of(job, "phase").value_or("");
  if (text_of(job, "jobId") != job_id || !revision_ok || !derived_kind(kind) ||
      (phase != "review" && phase != "verified"))
    return code("stale_review");
  return {};
}

// Without a receipt the save counts as not started. With one, the receipt must agree with the job
// before its status is passed on.
Result<Json> classify(const Json& job, const std::string& operation_id,
                      const std::optional<Json>& receipt) {
  Json out = Json::object();
  if (!receipt) {
    out["receipt"] = nullptr;
    out["status"] = "not_started";
    return out;
  }
  // Each row pairs a receipt key with its place in the job; an empty second name means the value
  // lies at the top level.
  static constexpr std::pair<std::string_view, std::pair<std::string_view, std::string_view>>
      pairs[] = {{"jobId", {"jobId", ""}},
                 {"sourceStableId", {"sourceStableId", ""}},
                 {"sourceDigest", {"sourceDigest", ""}},
                 {"reviewRevision", {"review", "revision"}},
                 {"generation", {"review", "generation"}},
                 {"planDigest", {"review", "candidateDigest"}},
                 {"outputDigest", {"verified", "outputDigest"}}};
  for (const auto& [key, path] : pairs) {
    const Json* side =
        path.second.empty() ? member(job, path.first) : nested(job, path.first, path.second);
    const Json* mine = member(*receipt, key);
    // Null or absent on either side is a mismatch, so two missing values never count as agreement.
    if (!side || side->is_null() || !mine || *mine != *side) return code(kScopeDenied);
  }
  if (text_of(*receipt, "operationId") != operation_id) return code(kScopeDenied);
  const auto status = text_of(*receipt, "status").value_or("");
  if (status == "committed") {
    // A committed receipt must name its output, because callers open the document by that id.
    if (text_of(*receipt, "outputStableId").value_or("").empty()) return code(kScopeDenied);
  } else if (status != "failed" && status != "unknown" && status != "conflict") {
    return code("derived_result_unknown");
  }
  out["receipt"] = *receipt;
  out["status"] = status;
  return out;
}

}  // namespace save_recovery

// Tells the host about a receipt without making the caller wait. Delivery is not guaranteed: a
// failed send is logged, and a later status or query call for the operation can send it again.
void notify_tabra_save_result(const TaskPorts& ports, const std::string& job_id,
                              DerivedDocxReceipt receipt) {
  const std::string& status = receipt.status;
  // A receipt in any other state is not a result yet, so nothing is sent.
  if (status != "failed" && status != "unknown" && status != "conflict" && status != "committed")
    return;
  // The status is part of the key, so a change from unknown to committed is sent even while the
  // earlier notice is still in flight.
  std::string key = job_id + ":" + receipt.operation_id + ":" + status;
  {
    auto set = notices().lock();
    if (!set) return;
    // Check and insert happen under one lock, so two callers cannot both start the same notice.
    // With 16 in flight, a seventeenth is dropped here.
    if ((*set)->size() >= kNoticeLimit || (*set)->contains(key)) return;
    (*set)->insert(key);
  }
  // The exchange waits on the agent host: its thread belongs to the
  // process's owner, which joins it once the host has answered or gone.
  const bool started = core::ThreadOwner::process().start(
      [exchange = ports.exchange, job_id, receipt = std::move(receipt), key] {
        Json input = Json::object();
        input["jobId"] = job_id;
        input["receipt"] = receipt_json(receipt);
        bool sent = false;
        // An exception must not leave the thread, and the key below has to be erased whatever the
        // outcome.
        try {
          sent = exchange("tabra.recordSaveResult", input).has_value();
        } catch (...) {
        }
        if (!sent) std::fputs("[agent-host] Tabra save notification pending\n", stderr);
        if (auto set = notices().lock()) (*set)->erase(key);
      });
  // No thread will erase the key in this case, so it is done here; otherwise the notice would stay
  // blocked and hold one of the 16 places.
  if (!started) {
    std::fputs("[agent-host] Tabra save notification pending\n", stderr);
    if (auto set = notices().lock()) (*set)->erase(key);
  }
}

// Gives 0 as well when the set cannot be locked.
std::size_t tabra_save_notices_in_flight() {
  auto set = notices().lock();
  return set ? (*set)->size() : 0;
}

// The checks run from cheap to costly, and nothing is written before the last of them has passed.
// With the persist flag the reply is a persistence record, otherwise the plain receipt or null.
Result<Json> tabra_save(const SavePorts& ports, const SaveArgs& args) {
  if (args.window != "main" || !valid_tabra_session(args.session_id) || !tabra_uuid(args.job_id) ||
      args.review_revision == 0 || !tabra_uuid(args.operation_id, true))
    return code(kUnauthorized);
  // Held until the function returns, so finalizing and writing are one step for this job. A second
  // save is refused at once instead of waiting.
  auto guard = OSTREL_TRY(try_job(args.job_id));
  if (!guard) return code("tabra_save_in_progress");

  Result<Finalized> finalized = code("host_unavailable");
  try {
    finalized = finalize(ports, args);
  } catch (...) {
    finalized = code("host_unavailable");
  }
  if (!finalized) return core::fail(std::move(finalized).error());
  const Json& candidate = finalized->candidate;
  const auto kind = text_of(candidate, "kind");
  // The persist path is for revisions alone; other kinds are refused before their content is
  // looked at.
  if (args.persist_revision && kind != "revision") return code(kScopeDenied);
  if (!kind || (!derived_kind(*kind) && *kind != "revision")) return code(kInvalid);
  const auto source_digest = text_of(candidate, "sourceDigest");
  const auto output_digest = text_of(candidate, "outputDigest");
  if (!source_digest || !output_digest) return code(kInvalid);
  const Json* report = member(candidate, "visualReport");
  // Here the report is tied to the digests the candidate claims. The hash check further down ties
  // the output digest to the bytes themselves, and both are needed for the report to speak for
  // what is written.
  if (!report || !qualified_tabra_visual_report(*report, *source_digest, *output_digest))
    return code(kVerification);
  const TabraSourceSnapshot current = OSTREL_TRY(ports.task.snapshot(args.session_id));

  std::optional<Json> draft;
  // A null draft counts as none. A given one must parse as a revision draft, but it is passed on
  // as the JSON received.
  if (const Json* given = member(candidate, "markdownDraft"); given && !given->is_null()) {
    if (!reader::RevisionDraft::from_json_text(given->dump())) return code(kInvalid);
    draft = *given;
  }
  const bool markdown_verifier = text_of(*report, "verifier") == "markdown-structure-v1";
  // The verifier must suit the format of the open source: Markdown needs the Markdown verifier,
  // and any other format must have neither that verifier nor a Markdown draft.
  if (current.format == "md" ? !markdown_verifier : (markdown_verifier || draft))
    return code(kVerification);

  const auto job = text_of(candidate, "jobId");
  const auto revision = int_of(member(candidate, "reviewRevision"));
  const auto generation = int_of(member(candidate, "generation"));
  const auto plan = text_of(candidate, "planDigest");
  // The candidate must answer the job and review that were asked for. Bounding the requested
  // revision also rules out a negative candidate revision: -1 casts to 18446744073709551615, which
  // is above the bound and so cannot be equal.
  if (!job || !revision || !generation || !plan || *job != args.job_id ||
      args.review_revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      static_cast<std::uint64_t>(*revision) != args.review_revision ||
      !plan->starts_with("sha256:"))
    return code(kInvalid);

  const Json* bytes_json = member(candidate, "bytes");
  if (!bytes_json || !bytes_json->is_array()) return code(kInvalid);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(bytes_json->size());
  for (const Json& b : *bytes_json) {
    // One entry that is negative, fractional or above 255 rejects the whole candidate; truncating
    // it would change the document.
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return code(kInvalid);
    bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  // The digest is computed over the decoded bytes, so a list altered or cut short on the way does
  // not get written.
  if (core::content_hash(bytes) != *output_digest) return code(kInvalid);
  const auto label = OSTREL_TRY(tabra_copy_label(candidate));

  if (args.persist_revision) {
    // The bytes are copied here, not moved, because the derived copy below still needs them when
    // the source is not a generated copy.
    const PersistRevisionRequest persist{args.session_id, args.operation_id,
                                         *source_digest,  finalized->source_hint,
                                         *output_digest,  bytes,
                                         draft,           {*job, *plan, *revision, *generation},
                                         finalized->fence};
    // An exception may come after the file was replaced, so the outcome is reported as unknown and
    // not as failed.
    core::Result<std::optional<RevisionPersistence>> persisted = code("derived_result_unknown");
    try {
      persisted = persist_revision_candidate(*ports.reader, *ports.ledger, ports.runtime, persist);
    } catch (...) {
      persisted = code("derived_result_unknown");
    }
    if (!persisted) return core::fail(std::move(persisted).error());
    // A record means the revision was written in place and the save is done. None means the source
    // may not be overwritten, and control goes on to the derived copy.
    if (*persisted) return (*persisted)->to_json();
  }

  DerivedSaveRequest request{"main",
                             args.session_id,
                             args.operation_id,
                             *source_digest,
                             *output_digest,
                             std::move(bytes),
                             {*job, *plan, *revision, *generation},
                             draft,
                             finalized->source_hint,
                             finalized->fence,
                             label};
  std::optional<DerivedDocxReceipt> receipt;
  try {
    // Codes from the save are returned as they are; only an exception turns into the unknown
    // result.
    receipt = OSTREL_TRY(
        knowledge_save_derived_docx(ports.reader, *ports.ledger, ports.runtime, request));
  } catch (...) {
    return code("derived_result_unknown");
  }
  // Revisions are excluded, as their outcome is asked for through the revision query.
  if (receipt && *kind != "revision") notify_tabra_save_result(ports.task, args.job_id, *receipt);
  if (args.persist_revision) {
    if (!receipt) return code("revision_persistence_unavailable");
    const RevisionPersistence result = OSTREL_TRY(persistence_result(
        *ports.reader, *ports.ledger, args.session_id, *receipt, "copy", std::nullopt));
    return result.to_json();
  }
  if (!receipt) return Json(nullptr);
  return receipt_json(*receipt);
}

// Recovers the state of a save after an interruption. It answers active while the job or the
// operation is still busy, and otherwise settles the ledger and classifies the receipt against the
// job.
Result<Json> tabra_save_status(const SavePorts& ports, const std::string& window,
                               const std::string& job_id, std::uint64_t review_revision,
                               const std::string& operation_id) {
  if (window != "main" || !tabra_uuid(job_id) || review_revision == 0 ||
      !tabra_uuid(operation_id, true))
    return code(kUnauthorized);
  const Json active = {{"receipt", nullptr}, {"status", "active"}};
  auto guard = OSTREL_TRY(try_job(job_id));
  if (!guard) return active;
  // Claiming the operation keeps a save of the same id from running while its leftovers are
  // settled. An unknown result at this point is read as such a save in progress, and other errors
  // are passed on.
  auto saving = ReaderDerivedSaves::begin_derived_save(ports.reader, operation_id);
  if (!saving) {
    if (saving.error() == "derived_result_unknown") return active;
    return core::fail(std::move(saving).error());
  }
  const Json job = OSTREL_TRY(tabra_read(ports.task, job_id));
  // Validated before settling, so a request for a stale review leaves the ledger untouched.
  OSTREL_TRY_VOID(save_recovery::validate_job(job, job_id, review_revision));
  // Settling must precede the receipt query, or the answer would describe the state before
  // recovery.
  OSTREL_TRY_VOID(settle_unpublished_derived(*ports.ledger, operation_id));
  const auto receipt = OSTREL_TRY(query_derived(*ports.reader, *ports.ledger, operation_id));
  Json status = OSTREL_TRY(save_recovery::classify(
      job, operation_id, receipt ? std::optional<Json>(receipt_json(*receipt)) : std::nullopt));
  // Sent after classification has accepted the receipt, so the host is not told of one that
  // belongs to another job.
  if (receipt) notify_tabra_save_result(ports.task, job_id, *receipt);
  return status;
}

// Looks up a save by operation and, when an open result is given, also records with the host
// whether the output could be opened.
Result<Json> tabra_query_save(const SavePorts& ports, const std::string& window,
                              const std::string& job_id, const std::string& operation_id,
                              const std::optional<std::string>& open_result) {
  if ((open_result && *open_result != "opened" && *open_result != "failed") || window != "main" ||
      !tabra_uuid(job_id) || !tabra_uuid(operation_id, true))
    return code(kUnauthorized);
  auto guard = OSTREL_TRY(try_tabra_query_fence(job_id));
  // Null here looks the same as an operation without a receipt, so a caller should not take it as
  // proof that nothing was saved.
  if (!guard) return Json(nullptr);
  const Json job = OSTREL_TRY(tabra_read(ports.task, job_id));
  // Settled only while no save of the operation runs here.
  if (auto saving = ReaderDerivedSaves::begin_derived_save(ports.reader, operation_id))
    OSTREL_TRY_VOID(settle_unpublished_derived(*ports.ledger, operation_id));
  const auto receipt = OSTREL_TRY(query_derived(*ports.reader, *ports.ledger, operation_id));
  // Ownership is checked before the receipt is sent to the host or returned.
  if (receipt && !receipt_of_job(*receipt, job)) return code(kScopeDenied);
  if (receipt && derived_kind(text_of(job, "kind").value_or(""))) {
    const auto id = text_of(job, "jobId");
    if (!id) return code("protocol_error");
    notify_tabra_save_result(ports.task, *id, *receipt);
  }
  if (open_result) {
    // Only a committed output with an id can have been opened, so an open result for anything else
    // is refused.
    if (!receipt || receipt->status != "committed" ||
        receipt->output_stable_id.value_or("").empty())
      return code(kScopeDenied);
    Json input = Json::object();
    input["jobId"] = *member(job, "jobId");
    input["openResult"] = *open_result;
    input["receipt"] = receipt_json(*receipt);
    // Unlike the background notice, this exchange is waited for, and its error becomes the reply.
    OSTREL_TRY(ports.task.exchange("tabra.recordSaveResult", input));
  }
  if (!receipt) return Json(nullptr);
  return receipt_json(*receipt);
}

}  // namespace ostrel::desktop::tasks
