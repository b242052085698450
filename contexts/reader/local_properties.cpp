// The reader store's way to the property documents of local files: one call
// of the property store under its own lock.
#include "contexts/reader/knowledge_reader_store.hpp"
#include "contexts/reader/sql_support.hpp"

namespace ostrel::reader {

// Both fallback bodies here ignore their arguments and answer storage_unavailable, so a call that
// lands on one looks like a failed store, not an empty document.
ReaderResult<std::string> LocalPropertyStore::read(std::string_view, const LocalFileFacts&) {
  return core::fail(ReaderError(kStorageUnavailable));
}

ReaderStatus LocalPropertyStore::patch(std::string_view, std::uint64_t, const std::any&) {
  return core::fail(ReaderError(kStorageUnavailable));
}

ReaderResult<std::string> KnowledgeReaderStore::read_local_properties(std::string_view stable_id,
                                                                      const LocalFileFacts& facts) {
  // The lock result is tested before it is opened, then the pointer inside it, and both failures
  // give the same code. The lock lives until the function returns, so the property store's own
  // work runs under it.
  auto properties = properties_.lock();
  if (!properties || !**properties) return core::fail(ReaderError(kStorageUnavailable));
  return (**properties)->read(stable_id, facts);
}

ReaderStatus KnowledgeReaderStore::patch_local_properties(std::string_view stable_id,
                                                          std::uint64_t expected_revision,
                                                          const std::any& action) {
  auto properties = properties_.lock();
  // The expected revision is passed on unchecked; comparing it is left to the property store.
  if (!properties || !**properties) return core::fail(ReaderError(kStorageUnavailable));
  return (**properties)->patch(stable_id, expected_revision, action);
}

}  // namespace ostrel::reader
