// The store's file-editor recovery records, on the vault's own scope.
#include "contexts/knowledge-base/store/document_store.hpp"

namespace ostrel::kb {

// No document read comes first, unlike in read_revision_draft, so a document that cannot be read
// does not stop this call here.
StoreResult<versions::FileEditorRecoveryReceipt> DocumentStore::preserve_file_editor_recovery(
    std::string_view stable_id, const versions::FileEditorRecovery& recovery) {
  return versions::preserve(scope(), stable_id, recovery);
}

// An error and an empty optional are separate answers, so callers must check the result before
// looking inside it.
StoreResult<std::optional<versions::FileEditorRecoveryReceipt>>
DocumentStore::read_file_editor_recovery(std::string_view stable_id, std::string_view editor_id) {
  return versions::read(scope(), stable_id, editor_id);
}

StoreStatus DocumentStore::dismiss_file_editor_recovery(std::string_view stable_id,
                                                        std::string_view editor_id,
                                                        std::string_view recovery_ref) {
  return versions::dismiss(scope(), stable_id, editor_id, recovery_ref);
}

}  // namespace ostrel::kb
