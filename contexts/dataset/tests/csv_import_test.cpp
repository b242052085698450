// "csv.import.commit": idempotency, limits and mapping on the engine, and
// real CSV files (UTF-8 with a byte order mark, GBK through iconv, quoted
// line breaks, 100,000 rows) imported through the command cycle.
#include "contexts/dataset/csv_import.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "contexts/dataset/command.hpp"
#include "contexts/dataset/engine.hpp"
#include "contexts/dataset/library.hpp"
#include "contexts/dataset/tests/test_support.hpp"
#include "platform/core/digest.hpp"

namespace ostrel::dataset {
namespace {

using testing::TempDir;

// The source digest is built from the key, so two requests made with different keys never share a
// source. A test that needs one source under two keys must copy a finished request and change its
// key. Revision 0 is what a fresh state expects.
Json import_op(const std::string& key, Json columns, Json rows, std::uint64_t revision = 0) {
  return Json{{"type", "csv.import.commit"},   {"idempotencyKey", key},
              {"sourceDigest", "src-" + key},  {"expectedRevision", revision},
              {"columns", std::move(columns)}, {"rows", std::move(rows)},
              {"newObjectName", "导入 " + key}};
}

// Runs the command on s itself and returns the error text, or an empty string on success. A
// comparison with "" therefore means the command was accepted and s now holds its changes, which
// is why most callers hand in a copy.
std::string code_of(State& s, const Json& op) {
  auto r = apply(s, "ds", op);
  return r ? std::string() : r.error().text();
}

TEST(CsvImport, NewObjectReceiptAndIdempotency) {
  State s = State::fresh("ds").value();
  // Four columns cover the ways to map into a new object: no kind given, a number, a skipped one
  // and a boolean. A skipped column still takes a cell in each row, here "x" and "y".
  Json columns = Json::array({{{"header", "名称"}},
                              {{"header", "数量"}, {"kind", "number"}},
                              {{"header", "忽略"}, {"skip", true}},
                              {{"header", "完成"}, {"kind", "boolean"}}});
  Json rows = Json::array({{"甲", "1.5", "x", "TRUE"}, {"乙", "", "y", "false"}});
  Json op = import_op("k1", columns, rows);
  auto r = apply(s, "ds", op);
  ASSERT_TRUE(r) << r.error();
  // The result has two layers: the first check shows that the command was accepted, this one that
  // it returned a receipt. Both must hold before **r is read.
  ASSERT_TRUE(*r);
  const Json& receipt = **r;
  EXPECT_EQ(receipt["importedRows"], 2);
  EXPECT_EQ(receipt["skippedColumns"], 1);
  EXPECT_EQ(receipt["sourceDigest"], "src-k1");
  EXPECT_EQ(receipt["requestDigest"], core::digest(core::dump_compact(op).value()).value());
  // The new object is appended last. The reference stays valid because every later command that
  // succeeds runs on a copy, again or removed, and never on s.
  const Object& o = s.objects.back();
  EXPECT_EQ(o.icon, "table");
  // The request names no group, so the object lands in the first one.
  EXPECT_EQ(o.group_id, s.groups.front().id);
  EXPECT_EQ(receipt["targetObjectId"], o.id);
  std::vector<const Field*> fields;
  for (const Field& f : s.fields) {
    if (f.object_id == o.id) fields.push_back(&f);
  }
  // Four columns less the skipped one give three fields, so index 2 is the boolean column, not the
  // skipped one. The state keeps the fields of all objects in one list, hence the filter by object
  // id above.
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[1]->kind, "number");
  // Importing into a new object does not mark the first column as the title field.
  EXPECT_FALSE(fields[0]->title);
  ASSERT_EQ(s.records.size(), 2u);
  EXPECT_EQ(s.records[0].values[fields[0]->id], "甲");
  EXPECT_EQ(s.records[0].values[fields[1]->id], 1.5);
  EXPECT_EQ(s.records[0].values[fields[2]->id], true);
  // An empty cell in a number column becomes null, not zero and not an error.
  EXPECT_TRUE(s.records[1].values[fields[1]->id].is_null());
  // The same request again, even with its keys in another order and a stale
  // revision: the same receipt, nothing written.
  Json reordered = Json::parse(op.dump());
  State again = s;
  auto repeat = apply(again, "ds", reordered);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(**repeat, receipt);
  EXPECT_EQ(again.records.size(), 2u);
  // The key alone does not make a replay. Here the key stays k1 but one cell differs, so the
  // request is refused instead of getting the old receipt.
  Json changed = op;
  changed["rows"][0][0] = "丙";
  EXPECT_EQ(code_of(again, changed), "DATASET_CSV_IDEMPOTENCY_CONFLICT");
  // Same source under a new key: refused while the target exists.
  Json other = op;
  // The key and the object name are both new, while the digest is still src-k1, so only the source
  // can cause the refusal.
  other["idempotencyKey"] = "k2";
  other["newObjectName"] = "另一个";
  EXPECT_EQ(code_of(again, other), "DATASET_CSV_SOURCE_ALREADY_IMPORTED");
  State removed = s;
  ASSERT_TRUE(apply(removed, "ds", Json{{"type", "object.remove"}, {"id", o.id}}));
  // Removing the target object frees its source, and the request refused above is now accepted.
  EXPECT_EQ(code_of(removed, other), "");
  Json clash = import_op("k3", columns, Json::array());
  // "导入 K1" differs from the existing "导入 k1" only in letter case and still counts as the same
  // name. Key and source are new, so the earlier refusals cannot hide this one.
  clash["newObjectName"] = "导入 K1";
  EXPECT_EQ(code_of(s, clash), "DATASET_OBJECT_NAME_EXISTS");
}

TEST(CsvImport, LimitsAndRefusals) {
  State s = State::fresh("ds").value();
  Json one_col = Json::array({{{"header", "a"}}});
  struct Case {
    Json op;
    const char* error;
  };
  // Starts from a valid request with one column and one row and changes a single member, so each
  // case has one cause. A null value removes the member, so those cases test an absent member
  // rather than one set to null.
  auto with = [&](const char* key, Json value) {
    Json op = import_op("k", one_col, Json::array({{"x"}}));
    if (value.is_null()) op.erase(key);
    else op[key] = std::move(value);
    return op;
  };
  // The request still carries a single row with one cell, which does not fit 257 columns. The
  // expected DATASET_CSV_LIMIT shows that the column count is checked before the row widths.
  Json wide = Json::array();
  for (int i = 0; i < 257; ++i) wide.push_back({{"header", "c" + std::to_string(i)}});
  Json many_rows = Json::array();
  for (int i = 0; i < 50001; ++i) many_rows.push_back(Json::array({"v"}));
  // Some cases are told apart only by their code: columns that are not an array are invalid, but
  // an empty array is a limit error. A column without a header is invalid, but a lone skipped
  // column is a mapping error. The last case fails because the default cell "x" is no number.
  const Case cases[] = {
      {with("idempotencyKey", nullptr), "DATASET_INPUT_idempotencyKey"},
      {with("sourceDigest", ""), "DATASET_INPUT_sourceDigest"},
      {with("expectedRevision", nullptr), "DATASET_CSV_REVISION_REQUIRED"},
      {with("expectedRevision", -1), "DATASET_CSV_REVISION_REQUIRED"},
      {with("expectedRevision", 3), "DATASET_CSV_REVISION_CONFLICT"},
      {with("columns", Json::object()), "DATASET_CSV_COLUMNS_INVALID"},
      {with("rows", "x"), "DATASET_CSV_ROWS_INVALID"},
      {with("columns", Json::array()), "DATASET_CSV_LIMIT"},
      {with("columns", wide), "DATASET_CSV_LIMIT"},
      {with("rows", many_rows), "DATASET_CSV_LIMIT"},
      {with("rows", Json::array({{"x", "y"}})), "DATASET_CSV_ROWS_INVALID"},
      {with("rows", Json::array({{1}})), "DATASET_CSV_ROWS_INVALID"},
      {with("rows", Json::array({{std::string(1048577, 'x')}})), "DATASET_CSV_CELL_LIMIT"},
      {with("columns", Json::array({{{"header", "a"}, {"kind", "select"}}})),
       "DATASET_CSV_KIND_INVALID"},
      {with("columns", Json::array({{{"kind", "text"}}})), "DATASET_CSV_COLUMNS_INVALID"},
      {with("columns", Json::array({{{"header", "a"}, {"skip", true}}})),
       "DATASET_CSV_MAPPING_INVALID"},
      {with("groupId", "zz"), "DATASET_GROUP_UNKNOWN"},
      {with("newObjectName", nullptr), "DATASET_INPUT_newObjectName"},
      {with("objectId", "zz"), "DATASET_OBJECT_UNKNOWN"},
      {with("columns", Json::array({{{"header", "n"}, {"kind", "number"}}})),
       "DATASET_NUMBER_INVALID"},
  };
  for (const Case& c : cases) {
    // Each case gets its own copy, so a request accepted by mistake cannot change the outcome of
    // the next.
    State copy = s;
    // The dump is cut because some requests hold 50,001 rows or a cell of over a mebibyte.
    EXPECT_EQ(code_of(copy, c.op), c.error) << c.op.dump().substr(0, 200);
  }
  // Exactly one mebibyte in a cell is accepted; so are 50,000 rows.
  State big = s;
  EXPECT_EQ(code_of(big, with("rows", Json::array({{std::string(1048576, 'x')}}))), "");
  // Dropping one row from the refused 50,001 gives the largest accepted table, so the two checks
  // pin the limit from both sides.
  many_rows.erase(many_rows.end() - 1);
  State rows = s;
  EXPECT_EQ(code_of(rows, with("rows", many_rows)), "");
  EXPECT_EQ(rows.records.size(), 50000u);
}

TEST(CsvImport, IntoAnExistingObjectByFieldId) {
  State s = State::fresh("ds").value();
  ASSERT_TRUE(apply(s, "ds",
                    Json{{"type", "object.add"},
                         {"groupId", "ungrouped"},
                         {"name", "客户"},
                         {"titleFieldLabel", "名称"}}));
  // The ids are copied as strings, since later commands may grow the vectors and leave references
  // into them dangling. The object's title field was created along with it, so it is the last
  // field at this point.
  std::string o = s.objects.back().id;
  std::string title = s.fields.back().id;
  ASSERT_TRUE(apply(
      s, "ds",
      Json{{"type", "field.add"},
           {"objectId", o},
           {"kind", "multi-select"},
           {"label", "标签"},
           {"options", {{{"label", "甲"}, {"value", "a"}}, {{"label", "乙"}, {"value", "b"}}}}}));
  std::string tags = s.fields.back().id;
  // All requests here share the key "e". The refused ones do not use it up, or the final import
  // would end in a conflict. The expected revision also stays 0 after two commands, so apply by
  // itself does not raise the revision.
  auto op = [&](Json columns, Json rows) {
    Json x = import_op("e", std::move(columns), std::move(rows));
    x["objectId"] = o;
    return x;
  };
  EXPECT_EQ(code_of(s, op(Json::array({{{"fieldId", title}}, {{"fieldId", title}}}),
                          Json::array({{"a", "b"}}))),
            "DATASET_CSV_MAPPING_INVALID");
  EXPECT_EQ(code_of(s, op(Json::array({{{"fieldId", "zz"}}}), Json::array({{"a"}}))),
            "DATASET_CSV_MAPPING_INVALID");
  EXPECT_EQ(code_of(s, op(Json::array({{{"fieldId", tags}}}), Json::array({{"[a"}}))),
            "DATASET_CSV_MULTI_SELECT_INVALID");
  // With an existing object, a column that has only a header and no field id is skipped. The tags
  // cell is a JSON list whose entries may be option values or labels: "a" is a value and "乙" the
  // label of "b", so ["a","b"] is stored.
  auto r = apply(s, "ds",
                 op(Json::array({{{"fieldId", title}}, {{"header", "x"}}, {{"fieldId", tags}}}),
                    Json::array({{"张", "?", "[\"a\",\"乙\"]"}, {"李", "?", ""}})));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((**r)["skippedColumns"], 1);
  ASSERT_EQ(s.records.size(), 2u);
  EXPECT_EQ(s.records[0].values[title], "张");
  EXPECT_EQ(s.records[0].values[tags], Json({"a", "b"}));
  EXPECT_TRUE(s.records[1].values[tags].is_null());
}

// RFC 4180 reading as the UI does it: quoted cells with commas, quotes and
// line breaks; a leading byte order mark is dropped.
std::vector<std::vector<std::string>> read_csv(std::string text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  // One row is open from the start, so rows.back() is valid even for empty text.
  std::vector<std::vector<std::string>> rows(1);
  std::string cell;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // Inside quotes, a doubled quote stands for one character and its second half is skipped, so
      // "a""b" reads as a"b. This test must come before the closing one, or the first of the pair
      // would end the quoted part.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(std::move(cell));
      // A moved-from string has no guaranteed content, so it is cleared before the next cell.
      cell.clear();
    } else if (c == '\n' || c == '\r') {
      // A carriage return followed by a line feed counts as one break; without the skip, every
      // such line would be followed by an extra row.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      rows.back().push_back(std::move(cell));
      cell.clear();
      rows.emplace_back();
    } else {
      cell += c;
    }
  }
  // Ends a last line that has no line break. For "a," the cell is empty but the row is not, so the
  // empty last cell is kept. After a final line break both are empty, and the unused row is
  // dropped below.
  if (!cell.empty() || !rows.back().empty()) rows.back().push_back(std::move(cell));
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the exit code, or -1 when the program cannot be started, the exchange with it fails or
// it ends without an exit code. Comparing with 0 covers all of these.
int run_tool(const std::string& program, std::vector<std::string> args) {
  core::Command c;
  c.program = program;
  c.search_path = true;
  c.args = std::move(args);
  auto child = core::Child::spawn(c);
  if (!child) return -1;
  auto out = child->communicate("", 1 << 20);
  return out ? out->status.code.value_or(-1) : -1;
}

// Python's csv writer makes the files: row i holds 名称i, a number, a date,
// a boolean and a note that every seventh row spreads over lines with quotes.
constexpr const char* kWriter = R"PY(
import csv, sys
path, encoding, bom, count = sys.argv[1], sys.argv[2], sys.argv[3] == "1", int(sys.argv[4])
with open(path, "w", encoding=encoding, newline="") as f:
    if bom:
        f.write("\ufeff")
    w = csv.writer(f, lineterminator="\r\n")
    w.writerow(["名称", "数量", "日期", "完成", "备注"])
    for i in range(count):
        note = "第%d行，备注" % i
        if i % 7 == 0:
            note = "多行\n说明 \"%d\", 含逗号" % i
        w.writerow(["名称%d" % i, "%d.5" % i, "2024-%02d-%02d" % (i % 12 + 1, i % 28 + 1),
                    "true" if i % 2 else "FALSE", note])
)PY";

// Must match the note in the Python writer character for character, row 0 included, which takes
// the multi-line form.
std::string expected_note(std::size_t i) {
  if (i % 7 == 0) return "多行\n说明 \"" + std::to_string(i) + "\", 含逗号";
  return "第" + std::to_string(i) + "行，备注";
}

// The members depend on their order: the store opens in the directory and the id comes from the
// store. They are destroyed in reverse, so the directory goes last.
class CsvFiles : public ::testing::Test {
 protected:
  TempDir dir;
  DatasetStore store{dir.path()};
  std::string id = store.create("导入").value().id;

  std::filesystem::path write(const char* name, const char* encoding, bool bom, int count) {
    auto script = dir.path() / "writer.py";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before Python reads it.
    std::ofstream(script) << kWriter;
    auto path = dir.path() / name;
    EXPECT_EQ(run_tool("python3", {script.string(), path.string(), encoding, bom ? "1" : "0",
                                   std::to_string(count)}),
              0);
    return path;
  }

  // Imports the parsed rows in tables of at most 50,000 rows: the first into
  // a new object, the rest into it by field id. Returns the object id.
  std::string import(const std::vector<std::vector<std::string>>& table, const std::string& key) {
    const std::vector<std::string>& header = table.front();
    // Matched to the columns by position, so the order must follow the header row of the Python
    // writer.
    const char* kinds[] = {"text", "number", "date", "boolean", "text"};
    std::string object;
    std::vector<std::string> field_ids;
    // Row 0 is the header, so data starts at 1. With 100,001 table rows the passes start at 1 and
    // 50,001 and take 50,000 rows each.
    for (std::size_t start = 1; start < table.size(); start += csv_import::kMaxRows) {
      std::size_t end = std::min(table.size(), start + csv_import::kMaxRows);
      Json rows = Json::array();
      for (std::size_t r = start; r < end; ++r) rows.push_back(table[r]);
      Json columns = Json::array();
      for (std::size_t c = 0; c < header.size(); ++c) {
        columns.push_back(object.empty() ? Json{{"header", header[c]}, {"kind", kinds[c]}}
                                         : Json{{"fieldId", field_ids[c]}});
      }
      // Read again on each pass, because the previous commit raised the revision and a stale
      // expectedRevision would be refused.
      State current = *store.snapshot(id).value().state;
      Json op = Json{{"type", "csv.import.commit"},
                     {"idempotencyKey", key + std::to_string(start)},
                     {"sourceDigest", key + std::to_string(start)},
                     {"expectedRevision", current.revision},
                     {"columns", columns},
                     {"rows", rows},
                     {"newObjectName", key}};
      if (!object.empty()) op["objectId"] = object;
      auto r = store.command(id, op);
      EXPECT_TRUE(r) << (r ? "" : r.error().text());
      if (!r || !r->snapshot) return {};
      EXPECT_EQ(r->snapshot->last_import["importedRows"], end - start);
      if (object.empty()) {
        // Only the first pass learns the object and its field ids. No column is skipped, so the
        // fields come in column order and field_ids[c] belongs to column c.
        object = r->snapshot->last_import["targetObjectId"];
        for (const Field& f : r->snapshot->state->fields) {
          if (f.object_id == object) field_ids.push_back(f.id);
        }
      }
    }
    return object;
  }

  void check(const std::string& object, std::size_t count) {
    State s = *store.snapshot(id).value().state;
    std::vector<const Field*> fields;
    for (const Field& f : s.fields) {
      if (f.object_id == object) fields.push_back(&f);
    }
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[0]->label, "名称");
    EXPECT_EQ(fields[4]->label, "备注");
    std::vector<const Record*> records;
    for (const Record& r : s.records) {
      if (r.object_id == object) records.push_back(&r);
    }
    ASSERT_EQ(records.size(), count);
    // The filter keeps the stored order, so record i must be source row i; this also proves that
    // the order holds across passes. The ASSERT forms stop at the first mismatch instead of
    // reporting up to 100,000.
    for (std::size_t i = 0; i < count; ++i) {
      const Json& v = records[i]->values;
      ASSERT_EQ(v[fields[0]->id], "名称" + std::to_string(i)) << i;
      // A half is exact in binary floating point, so plain equality is reliable here.
      ASSERT_EQ(v[fields[1]->id], static_cast<double>(i) + 0.5) << i;
      char date[16];
      // Row 13 gives 2024-02-14. Days stop at 28, so the date exists in every month.
      std::snprintf(date, sizeof date, "2024-%02zu-%02zu", i % 12 + 1, i % 28 + 1);
      ASSERT_EQ(v[fields[2]->id], date) << i;
      // Odd rows were written as "true" and even ones as "FALSE", so both spellings are read.
      ASSERT_EQ(v[fields[3]->id], i % 2 == 1) << i;
      ASSERT_EQ(v[fields[4]->id], expected_note(i)) << i;
    }
  }
};

TEST_F(CsvFiles, AReplayedImportCommitsWithoutRaisingTheRevision) {
  Json op = import_op("k", Json::array({{{"header", "a"}}}), Json::array({{"x"}}));
  auto first = store.command(id, op);
  ASSERT_TRUE(first && first->snapshot);
  EXPECT_EQ(first->snapshot->state->revision, 1u);
  auto replay = store.command(id, op);  // expectedRevision 0 is stale now
  ASSERT_TRUE(replay && replay->snapshot) << (replay ? "" : replay.error().text());
  EXPECT_EQ(replay->snapshot->state->revision, 1u);
  EXPECT_EQ(replay->snapshot->last_import, first->snapshot->last_import);
  EXPECT_EQ(replay->snapshot->state->records.size(), 1u);
  // A key that is a number is never a replay: the engine refuses it.
  Json numeric = op;
  numeric["idempotencyKey"] = 5;
  EXPECT_EQ(store.command(id, numeric).error(), "DATASET_INPUT_idempotencyKey");
  EXPECT_EQ(store.snapshot(id).value().state->revision, 1u);
}

TEST_F(CsvFiles, Utf8WithByteOrderMarkAndQuotedLineBreaks) {
  auto path = write("bom.csv", "utf-8", true, 300);
  std::string text = read_all(path);
  // Without this check, a writer that left out the mark would let the test pass without testing
  // its removal.
  ASSERT_TRUE(text.starts_with("\xEF\xBB\xBF"));
  auto table = read_csv(text);
  // Of the 300 rows, 43 have a line break inside a quoted note. Exactly 301 rows, header included,
  // shows that none of them split a row.
  ASSERT_EQ(table.size(), 301u);
  check(import(table, "bom"), 300);
}

TEST_F(CsvFiles, GbkConvertedByIconv) {
  auto gbk = write("gbk.csv", "gbk", false, 300);
  auto utf8 = dir.path() / "gbk-utf8.csv";
  // The shell is needed for the output redirection, and the quotes keep paths with spaces whole.
  ASSERT_EQ(run_tool("sh", {"-c", "iconv -f GBK -t UTF-8 '" + gbk.string() + "' > '" +
                                      utf8.string() + "'"}),
            0);
  EXPECT_NE(read_all(gbk), read_all(utf8));  // the source really was GBK
  check(import(read_csv(read_all(utf8)), "gbk"), 300);
}

TEST_F(CsvFiles, OneHundredThousandRowsInTwoTables) {
  auto path = write("big.csv", "utf-8", false, 100000);
  auto table = read_csv(read_all(path));
  ASSERT_EQ(table.size(), 100001u);
  // The import takes two commands, and the check expects all rows in one object, so the second
  // must append to the object the first created.
  check(import(table, "big"), 100000);
}

}  // namespace
}  // namespace ostrel::dataset
