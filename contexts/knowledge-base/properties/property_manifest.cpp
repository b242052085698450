#include "contexts/knowledge-base/properties/property_manifest.hpp"

#include <algorithm>
#include <vector>

#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/text.hpp"
#include "contexts/knowledge-base/vault_fs/vault_files.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::kb::properties {
namespace {

using Code = StoreErrorCode;
using core::OrderedJson;

inline constexpr std::uint64_t kJournalSchema = 1;

StoreError config(std::string_view message) {
  return StoreError::make(Code::ConfigCorrupt, message);
}

OrderedJson empty_document() {
  OrderedJson doc = OrderedJson::object();
  doc["values"] = OrderedJson::object();
  doc["overrides"] = OrderedJson::array();
  doc["hidden"] = OrderedJson::array();
  doc["pinned"] = OrderedJson::array();
  doc["order"] = OrderedJson::array();
  doc["summaryHidden"] = false;
  doc["shown"] = OrderedJson::array();
  doc["foreignFrontmatter"] = OrderedJson::object();
  doc["audit"] = OrderedJson::object();
  return doc;
}

bool valid_shape(const OrderedJson& v) {
  if (!v.is_object()) return false;
  const auto version = v.find("schemaVersion");
  const auto revision = v.find("manifestRevision");
  const auto scope = v.find("scope");
  const auto defs = v.find("customDefinitions");
  const auto overrides = v.find("typeProfileOverrides");
  const auto docs = v.find("documents");
  if (version == v.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1)
    return false;
  if (revision == v.end() || !revision->is_number_unsigned()) return false;
  if (scope == v.end() || !scope->is_string()) return false;
  if (defs == v.end() || !defs->is_array()) return false;
  if (overrides == v.end() || !overrides->is_object()) return false;
  if (docs == v.end() || !docs->is_object()) return false;
  for (const auto& [id, doc] : docs->items()) {
    if (!core::is_uuid_text(id) || !doc.is_object()) return false;
    auto audit = doc.find("audit");
    if (audit != doc.end() && !audit->is_object()) return false;
  }
  return true;
}

struct Journal {
  std::string operation_id;
  std::string stable_id;
  std::string old_source;
  std::string new_source;
  std::string old_source_hash;
  std::string new_source_hash;
  std::optional<std::string> old_manifest;
  std::string new_manifest;
};

OrderedJson journal_json(const Journal& j) {
  OrderedJson out = OrderedJson::object();
  out["schemaVersion"] = kJournalSchema;
  out["operationId"] = j.operation_id;
  out["stableId"] = j.stable_id;
  out["oldSource"] = j.old_source;
  out["newSource"] = j.new_source;
  out["oldSourceHash"] = j.old_source_hash;
  out["newSourceHash"] = j.new_source_hash;
  out["oldManifest"] = j.old_manifest ? OrderedJson(*j.old_manifest) : OrderedJson(nullptr);
  out["newManifest"] = j.new_manifest;
  return out;
}

StoreError recovery_required(std::string_view detail) {
  return config(std::string(kRecoveryPrefix) + std::string(detail));
}

StoreResult<Journal> journal_from(std::string_view bytes) {
  auto parsed = core::parse_ordered_json(bytes);
  if (!parsed || !parsed->is_object())
    return core::fail(recovery_required("journal corrupt, materials retained"));
  const auto& v = *parsed;
  static constexpr std::string_view kKeys[] = {"schemaVersion", "operationId", "stableId",
                                               "oldSource",     "newSource",   "oldSourceHash",
                                               "newSourceHash", "oldManifest", "newManifest"};
  for (const auto& [key, _] : v.items()) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
      return core::fail(recovery_required("journal corrupt, materials retained"));
    }
  }
  Journal j;
  auto text = [&](std::string_view key, std::string& out) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto version = v.find("schemaVersion");
  if (version == v.end() || !version->is_number_unsigned() ||
      !text("operationId", j.operation_id) || !text("stableId", j.stable_id) ||
      !text("oldSource", j.old_source) || !text("newSource", j.new_source) ||
      !text("oldSourceHash", j.old_source_hash) || !text("newSourceHash", j.new_source_hash) ||
      !text("newManifest", j.new_manifest)) {
    return core::fail(recovery_required("journal corrupt, materials retained"));
  }
  if (auto old = v.find("oldManifest"); old != v.end() && !old->is_null()) {
    if (!old->is_string())
      return core::fail(recovery_required("journal corrupt, materials retained"));
    j.old_manifest = old->get<std::string>();
  }
  if (version->get<std::uint64_t>() != kJournalSchema ||
      content_hash(j.old_source) != j.old_source_hash ||
      content_hash(j.new_source) != j.new_source_hash) {
    return core::fail(recovery_required("snapshot invalid"));
  }
  if (!core::is_uuid_text(j.operation_id))
    return core::fail(config("invalid property transaction"));
  return j;
}

StoreStatus write_journal(const VaultScope& scope, const Journal& journal) {
  auto text = core::dump_compact(journal_json(journal));
  if (!text) return core::fail(config("invalid property journal"));
  if (text->size() > kJournalBudget) {
    return core::fail(
        config("property transaction exceeds recovery budget; no source change committed"));
  }
  if (OSTREL_TRY(read_at(scope, kJournalPath, kJournalBudget))) {
    return core::fail(config(kRecoveryPrefix.substr(0, kRecoveryPrefix.size() - 2)));
  }
  return write_file_atomic(scope, kJournalPath, *text);
}

StoreStatus clear_journal(const VaultScope& scope) {
  auto parent = OSTREL_TRY(scope.descend_to_parent(kJournalPath, false));
  OSTREL_TRY_VOID(unlink_leaf(parent.dir, parent.leaf, kJournalPath));
  if (!sync_dir(parent.dir, kJournalPath)) {
    return core::fail(
        StoreError::with_path(Code::WriteFailed, "cannot sync the parent directory", kJournalPath));
  }
  return {};
}

}  // namespace

PropertyManifest PropertyManifest::empty(std::string_view scope_name) {
  OrderedJson v = OrderedJson::object();
  v["schemaVersion"] = 1;
  v["manifestRevision"] = 0;
  v["scope"] = std::string(scope_name);
  v["customDefinitions"] = OrderedJson::array();
  v["typeProfileOverrides"] = OrderedJson::object();
  v["documents"] = OrderedJson::object();
  return PropertyManifest{std::move(v)};
}

StoreResult<PropertyManifest> PropertyManifest::from_bytes(std::string_view bytes,
                                                           std::string_view scope_name) {
  auto parsed = core::parse_ordered_json(bytes);
  if (!parsed || !valid_shape(*parsed))
    return core::fail(config("property manifest corrupt; originals retained"));
  if ((*parsed)["scope"].get<std::string>() != scope_name)
    return core::fail(config("property scope mismatch"));
  return PropertyManifest{std::move(*parsed)};
}

std::uint64_t PropertyManifest::revision() const {
  return value.at("manifestRevision").get<std::uint64_t>();
}

StoreResult<std::string> PropertyManifest::encoded() const {
  auto text = core::dump_compact(value);
  if (!text) return core::fail(config("invalid property manifest"));
  if (text->size() > kManifestBudget)
    return core::fail(config("property manifest exceeds size budget"));
  return std::move(*text);
}

StoreResult<LoadedManifest> manifest_at(const VaultScope& scope, std::string_view file_name,
                                        std::string_view scope_name) {
  auto bytes = OSTREL_TRY(read_at(scope, file_name, kManifestBudget));
  if (!bytes) return LoadedManifest{PropertyManifest::empty(scope_name), std::nullopt};
  auto manifest = OSTREL_TRY(PropertyManifest::from_bytes(*bytes, scope_name));
  return LoadedManifest{std::move(manifest), std::move(bytes)};
}

void touch_entry(PropertyManifest& manifest, std::string_view stable_id, std::uint64_t now_ms) {
  auto& docs = manifest.value["documents"];
  const std::string key(stable_id);
  if (!docs.contains(key)) docs[key] = empty_document();
  auto& audit = docs[key]["audit"];
  if (!audit.is_object()) audit = OrderedJson::object();
  audit["updatedBy"] = std::string(kLocalAuthor);
  audit["updatedAt"] = now_ms;
  manifest.value["manifestRevision"] = manifest.revision() + 1;
}

StoreStatus commit_manifest(const VaultScope& scope, std::string_view rel_path,
                            const std::optional<std::string>& expected, std::string_view bytes) {
  auto parent = OSTREL_TRY(scope.descend_to_parent(rel_path, true));
  SelfWriteSuppressor own;  // a manifest write is not reported to any watcher
  if (!expected) {
    OSTREL_TRY(create_in_dir_bound(parent.dir, parent.leaf, as_bytes(bytes), rel_path, own));
    return {};
  }
  auto commit =
      OSTREL_TRY(write_in_dir_bounded(parent.dir, parent.leaf, as_bytes(bytes),
                                      content_hash(*expected), rel_path, own, kDefaultReadBudget));
  if (std::holds_alternative<VaultWriteConflict>(commit)) {
    return core::fail(config("PROPERTY_CONFLICT: manifest changed; reload before retry"));
  }
  return {};
}

StoreResult<PropertyTransaction> PropertyTransaction::begin(
    const VaultScope& scope, const SourceChange& change,
    const std::optional<std::string>& previous_bytes, const PropertyManifest& updated) {
  auto encoded = OSTREL_TRY(updated.encoded());
  auto operation = core::new_uuid_v4();
  if (!operation)
    return core::fail(StoreError::make(Code::Internal, "cannot draw a transaction id"));
  Journal journal{*operation,
                  std::string(change.stable_id),
                  std::string(change.old_source),
                  std::string(change.new_source),
                  std::string(change.before_hash),
                  content_hash(change.new_source),
                  previous_bytes,
                  encoded};
  OSTREL_TRY_VOID(write_journal(scope, journal));
  return PropertyTransaction(scope, previous_bytes, std::move(encoded));
}

StoreStatus PropertyTransaction::abandon() { return clear_journal(*scope_); }

StoreStatus PropertyTransaction::commit_manifest() {
  if (auto manifest = properties::commit_manifest(*scope_, kManifestFile, previous_, encoded_);
      !manifest) {
    return core::fail(config("PROPERTY_PARTIAL_COMMIT: 正文可能已提交，属性待恢复；" +
                             manifest.error().message()));
  }
  return {};
}

StoreStatus PropertyTransaction::finish() { return clear_journal(*scope_); }

StoreStatus recover_properties(const VaultScope& scope, const SourceHashOf& source_hash_of) {
  auto bytes = OSTREL_TRY(read_at(scope, kJournalPath, kJournalBudget));
  if (!bytes) return {};
  auto journal = OSTREL_TRY(journal_from(*bytes));
  auto current = OSTREL_TRY(source_hash_of(journal.stable_id));
  auto manifest = OSTREL_TRY(read_at(scope, kManifestFile, kManifestBudget));
  const bool manifest_old = manifest == journal.old_manifest;
  const bool manifest_new = manifest && *manifest == journal.new_manifest;
  if (current == journal.old_source_hash && journal.old_source_hash != journal.new_source_hash &&
      manifest_old) {
    return clear_journal(scope);
  }
  if (current == journal.new_source_hash && manifest_old) {
    OSTREL_TRY_VOID(
        commit_manifest(scope, kManifestFile, journal.old_manifest, journal.new_manifest));
    return clear_journal(scope);
  }
  if (current == journal.new_source_hash && manifest_new) return clear_journal(scope);
  return core::fail(
      recovery_required("正文可能已提交，属性待恢复；当前内容及前后快照均保留，拒绝覆盖"));
}

}  // namespace ostrel::kb::properties
