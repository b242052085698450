#pragma once
// The editor's material gathered from the whole vault: each note's raw
// front matter and inline #tags, the notes that relations may point to with
// their texts and references, and the identity and content hash of chosen
// relation targets. Read-only on documents; observing targets may issue
// identities (and so write the registry).
//
// The vault walk is breadth-first from the root through the store's
// filtered listing, skips links and folders that begin with "." or are
// named node_modules or target (any ASCII case), and stops at 200,000
// entries or 128 MiB of text, which the answer tells. A folder below the
// root or a note that cannot be read is counted, never fatal.
//
// The caller holds the vault's store lock.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb {
class DocumentStore;
}

namespace ostrel::kb::editor_catalog {

inline constexpr std::uint64_t kWalkEntryBudget = 200'000;
inline constexpr std::uint64_t kWalkTextBudget = 128ull * 1024 * 1024;
inline constexpr std::size_t kFrontMatterBudget = 65'536;
inline constexpr std::size_t kObservePathBudget = 200'000;
inline constexpr std::uint64_t kTargetBudget = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kBatchBudget = 128ull * 1024 * 1024;
inline constexpr std::size_t kTagMaxChars = 100;

inline constexpr std::string_view kUnsupportedTarget =
    "unsupported relation target or batch budget";
inline constexpr std::string_view kBatchOverBudget = "relation observation byte budget exceeded";

struct EditorCatalogRow {
  std::string rel_path;
  std::string name;
  std::optional<std::string> frontmatter;
  std::vector<std::string> inline_tags;

  friend bool operator==(const EditorCatalogRow&, const EditorCatalogRow&) = default;
  core::OrderedJson to_json() const;
};

struct EditorCatalogProjection {
  std::vector<EditorCatalogRow> documents;
  std::uint64_t scanned_documents = 0;
  std::uint64_t unreadable_documents = 0;
  bool truncated = false;

  friend bool operator==(const EditorCatalogProjection&, const EditorCatalogProjection&) = default;
  core::OrderedJson to_json() const;
};

struct EditorRelationDocument {
  std::string rel_path;
  std::string text;
  std::optional<VaultDocumentObjectRefV1> object_ref;
  std::string source_hash;
};

struct EditorRelationDocuments {
  std::vector<EditorRelationDocument> documents;
  bool complete = true;
  std::uint64_t unreadable_documents = 0;
  core::OrderedJson to_json() const;
};

struct EditorObservedTarget {
  std::string rel_path;
  VaultDocumentObjectRefV1 object_ref;
  std::string source_hash;
  core::OrderedJson to_json() const;
};
core::OrderedJson to_json(const std::vector<EditorObservedTarget>& targets);

// ".md" or ".markdown", any case.
bool is_note_file(std::string_view name);
// ".pdf", ".docx", ".xlsx" or ".pptx", any case.
bool is_relation_material(std::string_view name);

// A note split at its front matter: the text between a first line that
// trims to "---" and the next such line, and the body after it; without a
// closing line there is none and the body is the whole text. Leading
// U+FEFF characters are dropped first.
struct SplitNote {
  std::optional<std::string_view> front_matter;
  std::string_view body;
};
SplitNote split_front_matter(std::string_view text);

// The inline tags of Markdown text, without "#", byte-sorted, unique:
// fenced blocks, inline code and escaped characters hold none.
std::vector<std::string> inline_tags(std::string_view markdown);

// The catalog row of one note's text (front matter over budget: none).
std::optional<EditorCatalogRow> catalog_row(std::string rel_path, std::string name,
                                            std::string_view text);

StoreResult<EditorCatalogProjection> editor_catalog_options(DocumentStore& store, bool md_only,
                                                            bool include_reading);
StoreResult<std::vector<EditorObservedTarget>> observe_relation_targets(
    DocumentStore& store, std::span<const std::string> paths);
StoreResult<EditorRelationDocuments> editor_relation_documents(DocumentStore& store);

// The catalog kept between saves: built by one walk, then brought up to
// date for the paths a save, creation or removal touched, without walking
// again. A walk that stopped at a budget is repeated whole instead.
class CatalogIndex {
 public:
  static StoreResult<CatalogIndex> build(DocumentStore& store, bool md_only, bool include_reading);
  // `told` holds the texts the store's listeners were handed for some of
  // the paths: those are not read again.
  StoreStatus update(DocumentStore& store, std::span<const std::string> rel_paths,
                     const std::map<std::string, std::string, std::less<>>& told = {});
  EditorCatalogProjection projection() const;

 private:
  struct Entry {
    std::optional<EditorCatalogRow> row;  // none: counted unreadable
  };
  bool md_only_ = false;
  bool include_reading_ = false;
  bool truncated_ = false;
  std::uint64_t folder_failures_ = 0;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace ostrel::kb::editor_catalog
