// The store's file-editor recovery records, on the vault's own scope.
#include "contexts/knowledge-base/store/document_store.hpp"

namespace ostrel::kb {

namespace fr = file_editor_recovery;

StoreResult<fr::FileEditorRecoveryReceipt> DocumentStore::preserve_file_editor_recovery(
    std::string_view stable_id, const fr::FileEditorRecovery& recovery) {
  return fr::preserve(scope(), stable_id, recovery);
}

StoreResult<std::optional<fr::FileEditorRecoveryReceipt>> DocumentStore::read_file_editor_recovery(
    std::string_view stable_id, std::string_view editor_id) {
  return fr::read(scope(), stable_id, editor_id);
}

StoreStatus DocumentStore::dismiss_file_editor_recovery(std::string_view stable_id,
                                                        std::string_view editor_id,
                                                        std::string_view recovery_ref) {
  return fr::dismiss(scope(), stable_id, editor_id, recovery_ref);
}

}  // namespace ostrel::kb
