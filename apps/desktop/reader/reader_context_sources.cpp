// Reader documents as agent context: their bytes, name and revision, and
// whether a reader session still shows one. No table lock is held across
// file work; a change in between is seen by reading the activation and the
// file's state twice.
#include "apps/desktop/ports/vault_documents.hpp"
#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/reader/reader_file_check.hpp"
#include "apps/desktop/shell/reply_codes.hpp"
#include "contexts/reader/file_identity.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "platform/core/json.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop {
namespace {

using reply_codes::kFileChanged;
using reply_codes::kSizeUnsupported;
using reply_codes::kSourceStale;
using reply_codes::kSourceUnavailable;

namespace fs = std::filesystem;

constexpr std::string_view kIdentityMissing = "reader_identity_missing";

// Compares whole path elements by spelling alone, with no file system lookup. Repeated separators
// count as one, so /v//a.md equals /v/a.md, while /v/./a.md does not, and a link never equals its
// target. Passing both end iterators makes paths of different lengths unequal instead of reading
// past the shorter one.
bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Ignores ASCII case but accepts just the one spelling: notes.MD qualifies, notes.markdown does
// not. An extension that is not valid UTF-8 counts as no match.
bool markdown_locator(const std::string& locator) {
  const auto extension = reader::path_extension(fs::path(locator));
  return extension && core::is_valid_utf8(*extension) && reader::ascii_lower(*extension) == "md";
}

// None for a locator that ends in a separator, as such a path has no file name. The lossy
// conversion lets a name with broken UTF-8 still go into a JSON string.
std::optional<std::string> final_name(const std::string& locator) {
  const fs::path name = fs::path(locator).filename();
  if (name.empty()) return std::nullopt;
  return core::utf8_lossy(name.string());
}

}  // namespace

// Reads the activation, the locator and the file's measure, then the bytes, then the same three
// again in the order locator, measure, activation. The bytes are handed out only if both rounds
// agree, so a swap during the read gives kFileChanged and not a mix of two states.
core::Result<core::Json> ReaderBridge::context_document(const std::string& document_id) {
  const std::string digest = OSTREL_TRY(active_digest());
  const auto first = OSTREL_TRY(store_->resolve_by_id(document_id));
  const fs::path locator(first.locator);
  const FileMeasure before = OSTREL_TRY(validate_pdf(locator));
  // Refused from the measured size, before any buffer is allocated; a file of exactly the limit
  // passes.
  if (before.byte_size > kContextDocumentLimit) return code(kSizeUnsupported);
  checkpoint(ReaderCheckpoint::context_checked);
  // One byte past the limit at most, whatever the file grew to since.
  auto bytes = OSTREL_TRY(read_file_bounded(locator, before.byte_size, kContextDocumentLimit + 1));
  const auto second = OSTREL_TRY(store_->resolve_by_id(document_id));
  if (!same_components(locator, fs::path(second.locator))) return code(kFileChanged);
  const FileMeasure after = OSTREL_TRY(validate_pdf(locator));
  // The measure covers size and modification time. The length test also catches a file that grew
  // after the first measure: one measured at 10 bytes gives back 11 if it has grown.
  if (after != before || bytes.size() != before.byte_size) return code(kFileChanged);
  const std::string now = OSTREL_TRY(active_digest());
  if (now != digest) return code(kFileChanged);
  auto name = final_name(first.locator);
  if (!name) return code(kIdentityMissing);
  core::Json array = core::Json::array();
  // Filling the underlying array directly allows one reserve for the whole document. Each byte
  // becomes a JSON number, so 0x41 is sent as 65.
  auto& values = array.get_ref<core::Json::array_t&>();
  values.reserve(bytes.size());
  for (std::uint8_t byte : bytes) values.emplace_back(byte);
  core::Json binary = core::Json::object();
  binary["bytes"] = std::move(array);
  binary["name"] = std::move(*name);
  core::Json out = core::Json::object();
  out["binary"] = std::move(binary);
  out["complete"] = true;
  return out;
}

// Succeeds only if the session exists, shows this very document and was opened under the
// activation in force now. A table that cannot be read gets the same reply as a session that does
// not match.
core::Status<> ReaderBridge::context_identity(const std::string& document_id,
                                              const std::string& session_id) {
  const std::string digest = OSTREL_TRY(active_digest());
  auto matches = sessions_.with([&](const std::map<std::string, PdfSession>& table) {
    auto found = table.find(session_id);
    return found != table.end() && found->second.stable_id == document_id &&
           found->second.activation == digest;
  });
  if (!matches || !*matches) return code(kSourceUnavailable);
  return {};
}

// Builds a string that changes whenever the content digest or the Markdown draft does. Files
// without the md extension have no draft part, so their revision is the recorded digest alone. The
// file's bytes are not read here; the digest comes from the store's record.
core::Result<std::string> ReaderBridge::context_revision(const std::string& document_id) {
  const std::string digest = OSTREL_TRY(active_digest());
  const auto record = OSTREL_TRY(store_->resolve_by_id(document_id));
  std::string revision = record.content_digest;
  if (markdown_locator(record.locator)) {
    const auto owner = OSTREL_TRY(store_->markdown_owner(document_id));
    std::optional<std::string> token;
    if (owner) {
      // A vault-owned file's draft lives in its vault: the vault's version of
      // it must still be these bytes at this path.
      auto vaults = vault_owner_.with([](auto& weak) { return weak.lock(); });
      // Two separate failures: the holder could not be read, or the vault owner it weakly refers
      // to is already gone.
      if (!vaults || !*vaults) return code(kSourceUnavailable);
      const TabraVersion version =
          OSTREL_TRY(tabra_version(**vaults, owner->vault_recent_id, owner->vault_stable_id));
      const std::string& vault_digest = version.digest;
      // The vault and the reader store each keep a digest for the document. If they differ, a
      // draft token from one would be joined to content from the other, so the revision is refused
      // as stale.
      if (vault_digest != record.content_digest) return code(kSourceStale);
      const std::string path = OSTREL_TRY((*vaults)->tabra_document(
          owner->vault_recent_id, owner->vault_stable_id, version.revision, vault_digest));
      if (!same_components(fs::path(path), fs::path(record.locator))) return code(kSourceStale);
      // Asked for only after digest and path have matched, so the token belongs to the document
      // the record names.
      const auto draft = OSTREL_TRY(
          (*vaults)->tabra_revision_draft(owner->vault_recent_id, owner->vault_stable_id));
      if (draft) token = draft->token;
    } else {
      const auto draft = OSTREL_TRY(store_->read_markdown_revision(document_id));
      if (draft) token = draft->token;
    }
    // The suffix is added even without a draft: digest abc gives abc:revision:none, then
    // abc:revision:t1 once a draft with token t1 exists. Starting or dropping a draft thus changes
    // the revision while the content stays the same.
    revision += ":revision:" + token.value_or("none");
  }
  const std::string now = OSTREL_TRY(active_digest());
  if (now != digest) return code(kSourceUnavailable);
  return revision;
}

// Answers from the store's record alone, without checking the activation or touching the file, so
// a name can come back for a file that no longer exists.
core::Result<std::string> ReaderBridge::context_file_name(const std::string& document_id) {
  const auto record = OSTREL_TRY(store_->resolve_by_id(document_id));
  auto name = final_name(record.locator);
  if (!name) return code(kSourceUnavailable);
  return *name;
}

// Every lookup failure becomes none, so callers cannot tell an unknown path from a store error.
std::optional<std::string> ReaderBridge::reader_file_id(const std::string& path) {
  auto record = store().resolve_pdf(path);
  if (!record) return std::nullopt;
  return record->stable_id;
}

}  // namespace ostrel::desktop
