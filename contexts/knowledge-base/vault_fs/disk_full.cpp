/*
 * Gives ENOSPC and EDQUOT failures one fixed code and message, and recognises them later by
 * comparing both, so a layer that rewords the message hides the cause.
 */
#include "contexts/knowledge-base/vault_fs/disk_full.hpp"

#include <cerrno>
#include <utility>

#include "contexts/knowledge-base/vault_fs/path_guard.hpp"

namespace ostrel::kb {

bool is_disk_full(int error_number) { return error_number == ENOSPC || error_number == EDQUOT; }

StoreError disk_full(std::string_view display_path) {
  return rejected(StoreErrorCode::PersistFailed, kDiskFullMessage, display_path);
}

bool is_disk_full(const StoreError& error) {
  return error.code() == StoreErrorCode::PersistFailed && error.message() == kDiskFullMessage;
}

StoreError unless_disk_full(int error_number, StoreError otherwise) {
  if (!is_disk_full(error_number)) return otherwise;
  // Without this branch, the dereference below would read a path that is not there.
  if (!otherwise.path()) return StoreError::make(StoreErrorCode::PersistFailed, kDiskFullMessage);
  // Only the path survives: a WriteFailed passed in with ENOSPC leaves as PersistFailed.
  return StoreError::with_path(StoreErrorCode::PersistFailed, kDiskFullMessage, *otherwise.path());
}

StoreError kept_if_disk_full(const StoreError& lower, StoreError otherwise) {
  return is_disk_full(lower) ? lower : otherwise;
}

}  // namespace ostrel::kb
