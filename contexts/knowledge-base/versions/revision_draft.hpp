#pragma once
// A document's revision draft: the text the editor started from, the edited
// text, the mode and the change regions (anchors) that lead from the
// reviewed text to the edited one, offsets in UTF-16 code units as the
// editor counts them. Stored per identity so it follows renames and moves:
//
//   .ostrel/editor/revisions/by-id/{stableId}.json
//
// The file holds exactly the compact encoding below; its content hash is the
// token that the next write must present, so two tabs cannot overwrite each
// other's draft unnoticed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::kb::versions {

inline constexpr std::string_view kDraftRoot = ".ostrel/editor/revisions/by-id";
inline constexpr std::uint64_t kDraftBudget = 16ull * 1024 * 1024;

inline constexpr std::string_view kInvalidDraft = "invalid revision draft";
inline constexpr std::string_view kInvalidAnchors = "invalid revision anchors";
inline constexpr std::string_view kInvalidTime = "invalid revision time";
inline constexpr std::string_view kNotReproduced = "revision anchors do not reproduce draft";
inline constexpr std::string_view kUnknownDocument = "unknown revision document";
inline constexpr std::string_view kCannotInspect = "cannot inspect revision draft";
inline constexpr std::string_view kNotRegular = "revision draft is not a regular file";
inline constexpr std::string_view kCannotRead = "cannot read revision draft";
inline constexpr std::string_view kDraftOverBudget = "revision draft exceeds size budget";
inline constexpr std::string_view kInvalidJson = "invalid revision draft JSON";
inline constexpr std::string_view kCannotEncode = "cannot encode revision draft";
inline constexpr std::string_view kBaseChanged = "正文已变化，修订草稿已保留，请重新读取正文。";
inline constexpr std::string_view kTokenConflict = "其他标签已更新修订草稿，请重新打开文档。";

enum class DocumentMode { Live, Suggest, Source, Read };

struct RevisionAnchor {
  std::string id;
  std::uint64_t base_from = 0;
  std::uint64_t base_to = 0;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::optional<std::string> created_at;

  friend bool operator==(const RevisionAnchor&, const RevisionAnchor&) = default;
};

struct RevisionDraft {
  std::uint32_t version = 1;
  DocumentMode mode = DocumentMode::Live;
  std::string baseline;
  std::string draft;
  std::string base_hash;
  std::optional<std::string> reviewed_baseline;
  std::optional<std::vector<RevisionAnchor>> revision_anchors;

  friend bool operator==(const RevisionDraft&, const RevisionDraft&) = default;
};

struct RevisionDraftReceipt {
  RevisionDraft state;
  std::string token;  // content hash of the stored file's bytes

  // {"state": the draft's encoding, "token": ...}; none for text that is not
  // UTF-8.
  std::optional<std::string> to_json_text() const;
};

// UTF-16 code units of UTF-8 text (every decoded JSON string is valid
// UTF-8; an ill-formed subpart would count as one U+FFFD).
std::u16string utf16_units(std::string_view utf8);

// The record's consistency: version, hash form, and anchors that lead from
// the anchor base (reviewedBaseline, else baseline) to draft.
StoreStatus validate_state(const RevisionDraft& draft);

// Compact, keys in declared order, absent optionals left out; none when a
// text is not valid UTF-8.
std::optional<std::string> encode(const RevisionDraft& draft);

// Object form (keys in any order, unknown and repeated ones refused) or
// array form (7 elements, trailing optionals may be left off); messages name
// "struct RevisionDraft" / "struct RevisionAnchor".
core::Result<RevisionDraft> decode(const core::Json& value);
// The same from text: white space allowed around tokens, nothing after the
// value.
core::Result<RevisionDraft> parse(std::string_view text);

// ".ostrel/editor/revisions/by-id/{stableId}.json" for an id that parses as
// a UUID.
StoreResult<std::string> path(std::string_view stable_id);

// The draft stored at `rel_path`, none when it or a folder on the way is
// missing. Never follows a link, never blocks on a FIFO.
StoreResult<std::optional<RevisionDraftReceipt>> read_at(const VaultScope& scope,
                                                         std::string_view rel_path);

// Replaces (or creates) the file at `rel_path` with `encoded` through a
// synced temporary sibling; the receipt's token is the hash of `encoded`.
StoreResult<std::string> write_at(const VaultScope& scope, std::string_view rel_path,
                                  std::string_view encoded);

}  // namespace ostrel::kb::versions
