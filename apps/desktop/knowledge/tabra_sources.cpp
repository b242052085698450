/*
 * Reads and writes Markdown and DOCX sources in a vault, together with the revision drafts kept
 * for them, and saves craft bundles into a preset vault. The source functions check and write
 * inside one with_store call, comparing the digest or token the caller last saw with the present
 * one before they change anything. Store errors are reduced to plain codes, and flatten() joins
 * the failure of reaching the store with the failure of the work done in it.
 * "derived_result_unknown" marks results where the caller cannot tell from the answer what was
 * stored.
 */
#include "apps/desktop/knowledge/tabra_sources.hpp"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/reader/file_identity.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/json.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop::knowledge {
namespace {

namespace fs = std::filesystem;
using kb::versions::RevisionDraftReceipt;

std::unexpected<std::string> failure(const char* code) { return core::fail(std::string(code)); }

// The outer result fails when the vault's store could not be used, the inner one when the work
// inside it failed. The outer error's detail is dropped for one code; the inner code passes
// through unchanged.
template <class T>
TabraResult<T> flatten(VaultResult<TabraResult<T>> outer) {
  if (!outer) return failure("source_unavailable");
  return std::move(*outer);
}

struct SourceState {
  std::string rel_path;
  std::string revision;
  std::string digest;
};

bool is_markdown(std::string_view rel_path) {
  return rel_path.size() >= 3 && reader::ascii_lower(rel_path.substr(rel_path.size() - 3)) == ".md";
}

// Reads the source under the store lock: its path, revision and digest.
TabraResult<SourceState> read_source(kb::DocumentStore& store, const std::string& stable_id) {
  auto content = store.read_bytes_bounded(stable_id, kTabraSourceReadBudget);
  if (!content) return failure("source_unavailable");
  if (!tabra_source_format(content->rel_path)) return failure("reader_format_unsupported");
  // Revision and digest come from the same read, so they describe the same bytes.
  SourceState state{content->rel_path, content->revision_hint, core::content_hash(content->bytes)};
  if (is_markdown(content->rel_path)) {
    auto draft = store.read_revision_draft(stable_id);
    if (!draft) return failure("revision_draft_unavailable");
    // Markdown revisions also carry the draft's token, so a changed draft counts as a changed
    // source even when the bytes are equal. Revision "r1" becomes "r1:revision:none" without a
    // draft and "r1:revision:t5" with token "t5".
    state.revision += ":revision:" + (*draft ? (*draft)->token : std::string("none"));
  }
  return state;
}

// Compares part by part and needs equal length, so a path is not equal to its own parent folder.
bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// Only the last path segment is searched for a dot: "v1.md/readme" has no format, while
// "a/Report.DOCX" gives "docx".
std::optional<std::string> tabra_source_format(std::string_view rel_path) {
  const auto slash = rel_path.rfind('/');
  const std::string_view leaf =
      slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  const auto dot = leaf.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string extension = reader::ascii_lower(leaf.substr(dot + 1));
  if (extension == "md" || extension == "docx") return extension;
  return std::nullopt;
}

// The version is a compact JSON array of revision and digest, as in ["r1","d1"]. The quoting keeps
// the two parts apart whatever characters they contain.
TabraResult<std::string> context_tabra_version(OpenVaults& vaults, const std::string& recent_id,
                                               const std::string& stable_id) {
  return flatten(
      vaults.with_store(recent_id, [&](kb::DocumentStore& store) -> TabraResult<std::string> {
        // An id the store does not hold is refused before any bytes are read.
        if (!store.holds(stable_id)) return failure("source_unavailable");
        const SourceState state = OSTREL_TRY(read_source(store, stable_id));
        auto text = core::dump_compact(core::Json::array({state.revision, state.digest}));
        if (!text) return failure("source_unavailable");
        return *text;
      }));
}

// Returns the absolute path of a source only while both revision and digest still match what the
// caller saw.
TabraResult<std::string> tabra_document(OpenVaults& vaults, const std::string& recent_id,
                                        const std::string& stable_id, const std::string& revision,
                                        const std::string& digest) {
  auto root = vaults.vault_root(recent_id);
  if (!root) return failure("source_unavailable");
  return flatten(
      vaults.with_store(recent_id, [&](kb::DocumentStore& store) -> TabraResult<std::string> {
        const SourceState state = OSTREL_TRY(read_source(store, stable_id));
        if (state.revision != revision || state.digest != digest)
          return failure("reader_file_changed");
        const fs::path joined = *root / state.rel_path;
        std::error_code error;
        // canonical resolves each link and fails if the file is missing. A difference from the
        // joined path means that a link or a dot segment lies on the way, and the source is
        // refused even if it ends inside the vault.
        const fs::path canonical = fs::canonical(joined, error);
        if (error) return failure("source_unavailable");
        if (!same_components(canonical, joined)) return failure("scope_denied");
        return joined.string();
      }));
}

// A document without a draft is a success with an empty optional; only a failed read gives an
// error code.
TabraResult<std::optional<RevisionDraftReceipt>> tabra_revision_draft(
    OpenVaults& vaults, const std::string& recent_id, const std::string& stable_id) {
  if (!vaults.vault_root(recent_id)) return failure("source_unavailable");
  return flatten(vaults.with_store(
      recent_id, [&](kb::DocumentStore& store) -> TabraResult<std::optional<RevisionDraftReceipt>> {
        auto draft = store.read_revision_draft(stable_id);
        if (!draft) return failure("revision_draft_unavailable");
        return std::move(*draft);
      }));
}

// Replaces the source's bytes and, if one is given, its draft. The digest is that of the bytes
// being replaced, not of the new ones. Both the digest and, for Markdown, the token are checked
// before the first write, so those mismatches leave the document untouched.
TabraResult<std::monostate> persist_tabra_revision_bytes(
    OpenVaults& vaults, const std::string& recent_id, const std::string& stable_id,
    const std::string& digest, std::span<const std::uint8_t> bytes,
    const std::optional<std::string>& expected_token,
    const std::optional<kb::versions::RevisionDraft>& draft) {
  if (!vaults.vault_root(recent_id)) return failure("source_unavailable");
  return flatten(
      vaults.with_store(recent_id, [&](kb::DocumentStore& store) -> TabraResult<std::monostate> {
        auto current = store.read_bytes_bounded(stable_id, kTabraSourceReadBudget);
        if (!current) return failure("source_unavailable");
        if (core::content_hash(current->bytes) != digest) return failure("reader_file_changed");
        if (is_markdown(reader::ascii_lower(current->rel_path))) {
          auto stored = store.read_revision_draft(stable_id);
          if (!stored) return failure("revision_draft_unavailable");
          // No stored draft becomes nullopt, so a caller who expects none must pass nullopt; a
          // token on one side only is a conflict.
          const std::optional<std::string> token =
              *stored ? std::optional<std::string>((*stored)->token) : std::nullopt;
          if (token != expected_token) return failure("revision_draft_conflict");
        }
        // The digest is passed on with the write, giving the store the version that these bytes
        // are meant to replace.
        auto written = store.write_bytes(stable_id, bytes, digest);
        if (!written) return failure("derived_result_unknown");
        // A conflict that was still committed has altered the file, so it is reported as unknown;
        // one that was not committed means only that the source had changed.
        if (const auto* conflict = std::get_if<kb::VaultWriteConflict>(&written->value))
          return failure(conflict->committed ? "derived_result_unknown" : "reader_file_changed");
        // The bytes are already stored here. A failed draft write therefore cannot be reported as
        // a plain conflict, as the document would be left with new content and its earlier draft.
        if (draft && !store.write_revision_draft(stable_id, *draft, expected_token))
          return failure("derived_result_unknown");
        return std::monostate{};
      }));
}

// Brings the draft in line with bytes that are already in place, without writing the document.
// Here the digest must match the present content, so after a save it is the digest of the new
// bytes.
TabraResult<std::monostate> reconcile_tabra_revision_draft(
    OpenVaults& vaults, const std::string& recent_id, const std::string& stable_id,
    const std::string& digest, const std::optional<std::string>& expected_token,
    const kb::versions::RevisionDraft& draft) {
  if (!vaults.vault_root(recent_id)) return failure("source_unavailable");
  return flatten(
      vaults.with_store(recent_id, [&](kb::DocumentStore& store) -> TabraResult<std::monostate> {
        auto current = store.read_bytes_bounded(stable_id, kTabraSourceReadBudget);
        if (!current) return failure("source_unavailable");
        if (core::content_hash(current->bytes) != digest) return failure("derived_result_unknown");
        auto stored = store.read_revision_draft(stable_id);
        if (!stored) return failure("revision_draft_unavailable");
        // Repeating a call that already succeeded is harmless: an equal draft returns success
        // before the token is used, even though the caller's token may be old by then.
        if (*stored && (*stored)->state == draft) return std::monostate{};
        if (!store.write_revision_draft(stable_id, draft, expected_token))
          return failure("revision_draft_conflict");
        return std::monostate{};
      }));
}

// Gives a document at an absolute path its first draft and returns its stable id. The path must be
// free of links and lie inside the vault root; it is then made relative, because the store is
// asked by relative path.
TabraResult<std::string> initialize_derived_markdown_revision(
    OpenVaults& vaults, const std::string& recent_id, const fs::path& path,
    const kb::versions::RevisionDraft& draft) {
  auto root = vaults.vault_root(recent_id);
  if (!root) return failure("source_unavailable");
  // A relative path would be resolved against the working folder.
  if (!path.is_absolute()) return failure("scope_denied");
  std::error_code error;
  const fs::path canonical = fs::canonical(path, error);
  if (error) return failure("source_unavailable");
  if (!same_components(canonical, path)) return failure("scope_denied");
  // Inside the root by whole components: "/x/Notes2/a.md" is not in "/x/Notes".
  auto inside = path.begin();
  // Walks root and path side by side. For root "/x/Notes" and path "/x/Notes/sub/a.md" the
  // iterator stops at "sub", and the rest becomes "sub/a.md". The empty part that a trailing slash
  // adds to the root is skipped, since the path has none there.
  for (const auto& part : *root) {
    if (part.empty()) continue;
    if (inside == path.end() || *inside != part) return failure("scope_denied");
    ++inside;
  }
  fs::path rel;
  for (; inside != path.end(); ++inside) rel /= *inside;
  const std::string rel_path = rel.generic_string();
  // An empty remainder means that the path is the root itself, which is not a document.
  if (rel_path.empty() || !core::is_valid_utf8(rel_path)) return failure("scope_denied");
  return flatten(
      vaults.with_store(recent_id, [&](kb::DocumentStore& store) -> TabraResult<std::string> {
        const std::array<std::string, 1> paths{rel_path};
        auto observed = store.observe_paths(paths);
        if (!observed || observed->empty()) return failure("source_unavailable");
        const std::string stable_id = observed->front().stable_id;
        auto stored = store.read_revision_draft(stable_id);
        if (!stored) return failure("revision_draft_unavailable");
        // An existing draft is never overwritten. An equal one returns the id, so the call can be
        // repeated; a different one is a conflict.
        if (*stored) {
          if ((*stored)->state == draft) return stable_id;
          return failure("revision_draft_conflict");
        }
        // The empty token tells the store that no earlier draft is expected.
        if (!store.write_revision_draft(stable_id, draft, std::nullopt))
          return failure("revision_draft_unavailable");
        return stable_id;
      }));
}

// Saves the files as one bundle in the craft preset vault under the home folder's Documents. The
// preset comes first because its entry supplies the recent id by which the store is reached; a
// failure in either step is returned as it is, not reduced to a code.
VaultResult<CraftLibraryBundle> save_craft_bundle(OpenVaults& vaults, std::string_view folder,
                                                  std::span<const kb::capture::CraftFile> files) {
  const fs::path documents = vaults.home_dir() / "Documents";
  const fs::path root = documents / "Craft 作品库";
  // The preset makes its own folder; a missing Documents folder is made
  // first (never through a link: mkdir does not follow one).
  ::mkdir(documents.c_str(), 0700);
  const auto entry = OSTREL_TRY(vaults.ensure_preset(kCraftLibraryKey, root));
  OSTREL_TRY(vaults.with_store(
      entry.recent_id, [&](kb::DocumentStore& store) -> kb::StoreResult<std::monostate> {
        auto saved = kb::capture::save_immutable_bundle(store, folder, files);
        if (!saved) return std::unexpected(std::move(saved).error());
        return std::monostate{};
      }));
  return CraftLibraryBundle{entry.recent_id, root};
}

}  // namespace ostrel::desktop::knowledge
