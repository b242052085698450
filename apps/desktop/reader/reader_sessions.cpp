// Reader sessions: registration of a file, the copy of a session under the
// current activation, its removal, and the checked reads. A check never
// updates a session: a file that changed fails every check until the UI
// registers it again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/reader/reader_file_check.hpp"
#include "apps/desktop/shell/reply_codes.hpp"
#include "contexts/reader/file_identity.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "platform/core/checked_open.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/digest.hpp"

namespace ostrel::desktop {
namespace {

using reply_codes::kActivationUnavailable;
using reply_codes::kFileChanged;
using reply_codes::kRetired;
using reply_codes::kSessionLimit;
using reply_codes::kSessionMissing;
using reply_codes::kSessionUnavailable;
using reply_codes::kSourceUnavailable;

namespace fs = std::filesystem;

constexpr std::string_view kFileUnavailable = "reader_file_unavailable";
constexpr std::string_view kOriginPicker = "picker";

// The media revision of a media file, checked against the store's record.
core::Result<std::string> media_revision_of(const reader::LocalFileRecord& record) {
  // O_NONBLOCK keeps this open from hanging when the path has become a FIFO that nobody writes to,
  // and O_CLOEXEC keeps the descriptor out of programs started by exec.
  const int fd = ::open(record.locator.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return code(kFileUnavailable);
  core::UniqueFd owned(fd);
  struct stat st {};
  // The stat is taken from the open descriptor, not from the path, so the size, the time and the
  // revision below describe one and the same file even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return code(kFileUnavailable);
  auto modified = reader::modified_ms(st);
  if (!modified) return core::fail(std::move(modified).error());
  // The record was made a moment earlier by resolve_pdf. A difference in either the size or the
  // time means the record no longer describes the file, and a revision must not be paired with it.
  if (static_cast<std::uint64_t>(st.st_size) != record.byte_size || *modified != record.modified_ms)
    return code(kFileChanged);
  auto revision = media_revision(fd);
  if (!revision) return code(kFileUnavailable);
  return *revision;
}

}  // namespace

core::Result<ReaderPdfSelection> ReaderBridge::register_pdf_path(const fs::path& path,
                                                                 const std::string& digest) {
  // A pick in the UI has no queued intent, so it gets a fresh item id and the present time, and it
  // expects no particular stable id.
  return register_pdf_path_with_context(path, digest, random_uuid_v4(), std::string(kOriginPicker),
                                        core::unix_millis_unsigned(), std::nullopt);
}

core::Result<ReaderPdfSelection> ReaderBridge::register_pdf_path_with_context(
    const fs::path& path, const std::string& digest, const std::string& intent_item_id,
    const std::string& origin, std::uint64_t received_at,
    std::optional<std::string> expected_stable_id) {
  auto record = OSTREL_TRY(store_->resolve_pdf(path, std::move(expected_stable_id)));
  std::optional<std::string> media;
  // Only a locator with a media extension gets a revision; for other files the field stays empty.
  if (reader::media_extension(record.locator)) media = OSTREL_TRY(media_revision_of(record));
  checkpoint(ReaderCheckpoint::registration_resolved);
  const std::string session_id = random_id();
  {
    // The authorization lock is held until the session is stored, so the activation cannot be
    // switched under that lock between the comparison and the insertion. The order is
    // authorization, then sessions, as in session_snapshot and ensure_session_current; taking them
    // the other way round here could deadlock.
    auto auth = drop_authorization_.lock();
    if (!auth) return code(kActivationUnavailable);
    if (!(*auth)->activation || *(*auth)->activation != digest) return code(kRetired);
    auto sessions = sessions_.lock();
    if (!sessions) return code(kSessionUnavailable);
    auto leases = agent_leases_.with([](auto& table) { return table.size(); });
    if (!leases) return code(kSessionUnavailable);
    // Sessions lent to the agent do not count against the viewer's limit: 10 sessions with 4
    // leases leave 6. The comparison comes first because the sizes are unsigned, so 3 - 5 would
    // wrap to a huge number instead of giving 0.
    const std::size_t viewer = (*sessions)->size() > *leases ? (*sessions)->size() - *leases : 0;
    if (viewer >= kViewerSessionLimit) return code(kSessionLimit);
    (**sessions)[session_id] = PdfSession{media,
                                          record.stable_id,
                                          fs::path(record.locator),
                                          record.byte_size,
                                          record.modified_ms,
                                          record.content_digest,
                                          digest,
                                          std::nullopt};
  }
  // The hint goes through session_snapshot, which takes the same two locks, so it has to run after
  // the block above has released them.
  auto tabra_hint = tabra_revision_hint(session_id);
  // The session is already in the table at this point. It is taken out again, since the caller
  // never learns its id and it would go on filling a place under the limit.
  if (!tabra_hint) {
    (void)release_viewport_source(session_id);
    return core::fail(std::move(tabra_hint).error());
  }
  return ReaderPdfSelection{session_id,
                            record.stable_id,
                            record.title,
                            record.display_path,
                            record.byte_size,
                            record.modified_ms,
                            record.revision_hint,
                            std::move(*tabra_hint),
                            intent_item_id,
                            received_at,
                            origin};
}

// Returns a copy made under both locks, so callers can do slow file work on it without holding
// either. The copy can go stale at once; read_session_bytes therefore compares it with the table
// again through ensure_session_current.
core::Result<PdfSession> ReaderBridge::session_snapshot(const std::string& session_id) {
  auto auth = drop_authorization_.lock();
  if (!auth) return code(kActivationUnavailable);
  auto sessions = sessions_.lock();
  if (!sessions) return code(kSessionUnavailable);
  auto found = (*sessions)->find(session_id);
  if (found == (*sessions)->end()) return code(kSessionMissing);
  // An unknown id is reported before a retired one here, because the activation to compare with is
  // stored in the session itself.
  if (!(*auth)->activation || *(*auth)->activation != found->second.activation)
    return code(kRetired);
  return found->second;
}

// Erasing an id that is absent does nothing, so a repeated release succeeds. The two tables are
// locked one after the other, not together, and agent_leases_ is left as it is.
core::Status<> ReaderBridge::release_viewport_source(const std::string& session_id) {
  if (!sessions_.with([&](auto& table) { table.erase(session_id); }))
    return code(kSessionUnavailable);
  if (!vault_sources_.with([&](auto& table) { table.erase(session_id); }))
    return code(kSourceUnavailable);
  return {};
}

// Compares the table's session with a copy taken earlier. The activation is judged by the copy,
// before the lookup, so a retired session is reported as retired even when its entry is already
// gone.
core::Status<> ReaderBridge::ensure_session_current(const std::string& session_id,
                                                    const PdfSession& expected) {
  auto auth = drop_authorization_.lock();
  if (!auth) return code(kActivationUnavailable);
  if (!(*auth)->activation || *(*auth)->activation != expected.activation) return code(kRetired);
  auto sessions = sessions_.lock();
  if (!sessions) return code(kSessionUnavailable);
  auto found = (*sessions)->find(session_id);
  if (found == (*sessions)->end()) return code(kSessionMissing);
  if (found->second != expected) return code(kFileChanged);
  return {};
}

// Drops the sessions that no agent lease points to, together with their vault sources. All three
// tables stay locked for the whole sweep, so no lease can appear halfway through it; if one of
// them cannot be locked, nothing is removed.
void ReaderBridge::release_viewer_sessions() {
  auto sessions = sessions_.lock();
  if (!sessions) return;
  auto sources = vault_sources_.lock();
  auto leases = agent_leases_.lock();
  if (!sources || !leases) return;
  // The lease table maps its own keys to session ids, so the ids are gathered first to make the
  // lookup by session possible.
  std::set<std::string> leased;
  for (const auto& [key, id] : **leases) leased.insert(id);
  for (auto it = (*sessions)->begin(); it != (*sessions)->end();) {
    if (leased.contains(it->first)) {
      ++it;
      continue;
    }
    (*sources)->erase(it->first);
    // The vault source goes first because its key is read through this iterator, which the erase
    // invalidates. The erase hands back the next position, hence no increment on this path.
    it = (*sessions)->erase(it);
  }
}

// A table that cannot be locked also counts as 0, so 0 does not prove that there are no sessions.
std::size_t ReaderBridge::session_count() {
  return sessions_.with([](auto& table) { return table.size(); }).value_or(0);
}

// Reads the file between two rounds of checks, because no lock is held while the disk is read. The
// bytes are returned only if the file, the session, the vault source and the agent revision all
// pass both before and after.
core::Result<std::vector<std::uint8_t>> ReaderBridge::read_session_bytes(
    const std::string& session_id) {
  const PdfSession session = OSTREL_TRY(session_snapshot(session_id));
  OSTREL_TRY_VOID(validate_vault_source(session_id));
  OSTREL_TRY_VOID(validate_context_revision(session_id));
  const FileMeasure before = OSTREL_TRY(validate_pdf(session.path));
  // This catches a file that changed since registration before any of its bytes are read.
  if (before.byte_size != session.byte_size || before.modified_ms != session.modified_ms)
    return code(kFileChanged);
  checkpoint(ReaderCheckpoint::bytes_checked);
  auto bytes = OSTREL_TRY(read_file_bounded(session.path, session.byte_size, kSessionReadLimit));
  checkpoint(ReaderCheckpoint::bytes_read);
  const FileMeasure after = OSTREL_TRY(validate_pdf(session.path));
  // A difference between the two measures shows a write during the read; the byte count catches a
  // read that came out shorter or longer than the file.
  if (after != before || bytes.size() != after.byte_size) return code(kFileChanged);
  // Size and time can both survive a rewrite of the content, so the hash has the last word on the
  // bytes.
  if (core::content_hash(std::span<const std::uint8_t>(bytes)) != session.fingerprint)
    return code(kFileChanged);
  // The session may have been released, or the activation switched, while the file was being read.
  OSTREL_TRY_VOID(ensure_session_current(session_id, session));
  OSTREL_TRY_VOID(validate_vault_source(session_id));
  OSTREL_TRY_VOID(validate_context_revision(session_id));
  return bytes;
}

core::Status<> ReaderBridge::validate_context_revision(const std::string& session_id) {
  // Only sessions lent to the agent carry an agent revision (a Markdown
  // document's, draft token included); the open flow's sessions pass.
  auto session = sessions_.with([&](auto& table) -> std::optional<PdfSession> {
    auto found = table.find(session_id);
    if (found == table.end()) return std::nullopt;
    return found->second;
  });
  // There are two layers here: the outer optional is empty when the table could not be locked, the
  // inner one when the id has no session.
  if (!session) return code(kSessionUnavailable);
  if (!*session || !(*session)->agent_revision) return {};
  // The revision is computed afresh from the stable id and compared whole, so any difference from
  // the one recorded in the session makes the source stale.
  const std::string now = OSTREL_TRY(context_revision((*session)->stable_id));
  if (now != *(*session)->agent_revision) return code("source_stale");
  return {};
}

}  // namespace ostrel::desktop
