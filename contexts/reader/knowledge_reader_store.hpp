#pragma once
// The reader store: sole owner of "knowledge-reader.sqlite3" in the
// application-data directory. One connection behind the store mutex; the
// local property store behind its own mutex, always taken after the store
// mutex. Every operation returns its value or a snake_case error code;
// "storage_unavailable" stands for a poisoned mutex and any SQLite failure
// the operation does not name more precisely.
//
// Local files are known by identities (stable id, canonical locator,
// "unix:{dev}:{ino}" platform key, FNV-1a fingerprint) so that history,
// annotations and derived outputs follow a file that is moved or renamed
// and never attach to another file put in its place.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/reader/default_handler.hpp"
#include "contexts/reader/file_availability.hpp"
#include "contexts/reader/neighbours.hpp"
#include "contexts/reader/records.hpp"
#include "platform/core/guarded.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::reader {

inline constexpr std::string_view kDatabaseFile = "knowledge-reader.sqlite3";

struct ListingSnapshots;

enum class RenameDirection { forward, undo };
// The caller's file rename: forward performs it, undo reverses it.
using RenameStep = std::function<ReaderStatus(RenameDirection)>;

class KnowledgeReaderStore {
 public:
  static ReaderResult<std::shared_ptr<KnowledgeReaderStore>> open(
      const std::filesystem::path& app_data_dir, ReaderNeighbours neighbours);

  ~KnowledgeReaderStore();
  KnowledgeReaderStore(const KnowledgeReaderStore&) = delete;
  KnowledgeReaderStore& operator=(const KnowledgeReaderStore&) = delete;

  // ---- rename journal ----
  ReaderStatus recover_file_renames();
  ReaderResult<LocalFileRecord> rename_file(const LocalFileRecord& record,
                                            std::string_view new_name, const RenameStep& step);

  // ---- local file identities ----
  ReaderResult<LocalFileRecord> resolve_pdf(
      const std::filesystem::path& path,
      std::optional<std::string> expected_stable_id = std::nullopt);
  ReaderResult<LocalFileRecord> resolve_by_id(std::string_view stable_id);
  ReaderResult<LocalFileRecord> checked_file(std::string_view stable_id,
                                             std::string_view expected_revision_hint);
  ReaderResult<std::string> file_platform_key(std::string_view stable_id);

  // ---- local content properties (the property store's lock alone) ----
  ReaderResult<std::string> read_local_properties(std::string_view stable_id,
                                                  const LocalFileFacts& facts);
  ReaderStatus patch_local_properties(std::string_view stable_id, std::uint64_t expected_revision,
                                      const std::any& action);

  // ---- reading history and queue ----
  ReaderResult<std::vector<ReadingQueueEntry>> list_history();
  // The same queue, one entry at a time into `each`, which must not call the
  // store; the entry is reused from row to row, so nothing is collected.
  ReaderStatus each_history_entry(const std::function<void(const ReadingQueueEntry&)>& each);
  ReaderStatus save_history(const ReadingHistoryCommand& command);
  ReaderStatus update_history_state(const ReadingHistoryStateCommand& command);
  ReaderStatus remove_recent(std::string_view stable_id);

  // ---- open intents ----
  ReaderResult<std::vector<OpenIntentItem>> enqueue_open_paths(
      const std::vector<std::filesystem::path>& paths, std::string_view origin);
  ReaderResult<std::vector<PendingIntent>> pending_intents();
  ReaderResult<std::uint64_t> pending_intent_count();
  ReaderStatus complete_intent(std::string_view intent_item_id);
  ReaderStatus fail_intent(std::string_view intent_item_id, std::string_view failure_code);

  // ---- clip history ----
  ReaderResult<std::vector<ClipHistoryState>> clip_history();
  ReaderStatus save_clip_history(const ClipHistoryState& state);
  ReaderStatus remove_clip_recent(std::string_view stable_id);

  // ---- default-application onboarding ----
  ReaderResult<std::optional<std::string>> default_handler_type(std::string_view intent_id);
  ReaderResult<bool> default_handler_eligible(std::string_view intent_id);
  ReaderResult<bool> default_handler_shown(std::string_view prompt_id, std::string_view intent_id);
  ReaderStatus default_handler_decision(const default_handler::HandlerType& type,
                                        default_handler::PromptDecision decision);

  // ---- annotations ----
  ReaderResult<std::int64_t> save_annotation_scoped(const AnnotationSaveCommand& command,
                                                    std::string_view scope);
  ReaderResult<std::int64_t> delete_annotation_scoped(const AnnotationDeleteCommand& command,
                                                      std::string_view scope);
  ReaderResult<std::vector<AnnotationRecord>> list_annotations_scoped(
      std::optional<std::string_view> stable_id, std::string_view scope);
  // The same threads one at a time into a reused record (see
  // each_history_entry).
  ReaderStatus each_annotation_scoped(std::optional<std::string_view> stable_id,
                                      std::string_view scope,
                                      const std::function<void(const AnnotationRecord&)>& each);
  ReaderStatus register_vault_annotation_parent(std::string_view annotation_identity);

  // ---- vault-move consumer ----
  ReaderStatus check_vault_move(std::string_view operation_id, std::string_view previous_id,
                                std::string_view target_id);
  ReaderStatus apply_vault_move(std::string_view operation_id, std::string_view previous_id,
                                std::string_view target_id);

  // ---- markdown revisions and staged outputs ----
  ReaderResult<std::optional<MarkdownOwner>> markdown_owner(std::string_view stable_id);
  ReaderStatus bind_markdown_owner(std::string_view stable_id, std::string_view vault_recent_id,
                                   std::string_view vault_stable_id);
  ReaderResult<std::optional<MarkdownRevision>> read_markdown_revision(std::string_view stable_id);
  ReaderResult<MarkdownRevision> write_markdown_revision(std::string_view stable_id,
                                                         const RevisionDraft& draft,
                                                         std::optional<std::string> expected_token);
  ReaderStatus stage_markdown_output(std::string_view operation_id, const RevisionDraft& draft,
                                     std::optional<std::string> vault_recent_id);
  ReaderResult<std::optional<PendingMarkdownOutput>> pending_markdown_output(
      std::string_view operation_id);
  ReaderStatus complete_markdown_output(std::string_view operation_id);

  // ---- derived outputs ----
  ReaderResult<bool> reserve_derived_tabra_docx(std::string_view operation_id,
                                                std::string_view source_stable_id,
                                                std::string_view source_digest,
                                                std::string_view output_digest,
                                                const std::filesystem::path& target,
                                                const DerivedDocxLineage& lineage);
  ReaderResult<NamedOutputReservation> reserve_named_derived_tabra_output(
      std::string_view operation_id, std::string_view source_stable_id,
      std::string_view source_digest, std::string_view output_digest,
      const std::filesystem::path& source_path, const DerivedDocxLineage& lineage, CopyLabel label);
  ReaderResult<std::optional<DerivedDocxReceipt>> ensure_derived_tabra_request(
      std::string_view operation_id, std::string_view source_stable_id,
      std::string_view source_digest, std::string_view output_digest,
      const DerivedDocxLineage& lineage);
  ReaderResult<std::optional<DerivedDocxReceipt>> reconcile_derived_docx_with(
      std::string_view operation_id);
  ReaderStatus abort_derived_docx_unpublished(std::string_view operation_id,
                                              std::string_view failure_code);
  ReaderResult<std::optional<DerivedRow>> derived_row(std::string_view operation_id);
  ReaderResult<bool> conflict_derived_docx(std::string_view operation_id);

  // ---- revision write journal ----
  ReaderResult<std::optional<RevisionWrite>> reserve_revision_write(
      const RevisionWriteRequest& request);
  ReaderResult<std::optional<RevisionWrite>> revision_write(std::string_view operation_id);
  ReaderResult<std::optional<std::string>> revision_copy_identity(std::string_view target_path,
                                                                  std::string_view digest);
  ReaderResult<LocalFileRecord> finish_revision_write(const RevisionWrite& write);
  ReaderStatus fail_revision_write(std::string_view operation_id);
  // A pending row whose target holds neither the source nor the output.
  ReaderStatus conflict_revision_write(std::string_view operation_id);

 private:
  using Db = core::Guarded<core::Database>;
  using DbLock = Db::Lock;
  using PropertyLock = core::Guarded<std::unique_ptr<LocalPropertyStore>>::Lock;

  KnowledgeReaderStore(core::Database db, std::unique_ptr<LocalPropertyStore> properties,
                       ReaderNeighbours neighbours);

  ReaderResult<DbLock> lock_db();
  ReaderResult<ValidatedFile> validate(const std::filesystem::path& path) const;
  bool journaled_file_matches(const std::string& path, const std::string& platform_key,
                              const std::string& content_digest,
                              const std::string& revision_hint) const;
  ReaderResult<std::optional<std::string>> copy_identity_locked(
      core::Database& db, std::string_view target, const FileIdentitySnapshot& snapshot,
      std::string_view digest);

  Db db_;
  // The queue's file answers and the last listings' rows, kept between
  // listings; both used under the db lock.
  FileAvailability availability_;
  std::unique_ptr<ListingSnapshots> snapshots_;
  core::Guarded<std::unique_ptr<LocalPropertyStore>> properties_;
  ReaderNeighbours neighbours_;
};

}  // namespace ostrel::reader
