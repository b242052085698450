/*
 * Answers questions about a vault's documents for the agent context: existence, bytes, name,
 * revision, paged listing and reads of listed objects. The public functions run their store work
 * inside with_store and reduce its errors to short codes. A listing is rebuilt for each page, and
 * its cursor carries a digest of the whole listing, so a page is served only while the listing is
 * unchanged. readObject then takes back an identity and revision in the form that enumerate gave
 * out.
 */
#include "apps/desktop/knowledge/vault_context.hpp"

#include <algorithm>
#include <deque>

#include "contexts/knowledge-base/store/document_store.hpp"
#include "platform/core/digest.hpp"

namespace ostrel::desktop::knowledge::vault_context {
namespace {

using core::Json;

std::unexpected<std::string> failure(const char* code) { return core::fail(std::string(code)); }

// Draft ids are recognised by prefix alone, so "draft:42" passes whether or not a draft with that
// id exists.
bool draft_id(std::string_view id) { return id.size() >= 6 && id.starts_with("draft:"); }

// One JSON number per byte: the bytes 0x48 0x69 become [72,105].
Json bytes_json(const std::vector<std::uint8_t>& bytes) {
  Json out = Json::array();
  for (auto byte : bytes) out.push_back(byte);
  return out;
}

// Flattens the store lock's answer: any failure of the vault is unavailable.
template <class T>
Result<T> flatten(VaultResult<Result<T>> outer) {
  // The outer result fails when the vault could not be used at all. The inner one already carries
  // a context code and passes through unchanged.
  if (!outer) return failure("source_unavailable");
  return std::move(*outer);
}

// truncated is set when a folder or item limit stopped the walk, so items may not be the full
// listing.
struct Walk {
  std::vector<Json> items;
  bool truncated = false;
};

// Walks breadth first with a queue instead of recursion, so deep nesting costs no stack. Any
// folder that cannot be listed fails the whole walk, because a listing with a silent gap would
// look complete.
Result<Walk> enumerate_all(kb::DocumentStore& store, const std::string& recent_id,
                           const std::optional<std::string>& folder) {
  Walk walk;
  std::deque<std::string> queue{folder.value_or("")};
  std::size_t listed = 0;
  while (!queue.empty() && walk.items.size() < kMaxItems) {
    // Counts folders already listed, which bounds the work even in a vault that holds many folders
    // and few documents.
    if (listed >= kMaxFolders) {
      walk.truncated = true;
      break;
    }
    const std::string at = queue.front();
    queue.pop_front();
    // The root is queued as an empty path and is listed by passing no path.
    auto rows = store.list(at.empty() ? std::nullopt : std::optional<std::string_view>(at));
    if (!rows) return failure("source_unavailable");
    for (const auto& row : *rows) {
      // Links are skipped before the directory test, so the walk does not follow a linked folder
      // out of the tree or into a loop.
      if (row.symlink) continue;
      if (row.directory) {
        // Also bounds the folders still waiting. One that does not fit is left out and the walk is
        // marked truncated, while the rest of the listing goes on.
        if (queue.size() >= kMaxFolders) {
          walk.truncated = true;
        } else {
          queue.push_back(row.rel_path);
        }
        continue;
      }
      // Without an object reference there is no id for readObject to take, so the row is left out.
      if (!row.object_ref) continue;
      walk.items.push_back(Json{{"identity",
                                 {{"kind", "document"},
                                  {"objectRef", row.object_ref->stable_id},
                                  {"ownerRef", "knowledge"},
                                  {"rootRef", recent_id}}},
                                {"revision", row.revision_hint ? Json(*row.revision_hint) : Json()},
                                {"title", row.rel_path}});
      // This break leaves only the row loop; the size test in the outer loop then ends the walk.
      if (walk.items.size() >= kMaxItems) {
        walk.truncated = true;
        break;
      }
    }
    ++listed;
  }
  // Page offsets and the digest both depend on the order of the items, so they are sorted by path
  // instead of being left in walk order.
  std::stable_sort(walk.items.begin(), walk.items.end(), [](const Json& a, const Json& b) {
    return a["title"].get_ref<const std::string&>() < b["title"].get_ref<const std::string&>();
  });
  return walk;
}

// The cursor is itself JSON text, such as {"offset":128,"revision":"<digest>"}, handed to the
// caller as one string and parsed again in enumerate.
std::string cursor_text(std::uint64_t offset, const std::string& revision) {
  core::OrderedJson cursor;
  cursor["offset"] = offset;
  cursor["revision"] = revision;
  return cursor.dump();
}

// Builds the whole listing, then cuts one page from it. With 300 items the pages start at 0, 128
// and 256. The last holds 44 items and has no next cursor, because 256 + 128 is past the end.
Result<Json> enumerate(kb::DocumentStore& store, const std::string& recent_id, const Json& request,
                       const std::optional<std::string>& folder) {
  auto walk = OSTREL_TRY(enumerate_all(store, recent_id, folder));
  const Json all(walk.items);
  auto text = core::dump_compact(all);
  if (!text) return failure("source_unavailable");
  // The digest covers each item's identity, revision and title, so a document that is added,
  // renamed or given a new revision makes older cursors stale.
  auto digest = core::digest(*text);
  if (!digest) return failure("source_unavailable");
  std::uint64_t offset = 0;
  if (request.is_object()) {
    if (auto cursor = request.find("cursor"); cursor != request.end() && cursor->is_string()) {
      auto parsed = core::parse_json(cursor->get_ref<const std::string&>());
      if (!parsed || !parsed->is_object()) return failure("source_stale");
      auto revision = parsed->find("revision");
      // Checked before the offset is used, since an offset means nothing in a different listing.
      if (revision == parsed->end() || !revision->is_string() || *revision != *digest)
        return failure("source_stale");
      auto at = parsed->find("offset");
      // Capping the offset at kMaxItems also keeps offset + kPageSize from overflowing below.
      if (at == parsed->end() || !at->is_number_unsigned() || at->get<std::uint64_t>() > kMaxItems)
        return failure("scope_denied");
      offset = at->get<std::uint64_t>();
      if (offset > walk.items.size()) return failure("source_stale");
    }
  }
  Json page = Json::array();
  const std::size_t end = std::min<std::size_t>(walk.items.size(), offset + kPageSize);
  for (std::size_t i = offset; i < end; ++i) page.push_back(walk.items[i]);
  Json next = nullptr;
  if (offset + kPageSize < walk.items.size()) next = cursor_text(offset + kPageSize, *digest);
  // True on each page that has a successor, and also on the last page when the walk itself was cut
  // short.
  const bool truncated = walk.truncated || !next.is_null();
  return Json{{"nextCursor", next}, {"objects", page}, {"truncated", truncated}};
}

// Checks the identity, reads the document, then checks folder and revision against what was read.
// No bytes are returned unless all the checks pass.
Result<Json> read_object(kb::DocumentStore& store, const std::string& recent_id,
                         const Json& request, const std::optional<std::string>& folder) {
  if (!request.is_object()) return failure("scope_denied");
  auto identity = request.find("identity");
  if (identity == request.end() || !identity->is_object()) return failure("scope_denied");
  // A field that is missing or not a string gives null. The pointers refer into the request, which
  // outlives their use here.
  const auto text = [&](const char* key) -> const std::string* {
    auto it = identity->find(key);
    return it != identity->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* owner = text("ownerRef");
  const std::string* root = text("rootRef");
  const std::string* kind = text("kind");
  const std::string* object = text("objectRef");
  if (!owner || *owner != "knowledge" || !root || *root != recent_id || !kind ||
      *kind != "document" || !object)
    return failure("scope_denied");
  // The folder check needs the document's path, which comes with the content, so the read has to
  // come first.
  auto content = store.read_bytes_bounded(*object, kReadBudget);
  if (!content) return failure("source_unavailable");
  if (folder) {
    std::string prefix = *folder;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    // The closing slash makes the match end at a folder boundary: "notes/" accepts "notes/a.md"
    // but not "notes-old/a.md".
    prefix += "/";
    if (!content->rel_path.starts_with(prefix)) return failure("scope_denied");
  }
  // A missing or null revision counts as stale, just as a different one does.
  auto revision = request.find("revision");
  if (revision == request.end() || !revision->is_string() || *revision != content->revision_hint)
    return failure("source_stale");
  return Json{{"binary", {{"bytes", bytes_json(content->bytes)}, {"name", content->rel_path}}},
              {"complete", true},
              {"identity", *identity},
              {"sourceRevision", content->revision_hint}};
}

}  // namespace

// A draft id is accepted without a store lookup, though the vault itself must still open. A folder
// exists if it can be listed, and a vault id must equal the recent id the call was made with. Any
// other kind is refused.
core::Status<std::string> identity(OpenVaults& vaults, const std::string& recent_id,
                                   const std::string& id, const std::string& kind) {
  auto outcome = vaults.with_store(recent_id, [&](kb::DocumentStore& store) -> Result<bool> {
    if (kind == "document") {
      if (draft_id(id)) return true;
      return store.holds(id) ? Result<bool>(true) : failure("source_unavailable");
    }
    if (kind == "folder") {
      return store.list(id.empty() ? std::nullopt : std::optional<std::string_view>(id))
                 ? Result<bool>(true)
                 : failure("source_unavailable");
    }
    if (kind == "vault") return id == recent_id ? Result<bool>(true) : failure("scope_denied");
    return failure("scope_denied");
  });
  auto flat = flatten(std::move(outcome));
  if (!flat) return std::unexpected(flat.error());
  return {};
}

Result<Json> document(OpenVaults& vaults, const std::string& recent_id,
                      const std::string& stable_id) {
  return flatten(vaults.with_store(recent_id, [&](kb::DocumentStore& store) -> Result<Json> {
    auto content = store.read_bytes_bounded(stable_id, kReadBudget);
    if (!content) return failure("source_unavailable");
    return Json{{"binary", {{"bytes", bytes_json(content->bytes)}, {"name", content->rel_path}}},
                {"complete", true}};
  }));
}

Result<std::string> file_name(OpenVaults& vaults, const std::string& recent_id,
                              const std::string& id) {
  // Drafts get a fixed Markdown name and return before the store lock is taken.
  if (draft_id(id)) return std::string("draft.md");
  return flatten(vaults.with_store(recent_id, [&](kb::DocumentStore& store) -> Result<std::string> {
    auto name = store.document_name(id);
    if (!name) return failure("source_unavailable");
    return *name;
  }));
}

Result<std::string> revision(OpenVaults& vaults, const std::string& recent_id,
                             const std::string& stable_id) {
  // The lambda returns the store's own result, so there is only one layer to unwrap and flatten is
  // not needed.
  auto revision = vaults.with_store(
      recent_id, [&](kb::DocumentStore& store) { return store.document_revision(stable_id); });
  if (!revision) return failure("source_unavailable");
  return std::move(*revision);
}

Result<Json> scope(OpenVaults& vaults, const std::string& recent_id, const std::string& operation,
                   const Json& request, const std::optional<std::string>& folder) {
  // One lock covers the whole operation, so the walk, digest and page come from a single hold of
  // the store. An unknown operation is refused.
  return flatten(vaults.with_store(recent_id, [&](kb::DocumentStore& store) -> Result<Json> {
    if (operation == "enumerate") return enumerate(store, recent_id, request, folder);
    if (operation == "readObject") return read_object(store, recent_id, request, folder);
    return failure("scope_denied");
  }));
}

}  // namespace ostrel::desktop::knowledge::vault_context
