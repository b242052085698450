#pragma once
// The full-text engine behind a vault's search index, as a small port: one
// stored document per file with four plain fields and three n-gram fields,
// exact deletion by relPath, "all grams present" candidate queries, and
// transactions. The index logic never sees the engine's own types.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.hpp"

namespace ostrel::retrieval {

struct EngineError {
  enum class Kind { Io, InvalidArgument, Schema, Internal };
  Kind kind = Kind::Internal;
  std::string message;
};
template <class T>
using EngineResult = core::Result<T, EngineError>;
using EngineStatus = core::Status<EngineError>;

// The schema's fields, in schema order.
enum class SchemaField : std::uint8_t {
  StableId,
  RelPath,
  Name,
  Body,
  NameSearch,
  PathSearch,
  BodySearch
};
inline constexpr std::string_view kSchemaFieldNames[] = {
    "stable_id", "rel_path", "name", "body", "name_search", "path_search", "body_search"};

// One document as added: the four stored values and the three n-gram values.
struct EngineDocument {
  std::string stable_id;
  std::string rel_path;
  std::string name;
  std::string body;
  std::string name_search;
  std::string path_search;
  std::string body_search;
};

// The stored values of one document; a value the engine lacks is none.
struct StoredFields {
  std::optional<std::string> stable_id;
  std::optional<std::string> rel_path;
  std::optional<std::string> name;
  std::optional<std::string> body;
};

using DocId = std::int64_t;

// One write transaction. Nothing of it is visible until commit; dropping an
// uncommitted writer rolls it back.
class EngineWriter {
 public:
  virtual ~EngineWriter() = default;
  virtual EngineStatus delete_rel_path(std::string_view rel_path) = 0;
  virtual EngineStatus add(const EngineDocument& document) = 0;
  // The documents in order, as add would; an engine may prepare them on
  // several threads first.
  virtual EngineStatus add_all(std::span<const EngineDocument> documents) {
    for (const auto& document : documents) OSTREL_TRY_VOID(add(document));
    return {};
  }
  // Moves every document stored at `from` to `to` under its id: its name
  // and parent path become those of `to`, its identity and text stay, and
  // only what changed is indexed again. False, with nothing changed, when
  // nothing is stored at `from` or the engine cannot keep a document's id.
  virtual EngineResult<bool> move_rel_path(std::string_view /*from*/, std::string_view /*to*/) {
    return false;
  }
  // The id the last add of this transaction gave its document, when the
  // engine tells.
  virtual std::optional<DocId> last_added() const { return std::nullopt; }
  // The ids the last add_all gave its documents, in order, when the engine
  // tells; empty otherwise.
  virtual std::span<const DocId> last_added_all() const { return {}; }
  virtual EngineStatus commit() = 0;
  virtual EngineStatus rollback() = 0;
};

class EngineIndex {
 public:
  virtual ~EngineIndex() = default;
  // The names of the schema fields the stored index has, in schema order.
  virtual EngineResult<std::vector<std::string>> field_names() = 0;
  virtual EngineResult<std::uint64_t> document_count() = 0;
  virtual EngineResult<std::vector<DocId>> all_documents(std::uint64_t limit) = 0;
  // Documents whose n-gram field holds every gram.
  virtual EngineResult<std::vector<DocId>> match_all(SchemaField field,
                                                     std::span<const std::string> grams,
                                                     std::uint64_t limit) = 0;
  virtual EngineResult<StoredFields> fetch(DocId id) = 0;
  // The stored values of the first document at `rel_path`; none when no
  // document is stored there.
  virtual EngineResult<std::optional<StoredFields>> stored_at(std::string_view rel_path) = 0;
  // Every stored document in id order, read in one pass; stops early when
  // `each` answers false.
  virtual EngineStatus each_document(const std::function<bool(DocId, StoredFields&&)>& each) = 0;
  // The same for the ids in [first, last], read on a connection of the
  // call's own, so that several calls may run on threads at once while
  // nothing writes through this handle.
  virtual EngineStatus each_document_between(
      DocId first, DocId last, const std::function<bool(DocId, StoredFields&&)>& each) = 0;
  // The lowest and the highest stored id; none when nothing is stored.
  virtual EngineResult<std::optional<std::pair<DocId, DocId>>> id_bounds() = 0;
  // Changes whenever a connection (another process's among them) commits a
  // change of the stored documents: reads on separate connections saw one
  // state of them when it is the same before and after them. The engine's
  // own upkeep of its structures may move it too, or leave it.
  virtual EngineResult<std::int64_t> data_version() = 0;
  // Names the committed state of the stored files: every commit, of any
  // connection or process, changes it, and it reads nothing of the index's
  // contents. Empty when the engine cannot tell: nothing derived from the
  // contents is then kept beside the index.
  virtual EngineResult<std::string> stored_state() { return std::string(); }
  // The relPath of every stored document, in no particular order; reads no
  // stored text.
  virtual EngineResult<std::vector<std::string>> rel_paths() = 0;
  // One indexing thread and a 50,000,000-byte budget are asked of every
  // writer; an engine without such settings ignores them.
  virtual EngineResult<std::unique_ptr<EngineWriter>> writer() = 0;
  // Makes the last commit visible to the reader.
  virtual EngineStatus reload() = 0;
};

class SearchEngine {
 public:
  virtual ~SearchEngine() = default;
  // A new, empty index in an existing, empty directory.
  virtual EngineResult<std::unique_ptr<EngineIndex>> create(const std::filesystem::path& dir) = 0;
  // The index stored in `dir`; never creates one.
  virtual EngineResult<std::unique_ptr<EngineIndex>> open(const std::filesystem::path& dir) = 0;
};

}  // namespace ostrel::retrieval
