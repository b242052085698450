// Reader sessions as document-task sources: the vault document behind a
// session, the opening of a vault document as a task source, the check that
// a vault source still is what was opened, and the snapshot every task
// request carries. The vault bridge's work runs with no reader lock held.
#include <algorithm>

#include "apps/desktop/ports/vault_documents.hpp"
#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/reader/reader_file_check.hpp"
#include "apps/desktop/shell/reply_codes.hpp"
#include "contexts/reader/file_identity.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/text.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::desktop {
namespace {

using reply_codes::kActivationUnavailable;
using reply_codes::kFileChanged;
using reply_codes::kFormatUnsupported;
using reply_codes::kRetired;
using reply_codes::kScopeDenied;
using reply_codes::kSessionLimit;
using reply_codes::kSessionUnavailable;
using reply_codes::kSourceUnavailable;
using reply_codes::kTooLarge;

namespace fs = std::filesystem;

constexpr std::string_view kRevisionMarker = ":revision:";

// Compares element by element, so a doubled separator makes no difference: "/v//a.md" equals
// "/v/a.md". Nothing is resolved on disk, and "/v/./a.md" still differs.
bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// "md" or "docx" of the session's path, ASCII case ignored.
std::optional<std::string> source_format(const fs::path& path) {
  // Other formats, and paths without an extension, give nullopt. The callers differ in what they
  // make of that: tabra_revision_hint succeeds without a hint, tabra_source_snapshot refuses.
  auto extension = reader::path_extension(path);
  if (!extension) return std::nullopt;
  const std::string lower = reader::ascii_lower(*extension);
  if (lower == "md" || lower == "docx") return lower;
  return std::nullopt;
}

// The state and its token travel together, so that the token in a snapshot's revision hint belongs
// to the draft that the snapshot carries.
struct Draft {
  core::Json state;
  std::string token;
};

}  // namespace

// Derives the id from the pair alone, so opening the same vault document again gives the same id
// without storing anything. The pair is serialised as a JSON array before hashing, which keeps the
// border between the parts: ("ab", "c") and ("a", "bc") give different texts.
std::string vault_document_id(const std::string& recent_id, const std::string& stable_id) {
  auto text = core::dump_compact(core::Json::array({recent_id, stable_id}));
  auto hex = core::digest(text ? *text : std::string());
  std::array<std::uint8_t, 16> bytes{};
  if (hex) {
    // Two hex digits make one byte, so the first 32 digits of the digest are used: "a7" becomes 10
    // * 16 + 7 = 167.
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<std::uint8_t>(core::hex_value((*hex)[2 * i]) * 16 +
                                           core::hex_value((*hex)[2 * i + 1]));
  }
  // These two lines set the version and variant bits, so the result has the form of a version 4
  // UUID although it is not random. For example 0xE7 becomes 0x47 here, and 0xFF becomes 0xBF in
  // the next line.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return core::format_uuid(bytes);
}

// Prefers the source recorded when the session was opened. Without one it asks the store whether a
// vault owns the document and builds the source from the vault's present state, without recording
// it. An empty optional is a success and means that the session has no vault behind it.
core::Result<std::optional<VaultTabraSource>> ReaderBridge::vault_source_for(
    const std::string& session_id) {
  auto recorded = vault_sources_.with([&](auto& table) -> std::optional<VaultTabraSource> {
    auto found = table.find(session_id);
    if (found == table.end()) return std::nullopt;
    return found->second;
  });
  // Only a table that could not be locked ends here; an id without an entry goes on to the
  // derivation below.
  if (!recorded) return code(kSourceUnavailable);
  if (*recorded) return std::move(*recorded);
  const PdfSession session = OSTREL_TRY(session_snapshot(session_id));
  auto owner = OSTREL_TRY(store_->markdown_owner(session.stable_id));
  if (!owner) return std::optional<VaultTabraSource>();
  // Only a weak reference is kept in the bridge. Locking it gives a strong one that keeps the
  // vaults alive through the calls below, and an empty one when they are gone.
  auto vaults = vault_owner_.with([](auto& weak) { return weak.lock(); });
  if (!vaults || !*vaults) return code(kSourceUnavailable);
  const TabraVersion pair =
      OSTREL_TRY(tabra_version(**vaults, owner->vault_recent_id, owner->vault_stable_id));
  // The vault's content must be the content the session was registered with; otherwise the session
  // would be tied to a version it never showed.
  if (pair.digest != session.fingerprint) return code(kFileChanged);
  const std::string path = OSTREL_TRY((*vaults)->tabra_document(
      owner->vault_recent_id, owner->vault_stable_id, pair.revision, pair.digest));
  // An equal digest is not enough, since a copy of the file elsewhere has the same one. The vault
  // must also name the very path the session reads.
  if (!same_components(fs::path(path), session.path)) return code(kFileChanged);
  return std::optional<VaultTabraSource>(VaultTabraSource{
      owner->vault_recent_id, owner->vault_stable_id, pair.revision, pair.digest, *vaults});
}

// Asks the owner for the document at the exact version and digest of the source, then checks that
// it still lies at the session's path. Sessions without a vault source pass, which lets
// read_session_bytes call this for every session.
core::Status<> ReaderBridge::validate_vault_source(const std::string& session_id) {
  const auto source = OSTREL_TRY(vault_source_for(session_id));
  if (!source) return {};
  if (!source->owner) return code(kSourceUnavailable);
  const std::string path = OSTREL_TRY(source->owner->tabra_document(
      source->recent_id, source->stable_id, source->version, source->content_digest));
  const PdfSession session = OSTREL_TRY(session_snapshot(session_id));
  if (!same_components(fs::path(path), session.path)) return code(kFileChanged);
  return {};
}

// Opens a vault document in three steps: it compares the caller's version and digest with the
// vault's, stores the session and its source together, and then checks the stored pair once more.
// From the insertion on, a failure has to take the session out again.
core::Result<ReaderPdfSelection> ReaderBridge::open_vault_tabra(
    const std::shared_ptr<VaultDocuments>& vaults, const std::string& recent_id,
    const std::string& stable_id, const std::string& source_version,
    const std::string& content_digest) {
  if (!vaults) return code(kSourceUnavailable);
  attach_vault_owner(vaults);
  const TabraVersion pair = OSTREL_TRY(tabra_version(*vaults, recent_id, stable_id));
  if (pair.digest != content_digest) return code(kFileChanged);
  // A caller that knows only the revision hint opens a Markdown document
  // whatever its draft token is.
  const auto marker = pair.revision.rfind(kRevisionMarker);
  // With the revision "h:revision:t" both the whole text and "h" are accepted. A revision without
  // the marker has to match in full.
  const bool version_matches =
      source_version == pair.revision ||
      (marker != std::string::npos && source_version == pair.revision.substr(0, marker));
  if (!version_matches) return code(kFileChanged);
  // The vault is asked with its own full revision, not with source_version, which may be the
  // shortened form.
  const std::string path =
      OSTREL_TRY(vaults->tabra_document(recent_id, stable_id, pair.revision, content_digest));
  const FileMeasure measure = OSTREL_TRY(validate_pdf(fs::path(path)));
  const std::string document_id = vault_document_id(recent_id, stable_id);
  const std::string session_id = random_id();
  // This is the digest of the activation, not of the content. It is read without keeping the lock,
  // so it is compared again below, once the lock is held.
  const std::string digest = OSTREL_TRY(active_digest());
  {
    auto auth = drop_authorization_.lock();
    if (!auth) return code(kActivationUnavailable);
    if (!(*auth)->activation || *(*auth)->activation != digest) return code(kRetired);
    auto sessions = sessions_.lock();
    if (!sessions) return code(kSessionUnavailable);
    auto leases = agent_leases_.with([](auto& table) { return table.size(); });
    if (!leases) return code(kSessionUnavailable);
    const std::size_t viewer = (*sessions)->size() > *leases ? (*sessions)->size() - *leases : 0;
    if (viewer >= kViewerSessionLimit) return code(kSessionLimit);
    // Both tables are locked before either is written, so a failure here leaves no session behind
    // without its vault source.
    auto sources = vault_sources_.lock();
    if (!sources) return code(kSourceUnavailable);
    (**sessions)[session_id] =
        PdfSession{std::nullopt,        document_id,    fs::path(path), measure.byte_size,
                   measure.modified_ms, content_digest, digest,         std::nullopt};
    (**sources)[session_id] =
        VaultTabraSource{recent_id, stable_id, pair.revision, content_digest, vaults};
  }
  // The document was looked up and measured with no lock held, so it may have moved or changed
  // before the session was stored. The check reads both tables, so it can only run after the
  // insertion and outside the block.
  if (auto checked = validate_vault_source(session_id); !checked) {
    // If the cleanup fails too, its code replaces the reason of the failed check.
    if (!release_viewport_source(session_id)) return code(kSourceUnavailable);
    return core::fail(std::move(checked).error());
  }
  auto tabra_hint = tabra_revision_hint(session_id);
  if (!tabra_hint) {
    (void)release_viewport_source(session_id);
    return core::fail(std::move(tabra_hint).error());
  }
  // File names on Linux need not be valid UTF-8, so the name is converted before it serves as both
  // title and display path.
  const std::string title = core::utf8_lossy(fs::path(path).filename().string());
  return ReaderPdfSelection{session_id,
                            document_id,
                            title,
                            title,
                            measure.byte_size,
                            measure.modified_ms,
                            revision_hint(measure.byte_size, measure.modified_ms),
                            std::move(*tabra_hint),
                            "",
                            0,
                            ""};
}

// Gives the revision hint of a Markdown session, in the same form as the one in
// tabra_source_snapshot. Other formats give an empty optional, not an error, so that registration
// works for every kind of file.
core::Result<std::optional<std::string>> ReaderBridge::tabra_revision_hint(
    const std::string& session_id) {
  const PdfSession session = OSTREL_TRY(session_snapshot(session_id));
  const auto format = source_format(session.path);
  if (!format || *format != "md") return std::optional<std::string>();
  std::optional<std::string> token;
  const auto source = OSTREL_TRY(vault_source_for(session_id));
  // The draft of a vault document is kept by the vault, that of any other file by the reader's
  // store; asking the wrong one would miss the token.
  if (source) {
    if (!source->owner) return code(kSourceUnavailable);
    auto draft =
        OSTREL_TRY(source->owner->tabra_revision_draft(source->recent_id, source->stable_id));
    if (draft) token = draft->token;
  } else {
    auto draft = OSTREL_TRY(store_->read_markdown_revision(session.stable_id));
    if (draft) token = draft->token;
  }
  // The token is part of the hint, so a new draft changes it even when the file is untouched:
  // "h:revision:none" becomes "h:revision:t1".
  return std::optional<std::string>(revision_hint(session.byte_size, session.modified_ms) +
                                    std::string(kRevisionMarker) + token.value_or("none"));
}

// Collects all that a task request needs: the checked bytes, the draft of a Markdown document, and
// a hint that names both. The sizes, times and digest come from the session copy taken first, not
// from a new look at the file.
core::Result<TabraSourceSnapshot> ReaderBridge::tabra_source_snapshot(
    const std::string& session_id) {
  const PdfSession session = OSTREL_TRY(session_snapshot(session_id));
  const auto format = source_format(session.path);
  if (!format) return code(kFormatUnsupported);
  // The recorded size decides before anything is read.
  if (session.byte_size > kTabraSourceLimit) return code(kTooLarge);
  // This runs the full set of session, file and vault checks, so the code below deals only with
  // the draft.
  auto bytes = OSTREL_TRY(read_session_bytes(session_id));
  std::optional<Draft> draft;
  if (*format == "md") {
    const auto source = OSTREL_TRY(vault_source_for(session_id));
    if (source) {
      if (!source->owner) return code(kSourceUnavailable);
      auto stored =
          OSTREL_TRY(source->owner->tabra_revision_draft(source->recent_id, source->stable_id));
      if (stored) {
        // The vault's draft is reached through its JSON text, of which only "state" is kept. A
        // draft that cannot be read refuses the whole snapshot, since going on would present the
        // document as having none.
        auto text = stored->to_json_text();
        if (!text) return code("revision_draft_unavailable");
        auto parsed = core::parse_json(*text);
        if (!parsed || !parsed->contains("state")) return code("revision_draft_unavailable");
        draft = Draft{(*parsed)["state"], stored->token};
      }
    } else {
      auto stored = OSTREL_TRY(store_->read_markdown_revision(session.stable_id));
      if (stored) draft = Draft{core::Json(stored->draft.value), stored->token};
    }
  }
  TabraSourceSnapshot snapshot;
  snapshot.document_id = session.stable_id;
  snapshot.format = *format;
  snapshot.revision_hint = revision_hint(session.byte_size, session.modified_ms);
  // The hint has to be built before the draft is moved from below, and its form must stay equal to
  // that of tabra_revision_hint.
  if (*format == "md")
    snapshot.revision_hint += std::string(kRevisionMarker) + (draft ? draft->token : "none");
  if (draft) {
    snapshot.markdown_draft = std::move(draft->state);
    snapshot.markdown_draft_token = draft->token;
  }
  // The session's fingerprint can stand for these bytes because read_session_bytes has compared
  // their hash with it.
  snapshot.content_digest = session.fingerprint;
  snapshot.byte_size = session.byte_size;
  snapshot.modified_ms = session.modified_ms;
  snapshot.bytes = std::move(bytes);
  return snapshot;
}

// Confirms that a session belongs to the named vault document and returns the session's own
// document id. For a session from open_vault_tabra that is the id made by vault_document_id, not
// the stable_id passed in.
core::Result<std::string> ReaderBridge::vault_tabra_identity(const std::string& session_id,
                                                             const std::string& recent_id,
                                                             const std::string& stable_id) {
  auto recorded = vault_sources_.with([&](auto& table) -> std::optional<VaultTabraSource> {
    auto found = table.find(session_id);
    if (found == table.end()) return std::nullopt;
    return found->second;
  });
  // Only a recorded source counts here; unlike vault_source_for, nothing is derived from the
  // store.
  if (!recorded || !*recorded) return code(kSourceUnavailable);
  // The scope is compared before the vault is asked, so a caller naming another document learns
  // nothing about this one's state.
  if ((*recorded)->recent_id != recent_id || (*recorded)->stable_id != stable_id)
    return code(kScopeDenied);
  OSTREL_TRY_VOID(validate_vault_source(session_id));
  const PdfSession session = OSTREL_TRY(session_snapshot(session_id));
  return session.stable_id;
}

}  // namespace ostrel::desktop
