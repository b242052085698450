/*
 * Defines the data that flows through the reader: commands decoded from JSON go into the store,
 * and records, queue entries and receipts come back out. The structs own their text and bytes, so
 * they stay valid after the statement they were read from is gone. Optional members mark values
 * that may be absent, which is different from an empty text or a zero. Range checks are not made
 * here; the store methods that take a command make them.
 */
#pragma once
// Plain values the reader store exchanges with its callers. Every operation
// of the store returns one of these or a ReaderError.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contexts/reader/reader_error.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::reader {

// Both aliases fix the error side to ReaderError, so a failure passes from one store method to the
// next without conversion.
template <class T>
using ReaderResult = core::Result<T, ReaderError>;
using ReaderStatus = core::Status<ReaderError>;

// One of the codes the UI receives, so changing the text changes that interface.
inline constexpr const char* kStorageUnavailable = "storage_unavailable";

// The identity of a local file as the store hands it out. Fingerprint and
// platform key stay in the database.
struct LocalFileRecord {
  std::string stable_id;
  std::string locator;
  std::string title;
  std::string display_path;
  std::string revision_hint;
  std::string content_digest;
  std::uint64_t byte_size = 0;
  std::uint64_t modified_ms = 0;
  friend bool operator==(const LocalFileRecord&, const LocalFileRecord&) = default;
};

// Unlike LocalFileRecord it carries the fingerprint, and it has neither id nor path.
struct ValidatedFile {
  std::uint64_t byte_size = 0;
  std::uint64_t modified_ms = 0;
  std::string fingerprint;
  std::string content_digest;
};

// ---- Reading history -------------------------------------------------------

struct ReadingHistoryCommand {
  std::string stable_id;
  // The file facts from here to the revision hint are required in the JSON, but save_history does
  // not write them: the queue takes them from local_file_object.
  std::string title;
  std::string display_path;
  std::uint64_t byte_size = 0;
  std::uint64_t modified_ms = 0;
  std::string revision_hint;
  std::uint32_t page_count = 1;
  // Pin, page, scroll offset and zoom count only for a file's first history row; save_history
  // keeps those of an existing row.
  bool pinned = false;
  // Also stored only with a first row; saving an existing one sets it to true whatever is sent.
  bool in_recent = true;
  std::uint32_t last_page = 1;
  double scroll_offset = 0.0;
  std::uint16_t zoom = 100;
  // Absent means the stored opening time stays.
  std::optional<std::uint64_t> opened_at;
  // Set when the opening answers an open intent; save_history then writes the receipt that
  // complete_intent looks for.
  std::optional<std::string> intent_item_id;
};

// Replaces the stored state as a whole, so a caller changing only the zoom must send the current
// pin, recent flag and position as well.
struct ReadingHistoryStateCommand {
  std::string stable_id;
  bool pinned = false;
  bool in_recent = true;
  std::uint32_t last_page = 1;
  double scroll_offset = 0.0;
  std::uint16_t zoom = 100;
};

// One row of the queue as callers see it. A new member needs a place in the history or file column
// readers, in the JSON field table and in write_json.
struct ReadingQueueEntry {
  std::string stable_id;
  std::string title;
  std::string display_path;
  std::uint64_t byte_size = 0;
  std::uint64_t modified_ms = 0;
  std::string revision_hint;
  bool pinned = false;
  bool in_recent = false;
  std::uint64_t last_opened_at = 0;
  std::uint32_t last_page = 1;
  double scroll_offset = 0.0;
  std::uint16_t zoom = 100;
  std::uint32_t page_count = 1;
  std::string availability;  // "available", "missing", "permission-denied"
};

// ---- Open intents ----------------------------------------------------------

struct OpenIntentItem {
  std::string intent_item_id;
  // Items newly queued by one call share a single time; a file that was already waiting keeps its
  // earlier one.
  std::int64_t received_at = 0;
  std::string origin;
  // Falls back to "PDF" when the file name is empty or not valid UTF-8.
  std::string display_name;
  friend bool operator==(const OpenIntentItem&, const OpenIntentItem&) = default;
};

struct PendingIntent {
  OpenIntentItem item;
  // Holds the native path when pending_intents could resolve the stored text, so it may contain
  // bytes that are not UTF-8.
  std::string locator;
};

// ---- Clip history ----------------------------------------------------------

struct ClipHistoryState {
  std::string stable_id;
  bool pinned = false;
  bool in_recent = true;
  std::uint64_t visited_at = 0;
  std::uint32_t last_page = 1;
  double scroll_offset = 0.0;
  std::uint16_t zoom = 100;
  friend bool operator==(const ClipHistoryState&, const ClipHistoryState&) = default;
};

// ---- Annotations -----------------------------------------------------------

struct AnnotationSaveCommand {
  std::string annotation_id;
  std::string stable_id;
  std::int64_t expected_revision = 0;
  std::string status;
  std::string author;
  std::string created_at;
  std::string body;
  std::string selected_text;
  // This and the other members ending in json hold JSON as text; in the command and the record
  // they travel as strings, not as nested objects.
  std::string anchor_json;
  std::string replies_json;
  std::optional<std::string> resolution_json;
  std::string mark;
  std::string style_json;
  std::string operation_id;
};

// Identifies the annotation with the same four members as the save command, without any content.
struct AnnotationDeleteCommand {
  std::string annotation_id;
  std::string stable_id;
  std::int64_t expected_revision = 0;
  std::string operation_id;
};

// Differs from the save command in having the current revision and an update time, and no
// operation id.
struct AnnotationRecord {
  std::string annotation_id;
  std::string stable_id;
  std::int64_t revision = 0;
  std::string status;
  std::string author;
  std::string created_at;
  std::string body;
  std::string selected_text;
  std::string anchor_json;
  std::string replies_json;
  std::optional<std::string> resolution_json;
  std::string mark;
  std::string style_json;
  std::int64_t updated_at = 0;
};

// ---- Markdown revisions ----------------------------------------------------

// A revision draft kept as its JSON object, fields in the record's order.
// The store never interprets it beyond the shape check of `from_json_text`.
struct RevisionDraft {
  core::OrderedJson value;

  // Compact JSON, fields in their order.
  ReaderResult<std::string> to_json_text() const;
  // Refuses text that is not one well-formed draft object.
  static ReaderResult<RevisionDraft> from_json_text(std::string_view text);
  friend bool operator==(const RevisionDraft& a, const RevisionDraft& b) {
    return a.value == b.value;
  }
};

// The same pair of ids as VaultReference, with the comparison that one lacks.
struct MarkdownOwner {
  std::string vault_recent_id;
  std::string vault_stable_id;
  friend bool operator==(const MarkdownOwner&, const MarkdownOwner&) = default;
};

struct MarkdownRevision {
  RevisionDraft draft;
  std::string token;
};

struct PendingMarkdownOutput {
  std::string target_locator;
  RevisionDraft draft;
  std::string body_digest;
  std::optional<std::string> vault_recent_id;
};

// ---- Derived outputs -------------------------------------------------------

struct DerivedDocxLineage {
  std::string job_id;
  std::string plan_digest;
  std::int64_t review_revision = 0;
  std::int64_t generation = 0;
};

// Keeps the four lineage values optional one by one, as the receipt does, whereas
// DerivedDocxLineage requires them all.
struct DerivedRow {
  std::string source_stable_id;
  std::string source_digest;
  std::string output_digest;
  std::string target_locator;
  std::optional<std::string> output_stable_id;
  std::optional<std::string> output_revision_hint;
  std::string status;
  std::optional<std::string> job_id;
  std::optional<std::int64_t> review_revision;
  std::optional<std::int64_t> generation;
  std::optional<std::string> plan_digest;
};

struct DerivedDocxReceipt {
  std::string operation_id;
  std::string status;  // "committed", "conflict", "failed", "unknown"
  std::string source_stable_id;
  std::string source_digest;
  std::string output_digest;
  std::optional<std::string> output_stable_id;
  std::optional<std::string> output_revision_hint;
  std::string display_name;
  std::optional<std::string> job_id;
  std::optional<std::int64_t> review_revision;
  std::optional<std::int64_t> generation;
  std::optional<std::string> plan_digest;

  // The twelve keys, absent values as null.
  core::OrderedJson to_json() const;
};

// The numbers are written out, so reordering the names does not change them.
enum class CopyLabel {
  Revision = 0,
  Format = 1,
  CleanCopy = 2,
  TranslationComparison = 3,
  TranslationClean = 4
};

// Look at kind first: it decides which of the two texts has a meaning.
struct NamedOutputReservation {
  enum class Kind { Reserved, Existing };
  Kind kind = Kind::Reserved;
  std::string target_path;   // Reserved
  std::string operation_id;  // Existing
};

// ---- Revision write journal ------------------------------------------------

struct VaultReference {
  std::string recent_id;
  std::string stable_id;
};

// Carries the bytes and draft from before the write along with the new draft. The vault ids come
// as one optional pair, so both are present or neither.
struct RevisionWriteRequest {
  std::string operation_id;
  std::string source_stable_id;
  std::string target_path;
  std::string source_digest;
  std::string source_hint;
  std::string output_digest;
  std::vector<std::uint8_t> before_bytes;
  std::optional<std::string> expected_draft_token;
  std::optional<RevisionDraft> before_draft;
  std::optional<RevisionDraft> new_draft;
  std::optional<VaultReference> vault;
  DerivedDocxLineage lineage;
};

// Flattens the request's lineage and vault pair into single members and leaves out the earlier
// bytes and draft. The two vault ids are separate optionals here, so the type itself no longer
// ties them together.
struct RevisionWrite {
  std::string operation_id;
  std::string source_stable_id;
  std::string local_id;
  std::string target_locator;
  std::string source_digest;
  std::string source_hint;
  std::string output_digest;
  std::optional<std::string> expected_draft_token;
  std::optional<RevisionDraft> new_draft;
  std::optional<std::string> vault_recent_id;
  std::optional<std::string> vault_stable_id;
  std::string job_id;
  std::int64_t review_revision = 0;
  std::int64_t generation = 0;
  std::string plan_digest;
  std::string status;
  std::optional<std::string> output_hint;

  DerivedDocxReceipt receipt() const;
};

}  // namespace ostrel::reader
