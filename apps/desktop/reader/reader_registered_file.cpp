// The registered-file check of the reader's file actions and the update of
// session paths after a rename.
#include "apps/desktop/reader/file_actions.hpp"
#include "apps/desktop/reader/reader_bridge.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"

namespace ostrel::desktop {

// Works in two phases: the activation and session are copied under the bridge locks, then compared
// with the store's record after the locks are released, so slow file work does not hold up other
// session calls.
core::Result<RegisteredFile> ReaderBridge::check_registered_file(
    const std::string& stable_id, const std::string& revision_hint,
    const std::optional<std::string>& session_id) {
  std::string activation;
  std::optional<PdfSession> session;
  {
    auto auth = drop_authorization_.lock();
    if (!auth) return core::fail(std::string("reader_activation_unavailable"));
    if (!(*auth)->activation) return core::fail(std::string("reader_not_active"));
    activation = *(*auth)->activation;
    // Taken after drop_authorization_, the same order as in with_session_held and
    // move_session_paths; the reverse order elsewhere could deadlock.
    auto table = sessions_.lock();
    if (!table) return core::fail(std::string("reader_session_unavailable"));
    if (session_id) {
      auto found = (*table)->find(*session_id);
      if (found != (*table)->end()) session = found->second;
    }
  }
  // Database and file work, with no bridge lock held.
  reader::LocalFileRecord record = OSTREL_TRY(store_->checked_file(stable_id, revision_hint));
  if (session_id) {
    // A missing session is reported only here, so an error from checked_file comes first.
    if (!session) return core::fail(std::string("reader_session_missing"));
    // The session must belong to the current activation and agree with the record on id, path and
    // content digest.
    if (session->activation != activation || session->stable_id != record.stable_id ||
        session->path != std::filesystem::path(record.locator) ||
        session->fingerprint != record.content_digest)
      return core::fail(std::string("reader_identity_conflict"));
  }
  std::string platform_key = OSTREL_TRY(store_->file_platform_key(record.stable_id));
  // The digest is copied from the record here, before the record itself is moved into the result.
  kb::FileIdentitySnapshot snapshot{std::move(platform_key), record.content_digest,
                                    record.byte_size, record.modified_ms};
  return RegisteredFile{std::move(record), std::move(snapshot)};
}

core::Status<> ReaderBridge::move_session_paths(const std::string& stable_id,
                                                const std::filesystem::path& path) {
  auto auth = drop_authorization_.lock();
  if (!auth) return core::fail(std::string("reader_activation_unavailable"));
  auto table = sessions_.lock();
  if (!table) return core::fail(std::string("reader_session_unavailable"));
  // Several sessions may show the same file, so each match is updated; otherwise
  // check_registered_file would find their paths in conflict with the renamed record. No match is
  // still a success.
  for (auto& [id, session] : **table)
    if (session.stable_id == stable_id) session.path = path;
  return {};
}

}  // namespace ostrel::desktop
