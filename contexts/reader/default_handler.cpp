/*
 * Decides when to offer the user a change of default application, and remembers the answers. A
 * fixed catalogue maps a file name's extension to a handler type, and the type's family is the key
 * under which opens, prompts and decisions are counted, so extensions of one entry share their
 * history. An open counts while its intent is still 'received'; prompting looks at intents that
 * are 'completed'. The free functions work on a connection given to them, and the store methods at
 * the end add the lock, the clock and, for recording a prompt, the transaction.
 */
#include "contexts/reader/default_handler.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "contexts/reader/file_identity.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "contexts/reader/sql_support.hpp"
#include "platform/core/json.hpp"
#include "platform/core/text.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::reader {
namespace default_handler {
namespace {

// Used for the "ts" entry alone; other entries without a content type get kManual.
constexpr std::string_view kTs =
    "macOS 将 .ts 识别为视频类型，为避免影响视频打开方式，请手动选择应用。";
constexpr std::string_view kManual = "macOS 尚未提供此格式的明确类型，请在访达中手动选择打开方式。";

// key, label, extensions, content type (empty: none).
struct Entry {
  const char* key;
  const char* label;
  // Lower case and without a dot, because type_for_name compares them with a lowered extension.
  std::initializer_list<const char*> extensions;
  const char* content_type;
};

// Renders the table as JSON text, which parse_catalogue turns into the types used at run time. The
// array keeps the table's order, which is also the order in which lookups search.
std::string catalogue_text() {
  const Entry entries[] = {
      {"pdf", "PDF", {"pdf"}, "com.adobe.pdf"},
      {"md", "Markdown", {"md", "markdown"}, "net.daringfireball.markdown"},
      {"docx", "Word（DOCX）", {"docx"}, "org.openxmlformats.wordprocessingml.document"},
      {"png", "PNG", {"png"}, "public.png"},
      {"jpg", "JPEG", {"jpg", "jpeg"}, "public.jpeg"},
      {"webp", "WEBP", {"webp"}, "org.webmproject.webp"},
      {"gif", "GIF", {"gif"}, "com.compuserve.gif"},
      {"svg", "SVG", {"svg"}, "public.svg-image"},
      {"bmp", "BMP", {"bmp"}, "com.microsoft.bmp"},
      {"ico", "ICO", {"ico"}, "com.microsoft.ico"},
      {"tiff", "TIFF", {"tiff"}, "public.tiff"},
      {"xlsx", "Excel（XLSX）", {"xlsx"}, "org.openxmlformats.spreadsheetml.sheet"},
      {"xlsm", "Excel（XLSM）", {"xlsm"}, "org.openxmlformats.spreadsheetml.sheet.macroenabled"},
      {"csv", "CSV", {"csv"}, "public.comma-separated-values-text"},
      {"tsv", "TSV", {"tsv"}, "public.tab-separated-values-text"},
      {"pptx", "PowerPoint（PPTX）", {"pptx"}, "org.openxmlformats.presentationml.presentation"},
      {"html", "HTML", {"html", "htm"}, "public.html"},
      {"txt", "TXT 文本", {"txt"}, "public.plain-text"},
      {"log", "日志（LOG）", {"log"}, "com.apple.log"},
      {"rst", "RST", {"rst"}, ""},
      {"ini", "INI", {"ini"}, ""},
      {"c", "C 源文件", {"c"}, "public.c-source"},
      {"cc", "C++ 源文件", {"cc", "cpp"}, "public.c-plus-plus-source"},
      {"css", "CSS", {"css"}, "public.css"},
      {"go", "Go", {"go"}, ""},
      {"h", "C 头文件", {"h"}, "public.c-header"},
      {"hpp", "C++ 头文件", {"hpp"}, "public.c-plus-plus-header"},
      {"java", "Java", {"java"}, "com.sun.java-source"},
      {"js", "JavaScript", {"js"}, "com.netscape.javascript-source"},
      {"jsx", "JSX", {"jsx"}, ""},
      {"json", "JSON", {"json"}, "public.json"},
      {"kt", "Kotlin", {"kt"}, ""},
      {"lua", "LUA", {"lua"}, ""},
      {"php", "PHP", {"php"}, "public.php-script"},
      {"py", "Python", {"py"}, "public.python-script"},
      {"rb", "Ruby", {"rb"}, "public.ruby-script"},
      {"rs", "Rust", {"rs"}, ""},
      {"scss", "SCSS", {"scss"}, ""},
      {"sh", "Shell", {"sh"}, "public.shell-script"},
      {"sql", "SQL", {"sql"}, ""},
      {"swift", "Swift", {"swift"}, "public.swift-source"},
      {"toml", "TOML", {"toml"}, ""},
      {"ts", "TypeScript", {"ts"}, ""},
      {"tsx", "TSX", {"tsx"}, ""},
      {"xml", "XML", {"xml"}, "public.xml"},
      {"yaml", "YAML", {"yaml", "yml"}, "public.yaml"},
  };
  core::OrderedJson doc = core::OrderedJson::array();
  for (const auto& e : entries) {
    core::OrderedJson item;
    item["key"] = e.key;
    item["label"] = e.label;
    item["extensions"] = core::OrderedJson::array();
    for (const char* ext : e.extensions) item["extensions"].push_back(ext);
    // An empty content type becomes JSON null plus a reason to show the user, so "rst" carries
    // kManual. parse_catalogue then leaves content_type unset, which excludes the type from
    // counting and prompting.
    if (*e.content_type) {
      item["contentType"] = e.content_type;
    } else {
      item["contentType"] = nullptr;
      item["manualReason"] = std::string(std::string_view(e.key) == "ts" ? kTs : kManual);
    }
    doc.push_back(std::move(item));
  }
  return doc.dump();
}

// Any failure, whether unparsable text or an entry lacking a key, ends in a short list and so in
// the abort below, never in a partly filled catalogue.
std::vector<HandlerType> parse_catalogue() {
  auto doc = core::parse_json(catalogue_text());
  std::vector<HandlerType> out;
  if (doc && doc->is_array()) {
    for (const auto& item : *doc) {
      if (!item.contains("key") || !item.contains("label") || !item.contains("extensions")) break;
      HandlerType type;
      type.key = item["key"].get<std::string>();
      type.label = item["label"].get<std::string>();
      for (const auto& ext : item["extensions"]) type.extensions.push_back(ext.get<std::string>());
      if (item.contains("contentType") && item["contentType"].is_string()) {
        type.content_type = item["contentType"].get<std::string>();
      }
      out.push_back(std::move(type));
    }
  }
  // The table has 46 entries; adding or removing one means changing this number too, or the
  // process aborts on first use of the catalogue.
  if (out.size() != 46) {
    std::fputs("checked fixed handler catalogue\n", stderr);
    std::abort();
  }
  return out;
}

// Shared tail of the intent queries. It ends inside the WHERE clause so callers can append further
// AND conditions, and it fixes ?1 as the intent id. The inner join drops intents without a
// receipt, and the origin list drops opens that came from elsewhere.
constexpr const char* kQualifies =
    " FROM reader_open_intent i JOIN reader_open_receipt r ON r.intent_item_id=i.intent_item_id "
    "WHERE "
    "i.intent_item_id=?1 AND i.origin IN ('open-with-cold','open-with-warm','open-with-macos')";

core::SqliteError bad_value() { return core::SqliteError{20, 20, "onboarding value out of range"}; }

// A non-negative INTEGER, or none for NULL when allowed.
core::Result<std::optional<std::uint64_t>, core::SqliteError> read_count(const core::Statement& row,
                                                                         int col, bool nullable) {
  // Expects typeof(column) selected directly after the column itself. SQLite columns can hold any
  // type, and column_int64 would quietly turn text into a number, so the stored type is checked
  // first. With nullable false a success always holds a value, which is why callers may
  // dereference it at once.
  const std::string type = row.column_text(col + 1);
  if (type == "null" && nullable) return std::optional<std::uint64_t>();
  if (type != "integer" || row.column_int64(col) < 0) return core::fail(bad_value());
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(row.column_int64(col)));
}

}  // namespace

// Key of the onboarding rows: "md" gives net.daringfireball.markdown and "rst" gives rst. Changing
// a content type in the catalogue therefore detaches that type from its stored history.
std::string HandlerType::family() const {
  if (key == "pdf") return "pdf";
  return content_type ? *content_type : key;
}

std::string_view decision_text(PromptDecision decision) {
  switch (decision) {
    case PromptDecision::dismiss: return "dismiss";
    case PromptDecision::remind_later: return "remind-later";
    case PromptDecision::never: return "never";
  }
  // Reached only by a value outside the enumeration.
  return "dismiss";
}

// Searches through decision_text, so both directions share one spelling; a new enumerator must
// also join this list or its stored text will not be readable. Matching is exact, including case.
std::optional<PromptDecision> decision_from_text(std::string_view text) {
  for (auto d : {PromptDecision::dismiss, PromptDecision::remind_later, PromptDecision::never}) {
    if (decision_text(d) == text) return d;
  }
  return std::nullopt;
}

// Built on the first call and never changed afterwards, so the pointers returned by handler_type
// and type_for_name stay valid for the life of the program.
std::span<const HandlerType> types() {
  static const std::vector<HandlerType> catalogue = parse_catalogue();
  return catalogue;
}

const HandlerType* handler_type(std::string_view key) {
  for (const auto& type : types()) {
    if (type.key == key) return &type;
  }
  return nullptr;
}

// Judges by the last extension only, ignoring ASCII case: "Report.PDF" finds the PDF entry,
// "notes.markdown" the Markdown one. A name with no extension, an empty one or invalid UTF-8
// yields null.
const HandlerType* type_for_name(std::string_view name) {
  const auto ext = path_extension(std::filesystem::path(std::string(name)));
  if (!ext || ext->empty() || !core::is_valid_utf8(*ext)) return nullptr;
  const std::string lower = ascii_lower(*ext);
  for (const auto& type : types()) {
    for (const auto& candidate : type.extensions) {
      if (candidate == lower) return &type;
    }
  }
  return nullptr;
}

// Null covers both an intent that does not qualify, or is not completed yet, and a display name
// whose extension is not in the catalogue.
DbResult<const HandlerType*> intent_type(core::Database& db, std::string_view intent_id) {
  auto query = OSTREL_TRY(core::bind_cached(
      db, std::string("SELECT i.display_name") + kQualifies + " AND i.status='completed'",
      intent_id));
  if (!OSTREL_TRY(query->step())) return static_cast<const HandlerType*>(nullptr);
  return type_for_name(query->column_text(0));
}

// A family without a row reads as all zeros and no decision. Values that do not fit are reported
// as errors and not repaired, so damaged counters cannot lead to a prompt.
DbResult<DefaultHandlerHistory> history(core::Database& db, const HandlerType& type) {
  auto query = OSTREL_TRY(core::bind_cached(
      db,
      "SELECT "
      "successful_opens,typeof(successful_opens),prompt_count,typeof(prompt_count),last_prompt_at,"
      "typeof(last_prompt_at),last_dismiss_at,typeof(last_dismiss_at),decision,typeof(decision) "
      "FROM "
      "default_handler_onboarding WHERE family=?1",
      type.family()));
  DefaultHandlerHistory out;
  if (!OSTREL_TRY(query->step())) return out;
  out.successful_opens = *OSTREL_TRY(read_count(*query, 0, false));
  const auto prompts = *OSTREL_TRY(read_count(*query, 2, false));
  // The column is 64 bits wide but the field 32, so a larger count must fail here and not wrap.
  if (prompts > std::numeric_limits<std::uint32_t>::max()) return core::fail(bad_value());
  out.prompt_count = static_cast<std::uint32_t>(prompts);
  out.last_prompt_at = OSTREL_TRY(read_count(*query, 4, true));
  out.last_dismiss_at = OSTREL_TRY(read_count(*query, 6, true));
  const std::string decision_type = query->column_text(9);
  if (decision_type != "null") {
    if (decision_type != "text") return core::fail(bad_value());
    const std::string stored = query->column_text(8);
    // Stored as its JSON string, quotes included.
    if (stored.size() < 2 || stored.front() != '"' || stored.back() != '"')
      return core::fail(bad_value());
    // The quotes are cut before matching: the stored "remind-later" is 14 characters, of which the
    // inner 12 are compared.
    out.decision = decision_from_text(std::string_view(stored).substr(1, stored.size() - 2));
    if (!out.decision) return core::fail(bad_value());
  }
  return out;
}

// Needs at least two counted opens, at most one earlier prompt, no lasting refusal and an intent
// that has not prompted before. A family is thus prompted no more than twice.
DbResult<bool> eligible(core::Database& db, std::string_view intent_id, std::uint64_t now) {
  const HandlerType* type = OSTREL_TRY(intent_type(db, intent_id));
  if (!type || !type->content_type) return false;
  const auto h = OSTREL_TRY(history(db, *type));
  if (h.successful_opens < 2 || h.prompt_count > 1 || h.decision == PromptDecision::never)
    return false;
  std::uint64_t received_at = 0;
  {
    auto query =
        OSTREL_TRY(core::bind_cached(db,
                                     std::string("SELECT i.received_at") + kQualifies +
                                         " AND i.status='completed' AND NOT EXISTS (SELECT 1 FROM "
                                         "default_handler_prompt_receipt p WHERE p.intent_id=?1)",
                                     intent_id));
    if (!OSTREL_TRY(query->step())) return false;
    const auto value = query->column_int64(0);
    received_at = value < 0 ? 0 : static_cast<std::uint64_t>(value);
  }
  // The first prompt has no waiting period unless a dismissal is already on record, which
  // record_decision can store while the prompt count is still zero.
  if (h.prompt_count == 0 && !h.last_dismiss_at) return true;
  // The wait runs from the later of the last prompt and the last dismissal. With a prompt at
  // 1000000000 and a dismissal at 1000005000, ready is 2209605000.
  std::uint64_t base = h.last_prompt_at.value_or(0);
  if (h.last_dismiss_at) base = std::max(base, *h.last_dismiss_at);
  // Saturates where the sum would wrap to a small number and make the wait appear over.
  const std::uint64_t ready = base > std::numeric_limits<std::uint64_t>::max() - kPromptGapMs
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : base + kPromptGapMs;
  // The intent itself must have arrived after the wait, so an old open that is checked late does
  // not trigger a prompt.
  return now >= ready && received_at >= ready;
}

// Call it inside a transaction: the eligibility check and both writes have to stand or fall
// together. Returns true when the prompt is on record, false when it must not be shown.
DbResult<bool> record_shown(core::Database& db, std::string_view prompt_id,
                            std::string_view intent_id, std::uint64_t now) {
  {
    auto query = OSTREL_TRY(core::bind_cached(
        db, "SELECT 1 FROM default_handler_prompt_receipt WHERE prompt_id=?1 AND intent_id=?2",
        prompt_id, intent_id));
    // A repeat of the same pair succeeds without counting again. This must precede eligible, which
    // refuses an intent that already has a receipt.
    if (OSTREL_TRY(query->step())) return true;
  }
  if (!OSTREL_TRY(eligible(db, intent_id, now))) return false;
  const HandlerType* type = OSTREL_TRY(intent_type(db, intent_id));
  if (!type) return false;
  const auto at = static_cast<std::int64_t>(now);
  OSTREL_TRY_VOID(core::run_cached(
      db,
      "INSERT INTO default_handler_prompt_receipt(prompt_id,family,shown_at,intent_id) "
      "VALUES(?1,?2,?3,?4)",
      prompt_id, type->family(), at, intent_id));
  // Clears the previous answer because a new prompt awaits a new one. A stored "never" is not lost
  // this way, since eligible has already turned it down.
  OSTREL_TRY_VOID(core::run_cached(
      db,
      "INSERT INTO default_handler_onboarding(family,prompt_count,last_prompt_at,decision) "
      "VALUES(?1,1,?2,NULL) ON CONFLICT(family) DO UPDATE SET prompt_count=prompt_count+1,"
      "last_prompt_at=excluded.last_prompt_at,decision=NULL",
      type->family(), at));
  return true;
}

// The answer is stored with its quotes, the form history expects. Once "never" is stored it stays,
// whatever is sent later, while last_dismiss_at moves forward with every answer, "remind-later"
// included.
DbStatus record_decision(core::Database& db, const HandlerType& type, PromptDecision decision,
                         std::uint64_t now) {
  const std::string stored = "\"" + std::string(decision_text(decision)) + "\"";
  return core::run_cached(
      db,
      "INSERT INTO default_handler_onboarding(family,successful_opens,prompt_count,last_prompt_at,"
      "decision,last_dismiss_at) VALUES(?1,0,0,NULL,?2,?3) ON CONFLICT(family) DO UPDATE SET "
      "decision=CASE WHEN decision='\"never\"' THEN decision ELSE excluded.decision END,"
      "last_dismiss_at=excluded.last_dismiss_at",
      type.family(), stored, static_cast<std::int64_t>(now));
}

// Must run while the intent is still 'received', before it is marked completed; afterwards the
// query finds nothing, so a repeated call adds no second open. Intents that do not qualify, a NULL
// locator and types without a content type succeed without counting.
DbStatus count_completed_intent(core::Database& db, std::string_view intent_id) {
  std::string locator;
  {
    auto query = OSTREL_TRY(core::bind_cached(
        db, std::string("SELECT i.locator") + kQualifies + " AND i.status='received'", intent_id));
    if (!OSTREL_TRY(query->step()) || query->column_is_null(0)) return {};
    locator = query->column_text(0);
  }
  const HandlerType* type = type_for_name(locator);
  if (!type || !type->content_type) return {};
  // The first open inserts 1, later ones add 1 up to the ceiling, which has the same value as
  // kOpenCountCeiling and must change with it.
  return core::run_cached(
      db,
      "INSERT INTO default_handler_onboarding(family,successful_opens) VALUES(?1,1) ON "
      "CONFLICT(family) "
      "DO UPDATE SET successful_opens=MIN(successful_opens+1,9007199254740991)",
      type->family());
}

// Can run at every opening because existing tables are left alone; for that reason, editing a
// column here does not alter an older store. The UNIQUE intent_id enforces one prompt per intent.
DbStatus migrate(core::Database& db) {
  return db.exec(
      "CREATE TABLE IF NOT EXISTS default_handler_onboarding(family TEXT PRIMARY "
      "KEY,successful_opens INTEGER NOT "
      "NULL DEFAULT 0,prompt_count INTEGER NOT NULL DEFAULT 0,last_prompt_at INTEGER,decision TEXT,"
      "last_dismiss_at INTEGER);"
      "CREATE TABLE IF NOT EXISTS default_handler_prompt_receipt(prompt_id TEXT PRIMARY KEY,family "
      "TEXT NOT NULL,"
      "shown_at INTEGER NOT NULL,intent_id TEXT NOT NULL UNIQUE);");
}

}  // namespace default_handler

ReaderResult<std::optional<std::string>> KnowledgeReaderStore::default_handler_type(
    std::string_view intent_id) {
  auto db = OSTREL_TRY(lock_db());
  const auto* type = OSTREL_TRY(storage(default_handler::intent_type(*db, intent_id)));
  if (!type) return std::optional<std::string>();
  return std::optional<std::string>(type->key);
}

// Reads without reserving anything, so the answer can be outdated by the time a prompt appears;
// default_handler_shown checks again before recording.
ReaderResult<bool> KnowledgeReaderStore::default_handler_eligible(std::string_view intent_id) {
  auto db = OSTREL_TRY(lock_db());
  return storage(default_handler::eligible(*db, intent_id, now_ms()));
}

ReaderResult<bool> KnowledgeReaderStore::default_handler_shown(std::string_view prompt_id,
                                                               std::string_view intent_id) {
  if (!core::parse_uuid(prompt_id)) return core::fail(ReaderError("invalid_prompt_id"));
  auto db = OSTREL_TRY(lock_db());
  auto tx = OSTREL_TRY(begin(*db));
  const bool shown =
      OSTREL_TRY(storage(default_handler::record_shown(*db, prompt_id, intent_id, now_ms())));
  // Also commits when shown is false, in which case nothing was written.
  OSTREL_TRY_VOID(storage(tx.commit()));
  return shown;
}

ReaderStatus KnowledgeReaderStore::default_handler_decision(
    const default_handler::HandlerType& type, default_handler::PromptDecision decision) {
  auto db = OSTREL_TRY(lock_db());
  return storage(default_handler::record_decision(*db, type, decision, now_ms()));
}

}  // namespace ostrel::reader
