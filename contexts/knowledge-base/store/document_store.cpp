#include "contexts/knowledge-base/store/document_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/moves/cross_vault_move.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "contexts/knowledge-base/properties/property_manifest.hpp"
#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/vault_fs/text.hpp"
#include "contexts/knowledge-base/versions/version_baseline.hpp"
#include "platform/core/guarded.hpp"

namespace ostrel::kb {
namespace {

using Code = StoreErrorCode;
using core::OrderedJson;

inline constexpr std::string_view kAttachmentsRoot = "attachments";
// Far above any one folder's files; past it the cache starts over.
inline constexpr std::size_t kFingerprintCacheMax = 400'000;

// What the listing cache trusts to stand for unchanged content.
struct FingerprintKey {
  std::uint64_t dev, ino, size;
  std::int64_t mtime_s, mtime_ns, ctime_s, ctime_ns;
  auto tie() const { return std::tie(dev, ino, size, mtime_s, mtime_ns, ctime_s, ctime_ns); }
  bool operator<(const FingerprintKey& o) const { return tie() < o.tie(); }
};

FingerprintKey key_of(const struct stat& st) {
  return FingerprintKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                        st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

StoreStatus refuse_private(std::string_view rel) {
  if (is_identity_reserved(rel)) return core::fail(rejected(Code::Protected, kIdentityReserved, rel));
  if (is_app_private(rel)) return core::fail(rejected(Code::Protected, kAppPrivate, rel));
  return {};
}

}  // namespace

struct DocumentStore::State {
  struct Inner {
    identity::IdentityRegistry identity;
    std::map<std::string, std::string, std::less<>> version_warnings;
    std::map<FingerprintKey, std::string> fingerprints;
    FingerprintCacheStats stats;
  };
  explicit State(identity::IdentityRegistry link) : inner(Inner{std::move(link), {}, {}, {}}) {}
  core::Guarded<Inner> inner;
};

// ---- free helpers ---------------------------------------------------------

std::string hint_of(std::uint64_t modified_ms, std::uint64_t byte_size) {
  return std::to_string(modified_ms) + ":" + std::to_string(byte_size);
}

std::string join_rel(std::string_view parent, std::string_view leaf) {
  if (parent.empty()) return std::string(leaf);
  std::string out(parent);
  out += '/';
  out += leaf;
  return out;
}

StoreResult<LeafStat> assert_regular_document(const DirFd& parent, std::string_view leaf,
                                              std::string_view rel_path) {
  auto stat = OSTREL_TRY(stat_leaf(parent, leaf, rel_path));
  if (stat.is_symlink) {
    return core::fail(StoreError::with_path(Code::PathEscape, "the document is a symlink and is never followed", rel_path));
  }
  if (stat.is_dir) {
    return core::fail(StoreError::with_path(Code::NotADirectory, "the document path is a directory", rel_path));
  }
  if (stat.is_file) return stat;
  return core::fail(StoreError::with_path(Code::ReadFailed, "the document is not a regular file", rel_path));
}

bool is_tree_visible(std::string_view rel_path, bool show_hidden) {
  if (rel_path.empty() || is_app_private(rel_path)) return false;
  if (show_hidden) return true;
  std::size_t start = 0;
  while (start <= rel_path.size()) {
    const std::size_t end = std::min(rel_path.find('/', start), rel_path.size());
    if (end > start && rel_path[start] == '.') return false;
    start = end + 1;
  }
  return true;
}

bool link_stays_in_vault(std::string_view folder, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  if (target.size() >= 2 && target[1] == ':' &&
      ((target[0] >= 'a' && target[0] <= 'z') || (target[0] >= 'A' && target[0] <= 'Z'))) {
    return false;
  }
  std::size_t depth = 0;
  if (!folder.empty()) {
    auto segments = split_segments(folder);
    if (!segments) return false;
    depth = segments->size();
  }
  std::size_t start = 0;
  while (start <= target.size()) {
    const std::size_t end = std::min(target.find('/', start), target.size());
    const std::string_view segment = target.substr(start, end - start);
    if (segment == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!segment.empty() && segment != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

// ---- records --------------------------------------------------------------

namespace {
OrderedJson optional_u64(const std::optional<std::uint64_t>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }
OrderedJson optional_text(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }
}  // namespace

OrderedJson VaultDocumentContent::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["objectRef"] = object_ref.to_json();
  out["relPath"] = rel_path;
  out["text"] = text;
  out["byteSize"] = byte_size;
  out["modifiedMs"] = modified_ms;
  out["revisionHint"] = revision_hint;
  out["hash"] = hash;
  return out;
}

std::string VaultBinaryContent::to_json_text() const {
  std::string out;
  out.reserve(bytes.size() * 4 + 256);
  out += "{\"objectRef\":";
  out += object_ref.to_json_text();
  out += ",\"relPath\":";
  if (!core::append_json_string(out, rel_path)) out += "\"\"";
  out += ",\"bytes\":[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += "],\"byteSize\":" + std::to_string(byte_size);
  out += ",\"modifiedMs\":" + std::to_string(modified_ms);
  out += ",\"revisionHint\":";
  core::append_json_string(out, revision_hint);
  out += '}';
  return out;
}

OrderedJson CreateReceipt::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["outcome"] = "created";
  if (properties_notice) out["propertiesNotice"] = *properties_notice;
  out["objectRef"] = object_ref.to_json();
  out["relPath"] = rel_path;
  out["hash"] = hash;
  out["sourceRevision"] = optional_text(source_revision);
  return out;
}

OrderedJson CreateFolderReceipt::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["outcome"] = "created";
  out["relPath"] = rel_path;
  return out;
}

OrderedJson VaultTreeNode::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["createdMs"] = optional_u64(created_ms);
  out["relPath"] = rel_path;
  out["name"] = name;
  out["directory"] = directory;
  out["byteSize"] = optional_u64(byte_size);
  out["modifiedMs"] = optional_u64(modified_ms);
  out["revisionHint"] = optional_text(revision_hint);
  out["symlink"] = symlink;
  out["objectRef"] = object_ref ? object_ref->to_json() : OrderedJson(nullptr);
  return out;
}

OrderedJson to_json(const std::vector<VaultTreeNode>& nodes) {
  OrderedJson out = OrderedJson::array();
  for (const auto& node : nodes) out.push_back(node.to_json());
  return out;
}

std::string_view children_text(MoveFolderChildren children) {
  switch (children) {
    case MoveFolderChildren::Present: return "present";
    case MoveFolderChildren::Empty: return "empty";
    case MoveFolderChildren::Error: return "error";
  }
  return "error";
}

OrderedJson VaultMoveFolder::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["relPath"] = rel_path;
  out["name"] = name;
  out["createdMs"] = optional_u64(created_ms);
  out["modifiedMs"] = optional_u64(modified_ms);
  out["children"] = std::string(children_text(children));
  out["error"] = optional_text(error);
  return out;
}

OrderedJson to_json(const std::vector<VaultMoveFolder>& folders) {
  OrderedJson out = OrderedJson::array();
  for (const auto& folder : folders) out.push_back(folder.to_json());
  return out;
}

// ---- the store's operations -----------------------------------------------

struct StoreEngine {
  using Inner = DocumentStore::State::Inner;
  DocumentStore& store;
  Inner& in;

  const VaultScope& scope() const { return store.scope_; }

  // Whether a tracked path still opens, never following a link.
  class ScopeProbe final : public identity::PathProbe {
   public:
    explicit ScopeProbe(const VaultScope& scope) : scope_(scope) {}
    StoreResult<bool> present(std::string_view rel) override {
      auto parent = scope_.descend_to_parent(rel, false);
      auto stat = parent ? stat_leaf(parent->dir, parent->leaf, rel)
                         : StoreResult<LeafStat>(core::fail(parent.error()));
      if (stat) return true;
      if (stat.error().code() == Code::NotFound) return false;
      return core::fail(stat.error());
    }

   private:
    const VaultScope& scope_;
  };

  ScopeProbe probe() const { return ScopeProbe(scope()); }

  // Edits flush with the ordinary policy, listings and observations with
  // the observation policy (a backup holding a legacy registry stays).
  StoreStatus flush_registry(identity::FlushPolicy policy = identity::FlushPolicy::Ordinary) {
    return in.identity.flush_with_policy(scope(), policy);
  }

  struct Located {
    std::string rel;
    ParentDir parent;
    LeafStat stat;
  };

  StoreResult<Located> locate(std::string_view stable_id) {
    auto rel = OSTREL_TRY(in.identity.require_rel(stable_id));
    auto parent = OSTREL_TRY(scope().descend_to_parent(rel, false));
    auto stat = OSTREL_TRY(assert_regular_document(parent.dir, parent.leaf, rel));
    return Located{std::string(rel), std::move(parent), stat};
  }

  struct RawRead {
    Located at;
    std::uint64_t modified_ms = 0;
    std::vector<std::uint8_t> bytes;
  };

  StoreResult<RawRead> read_raw(std::string_view stable_id, std::uint64_t budget,
                                std::string_view over_message) {
    OSTREL_TRY_VOID(cross_vault_move::assert_available(scope()));
    auto at = OSTREL_TRY(locate(stable_id));
    if (!at.stat.modified_ms) {
      return core::fail(StoreError::with_path(
          Code::ReadFailed, "the filesystem reports no modification time for the document", at.rel));
    }
    const auto modified = *at.stat.modified_ms;
    auto bytes = OSTREL_TRY(read_bounded(at.parent.dir, at.parent.leaf, at.rel, budget, over_message));
    return RawRead{std::move(at), modified, std::move(bytes)};
  }

  static StoreResult<std::vector<std::uint8_t>> read_bounded(const DirFd& dir, std::string_view leaf,
                                                             std::string_view rel, std::uint64_t budget,
                                                             std::string_view over_message) {
    auto file = OSTREL_TRY(open_leaf_read_flags(dir, leaf, rel, O_NONBLOCK));
    std::vector<std::uint8_t> bytes;
    if (!read_fd_bounded(file.get(), budget, bytes)) {
      return core::fail(StoreError::with_path(Code::ReadFailed, "cannot read the document", rel));
    }
    if (bytes.size() > budget) return core::fail(StoreError::with_path(Code::ReadFailed, over_message, rel));
    return bytes;
  }

  StoreResult<VaultDocumentContent> read(std::string_view stable_id) {
    auto raw = OSTREL_TRY(read_raw(stable_id, kTextBudget, "the document is larger than the read budget"));
    const std::string hash = content_hash(std::span<const std::uint8_t>(raw.bytes));
    std::string text(raw.bytes.begin(), raw.bytes.end());
    if (!is_valid_utf8(text)) {
      return core::fail(StoreError::with_path(Code::ReadFailed, "the document is not valid UTF-8", raw.at.rel));
    }
    const std::string hint = hint_of(raw.modified_ms, raw.bytes.size());
    return VaultDocumentContent{VaultDocumentObjectRefV1{std::string(stable_id), hint},
                                raw.at.rel, std::move(text), raw.bytes.size(), raw.modified_ms, hint, hash};
  }

  StoreResult<VaultBinaryContent> read_bytes(std::string_view stable_id, std::uint64_t budget) {
    auto raw = OSTREL_TRY(read_raw(stable_id, std::min(budget, kByteBudget),
                                   "the document is larger than the preview budget"));
    const std::string hint = hint_of(raw.modified_ms, raw.bytes.size());
    const auto size = raw.bytes.size();
    return VaultBinaryContent{VaultDocumentObjectRefV1{std::string(stable_id), hint}, raw.at.rel,
                              std::move(raw.bytes), size, raw.modified_ms, hint};
  }

  StoreResult<std::string> source_hash_of(std::string_view stable_id) {
    auto raw = OSTREL_TRY(read_raw(stable_id, kByteBudget, "the document is larger than the preview budget"));
    return content_hash(std::span<const std::uint8_t>(raw.bytes));
  }

  StoreStatus recover_properties() {
    return properties::recover_properties(
        scope(), [this](std::string_view id) { return source_hash_of(id); });
  }

  std::optional<VaultDocumentObjectRefV1> stat_ref(const DirFd& dir, std::string_view leaf,
                                                   std::string_view rel, std::string_view stable_id,
                                                   std::optional<std::uint64_t>* size,
                                                   std::optional<std::uint64_t>* modified) {
    std::optional<std::string> hint;
    if (auto stat = stat_leaf(dir, leaf, rel)) {
      if (size) *size = stat->byte_size;
      if (modified) *modified = stat->modified_ms;
      if (stat->byte_size && stat->modified_ms) hint = hint_of(*stat->modified_ms, *stat->byte_size);
    }
    return VaultDocumentObjectRefV1{std::string(stable_id), std::move(hint)};
  }

  StoreResult<WriteOutcome> commit_bytes(std::string_view stable_id, std::span<const std::uint8_t> bytes,
                                         std::string_view before_hash, std::uint64_t budget) {
    OSTREL_TRY_VOID(cross_vault_move::assert_available(scope()));
    auto rel = OSTREL_TRY(in.identity.require_rel(stable_id));
    OSTREL_TRY_VOID(refuse_private(rel));
    if (bytes.size() > budget) {
      return core::fail(StoreError::with_path(Code::WriteFailed, "the document is larger than the write budget", rel));
    }
    auto parent = OSTREL_TRY(scope().descend_to_parent(rel, false));
    versions::establish_binary_version_baseline(scope(), parent.dir, parent.leaf, rel, stable_id, before_hash,
                                                in.version_warnings);
    auto commit = OSTREL_TRY(write_in_dir_bounded(parent.dir, parent.leaf, bytes, before_hash, rel,
                                                  *store.suppressor_, budget));
    if (auto* conflict = std::get_if<VaultWriteConflict>(&commit)) return WriteOutcome{*conflict};
    const auto& after = std::get<Committed>(commit).after_hash;
    in.identity.update_fingerprint(rel, after);
    (void)flush_registry();
    WrittenOutcome written;
    written.object_ref = *stat_ref(parent.dir, parent.leaf, rel, stable_id, &written.byte_size, &written.modified_ms);
    written.rel_path = rel;
    written.after_hash = after;
    return WriteOutcome{std::move(written)};
  }

  StoreResult<WriteOutcome> write(std::string_view stable_id, std::string_view text, std::string_view before_hash) {
    OSTREL_TRY_VOID(recover_properties());
    auto current = read(stable_id);
    if (!current && current.error().code() != Code::NotFound) return core::fail(current.error());
    if (current && current->hash == before_hash && current->text != text) {
      auto loaded = OSTREL_TRY(properties::manifest_at(scope(), properties::kManifestFile,
                                                       properties::kVaultScopeName));
      properties::touch_entry(loaded.manifest, stable_id, now_ms());
      const properties::SourceChange change{stable_id, current->text, text, before_hash};
      return properties::commit_properties_source(
          scope(), change, loaded.bytes, loaded.manifest,
          [&] { return commit_bytes(stable_id, as_bytes(text), before_hash, kTextBudget); });
    }
    return commit_bytes(stable_id, as_bytes(text), before_hash, kTextBudget);
  }

  StoreStatus undo_created(const DirFd& parent, std::string_view leaf, std::string_view rel) {
    auto removed = unlink_leaf(parent, leaf, rel);
    if (!removed) {
      return core::fail(StoreError::with_path(
          removed.error().code(),
          "the document was created but its identity could not be persisted, and the file could not be removed",
          rel));
    }
    (void)sync_dir(parent, rel);
    return {};
  }

  CreateReceipt created_receipt(std::string_view stable_id, std::string_view rel, std::string hash,
                                std::optional<std::string> source_revision, const DirFd& parent,
                                std::string_view leaf) {
    CreateReceipt receipt;
    receipt.object_ref = *stat_ref(parent, leaf, rel, stable_id, nullptr, nullptr);
    receipt.rel_path = std::string(rel);
    receipt.hash = std::move(hash);
    receipt.source_revision = std::move(source_revision);
    return receipt;
  }

  StoreStatus initialize_property_audit(std::string_view stable_id) {
    auto loaded = OSTREL_TRY(properties::manifest_at(scope(), properties::kManifestFile,
                                                     properties::kVaultScopeName));
    const auto now = now_ms();
    properties::touch_entry(loaded.manifest, stable_id, now);
    auto& audit = loaded.manifest.value["documents"][std::string(stable_id)]["audit"];
    audit["createdBy"] = std::string(properties::kLocalAuthor);
    audit["createdAt"] = now;
    auto encoded = OSTREL_TRY(loaded.manifest.encoded());
    return properties::commit_manifest(scope(), properties::kManifestFile, loaded.bytes, encoded);
  }

  StoreResult<CreateReceipt> create(std::string_view rel, std::span<const std::uint8_t> bytes, bool exclusive,
                                    std::optional<std::string> source_revision,
                                    std::optional<std::string> object_type,
                                    std::optional<std::string> initial_id) {
    OSTREL_TRY_VOID(recover_properties());
    OSTREL_TRY(properties::manifest_at(scope(), properties::kManifestFile, properties::kVaultScopeName));
    if (initial_id) {
      if (!exclusive) {
        return core::fail(StoreError::with_path(Code::WriteFailed, "initial identity requires exclusive create", rel));
      }
      OSTREL_TRY_VOID(in.identity.validate_initial_identity(*initial_id));
    }
    OSTREL_TRY_VOID(refuse_private(rel));
    OSTREL_TRY(assert_admissible_rel(rel));
    if (object_type) OSTREL_TRY_VOID(identity::assert_known_object_type(*object_type));
    if (bytes.size() > kTextBudget) {
      return core::fail(StoreError::with_path(Code::WriteFailed, "the document is larger than the write budget", rel));
    }
    auto parent = OSTREL_TRY(scope().descend_to_parent(rel, false));
    const auto type = object_type ? std::optional<std::string_view>(*object_type) : std::nullopt;
    auto created = create_in_dir_bound(parent.dir, parent.leaf, bytes, rel, *store.suppressor_);
    if (created) {
      auto id = initial_id ? in.identity.assign_initial(rel, type, *initial_id) : in.identity.assign_fresh(rel, type);
      if (!id) return core::fail(id.error());
      in.identity.update_fingerprint(rel, created->hash);
      if (auto flushed = flush_registry(); !flushed) {
        OSTREL_TRY_VOID(undo_created(parent.dir, parent.leaf, rel));
        return core::fail(flushed.error());
      }
      auto receipt = created_receipt(*id, rel, created->hash, std::move(source_revision), parent.dir, parent.leaf);
      if (auto audit = initialize_property_audit(*id); !audit) {
        receipt.properties_notice = "文件已创建，属性审计待恢复：" + audit.error().message();
      }
      return receipt;
    }
    if (created.error().code() != Code::TargetExists || exclusive) return core::fail(created.error());
    auto id = OSTREL_TRY(in.identity.assign(rel, type));
    OSTREL_TRY_VOID(flush_registry());
    // The bytes being replaced were never shown to the caller: keep them as
    // the first version before they go.
    if (auto current = read_leaf_bytes_bounded(parent.dir, parent.leaf, rel, kTextBudget)) {
      versions::establish_binary_version_baseline(scope(), parent.dir, parent.leaf, rel, id,
                                                  content_hash(std::span<const std::uint8_t>(*current)),
                                                  in.version_warnings);
    }
    auto commit = OSTREL_TRY(replace_in_dir(parent.dir, parent.leaf, bytes, rel, *store.suppressor_));
    if (auto* conflict = std::get_if<VaultWriteConflict>(&commit)) {
      return core::fail(StoreError::with_path(Code::TargetExists, conflict->message, rel));
    }
    const auto& after = std::get<Committed>(commit).after_hash;
    in.identity.update_fingerprint(rel, after);
    (void)flush_registry();
    return created_receipt(id, rel, after, std::move(source_revision), parent.dir, parent.leaf);
  }

  StoreResult<std::string> create_folder(std::optional<std::string_view> parent_path, std::string_view name) {
    OSTREL_TRY_VOID(recover_properties());
    const std::string rel = join_rel(parent_path.value_or(""), name);
    OSTREL_TRY_VOID(refuse_private(rel));
    OSTREL_TRY_VOID(validate_leaf_name(name, rel));
    OSTREL_TRY(assert_admissible_rel(rel));
    auto parent = OSTREL_TRY(scope().descend_to_parent(rel, false));
    auto tokens = store.suppressor_->register_structure({rel}, StructureKind::CreateFolder);
    if (auto made = make_dir(parent.dir, parent.leaf, rel); !made) {
      store.suppressor_->cancel_structure(tokens);
      return core::fail(made.error());
    }
    (void)sync_dir(parent.dir, rel);
    return rel;
  }

  // Content hash of a listed file, through the cache when its inode, size
  // and both times are unchanged since it was last hashed.
  std::optional<std::string> fingerprint(const DirFd& dir, std::string_view name, std::string_view rel) {
    // A hit costs one stat by name, no open.
    const std::string c(name);
    struct stat seen {};
    if (c.find('\0') == std::string::npos &&
        retried_fstatat(dir.get(), c.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(seen.st_mode)) {
      if (auto hit = in.fingerprints.find(key_of(seen)); hit != in.fingerprints.end()) {
        ++in.stats.hits;
        return hit->second;
      }
    }
    auto file = open_leaf_read_flags(dir, name, rel, O_NONBLOCK);
    if (!file) return std::nullopt;
    struct stat st {};
    if (retried_fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto key = key_of(st);
    ++in.stats.misses;
    auto hashed = hash_fd_bounded(file->get(), kFingerprintBudget);
    if (hashed.read_error || hashed.byte_count > kFingerprintBudget) return std::nullopt;
    if (in.fingerprints.size() >= kFingerprintCacheMax) in.fingerprints.clear();
    in.fingerprints.emplace(key, hashed.hash);
    return hashed.hash;
  }

  // With the flag off, a real root folder "attachments" that holds only
  // managed attachment folders is hidden.
  StoreResult<bool> attachments_root_hidden() {
    auto dir = OSTREL_TRY(scope().descend_to_dir(kAttachmentsRoot));
    auto entries = OSTREL_TRY(read_dir_entries(dir, kAttachmentsRoot));
    if (entries.empty()) return false;
    for (const auto& entry : entries) {
      if (!entry.stat.is_dir || entry.stat.is_symlink) return false;
      if (!in.identity.is_attachment_dir(join_rel(kAttachmentsRoot, entry.name))) return false;
    }
    return true;
  }

  StoreResult<std::vector<VaultTreeNode>> list(std::optional<std::string_view> sub_path,
                                               const FileFilter& filter, bool observe) {
    OSTREL_TRY_VOID(cross_vault_move::assert_available(scope()));
    const std::string sub(sub_path.value_or(""));
    if (!sub.empty()) OSTREL_TRY_VOID(refuse_private(sub));
    auto dir = OSTREL_TRY(scope().descend_to_dir(sub));
    auto entries = OSTREL_TRY(read_dir_entries(dir, sub));
    const bool show_hidden = store.show_hidden_->load(std::memory_order_relaxed);
    std::vector<VaultTreeNode> nodes;
    nodes.reserve(entries.size());
    auto probe_fn = probe();
    for (const auto& entry : entries) {
      std::string rel = join_rel(sub, entry.name);
      if (!is_tree_visible(rel, show_hidden)) continue;
      if (!show_hidden) {
        if (in.identity.is_attachment_dir(rel)) continue;
        // Only a real folder is probed; a file or link of that name is an
        // ordinary entry.
        if (rel == kAttachmentsRoot && entry.stat.is_dir && !entry.stat.is_symlink &&
            OSTREL_TRY(attachments_root_hidden())) {
          continue;
        }
      }
      VaultTreeNode node;
      node.created_ms = entry.stat.created_ms;
      node.modified_ms = entry.stat.modified_ms;
      node.name = entry.name;
      if (entry.stat.is_symlink) {
        auto target = read_link_target(dir, entry.name);
        if (!target || !link_stays_in_vault(sub, *target)) continue;
        node.symlink = true;
      } else if (entry.stat.is_dir) {
        node.directory = true;
      } else if (entry.stat.is_file) {
        if (!filter(entry.name)) continue;
        node.byte_size = entry.stat.byte_size;
        if (node.modified_ms && node.byte_size) node.revision_hint = hint_of(*node.modified_ms, *node.byte_size);
        if (observe) {
          std::optional<std::string> fp;
          if (entry.stat.byte_size && *entry.stat.byte_size <= kFingerprintBudget) fp = fingerprint(dir, entry.name, rel);
          auto id = OSTREL_TRY(in.identity.assign_observed(
              probe_fn, rel, fp ? std::optional<std::string_view>(*fp) : std::nullopt, std::nullopt));
          node.object_ref = VaultDocumentObjectRefV1{std::move(id), node.revision_hint};
        }
      } else {
        continue;
      }
      node.rel_path = std::move(rel);
      nodes.push_back(std::move(node));
    }
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const VaultTreeNode& a, const VaultTreeNode& b) { return a.name < b.name; });
    if (observe) OSTREL_TRY_VOID(flush_registry(identity::FlushPolicy::Observation));
    return nodes;
  }

  struct Observation {
    std::string path;
    std::optional<std::string> hint;
    std::optional<std::string> hash;
  };

  StoreResult<ObservationResult> observe(std::span<const std::string> paths, const CancelPredicate& cancel) {
    std::vector<Observation> seen;
    seen.reserve(paths.size());
    for (const auto& path : paths) {
      if (cancel()) return ObservationResult{ObservationCancelled{}};
      OSTREL_TRY_VOID(refuse_private(path));
      auto parent = OSTREL_TRY(scope().descend_to_parent(path, false));
      auto stat = OSTREL_TRY(assert_regular_document(parent.dir, parent.leaf, path));
      Observation o{path, std::nullopt, std::nullopt};
      if (stat.modified_ms && stat.byte_size) o.hint = hint_of(*stat.modified_ms, *stat.byte_size);
      if (stat.byte_size && *stat.byte_size <= kFingerprintBudget) o.hash = fingerprint(parent.dir, parent.leaf, path);
      seen.push_back(std::move(o));
    }
    if (cancel()) return ObservationResult{ObservationCancelled{}};
    identity::IdentityRegistry snapshot = in.identity;
    auto probe_fn = probe();
    std::vector<VaultDocumentObjectRefV1> refs;
    refs.reserve(seen.size());
    for (const auto& o : seen) {
      if (cancel()) {
        in.identity = std::move(snapshot);
        return ObservationResult{ObservationCancelled{}};
      }
      auto id = in.identity.assign_observed(probe_fn, o.path,
                                            o.hash ? std::optional<std::string_view>(*o.hash) : std::nullopt,
                                            std::nullopt);
      if (!id) {
        in.identity = std::move(snapshot);
        return core::fail(id.error());
      }
      refs.push_back(VaultDocumentObjectRefV1{std::move(*id), o.hint});
    }
    if (cancel()) {
      in.identity = std::move(snapshot);
      return ObservationResult{ObservationCancelled{}};
    }
    OSTREL_TRY_VOID(flush_registry(identity::FlushPolicy::Observation));
    return ObservationResult{std::move(refs)};
  }

  StoreResult<std::vector<VaultMoveFolder>> move_folders(std::optional<std::string_view> sub_path,
                                                         std::optional<std::string_view> exclude) {
    const FileFilter no_files = [](std::string_view) { return false; };
    auto excluded = [&](std::string_view path) {
      if (!exclude) return false;
      return path == *exclude ||
             (path.size() > exclude->size() && path.starts_with(*exclude) && path[exclude->size()] == '/');
    };
    auto level = OSTREL_TRY(list(sub_path, no_files, false));
    std::vector<VaultMoveFolder> out;
    for (const auto& node : level) {
      if (!node.directory || node.symlink || excluded(node.rel_path)) continue;
      VaultMoveFolder folder{node.rel_path, node.name, node.created_ms, node.modified_ms,
                             MoveFolderChildren::Empty, std::nullopt};
      auto inner = list(std::string_view(node.rel_path), no_files, false);
      if (!inner) {
        folder.children = MoveFolderChildren::Error;
        folder.error = inner.error().message();
      } else if (std::any_of(inner->begin(), inner->end(), [&](const VaultTreeNode& child) {
                   return child.directory && !child.symlink && !excluded(child.rel_path);
                 })) {
        folder.children = MoveFolderChildren::Present;
      }
      out.push_back(std::move(folder));
    }
    return out;
  }
};

// ---- DocumentStore --------------------------------------------------------

namespace {

StoreError poisoned() { return StoreError::make(Code::Internal, "the document store is poisoned"); }

}  // namespace

#define OSTREL_STORE_ENGINE(name)                                  \
  auto name##_lock = state_->inner.lock();                         \
  if (!name##_lock) return core::fail(poisoned());                 \
  StoreEngine name{*this, **name##_lock}

DocumentStore::DocumentStore(VaultScope scope, std::string root, std::unique_ptr<State> state,
                             std::shared_ptr<SearchIndexHooks> hooks)
    : scope_(std::move(scope)),
      root_(std::move(root)),
      suppressor_(std::make_shared<SelfWriteSuppressor>()),
      show_hidden_(std::make_shared<std::atomic<bool>>(false)),
      state_(std::move(state)),
      hooks_(hooks ? std::move(hooks) : std::make_shared<NoSearchIndexHooks>()) {}

DocumentStore::~DocumentStore() = default;

StoreResult<std::unique_ptr<DocumentStore>> DocumentStore::open(std::string_view root,
                                                               std::shared_ptr<SearchIndexHooks> hooks) {
  auto scope = OSTREL_TRY(VaultScope::bind(root));
  auto identity = OSTREL_TRY(identity::IdentityRegistry::load(scope));
  auto state = std::make_unique<State>(std::move(identity));
  return std::unique_ptr<DocumentStore>(
      new DocumentStore(std::move(scope), std::string(root), std::move(state), std::move(hooks)));
}

StoreResult<bool> DocumentStore::is_bound_to(std::string_view root) const { return scope_.is_same_root(root); }

bool DocumentStore::holds(std::string_view stable_id) {
  auto lock = state_->inner.lock();
  return lock && (*lock)->identity.require_rel(stable_id).has_value();
}

bool DocumentStore::set_show_hidden(bool flag) {
  show_hidden_->store(flag, std::memory_order_relaxed);
  return flag;
}

bool DocumentStore::show_hidden() const { return show_hidden_->load(std::memory_order_relaxed); }

std::string DocumentStore::vault_instance_id() {
  auto lock = state_->inner.lock();
  return lock ? (*lock)->identity.file().vault_instance_id : std::string();
}

void DocumentStore::set_search_hooks(std::shared_ptr<SearchIndexHooks> hooks) {
  hooks_ = hooks ? std::move(hooks) : std::make_shared<NoSearchIndexHooks>();
}

StoreResult<VaultDocumentContent> DocumentStore::read(std::string_view stable_id) {
  OSTREL_STORE_ENGINE(engine);
  return engine.read(stable_id);
}

StoreResult<VaultBinaryContent> DocumentStore::read_bytes_bounded(std::string_view stable_id, std::uint64_t budget) {
  OSTREL_STORE_ENGINE(engine);
  return engine.read_bytes(stable_id, budget);
}

StoreResult<VaultBinaryContent> DocumentStore::read_bytes(std::string_view stable_id) {
  return read_bytes_bounded(stable_id, kByteBudget);
}

StoreResult<std::string> DocumentStore::read_text_at(std::string_view rel_path) {
  OSTREL_TRY_VOID(cross_vault_move::assert_available(scope_));
  OSTREL_TRY_VOID(refuse_private(rel_path));
  auto parent = OSTREL_TRY(scope_.descend_to_parent(rel_path, false));
  OSTREL_TRY(assert_regular_document(parent.dir, parent.leaf, rel_path));
  auto bytes = OSTREL_TRY(StoreEngine::read_bounded(parent.dir, parent.leaf, rel_path, kTextBudget,
                                                    "the document is larger than the read budget"));
  std::string text(bytes.begin(), bytes.end());
  if (!is_valid_utf8(text)) {
    return core::fail(StoreError::with_path(Code::ReadFailed, "the document is not valid UTF-8", rel_path));
  }
  return text;
}

StoreResult<std::string> DocumentStore::document_name(std::string_view stable_id) {
  OSTREL_STORE_ENGINE(engine);
  return OSTREL_TRY(engine.locate(stable_id)).rel;
}

StoreResult<std::string> DocumentStore::document_revision(std::string_view stable_id) {
  OSTREL_STORE_ENGINE(engine);
  auto at = OSTREL_TRY(engine.locate(stable_id));
  if (!at.stat.byte_size || !at.stat.modified_ms) {
    return core::fail(StoreError::with_path(Code::ReadFailed, "document metadata unavailable", at.rel));
  }
  return hint_of(*at.stat.modified_ms, *at.stat.byte_size);
}

namespace {
void tell_written(SearchIndexHooks& hooks, DocumentStore& store, const StoreResult<WriteOutcome>& outcome) {
  if (!outcome) return;
  if (const auto* written = std::get_if<WrittenOutcome>(&outcome->value)) {
    hooks.upsert_after_mutation(store, written->rel_path);
  }
}
}  // namespace

StoreResult<WriteOutcome> DocumentStore::write(std::string_view stable_id, std::string_view text,
                                               std::string_view before_hash) {
  auto outcome = [&]() -> StoreResult<WriteOutcome> {
    OSTREL_STORE_ENGINE(engine);
    return engine.write(stable_id, text, before_hash);
  }();
  tell_written(*hooks_, *this, outcome);
  return outcome;
}

StoreResult<WriteOutcome> DocumentStore::write_bytes(std::string_view stable_id, std::span<const std::uint8_t> bytes,
                                                     std::string_view before_hash) {
  return commit_bytes(stable_id, bytes, before_hash, kByteBudget);
}

StoreResult<WriteOutcome> DocumentStore::commit_bytes(std::string_view stable_id, std::span<const std::uint8_t> bytes,
                                                      std::string_view before_hash, std::uint64_t budget) {
  auto outcome = [&]() -> StoreResult<WriteOutcome> {
    OSTREL_STORE_ENGINE(engine);
    return engine.commit_bytes(stable_id, bytes, before_hash, budget);
  }();
  tell_written(*hooks_, *this, outcome);
  return outcome;
}

StoreResult<CreateReceipt> DocumentStore::create_with_initial_identity(
    std::string_view rel_path, std::string_view text, bool exclusive, std::optional<std::string> source_revision,
    std::optional<std::string> object_type, std::optional<std::string> initial_stable_id) {
  return create_bytes_with_initial_identity(rel_path, as_bytes(text), exclusive, std::move(source_revision),
                                            std::move(object_type), std::move(initial_stable_id));
}

StoreResult<CreateReceipt> DocumentStore::create_bytes_with_initial_identity(
    std::string_view rel_path, std::span<const std::uint8_t> bytes, bool exclusive,
    std::optional<std::string> source_revision, std::optional<std::string> object_type,
    std::optional<std::string> initial_stable_id) {
  auto receipt = [&]() -> StoreResult<CreateReceipt> {
    OSTREL_STORE_ENGINE(engine);
    return engine.create(rel_path, bytes, exclusive, std::move(source_revision), std::move(object_type),
                         std::move(initial_stable_id));
  }();
  if (receipt) hooks_->upsert_after_mutation(*this, receipt->rel_path);
  return receipt;
}

StoreResult<std::string> DocumentStore::create_folder(std::optional<std::string_view> parent_path,
                                                      std::string_view name) {
  OSTREL_STORE_ENGINE(engine);
  return engine.create_folder(parent_path, name);
}

StoreResult<std::vector<VaultTreeNode>> DocumentStore::list(std::optional<std::string_view> sub_path) {
  return list_impl(sub_path, [](std::string_view) { return true; }, true);
}

StoreResult<std::vector<VaultTreeNode>> DocumentStore::list_impl(std::optional<std::string_view> sub_path,
                                                                 const FileFilter& file_filter, bool observe) {
  OSTREL_STORE_ENGINE(engine);
  return engine.list(sub_path, file_filter, observe);
}

StoreResult<std::vector<VaultTreeNode>> DocumentStore::scan_filtered(std::optional<std::string_view> sub_path,
                                                                     const FileFilter& file_filter) {
  return list_impl(sub_path, file_filter, false);
}

StoreResult<std::vector<VaultDocumentObjectRefV1>> DocumentStore::observe_paths(std::span<const std::string> paths) {
  auto result = OSTREL_TRY(observe_paths_cancellable(paths, [] { return false; }));
  return std::get<std::vector<VaultDocumentObjectRefV1>>(std::move(result));
}

StoreResult<ObservationResult> DocumentStore::observe_paths_cancellable(std::span<const std::string> paths,
                                                                        const CancelPredicate& should_cancel) {
  OSTREL_STORE_ENGINE(engine);
  return engine.observe(paths, should_cancel);
}

StoreResult<std::vector<VaultMoveFolder>> DocumentStore::list_move_folders(
    std::optional<std::string_view> sub_path, std::optional<std::string_view> exclude_subtree) {
  OSTREL_STORE_ENGINE(engine);
  return engine.move_folders(sub_path, exclude_subtree);
}

std::optional<std::string> DocumentStore::version_warning(std::string_view stable_id) {
  auto lock = state_->inner.lock();
  if (!lock) return std::nullopt;
  auto it = (*lock)->version_warnings.find(stable_id);
  if (it == (*lock)->version_warnings.end()) return std::nullopt;
  return it->second;
}

DocumentStore::FingerprintCacheStats DocumentStore::fingerprint_cache_stats() {
  auto lock = state_->inner.lock();
  return lock ? (*lock)->stats : FingerprintCacheStats{};
}

}  // namespace ostrel::kb
