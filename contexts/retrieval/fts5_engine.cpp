#include "contexts/retrieval/fts5_engine.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "contexts/retrieval/document_match.hpp"
#include "contexts/retrieval/fts5_maintenance.hpp"
#include "contexts/retrieval/ngram.hpp"
#include "platform/core/parallel_for.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::retrieval {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE documents(
  id INTEGER PRIMARY KEY,
  stable_id TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  name TEXT NOT NULL,
  body TEXT NOT NULL,
  name_src TEXT,
  path_src TEXT,
  body_src TEXT
);
CREATE INDEX documents_rel_path ON documents(rel_path);
CREATE VIRTUAL TABLE name_search USING fts5(v, content='', detail=none, tokenize="'ostrel-ngram'");
CREATE VIRTUAL TABLE path_search USING fts5(v, content='', detail=none, tokenize="'ostrel-ngram'");
CREATE VIRTUAL TABLE body_search USING fts5(v, content='', detail=none, tokenize="'ostrel-ngram'");
CREATE TABLE index_state(content_version INTEGER NOT NULL);
INSERT INTO index_state VALUES(0);
)sql";

EngineError engine_error(const core::SqliteError& e) {
  return EngineError{EngineError::Kind::Internal, core::describe(e)};
}

// ---- The tokenizer -------------------------------------------------------------

int tokenizer_create(void*, const char**, int, Fts5Tokenizer** out) {
  static int instance = 0;
  *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
  return SQLITE_OK;
}

void tokenizer_delete(Fts5Tokenizer*) {}

// The grams of values about to be inserted on this thread, made ahead on
// several threads; a value the tokenizer is given is looked up by its bytes.
struct PreparedValue {
  std::string_view value;
  const IndexGrams* grams = nullptr;
};
thread_local std::span<const PreparedValue> prepared_values;

const IndexGrams* prepared_grams_of(std::string_view value) {
  for (const auto& p : prepared_values) {
    if (p.value.size() == value.size() &&
        std::memcmp(p.value.data(), value.data(), value.size()) == 0)
      return p.grams;
  }
  return nullptr;
}

// Documents give their grams; a query string is already one gram, quoted
// by us, and is passed through whole: detail=none refuses phrases.
int tokenizer_tokenize(Fts5Tokenizer*, void* ctx, int flags, const char* text, int length,
                       int (*token)(void*, int, const char*, int, int, int)) {
  if (length <= 0) return SQLITE_OK;
  if (flags & FTS5_TOKENIZE_QUERY) return token(ctx, 0, text, length, 0, length);
  std::string_view value(text, static_cast<std::size_t>(length));
  thread_local IndexGrams made;
  const IndexGrams* grams = prepared_grams_of(value);
  if (!grams) {
    index_grams_into(value, made);
    grams = &made;
  }
  for (auto gram : grams->grams) {
    int rc = token(ctx, 0, gram.data(), static_cast<int>(gram.size()), 0, length);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

EngineStatus register_tokenizer(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) {
    return core::fail(
        EngineError{EngineError::Kind::InvalidArgument,
                    fmt::format("full-text engine unavailable: {}", sqlite3_errmsg(db))});
  }
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (!api || api->iVersion < 2) {
    return core::fail(
        EngineError{EngineError::Kind::InvalidArgument, "full-text engine unavailable"});
  }
  static fts5_tokenizer tokenizer = {tokenizer_create, tokenizer_delete, tokenizer_tokenize};
  std::string name(kNgramTokenizer);
  if (api->xCreateTokenizer(api, name.c_str(), nullptr, &tokenizer, nullptr) != SQLITE_OK) {
    return core::fail(
        EngineError{EngineError::Kind::InvalidArgument,
                    fmt::format("cannot register tokenizer: {}", sqlite3_errmsg(db))});
  }
  return {};
}

// `"g1" "g2" ...`: every gram a required term, quotes doubled inside.
std::string match_expression(std::span<const std::string> grams) {
  std::string out;
  for (const auto& gram : grams) {
    if (!out.empty()) out.push_back(' ');
    out.push_back('"');
    for (char c : gram) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

constexpr std::string_view kInsertGrams[] = {"INSERT INTO name_search(rowid, v) VALUES(?1, ?2)",
                                             "INSERT INTO path_search(rowid, v) VALUES(?1, ?2)",
                                             "INSERT INTO body_search(rowid, v) VALUES(?1, ?2)"};
constexpr std::string_view kDeleteGrams[] = {
    "INSERT INTO name_search(name_search, rowid, v) VALUES('delete', ?1, ?2)",
    "INSERT INTO path_search(path_search, rowid, v) VALUES('delete', ?1, ?2)",
    "INSERT INTO body_search(body_search, rowid, v) VALUES('delete', ?1, ?2)"};
constexpr std::string_view kMatch[] = {
    "SELECT rowid FROM name_search WHERE name_search MATCH ?1 LIMIT ?2",
    "SELECT rowid FROM path_search WHERE path_search MATCH ?1 LIMIT ?2",
    "SELECT rowid FROM body_search WHERE body_search MATCH ?1 LIMIT ?2"};

// A new index is filled in one transaction. FTS5 writes its pending terms
// out as a segment whenever they pass its hash size (1 MiB by default), and
// merges those segments as they pile up: at a whole vault that writes the
// index several times over. The first transaction of a created index keeps
// 50,000,000 bytes of terms in memory instead.
constexpr const char* kBulkLoadHashSize[] = {
    "INSERT INTO name_search(name_search, rank) VALUES('hashsize', 50000000)",
    "INSERT INTO path_search(path_search, rank) VALUES('hashsize', 50000000)",
    "INSERT INTO body_search(body_search, rank) VALUES('hashsize', 50000000)"};
constexpr const char* kBulkLoadDone[] = {"DELETE FROM name_search_config WHERE k = 'hashsize'",
                                         "DELETE FROM path_search_config WHERE k = 'hashsize'",
                                         "DELETE FROM body_search_config WHERE k = 'hashsize'"};

// The index is a cache that can always be rebuilt, and a commit lost to a
// power failure leaves a document changed since the last rebuild, which
// makes the next start rebuild: a commit need not wait for the disk. In WAL
// mode this still never leaves a damaged database. No commit checkpoints
// the log: the upkeep does, after the commit.
EngineStatus relax_durability(core::Database& db) {
  if (auto s = db.exec("PRAGMA synchronous=NORMAL"); !s) return core::fail(engine_error(s.error()));
  if (auto s = db.exec("PRAGMA wal_autocheckpoint=0"); !s)
    return core::fail(engine_error(s.error()));
  return {};
}

bool has_content_version(core::Database& db) {
  auto st = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'index_state'");
  if (!st) return false;
  auto row = st->step();
  return row && *row;
}

EngineResult<core::Database> open_upkeep_connection(const std::filesystem::path& path) {
  auto db = core::Database::open(path.string(), {.create = false});
  if (!db) return core::fail(engine_error(db.error()));
  OSTREL_TRY_VOID(register_tokenizer(db->handle()));
  OSTREL_TRY_VOID(relax_durability(*db));
  return std::move(*db);
}

class Fts5Index;

class Fts5Writer final : public EngineWriter {
 public:
  Fts5Writer(core::Database& db, const EngineStepProbe& probe, bool& bulk_load,
             std::uint64_t& changes, Fts5Maintenance& upkeep, bool& configured, bool versioned)
      : db_(db),
        probe_(probe),
        bulk_load_(bulk_load),
        changes_(changes),
        upkeep_(upkeep),
        configured_(configured),
        versioned_(versioned) {}
  ~Fts5Writer() override {
    ++changes_;
    if (open_) (void)db_.exec("ROLLBACK");
  }

  EngineStatus begin() {
    OSTREL_TRY_VOID(step("begin"));
    turn_.emplace(upkeep_);
    OSTREL_TRY_VOID(run("BEGIN IMMEDIATE"));
    open_ = true;
    if (!configured_) OSTREL_TRY_VOID(leave_merges_to_upkeep(db_));
    if (bulk_load_) {
      for (auto sql : kBulkLoadHashSize) {
        if (auto s = db_.exec(sql); !s) return core::fail(engine_error(s.error()));
      }
    }
    return {};
  }

  EngineStatus delete_rel_path(std::string_view rel_path) override {
    OSTREL_TRY_VOID(step("delete"));
    wrote_ = true;
    auto* select =
        OSTREL_TRY(sql("SELECT id, name, rel_path, body, name_src, path_src, body_src FROM "
                       "documents WHERE rel_path = ?1"));
    OSTREL_TRY_VOID(bind(select->bind(1, rel_path)));
    struct Old {
      std::int64_t id;
      std::string values[3];
    };
    std::vector<Old> old;
    while (true) {
      auto row = select->step();
      if (!row) return core::fail(engine_error(row.error()));
      if (!*row) break;
      Old o{select->column_int64(0), {}};
      std::string rel = select->column_text(2);
      o.values[0] = select->column_is_null(4) ? select->column_text(1) : select->column_text(4);
      o.values[1] =
          select->column_is_null(5) ? std::string(parent_path_of(rel)) : select->column_text(5);
      o.values[2] = select->column_is_null(6) ? select->column_text(3) : select->column_text(6);
      old.push_back(std::move(o));
    }
    select->reset();
    for (const auto& o : old) {
      for (int f = 0; f < 3; ++f) OSTREL_TRY_VOID(run(kDeleteGrams[f], o.id, o.values[f]));
      auto* del = OSTREL_TRY(sql("DELETE FROM documents WHERE id = ?1"));
      OSTREL_TRY_VOID(bind(del->bind(1, o.id)));
      if (auto s = del->run(); !s) return core::fail(engine_error(s.error()));
    }
    return {};
  }

  EngineResult<bool> move_rel_path(std::string_view from, std::string_view to) override {
    OSTREL_TRY_VOID(step("move"));
    wrote_ = true;
    // Every row found is at `from`: its path is not read back. A row whose
    // values are stored apart from the fields is not re-derived here.
    auto* select =
        OSTREL_TRY(sql("SELECT id, name, name_src IS NULL AND path_src IS NULL FROM documents "
                       "WHERE rel_path = ?1"));
    OSTREL_TRY_VOID(bind(select->bind(1, from)));
    struct Old {
      std::int64_t id;
      std::string name;
    };
    std::vector<Old> old;
    bool derived = true;
    while (true) {
      auto row = select->step();
      if (!row) return core::fail(engine_error(row.error()));
      if (!*row) break;
      derived = derived && select->column_int64(2) != 0;
      old.push_back(Old{select->column_int64(0), select->column_text(1)});
    }
    select->reset();
    if (old.empty() || !derived) return false;
    const std::string name(name_of(to));
    const std::string parent(parent_path_of(to));
    const std::string old_parent(parent_path_of(from));
    for (const auto& o : old) {
      // The body's grams, by far the most, stay as they are.
      if (o.name != name) {
        OSTREL_TRY_VOID(run(kDeleteGrams[0], o.id, o.name));
        OSTREL_TRY_VOID(run(kInsertGrams[0], o.id, name));
      }
      if (old_parent != parent) {
        OSTREL_TRY_VOID(run(kDeleteGrams[1], o.id, old_parent));
        OSTREL_TRY_VOID(run(kInsertGrams[1], o.id, parent));
      }
      auto* update = OSTREL_TRY(sql("UPDATE documents SET rel_path = ?2, name = ?3 WHERE id = ?1"));
      OSTREL_TRY_VOID(bind(update->bind_all(o.id, to, name)));
      if (auto s = update->run(); !s) return core::fail(engine_error(s.error()));
    }
    return true;
  }

  EngineStatus add(const EngineDocument& d) override {
    OSTREL_TRY_VOID(step("add"));
    wrote_ = true;
    auto* insert = OSTREL_TRY(
        sql("INSERT INTO documents(stable_id, rel_path, name, body, name_src, path_src, body_src) "
            "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    // The n-gram values are kept only where they differ from what a stored
    // field gives, since a contentless table needs them again to delete.
    auto differs = [](const std::string& value, std::string_view derived) {
      return value == derived ? std::optional<std::string>() : std::optional<std::string>(value);
    };
    OSTREL_TRY_VOID(bind(insert->bind_all(
        d.stable_id, d.rel_path, d.name, d.body, differs(d.name_search, d.name),
        differs(d.path_search, parent_path_of(d.rel_path)), differs(d.body_search, d.body))));
    if (auto s = insert->run(); !s) return core::fail(engine_error(s.error()));
    std::int64_t id = db_.last_insert_rowid();
    last_added_.reset();
    OSTREL_TRY_VOID(run(kInsertGrams[0], id, d.name_search));
    OSTREL_TRY_VOID(run(kInsertGrams[1], id, d.path_search));
    OSTREL_TRY_VOID(run(kInsertGrams[2], id, d.body_search));
    last_added_ = id;
    return {};
  }

  std::optional<DocId> last_added() const override { return last_added_; }

  EngineStatus add_all(std::span<const EngineDocument> documents) override {
    // The grams of the three n-gram values are made on other threads, chunk
    // by chunk in document order, while this one inserts the documents
    // whose grams are ready: the inserts, which only this thread can do,
    // need not wait for the whole batch.
    constexpr std::size_t kValues = 3;
    constexpr std::size_t kPerChunk = 16;
    added_all_.clear();
    added_all_.reserve(documents.size());
    const std::size_t chunks = (documents.size() + kPerChunk - 1) / kPerChunk;
    std::vector<IndexGrams> grams(documents.size() * kValues);
    std::vector<std::atomic<bool>> made(chunks);
    auto values_of = [](const EngineDocument& d) {
      return std::array<std::string_view, kValues>{d.name_search, d.path_search, d.body_search};
    };
    auto make = [&](std::size_t begin, std::size_t end, std::size_t) {
      for (std::size_t i = begin; i < end; ++i) {
        auto values = values_of(documents[i]);
        for (std::size_t v = 0; v < kValues; ++v) {
          index_grams_into(values[v], grams[i * kValues + v]);
        }
      }
      made[begin / kPerChunk].store(true, std::memory_order_release);
      made[begin / kPerChunk].notify_one();
    };
    const std::size_t makers = std::max<std::size_t>(core::parallel_workers() - 1, 1);
    std::thread maker;
    try {
      maker = std::thread([&] { core::parallel_for(documents.size(), kPerChunk, makers, make); });
    } catch (const std::system_error&) {
      core::parallel_for(documents.size(), kPerChunk, core::parallel_workers(), make);
    }
    struct Finish {
      std::thread& maker;
      ~Finish() {
        prepared_values = {};
        if (maker.joinable()) maker.join();
      }
    } finish{maker};
    std::array<PreparedValue, kValues> prepared;
    for (std::size_t i = 0; i < documents.size(); ++i) {
      if (i % kPerChunk == 0) made[i / kPerChunk].wait(false, std::memory_order_acquire);
      auto values = values_of(documents[i]);
      for (std::size_t v = 0; v < kValues; ++v) {
        prepared[v] = PreparedValue{values[v], &grams[i * kValues + v]};
      }
      prepared_values = prepared;
      OSTREL_TRY_VOID(add(documents[i]));
      added_all_.push_back(*last_added_);
    }
    return {};
  }

  std::span<const DocId> last_added_all() const override { return added_all_; }

  EngineStatus commit() override {
    OSTREL_TRY_VOID(step("commit"));
    if (bulk_load_) {
      // The setting served this transaction only: the committed tables
      // carry the configuration every other write of them has.
      for (auto sql : kBulkLoadDone) {
        if (auto s = db_.exec(sql); !s) return core::fail(engine_error(s.error()));
      }
    }
    // Last, and not by a trigger: a statement that fires one opens a
    // savepoint, and each savepoint makes FTS5 write out its pending terms
    // as a segment of their own.
    if (versioned_ && wrote_) {
      OSTREL_TRY_VOID(run("UPDATE index_state SET content_version = content_version + 1"));
    }
    OSTREL_TRY_VOID(run("COMMIT"));
    open_ = false;
    bulk_load_ = false;
    configured_ = true;
    turn_.reset();
    upkeep_.request();
    return {};
  }

  EngineStatus rollback() override {
    ++changes_;
    if (!open_) return {};
    open_ = false;
    bulk_load_ = false;
    if (auto s = db_.exec("ROLLBACK"); !s) return core::fail(engine_error(s.error()));
    return {};
  }

 private:
  EngineStatus step(std::string_view name) {
    ++changes_;
    if (probe_) return probe_(name);
    return {};
  }
  EngineResult<core::Statement*> sql(std::string_view text) {
    auto s = db_.cached(text);
    if (!s) return core::fail(engine_error(s.error()));
    return *s;
  }
  static EngineStatus bind(const core::Status<core::SqliteError>& s) {
    if (!s) return core::fail(engine_error(s.error()));
    return {};
  }
  // Fixed SQL that every transaction runs, prepared once.
  EngineStatus run(std::string_view text) {
    auto* st = OSTREL_TRY(sql(text));
    if (auto s = st->run(); !s) return core::fail(engine_error(s.error()));
    return {};
  }
  EngineStatus run(std::string_view text, std::int64_t id, const std::string& value) {
    auto* st = OSTREL_TRY(sql(text));
    OSTREL_TRY_VOID(bind(st->bind_all(id, value)));
    if (auto s = st->run(); !s) return core::fail(engine_error(s.error()));
    return {};
  }

  core::Database& db_;
  const EngineStepProbe& probe_;
  bool& bulk_load_;
  std::uint64_t& changes_;
  Fts5Maintenance& upkeep_;
  std::optional<DocId> last_added_;
  std::vector<DocId> added_all_;
  // Whether the tables leave their merges to the upkeep, as set by this
  // handle's first committed writer.
  bool& configured_;
  // Whether the index keeps a version of its documents (index_state).
  bool versioned_;
  bool open_ = false;
  bool wrote_ = false;
  // From BEGIN until the writer ends, after its ROLLBACK.
  std::optional<Fts5Maintenance::Turn> turn_;
};

class Fts5Index final : public EngineIndex {
 public:
  Fts5Index(core::Database db, EngineStepProbe probe, std::filesystem::path path,
            bool bulk_load = false)
      : db_(std::move(db)),
        probe_(std::move(probe)),
        path_(std::move(path)),
        bulk_load_(bulk_load),
        versioned_(has_content_version(db_)) {}

  EngineResult<std::vector<std::string>> field_names() override {
    std::vector<std::string> out;
    auto* columns = OSTREL_TRY(sql("SELECT name FROM pragma_table_info('documents')"));
    std::vector<std::string> present;
    while (true) {
      auto row = columns->step();
      if (!row) return core::fail(engine_error(row.error()));
      if (!*row) break;
      present.push_back(columns->column_text(0));
    }
    columns->reset();
    auto* tables = OSTREL_TRY(sql("SELECT name FROM sqlite_master WHERE type = 'table'"));
    while (true) {
      auto row = tables->step();
      if (!row) return core::fail(engine_error(row.error()));
      if (!*row) break;
      present.push_back(tables->column_text(0));
    }
    tables->reset();
    for (auto name : kSchemaFieldNames) {
      if (std::find(present.begin(), present.end(), name) != present.end()) out.emplace_back(name);
    }
    return out;
  }

  // Counting reads a whole index, and every query asks: the count is kept
  // while no writer of this handle ran and no other connection committed.
  EngineResult<std::uint64_t> document_count() override {
    const std::int64_t version = OSTREL_TRY(data_version());
    if (counted_ && counted_->version == version && counted_->changes == changes_) {
      return counted_->documents;
    }
    auto* count = OSTREL_TRY(sql("SELECT count(*) FROM documents"));
    auto row = count->step();
    if (!row) {
      count->reset();
      return core::fail(engine_error(row.error()));
    }
    auto n = static_cast<std::uint64_t>(count->column_int64(0));
    count->reset();
    counted_ = Counted{version, changes_, n};
    return n;
  }

  EngineResult<std::vector<DocId>> all_documents(std::uint64_t limit) override {
    auto* all = OSTREL_TRY(sql("SELECT id FROM documents ORDER BY id LIMIT ?1"));
    return ids(*all, [&] { return all->bind(1, static_cast<std::int64_t>(limit)); });
  }

  EngineResult<std::vector<DocId>> match_all(SchemaField field, std::span<const std::string> grams,
                                             std::uint64_t limit) override {
    auto f = static_cast<int>(field) - static_cast<int>(SchemaField::NameSearch);
    if (f < 0 || f > 2 || grams.empty()) {
      return core::fail(EngineError{EngineError::Kind::InvalidArgument, "not an n-gram query"});
    }
    auto* match = OSTREL_TRY(sql(kMatch[f]));
    std::string expression = match_expression(grams);
    return ids(*match,
               [&] { return match->bind_all(expression, static_cast<std::int64_t>(limit)); });
  }

  EngineResult<StoredFields> fetch(DocId id) override {
    auto* get =
        OSTREL_TRY(sql("SELECT stable_id, rel_path, name, body FROM documents WHERE id = ?1"));
    if (auto s = get->bind(1, id); !s) return core::fail(engine_error(s.error()));
    auto row = get->step();
    if (!row) {
      get->reset();
      return core::fail(engine_error(row.error()));
    }
    if (!*row) {
      get->reset();
      return core::fail(
          EngineError{EngineError::Kind::Internal, fmt::format("no document {}", id)});
    }
    StoredFields out{get->column_optional_text(0), get->column_optional_text(1),
                     get->column_optional_text(2), get->column_optional_text(3)};
    get->reset();
    return out;
  }

  EngineResult<std::optional<StoredFields>> stored_at(std::string_view rel_path) override {
    auto* get =
        OSTREL_TRY(sql("SELECT stable_id, rel_path, name, body FROM documents WHERE rel_path = ?1 "
                       "ORDER BY id LIMIT 1"));
    if (auto s = get->bind(1, rel_path); !s) return core::fail(engine_error(s.error()));
    auto row = get->step();
    if (!row || !*row) {
      get->reset();
      if (!row) return core::fail(engine_error(row.error()));
      return std::optional<StoredFields>();
    }
    StoredFields out{get->column_optional_text(0), get->column_optional_text(1),
                     get->column_optional_text(2), get->column_optional_text(3)};
    get->reset();
    return std::optional<StoredFields>(std::move(out));
  }

  EngineStatus each_document(const std::function<bool(DocId, StoredFields&&)>& each) override {
    auto* all =
        OSTREL_TRY(sql("SELECT id, stable_id, rel_path, name, body FROM documents ORDER BY id"));
    while (true) {
      auto row = all->step();
      if (!row) {
        all->reset();
        return core::fail(engine_error(row.error()));
      }
      if (!*row) break;
      StoredFields fields{all->column_optional_text(1), all->column_optional_text(2),
                          all->column_optional_text(3), all->column_optional_text(4)};
      if (!each(all->column_int64(0), std::move(fields))) break;
    }
    all->reset();
    return {};
  }

  EngineStatus each_document_between(
      DocId first, DocId last, const std::function<bool(DocId, StoredFields&&)>& each) override {
    auto db = core::Database::open(path_.string(), {.create = false, .read_only = true});
    if (!db) return core::fail(engine_error(db.error()));
    auto range = db->prepare(
        "SELECT id, stable_id, rel_path, name, body FROM documents WHERE id BETWEEN ?1 AND ?2 "
        "ORDER BY id");
    if (!range) return core::fail(engine_error(range.error()));
    if (auto s = range->bind_all(first, last); !s) return core::fail(engine_error(s.error()));
    while (true) {
      auto row = range->step();
      if (!row) return core::fail(engine_error(row.error()));
      if (!*row) break;
      StoredFields fields{range->column_optional_text(1), range->column_optional_text(2),
                          range->column_optional_text(3), range->column_optional_text(4)};
      if (!each(range->column_int64(0), std::move(fields))) break;
    }
    return {};
  }

  EngineResult<std::optional<std::pair<DocId, DocId>>> id_bounds() override {
    using Bounds = std::optional<std::pair<DocId, DocId>>;
    auto* bounds = OSTREL_TRY(sql("SELECT min(id), max(id) FROM documents"));
    auto row = bounds->step();
    if (!row) {
      bounds->reset();
      return core::fail(engine_error(row.error()));
    }
    auto low = bounds->column_optional_int64(0);
    auto high = bounds->column_optional_int64(1);
    bounds->reset();
    if (!low || !high) return Bounds();
    return Bounds(std::pair<DocId, DocId>(*low, *high));
  }

  // Moved by every writer that changed stored documents, of any connection;
  // in an index made before it was kept, SQLite's count of other
  // connections' commits, which the upkeep's merges move as well.
  EngineResult<std::int64_t> data_version() override {
    auto* version = OSTREL_TRY(
        sql(versioned_ ? "SELECT content_version FROM index_state" : "PRAGMA data_version"));
    auto row = version->step();
    if (!row) {
      version->reset();
      return core::fail(engine_error(row.error()));
    }
    std::int64_t out = version->column_int64(0);
    version->reset();
    return out;
  }

  // The database file's identity, times and header (its change counter among
  // them), and the same of its write-ahead log while that holds frames: a
  // commit appends to the log, a checkpoint or a write without the log
  // rewrites the file, and a log begun anew takes new salts in its header.
  EngineResult<std::string> stored_state() override {
    std::string out;
    auto add_file = [&](const std::filesystem::path& path, std::size_t header) -> bool {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      struct stat st {};
      std::array<char, 100> head{};
      bool ok = ::fstat(fd, &st) == 0;
      ssize_t got = ok ? ::pread(fd, head.data(), header, 0) : -1;
      ::close(fd);
      if (!ok || got < 0) return false;
      // A log without frames holds no state: after the last connection
      // closes it is gone, and a new connection starts it empty.
      if (header == 32 && st.st_size <= 32) return true;
      out += fmt::format("{}:{}:{}:{}.{}:{}.{}:", path.filename().string(), st.st_dev, st.st_ino,
                         st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                         st.st_ctim.tv_nsec);
      out.append(head.data(), static_cast<std::size_t>(got));
      out += ';';
      return true;
    };
    if (!add_file(path_, 100)) {
      return core::fail(EngineError{EngineError::Kind::Io, std::strerror(errno)});
    }
    auto wal = path_;
    wal += "-wal";
    if (!add_file(wal, 32) && errno != ENOENT) {
      return core::fail(EngineError{EngineError::Kind::Io, std::strerror(errno)});
    }
    return out;
  }

  EngineResult<std::vector<std::string>> rel_paths() override {
    // Served by the relPath index alone, without a page of document text.
    auto* all = OSTREL_TRY(sql("SELECT rel_path FROM documents INDEXED BY documents_rel_path"));
    std::vector<std::string> out;
    while (true) {
      auto row = all->step();
      if (!row) {
        all->reset();
        return core::fail(engine_error(row.error()));
      }
      if (!*row) break;
      out.push_back(all->column_text(0));
    }
    all->reset();
    return out;
  }

  EngineResult<std::unique_ptr<EngineWriter>> writer() override {
    if (!upkeep_) {
      upkeep_ = std::make_unique<Fts5Maintenance>(
          [path = path_]() { return open_upkeep_connection(path); }, probe_);
    }
    auto w = std::make_unique<Fts5Writer>(db_, probe_, bulk_load_, changes_, *upkeep_, configured_,
                                          versioned_);
    OSTREL_TRY_VOID(w->begin());
    return std::unique_ptr<EngineWriter>(std::move(w));
  }

  // Every statement reads the last commit: nothing to reload.
  EngineStatus reload() override { return {}; }

 private:
  EngineResult<core::Statement*> sql(std::string_view text) {
    auto s = db_.cached(text);
    if (!s) return core::fail(engine_error(s.error()));
    return *s;
  }
  template <class Bind>
  EngineResult<std::vector<DocId>> ids(core::Statement& st, Bind bind) {
    std::vector<DocId> out;
    if (auto s = bind(); !s) {
      st.reset();
      return core::fail(engine_error(s.error()));
    }
    while (true) {
      auto row = st.step();
      if (!row) {
        st.reset();
        return core::fail(engine_error(row.error()));
      }
      if (!*row) break;
      out.push_back(st.column_int64(0));
    }
    st.reset();
    return out;
  }

  core::Database db_;
  EngineStepProbe probe_;
  std::filesystem::path path_;
  // Until the first writer of a created index ends.
  bool bulk_load_;
  bool versioned_;
  bool configured_ = false;
  // Moved on by every step of this handle's writers.
  std::uint64_t changes_ = 0;
  struct Counted {
    std::int64_t version;
    std::uint64_t changes;
    std::uint64_t documents;
  };
  std::optional<Counted> counted_;
  // Last: it stops, and leaves the database, before the connection closes.
  std::unique_ptr<Fts5Maintenance> upkeep_;
};

class Fts5Engine final : public SearchEngine {
 public:
  explicit Fts5Engine(EngineStepProbe probe) : probe_(std::move(probe)) {}

  EngineResult<std::unique_ptr<EngineIndex>> create(const std::filesystem::path& dir) override {
    auto db = core::Database::open((dir / kIndexDatabaseName).string(), {.create = true});
    if (!db) return core::fail(engine_error(db.error()));
    OSTREL_TRY_VOID(register_tokenizer(db->handle()));
    OSTREL_TRY_VOID(relax_durability(*db));
    if (auto s = db->exec(kSchema); !s) return core::fail(engine_error(s.error()));
    return std::unique_ptr<EngineIndex>(
        std::make_unique<Fts5Index>(std::move(*db), probe_, dir / kIndexDatabaseName, true));
  }

  EngineResult<std::unique_ptr<EngineIndex>> open(const std::filesystem::path& dir) override {
    auto path = dir / kIndexDatabaseName;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      return core::fail(
          EngineError{EngineError::Kind::Io, "no index database in the index directory"});
    }
    auto db = core::Database::open(path.string(), {.create = false});
    if (!db) return core::fail(engine_error(db.error()));
    OSTREL_TRY_VOID(register_tokenizer(db->handle()));
    OSTREL_TRY_VOID(relax_durability(*db));
    return std::unique_ptr<EngineIndex>(std::make_unique<Fts5Index>(std::move(*db), probe_, path));
  }

 private:
  EngineStepProbe probe_;
};

}  // namespace

std::shared_ptr<SearchEngine> make_fts5_engine(EngineStepProbe probe) {
  return std::make_shared<Fts5Engine>(std::move(probe));
}

}  // namespace ostrel::retrieval
