// The content properties of a local file open in a reader session: every
// read and write first checks that the session still shows the file the UI
// thinks it shows. The patch holds the activation from its checks to the
// store's write, so no activation change comes between them.
#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/shell/reply_codes.hpp"
#include "contexts/reader/file_identity.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop {
namespace {

using reply_codes::kActivationUnavailable;
using reply_codes::kFileChanged;
using reply_codes::kFileInvalid;
using reply_codes::kRetired;
using reply_codes::kSessionMissing;
using reply_codes::kSessionUnavailable;

namespace fs = std::filesystem;

constexpr std::string_view kIdentityConflict = "reader_identity_conflict";
constexpr std::string_view kSourceChanged = "PROPERTY_CONFLICT: source changed";

bool markdown_path(const fs::path& path) {
  const auto extension = reader::path_extension(path);
  if (!extension || !core::is_valid_utf8(*extension)) return false;
  const std::string lower = reader::ascii_lower(*extension);
  return lower == "md" || lower == "markdown";
}

bool record_matches(const reader::LocalFileRecord& record, const PdfSession& session) {
  return record.content_digest == session.fingerprint &&
         record.revision_hint == revision_hint(session.byte_size, session.modified_ms);
}

reader::LocalFileFacts facts_of(const reader::LocalFileRecord& record, const PdfSession& session,
                                std::optional<std::string> markdown) {
  const std::string leaf = session.path.filename().string();
  return reader::LocalFileFacts{core::is_valid_utf8(leaf) && !leaf.empty() ? leaf : record.title,
                                record.content_digest,
                                record.revision_hint,
                                record.byte_size,
                                record.modified_ms,
                                std::move(markdown)};
}

}  // namespace

core::Result<std::string> ReaderBridge::properties_snapshot(const std::string& stable_id,
                                                            const std::string& session_id) {
  OSTREL_TRY_VOID(context_identity(stable_id, session_id));
  const PdfSession session = OSTREL_TRY(session_snapshot(session_id));
  if (session.stable_id != stable_id) return code(kIdentityConflict);
  const auto record = OSTREL_TRY(store_->resolve_by_id(stable_id));
  if (!record_matches(record, session)) return code(kFileChanged);
  std::optional<std::string> markdown;
  if (markdown_path(session.path)) {
    auto bytes = OSTREL_TRY(read_session_bytes(session_id));
    std::string text(bytes.begin(), bytes.end());
    if (!core::is_valid_utf8(text)) return code(kFileInvalid);
    markdown = std::move(text);
  }
  return store_->read_local_properties(stable_id, facts_of(record, session, std::move(markdown)));
}

core::Result<std::string> ReaderBridge::patch_local_properties(const std::string& stable_id,
                                                               const std::string& session_id,
                                                               std::uint64_t expected_revision,
                                                               const std::string& expected_source,
                                                               const std::any& action) {
  reader::LocalFileRecord record;
  PdfSession session;
  {
    auto auth = drop_authorization_.lock();
    if (!auth) return code(kActivationUnavailable);
    {
      auto sessions = sessions_.lock();
      if (!sessions) return code(kSessionUnavailable);
      auto found = (*sessions)->find(session_id);
      if (found == (*sessions)->end()) return code(kSessionMissing);
      session = found->second;
    }
    if (session.stable_id != stable_id || !(*auth)->activation ||
        *(*auth)->activation != session.activation)
      return code(kRetired);
    record = OSTREL_TRY(store_->resolve_by_id(stable_id));
    if (!record_matches(record, session) || record.content_digest != expected_source)
      return code(kSourceChanged);
    OSTREL_TRY_VOID(store_->patch_local_properties(stable_id, expected_revision, action));
  }
  checkpoint(ReaderCheckpoint::properties_patched);
  auto fresh = properties_snapshot(stable_id, session_id);
  if (fresh) return fresh;
  // The patch is stored: the answer is the store's snapshot after it, built
  // from the file as the checks saw it, never a failure the UI would take
  // for a lost change.
  return store_->read_local_properties(stable_id, facts_of(record, session, std::nullopt));
}

}  // namespace ostrel::desktop
