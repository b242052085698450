// Derived document saves: the per-operation save table, the source checks
// and the exclusive publication of an output beside its source (by the
// vault's store when the source is a vault document).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "apps/desktop/ports/vault_documents.hpp"
#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/shell/reply_codes.hpp"
#include "platform/core/checked_open.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/fd_io.hpp"
#include "platform/core/locked_temporary.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop {
namespace {

using reply_codes::kFileChanged;
using reply_codes::kResultUnknown;

namespace fs = std::filesystem;

constexpr std::string_view kWriteFailed = "derived_write_failed";
constexpr std::string_view kRequestInvalid = "derived_request_invalid";
constexpr std::string_view kDigestMismatch = "derived_digest_mismatch";

// Drops the leading dot and folds ASCII letters only: Report.DOCX gives docx. A name without an
// extension gives an empty string, as does a bare .md, whose leading dot starts the name.
std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// Syncs a directory; false when it cannot be opened or synced.
bool sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  core::UniqueFd owned(fd);
  // Syncing a file does not make its directory entry durable; a new or removed name needs this
  // sync of the folder.
  return ::fsync(fd) == 0;
}

// The file's digest when it holds at most the source limit.
std::optional<std::string> bounded_digest(const fs::path& path) {
  // O_NOFOLLOW refuses a link as the last path element, and O_NONBLOCK keeps a FIFO in the file's
  // place from stalling the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  core::UniqueFd owned(fd);
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  // Reading goes on at exactly the limit, so that end of file can be told from further data. The
  // buffer can pass the limit by at most one chunk before the check below refuses it.
  while (bytes.size() <= kTabraSourceLimit) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  if (bytes.size() > kTabraSourceLimit) return std::nullopt;
  return core::content_hash(bytes);
}

// `target` below `root`, as a vault-relative path; none outside it.
std::optional<std::string> rel_inside(const fs::path& root, const fs::path& target) {
  // Works on the spelling of the paths and follows no links. With root /v, /v/a/b.md gives a/b.md;
  // /w/b.md gives ../w/b.md and is refused, and the root itself gives a single dot and is refused
  // too.
  const fs::path rel = target.lexically_normal().lexically_relative(root.lexically_normal());
  if (rel.empty() || rel.is_absolute() || *rel.begin() == ".." || *rel.begin() == ".")
    return std::nullopt;
  return rel.generic_string();
}

// Where an output beside a vault document goes: the vault's store puts it
// in place, so the vault's listeners (the search index) hear of it at once.
struct VaultPlace {
  std::shared_ptr<VaultDocuments> owner;
  std::string recent_id;
  std::string rel_path;
};

// An empty optional is a success and means the source is no vault document, so the caller links
// the output itself. A vault source whose owner, root or relative path cannot be had is an error,
// never a fall back to a plain link that would bypass the vault's store.
core::Result<std::optional<VaultPlace>> vault_place(const std::optional<VaultTabraSource>& vault,
                                                    const fs::path& target) {
  if (!vault) return std::optional<VaultPlace>();
  if (!vault->owner) return code(kWriteFailed);
  auto root = vault->owner->vault_root(vault->recent_id);
  if (!root) return code(kWriteFailed);
  auto rel = rel_inside(*root, target);
  if (!rel) return code(kWriteFailed);
  return std::optional<VaultPlace>(VaultPlace{vault->owner, vault->recent_id, std::move(*rel)});
}

// The temporary's second name, given by the vault's store, as the link
// below gives it outside a vault.
core::Status<> link_in_vault(const VaultPlace& place, const std::string& temporary,
                             const std::function<void()>& after_link) {
  auto placed = place.owner->link_placed(place.recent_id, place.rel_path, temporary, after_link);
  if (!placed) {
    // The store's error code is consulted only when the error is not a host refusal. Only a taken
    // name gets its own reply; other errors count as a failed write.
    const bool taken =
        !placed.error().host_refusal() && placed.error().code == kb::StoreErrorCode::TargetExists;
    return code(taken ? "derived_target_exists" : kWriteFailed);
  }
  if (!*placed) return code(kResultUnknown);
  return {};
}

}  // namespace

// Releases the id taken by claim_derived_save, after which the same id can be claimed again.
// Erasing an id that is not in the table does nothing.
void ReaderBridge::end_derived_save(const std::string& operation_id) {
  if (auto table = derived_saves_.lock()) (*table)->erase(operation_id);
}

// The insert is both test and claim under one lock, so of two calls with the same id only one goes
// on. The other gets kResultUnknown, as the outcome of the first save is not known here.
core::Status<> ReaderBridge::claim_derived_save(const std::string& operation_id) {
  auto table = derived_saves_.lock();
  if (!table) return code("derived_host_unavailable");
  if (!(*table)->insert(operation_id).second) return code(kResultUnknown);
  return {};
}

// Checks the source before a derived output is made: vault state, format, content digest, then
// revision hint. The returned session is a copy, and the source can change right after, which is
// why write_derived_exclusive checks again just before it publishes.
core::Result<PdfSession> ReaderBridge::check_derived_source(const std::string& session_id,
                                                            const std::string& before_digest,
                                                            const std::string& source_hint) {
  PdfSession session = OSTREL_TRY(session_snapshot(session_id));
  OSTREL_TRY_VOID(validate_vault_source(session_id));
  const std::string ext = lower_extension(session.path);
  if (ext != "md" && ext != "docx") return code("reader_format_unsupported");
  const auto bytes = OSTREL_TRY(read_session_bytes(session_id));
  if (core::content_hash(bytes) != before_digest) return code(kFileChanged);
  const auto snapshot = OSTREL_TRY(tabra_source_snapshot(session_id));
  if (snapshot.revision_hint != source_hint) return code(kFileChanged);
  return session;
}

// The bool tells the format and not validity: true for Markdown, false for the ZIP-based format,
// with a bad candidate reported as an error. Any source that is not md takes the second path, so
// the extension must have passed check_derived_source first.
core::Result<bool> validate_derived_candidate(const PdfSession& source,
                                              std::span<const std::uint8_t> bytes,
                                              const std::string& candidate_digest,
                                              const std::optional<core::Json>& reviewed_draft) {
  if (core::content_hash(bytes) != candidate_digest) return code(kDigestMismatch);
  if (lower_extension(source.path) == "md") {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!core::is_valid_utf8(text)) return code(kRequestInvalid);
    if (!reviewed_draft) return true;
    const core::Json& draft = *reviewed_draft;
    if (!draft.is_object() || !draft.contains("baseHash") || !draft.at("baseHash").is_string() ||
        !draft.contains("baseline") || !draft.at("baseline").is_string())
      return code("revision_draft_invalid");
    // The draft must be based on the candidate itself, not on the source: its baseHash equals the
    // candidate's digest and its baseline is the same text byte for byte.
    if (draft.at("baseHash").get<std::string>() != candidate_digest ||
        draft.at("baseline").get<std::string>() != text)
      return code(kDigestMismatch);
    return true;
  }
  // A docx file is a ZIP archive, which starts with PK. This is a shape test only, as the archive
  // is not opened. A reviewed draft is refused here because drafts go with Markdown alone.
  if (bytes.size() < 22 || bytes[0] != 'P' || bytes[1] != 'K' || reviewed_draft)
    return code(kRequestInvalid);
  return false;
}

core::Result<bool> ReaderBridge::validate_derived_candidate(
    const PdfSession& source, std::span<const std::uint8_t> bytes,
    const std::string& candidate_digest, const std::optional<core::Json>& reviewed_draft) {
  // The namespace is needed: the bare name would find this member first and call itself without
  // end.
  return desktop::validate_derived_candidate(source, bytes, candidate_digest, reviewed_draft);
}

// Writes and syncs a locked temporary in the target's folder, checks the source once more, then
// gives the file its final name by a hard link, which never replaces an existing file. The
// temporary's own name is removed whether or not publishing worked.
core::Status<> ReaderBridge::write_derived_exclusive(const fs::path& target,
                                                     std::span<const std::uint8_t> bytes,
                                                     const DerivedSourceCheck& source) {
  const fs::path dir = target.parent_path();
  // A bare name such as out.md has no parent path and is refused, as is a path that ends in a
  // separator.
  if (dir.empty() || !target.has_filename()) return code("derived_target_invalid");
  const auto vault = OSTREL_TRY(vault_source_for(source.session_id));
  const auto place = OSTREL_TRY(vault_place(vault, target));
  // The folder as the path names it, links followed as the writes below follow them.
  core::UniqueFd opened_dir(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened_dir.valid()) return code(kWriteFailed);
  // Borrowed from opened_dir, which must outlive the sweep and the creation below.
  const int dir_fd = opened_dir.get();
  // What earlier, killed saves left in this folder goes first.
  (void)core::sweep_abandoned_temporaries(dir_fd, kDerivedTemporaryPrefix, kDerivedTemporarySuffix);
  // Held locked until its name is unlinked below, so no sweep takes it.
  auto created = core::create_locked_temporary(dir_fd, [] {
    return std::string(kDerivedTemporaryPrefix) + random_uuid_v4() +
           std::string(kDerivedTemporarySuffix);
  });
  if (!created) return code(kWriteFailed);
  // It has to sit in the target's folder, since a hard link cannot cross file systems.
  const fs::path temporary = dir / created->name;
  checkpoint(ReaderCheckpoint::derived_created);
  {
    const int fd = created->fd.get();
    // The content is synced before it gets its final name, so a crash cannot leave the target name
    // on a file whose data never reached the disk.
    const bool written = core::write_all(fd, bytes).has_value() && ::fsync(fd) == 0;
    if (!written) {
      ::unlink(temporary.c_str());
      return code(kWriteFailed);
    }
  }
  checkpoint(ReaderCheckpoint::derived_temporary);

  // A lambda, so that each early return, including those inside the OSTREL_TRY macros, still
  // reaches the unlink that follows the call.
  auto publish = [&]() -> core::Status<> {
    const auto snapshot = OSTREL_TRY(tabra_source_snapshot(source.session_id));
    if (snapshot.revision_hint != source.source_hint) return code(kFileChanged);
    OSTREL_TRY_VOID(validate_vault_source(source.session_id));
    // This lock comes first and the session table second; code that needs both must keep that
    // order or risk a deadlock. Both stay held until the lambda returns, so neither the activation
    // nor the session can change between these checks and the link.
    auto auth = drop_authorization_.lock();
    if (!auth) return code("reader_activation_unavailable");
    auto sessions = sessions_.lock();
    if (!sessions) return code("reader_session_unavailable");
    const auto found = (*sessions)->find(source.session_id);
    if (found == (*sessions)->end()) return code("reader_session_missing");
    if (!(*auth)->activation || *(*auth)->activation != found->second.activation)
      return code("reader_generation_retired");
    // Compares the whole session record, so a session that was reopened or altered under the same
    // id is refused as well.
    if (!(found->second == source.expected)) return code(kFileChanged);
    // Hashes the source from disk again as the last check before the link, keeping the time in
    // which an edit could go unnoticed short.
    const auto digest = bounded_digest(found->second.path);
    if (!digest || *digest != source.before_digest) return code(kFileChanged);
    if (place) {
      return link_in_vault(*place, created->name,
                           [this] { checkpoint(ReaderCheckpoint::derived_linked); });
    }
    // The link call tests for the name and creates it in one step. A separate existence check
    // would leave a gap, and a rename would overwrite a file that appeared in between.
    if (::link(temporary.c_str(), target.c_str()) != 0)
      return code(errno == EEXIST ? "derived_target_exists" : kWriteFailed);
    checkpoint(ReaderCheckpoint::derived_linked);
    // The output already has its name by now, so a failed sync is an unknown result and not a
    // failed write.
    if (!sync_directory(dir)) return code(kResultUnknown);
    return {};
  };
  auto published = publish();
  ::unlink(temporary.c_str());
  if (!published) return published;
  // Makes the removal of the temporary name durable too. On failure the output is already in
  // place, hence again an unknown result.
  if (!sync_directory(dir)) return code(kResultUnknown);
  return {};
}

}  // namespace ostrel::desktop
