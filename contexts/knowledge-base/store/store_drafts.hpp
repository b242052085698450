#pragma once
// The work kept aside for one open vault's documents, as the document store
// answers it (DocumentStore's draft and recovery calls go here).
//
// Revision drafts (contexts/knowledge-base/versions/revision_draft.hpp):
// readable and writable only while the document itself reads. A write needs
// the token of the stored draft (none when there is none) and a snapshot
// based on the document's current bytes. Only the document's read takes the
// store's lock; the draft file is read and written after it.
// File-editor recovery records
// (contexts/knowledge-base/versions/file_editor_recovery.hpp), for the
// session's identity and editor kind the caller resolved, on the vault's
// scope.
//
// A StoreDrafts is a view of the store's state for the calls of one handle:
// made through a held handle it runs under that hold, else each call takes
// the store's lock for its own steps.
#include <optional>
#include <string>
#include <string_view>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/versions/file_editor_recovery.hpp"
#include "contexts/knowledge-base/versions/revision_draft.hpp"

namespace ostrel::kb {

struct StoreState;
struct StoreHold;

class StoreDrafts {
 public:
  StoreDrafts(StoreState& state, StoreHold* hold) : state_(state), hold_(hold) {}

  StoreResult<std::optional<versions::RevisionDraftReceipt>> read_revision_at(
      std::string_view rel_path);
  StoreResult<std::optional<versions::RevisionDraftReceipt>> read_revision_draft(
      std::string_view stable_id);
  StoreResult<versions::RevisionDraftReceipt> write_revision_draft(
      std::string_view stable_id, const versions::RevisionDraft& snapshot,
      const std::optional<std::string>& expected_token);

  StoreResult<versions::FileEditorRecoveryReceipt> preserve_file_editor_recovery(
      std::string_view stable_id, const versions::FileEditorRecovery& recovery);
  StoreResult<std::optional<versions::FileEditorRecoveryReceipt>> read_file_editor_recovery(
      std::string_view stable_id, std::string_view editor_id);
  StoreStatus dismiss_file_editor_recovery(std::string_view stable_id, std::string_view editor_id,
                                           std::string_view recovery_ref);

 private:
  StoreState& state_;
  StoreHold* hold_;
};

}  // namespace ostrel::kb
