/*
 * Builds, encodes and checks the journal that lets an interrupted move be resumed. Writing runs
 * from persist through encode_journal and to_json into one atomic record. Reading runs from load
 * through parse_journal, which checks only the JSON structure, and then through load's own checks
 * of ids, paths and hashes. Both directions rest on matching key names, so a key changed in a
 * to_json must change in its decoder too. Change::make captures the before-image and after-image
 * that later steps compare against the disk.
 */
#include "contexts/knowledge-base/moves/move_journal.hpp"

#include <limits>
#include <set>

#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/properties/property_manifest.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "contexts/knowledge-base/versions/revision_draft.hpp"
#include "contexts/knowledge-base/versions/versioning.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/json_record.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::kb::cross_vault_move {

using core::OrderedJson;

namespace {

constexpr std::string_view kTableLayoutRoot = ".ostrel/editor/table-layout/by-id";

// An absent value is written as an explicit null instead of dropping its key, so a journal has the
// same keys in every phase.
OrderedJson optional_json(const auto& value) {
  return value ? to_json(*value) : OrderedJson(nullptr);
}

OrderedJson to_json(const Change& change) {
  OrderedJson out = OrderedJson::object();
  out["recentId"] = change.recent_id;
  out["instanceId"] = change.instance_id;
  out["relPath"] = change.rel_path;
  out["before"] = optional_json(change.before);
  out["after"] = change.after;
  out["afterHash"] = change.after_hash;
  out["applied"] = optional_json(change.applied);
  out["staged"] = optional_json(change.staged);
  out["stagePath"] = change.stage_path;
  return out;
}

// Guard keys are snake_case while those of Change and Journal are camelCase. decode_guard reads
// exactly these names, so making them uniform would stop existing journals from loading.
OrderedJson to_json(const ReadGuard& guard) {
  OrderedJson out = OrderedJson::object();
  out["recent_id"] = guard.recent_id;
  out["instance_id"] = guard.instance_id;
  out["rel_path"] = guard.rel_path;
  out["material"] = optional_json(guard.material);
  return out;
}

// Unknown fields are refused unless a decoder asks otherwise. Only decode_guard does, so an extra
// key inside a guard is ignored, while one inside a change or the journal itself makes the decode
// fail.
core::RecordShape shape(std::string_view expecting,
                        core::UnknownFields unknown = core::UnknownFields::refuse) {
  return core::RecordShape{.expecting = expecting, .unknown_fields = unknown, .array_form = true};
}

core::Result<Change> decode_change(const OrderedJson& value) {
  Change c;
  core::OrderedRecordReader reader(value, shape("struct Change"));
  auto material = [](const OrderedJson& v) { return decode_material(v); };
  auto stamp = [](const OrderedJson& v) { return decode_stamp(v); };
  reader.required("recentId", c.recent_id)
      .required("instanceId", c.instance_id)
      .required("relPath", c.rel_path)
      .optional("before", c.before, material)
      .required("after", c.after)
      .required("afterHash", c.after_hash)
      .optional("applied", c.applied, stamp)
      .optional("staged", c.staged, stamp)
      .required("stagePath", c.stage_path);
  // The results of the chained calls above are not looked at one by one. finish() is the single
  // point where a failed field leaves this function as an error, so it must run before the record
  // is returned.
  OSTREL_TRY_VOID(reader.finish());
  return c;
}

core::Result<ReadGuard> decode_guard(const OrderedJson& value) {
  ReadGuard g;
  core::OrderedRecordReader reader(value, shape("struct ReadGuard", core::UnknownFields::ignore));
  reader.required("recent_id", g.recent_id)
      .required("instance_id", g.instance_id)
      .required("rel_path", g.rel_path)
      .optional("material", g.material, [](const OrderedJson& v) { return decode_material(v); });
  OSTREL_TRY_VOID(reader.finish());
  return g;
}

// Covers field presence and types only. Rules that span fields, such as matching instance ids or
// the limit on changes, belong to load, so a journal from here is not yet fit to act on.
core::Result<Journal> decode_journal(const OrderedJson& value) {
  Journal j;
  core::OrderedRecordReader reader(value, shape("struct Journal"));
  reader.required("schemaVersion", j.schema_version)
      .required("request", j.request, [](const OrderedJson& v) { return decode_request(v); })
      .required("source", j.source, [](const OrderedJson& v) { return decode_location(v); })
      .required("target", j.target, [](const OrderedJson& v) { return decode_location(v); })
      .required("original", j.original, [](const OrderedJson& v) { return decode_material(v); })
      .required("phase", j.phase, [](const OrderedJson& v) { return decode_phase(v); })
      .required("changes", j.changes, core::sequence_of(decode_change))
      .required("consumerReceipts", j.consumer_receipts)
      .optional("semanticPlan", j.semantic_plan,
                [](const OrderedJson& v) { return decode_plan(v); })
      .required("readGuards", j.read_guards, core::sequence_of(decode_guard))
      .required("versionDirectory", j.version_directory);
  OSTREL_TRY_VOID(reader.finish());
  return j;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps the length, so a text shorter than the prefix compares unequal and does not
  // throw.
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string operation_dir(std::string_view operation_id) {
  return std::string(kMovesDir) + "/" + std::string(operation_id);
}
std::string journal_path(std::string_view operation_id) {
  return operation_dir(operation_id) + "/journal.json";
}
// The index is the change's position in Journal::changes, so index 3 gives a name ending in
// "/after-3". load recomputes this name, which means changes must not be reordered or removed once
// staging has begun.
std::string stage_path(std::string_view operation_id, std::size_t index) {
  return operation_dir(operation_id) + "/after-" + std::to_string(index);
}

bool markdown(std::string_view name) {
  const auto dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  // Only A to Z are folded, independent of the locale: "Plan.MD" yields "md" and passes, while
  // "plan.md.bak" yields "bak" and fails.
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == "md" || ext == "markdown";
}

bool allowed_material_path(std::string_view rel_path, std::string_view stable_id) {
  const std::string id(stable_id);
  // The slash after the id keeps one note's versions apart from another's: for id "ab", a path
  // under "abc/" does not match.
  if (starts_with(rel_path, std::string(versions::kVersionsRoot) + "/" + id + "/")) return true;
  if (rel_path == std::string(versions::kDraftRoot) + "/" + id + ".json") return true;
  if (rel_path == std::string(kTableLayoutRoot) + "/" + id + ".json") return true;
  if (rel_path == properties::kManifestFile || rel_path == identity::kRegistryPath ||
      rel_path == identity::kRegistryBackupPath) {
    return true;
  }
  if (starts_with(rel_path, identity::kAttachmentsPrefix)) return true;
  // Any Markdown path is accepted here, whichever note it belongs to, because reference edits
  // rewrite other notes. The path's segments are checked separately in load.
  return markdown(rel_path);
}

MoveReceipt Journal::receipt() const {
  MoveReceipt r;
  r.operation_id = request.operation_id;
  r.stable_id = request.stable_id;
  r.phase = phase;
  r.source = source;
  r.target = target;
  switch (phase) {
    case MovePhase::Prepared:
    case MovePhase::Cancelled: r.authoritative_location = source; break;
    case MovePhase::TargetPublished:
    case MovePhase::Completed: r.authoritative_location = target; break;
    // The location stays unset in these two phases. The source may already have been set aside
    // while the target is not yet published, so neither can be named as the place to read the
    // note.
    case MovePhase::Committing:
    case MovePhase::SourceIsolated: break;
  }
  r.consumer_receipts = consumer_receipts;
  // The set removes repeats: source "a", target "b" and changes in "a", "b" and "c" give three
  // ids. Vaults touched only by reference edits are included this way.
  std::set<std::string> ids{source.recent_id, target.recent_id};
  for (const auto& change : changes) ids.insert(change.recent_id);
  r.affected_vault_ids = sorted_ids(ids);
  return r;
}

OrderedJson to_json(const Journal& journal) {
  OrderedJson out = OrderedJson::object();
  out["schemaVersion"] = journal.schema_version;
  out["request"] = to_json(journal.request);
  out["source"] = to_json(journal.source);
  out["target"] = to_json(journal.target);
  out["original"] = to_json(journal.original);
  out["phase"] = std::string(phase_text(journal.phase));
  OrderedJson changes = OrderedJson::array();
  for (const auto& change : journal.changes) changes.push_back(to_json(change));
  out["changes"] = std::move(changes);
  OrderedJson consumers = OrderedJson::object();
  for (const auto& [name, result] : journal.consumer_receipts) consumers[name] = result;
  out["consumerReceipts"] = std::move(consumers);
  out["semanticPlan"] = optional_json(journal.semantic_plan);
  OrderedJson guards = OrderedJson::array();
  for (const auto& guard : journal.read_guards) guards.push_back(to_json(guard));
  out["readGuards"] = std::move(guards);
  OrderedJson names = OrderedJson::array();
  for (const auto& name : journal.version_directory) names.push_back(name);
  out["versionDirectory"] = std::move(names);
  return out;
}

core::Result<Journal> parse_journal(std::string_view text) {
  auto value = OSTREL_TRY(core::parse_record_json(text));
  return decode_journal(value);
}

StoreResult<std::string> encode_journal(const Journal& journal) {
  auto text = core::dump_compact(to_json(journal));
  if (!text) return core::fail(recovery("cannot encode journal"));
  return std::move(*text);
}

// The before-image stays empty when there is no file at the path. The hash is taken over the raw
// bytes, not their Base64 text, and the stage path and both stamps stay empty until prepare and
// commit fill them.
StoreResult<Change> Change::make(const VaultAccess& vault, std::string_view instance_id,
                                 std::string_view recent_id, std::string_view rel_path,
                                 std::string_view after_image) {
  auto before = OSTREL_TRY(io::read(vault, rel_path));
  Change c;
  c.recent_id = recent_id;
  c.instance_id = instance_id;
  c.rel_path = rel_path;
  c.before = std::move(before);
  c.after = core::base64_encode(after_image);
  c.after_hash = content_hash(after_image);
  return c;
}

StoreResult<std::string> Change::after_bytes() const {
  auto bytes = core::base64_decode(after);
  if (!bytes) return core::fail(recovery("invalid planned bytes"));
  // Compares the decoded bytes with the stored hash, so a damaged after-image is stopped both when
  // the journal loads and when prepare stages it.
  if (content_hash(*bytes) != after_hash) return core::fail(recovery("planned checksum invalid"));
  return std::string(bytes->begin(), bytes->end());
}

StoreResult<Journal> load(const VaultAccess& vault, std::string_view instance_id,
                          std::string_view operation_id) {
  // The id becomes part of a file path on the next line, so its form is settled before anything is
  // read.
  if (!core::parse_uuid(operation_id)) return core::fail(recovery("invalid operation id"));
  auto read = OSTREL_TRY(io::read(vault, journal_path(operation_id)));
  if (!read) return core::fail(recovery("missing operation journal"));
  auto text = OSTREL_TRY(read->decode());
  auto parsed = parse_journal(text);
  if (!parsed) return core::fail(recovery("invalid journal"));
  Journal& j = *parsed;
  // The journal must name the operation whose directory it lies in and the vault it is read from.
  // One copied into another vault or operation directory is refused.
  if (j.schema_version != kJournalSchema || j.request.operation_id != operation_id ||
      j.source.instance_id != instance_id) {
    return core::fail(recovery("journal instance mismatch"));
  }
  // The decoded text is discarded; the call only proves that the original can still be restored
  // from the journal.
  OSTREL_TRY(j.original.decode());
  if (j.source.recent_id == j.target.recent_id || j.source.instance_id == j.target.instance_id ||
      j.changes.size() > kMaxChanges) {
    return core::fail(recovery("invalid participant set"));
  }
  OSTREL_TRY_VOID(assert_public_target({j.source.rel_path, j.target.rel_path}));
  if (!markdown(j.source.rel_path) || !markdown(j.target.rel_path)) {
    return core::fail(recovery("invalid migration document kind"));
  }
  for (std::size_t n = 0; n < j.changes.size(); ++n) {
    const Change& c = j.changes[n];
    // An empty stage path is allowed because prepare saves the journal before staging and again
    // after each file. A filled one must be the exact name for this position.
    if (!allowed_material_path(c.rel_path, j.request.stable_id) ||
        (!c.stage_path.empty() && c.stage_path != stage_path(operation_id, n))) {
      return core::fail(recovery("invalid migration material path"));
    }
    OSTREL_TRY(split_segments(c.rel_path));
    OSTREL_TRY(c.after_bytes());
    if (c.before) OSTREL_TRY(c.before->decode());
    if (c.staged && c.staged->hash != c.after_hash) {
      return core::fail(recovery("staged bytes mismatch"));
    }
  }
  // j is a reference into parsed, so without the explicit move the whole journal, after-images
  // included, would be copied.
  return std::move(j);
}

StoreStatus persist(const VaultAccess& vault, const Journal& journal) {
  auto text = OSTREL_TRY(encode_journal(journal));
  // The size is tested before the write, so an oversized journal leaves the previous record in
  // place. Exactly 64 MiB, 67108864 bytes, still passes.
  if (text.size() > kJournalBudget) return core::fail(recovery("journal exceeds recovery budget"));
  return io::atomic_record(vault, journal_path(journal.request.operation_id), text);
}

StoreResult<std::uint64_t> final_journal_size(const Journal& journal) {
  // Works on a copy, so the caller's journal keeps its empty stage paths and stamps.
  Journal widest = journal;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Both inode numbers take the largest 64-bit value, 18446744073709551615, so real ones cannot
  // need more digits.
  const FileStamp stamp{content_hash(std::string_view()), InodeId{kMax, kMax}};
  widest.phase = MovePhase::TargetPublished;
  for (std::size_t n = 0; n < widest.changes.size(); ++n) {
    widest.changes[n].stage_path = stage_path(journal.request.operation_id, n);
    widest.changes[n].staged = stamp;
    widest.changes[n].applied = stamp;
  }
  // Acknowledgements are added after prepare has checked the size, so room for four entries is
  // counted in advance.
  for (const char* consumer : {"projections", "reader", "sources", "workspace"}) {
    widest.consumer_receipts[consumer] = "rebuild-pending";
  }
  auto text = OSTREL_TRY(encode_journal(widest));
  return text.size();
}

}  // namespace ostrel::kb::cross_vault_move
