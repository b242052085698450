/*
 * Gives the reader's tests a real store on a real disk: write_file and make_pdf create fixtures,
 * and open_store opens a KnowledgeReaderStore in a TempDir with the hooks that neighbours() fills
 * in. Its effects are then read back from outside it, from the database through run_tool and
 * sqlite, and from the property file through FileLocalPropertyStore::ids. schema_shape and
 * expect_clean compare a used database with a newly made one. Helpers that return a value report
 * trouble with EXPECT and still return, so a test must check a null store itself.
 */
#pragma once
// Real directories and files, the sqlite3 command-line tool for fixtures
// and checks, real command-line tools for file operations, and the
// neighbours the store is wired to.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contexts/knowledge-base/vault_fs/scoped_file.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "platform/core/child_process.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/json.hpp"
#include "platform/core/tests/temp_dir.hpp"

namespace ostrel::reader::testing {

namespace fs = std::filesystem;

// The folder's path with every link resolved.
class TempDir : public core::testing::TempDir {
 public:
  // The base class is built first, so base() already has a path when canonical resolves it. Tests
  // compare stored locators with paths joined from here as plain strings, which could differ if
  // the folder were reached through a link.
  TempDir() : core::testing::TempDir("ostrel-reader-"), resolved_(fs::canonical(base())) {}
  const fs::path& path() const { return resolved_; }
  fs::path operator/(std::string_view name) const { return resolved_ / name; }

 private:
  const fs::path& base() const { return core::testing::TempDir::path(); }
  fs::path resolved_;
};

inline void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that can't be opened gives an empty string, the same as an empty file.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A small valid PDF whose text is `label`, so two files differ in content.
inline std::string make_pdf(std::string_view label) {
  // The label goes into a PDF string unescaped, so it must hold no backslash or unbalanced
  // parenthesis.
  std::string body = "BT /F1 12 Tf 72 720 Td (" + std::string(label) + ") Tj ET";
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  auto object = [&](const std::string& text) {
    // The offset is taken before the object is appended, and the count of offsets then serves as
    // its number, so objects must be added in the order the references expect. The first starts at
    // byte 9, right after the header, and is number 1.
    offsets.push_back(pdf.size());
    pdf += std::to_string(offsets.size()) + " 0 obj\n" + text + "\nendobj\n";
  };
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object(
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << "
      "/F1 5 0 R "
      ">> >> >>");
  object("<< /Length " + std::to_string(body.size()) + " >>\nstream\n" + body + "\nendstream");
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const std::size_t xref = pdf.size();
  // Six entries: the free entry 0 and the five objects. /Size in the trailer must agree.
  pdf += "xref\n0 6\n0000000000 65535 f \n";
  for (auto offset : offsets) {
    // A cross-reference entry is exactly 20 bytes, and the 21st here holds the terminating zero.
    // Offset 9 prints as ten digits, 0000000009, then the fixed 00000 n with a space before the
    // newline.
    char line[21];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

struct ToolResult {
  // Stays -1 when the program could not be started or ended without an exit code, so a check for 0
  // fails then.
  int code = -1;
  std::string out;
};

// Runs a real program (looked up in PATH) and collects its output.
inline ToolResult run_tool(const std::string& program, const std::vector<std::string>& args) {
  core::Command command;
  command.program = program;
  command.args = args;
  command.search_path = true;
  command.stderr_mode = core::Stdio::inherit;
  auto child = core::Child::spawn(command);
  if (!child) return {};
  // Read before waiting: a child that fills the pipe would block, and wait would not return. The
  // read is bounded at 16 MiB.
  std::string out = child->stdout_pipe().read_to_end(std::size_t{1} << 24).value_or("");
  auto status = child->wait();
  return {status && status->code ? *status->code : -1, out};
}

// Rows come back one per line with columns split by |, and no rows give an empty string. A failing
// statement is reported with its text, and the caller still gets the output.
inline std::string sqlite(const fs::path& db, const std::string& sql) {
  auto result = run_tool("sqlite3", {"-batch", db.string(), sql});
  EXPECT_EQ(result.code, 0) << sql;
  return result.out;
}

inline ino_t inode_of(const fs::path& path) {
  // Zeroed, so a failed stat is reported and gives inode 0.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// A property store that keeps one document per id in a JSON file in the
// application-data directory, written whole through a temporary sibling.
class FileLocalPropertyStore final : public LocalPropertyStore {
 public:
  explicit FileLocalPropertyStore(fs::path file) : file_(std::move(file)) {}
  ReaderStatus initialize(std::string_view stable_id) override {
    core::Json doc = core::Json::object();
    if (fs::exists(file_)) doc = core::Json::parse(read_file(file_));
    // A known id keeps its document and the file isn't rewritten, so a repeated call changes
    // nothing.
    if (doc.contains(std::string(stable_id))) return {};
    doc[std::string(stable_id)] = core::Json::object();
    const fs::path tmp = file_.string() + ".tmp";
    write_file(tmp, doc.dump());
    fs::rename(tmp, file_);
    return {};
  }
  static std::set<std::string> ids(const fs::path& dir) {
    std::set<std::string> out;
    // Must be the file name that neighbours() gives the store, or no ids are found here.
    const fs::path file = dir / "knowledge-content-properties.json";
    if (!fs::exists(file)) return out;
    const core::Json doc = core::Json::parse(read_file(file));
    for (auto it = doc.begin(); it != doc.end(); ++it) out.insert(it.key());
    return out;
  }

 private:
  fs::path file_;
};

// Container signatures of the media extensions, checked on the first bytes.
inline ReaderStatus check_media(int fd, const std::string& path, std::uint64_t limit) {
  // This function takes over fd and closes it whatever the outcome, so the caller must not use it
  // afterwards.
  struct stat st {};
  std::string head(16, '\0');
  const bool ok_stat = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
                       static_cast<std::uint64_t>(st.st_size) <= limit;
  const ssize_t n = ok_stat ? ::pread(fd, head.data(), head.size(), 0) : -1;
  ::close(fd);
  // Twelve bytes are needed for the signature that reaches furthest, the WAVE mark at bytes 8 to
  // 11. A shorter file is refused whatever its extension.
  if (!ok_stat || n < 12)
    return core::fail(ReaderError("音视频格式不支持，或文件内容与扩展名不一致。"));
  // Compared case-sensitively; an extension that isn't listed leaves match false and is refused.
  const std::string ext = path.substr(path.rfind('.') + 1);
  bool match = false;
  if (ext == "mp4" || ext == "m4v" || ext == "mov" || ext == "m4a")
    match = head.substr(4, 4) == "ftyp";
  if (ext == "wav") match = head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WAVE";
  if (ext == "ogg" || ext == "opus") match = head.substr(0, 4) == "OggS";
  if (ext == "flac") match = head.substr(0, 4) == "fLaC";
  if (ext == "webm") match = head.substr(0, 4) == "\x1A\x45\xDF\xA3";
  if (ext == "mp3") match = head.substr(0, 3) == "ID3";
  if (ext == "aac") match = static_cast<unsigned char>(head[0]) == 0xFF;
  if (!match) return core::fail(ReaderError("音视频格式不支持，或文件内容与扩展名不一致。"));
  return {};
}

// Drafts in "suggest" mode need a well-formed base hash; anchor offsets are
// ordered inside the texts.
inline ReaderStatus check_draft(const RevisionDraft& draft) {
  const auto& v = draft.value;
  if (!v.is_object() || !v.contains("mode"))
    return core::fail(ReaderError("invalid revision draft"));
  if (v["mode"] == "suggest" && !core::is_content_hash(v.value("baseHash", ""))) {
    return core::fail(ReaderError("invalid revision draft"));
  }
  // Missing offsets count as 0 and equal ones pass: from 4 to 4 is an empty range, from 5 to 4 is
  // refused, and so is from 3 with no to.
  for (const auto& anchor : v.value("revisionAnchors", core::OrderedJson::array())) {
    if (anchor.value("baseFrom", 0) > anchor.value("baseTo", 0) ||
        anchor.value("from", 0) > anchor.value("to", 0)) {
      return core::fail(ReaderError("invalid revision anchors"));
    }
  }
  return {};
}

inline ReaderResult<GeneratedCopy> read_copy(std::string_view path) {
  auto copy = kb::read_generated_copy(path);
  if (!copy) return core::fail(ReaderError(copy.error().message()));
  // Only bytes is moved out, so the snapshot fields read after it still hold their values.
  return GeneratedCopy{std::move(copy->bytes),
                       {copy->snapshot.platform_key, copy->snapshot.fingerprint,
                        copy->snapshot.byte_size, copy->snapshot.modified_ms}};
}

// Builds a new set on each call, so a test can replace a hook or add one, such as
// rename_checkpoint, before it opens its store.
inline ReaderNeighbours neighbours() {
  ReaderNeighbours n;
  n.open_property_store =
      [](const fs::path& dir) -> ReaderResult<std::unique_ptr<LocalPropertyStore>> {
    if (!fs::is_directory(dir)) return core::fail(ReaderError("本地属性目录不可用"));
    return std::unique_ptr<LocalPropertyStore>(
        std::make_unique<FileLocalPropertyStore>(dir / "knowledge-content-properties.json"));
  };
  n.open_media_file = check_media;
  n.read_generated_copy = read_copy;
  n.validate_draft = check_draft;
  return n;
}

inline std::shared_ptr<KnowledgeReaderStore> open_store(const fs::path& dir,
                                                        ReaderNeighbours n = neighbours()) {
  auto store = KnowledgeReaderStore::open(dir, std::move(n));
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().code);
  return store ? *store : nullptr;
}

// Columns, foreign keys and indexes of every table, by name, so two
// databases compare however their tables were built.
inline std::string schema_shape(const fs::path& db) {
  // Each query sorts by name, which drops creation order, and the CREATE text isn't read, so a
  // table that was altered and one created whole can give the same lines. Index columns are joined
  // into one value per index.
  return sqlite(db,
                "SELECT m.name,p.name,p.type,p.\"notnull\",p.dflt_value,p.pk FROM sqlite_master m,"
                "pragma_table_info(m.name) p WHERE m.type='table' ORDER BY 1,2;"
                "SELECT m.name,f.\"table\",f.\"from\",f.\"to\" FROM sqlite_master "
                "m,pragma_foreign_key_list(m.name) f "
                "WHERE m.type='table' ORDER BY 1,3;"
                "SELECT m.name,il.name,il.\"unique\",il.partial,(SELECT group_concat(name) FROM "
                "pragma_index_info(il.name)) FROM sqlite_master m,pragma_index_list(m.name) il "
                "WHERE m.type='table' "
                "ORDER BY 1,2;");
}

inline void expect_clean(const fs::path& db, const fs::path& fresh_db) {
  // integrity_check prints the single line ok for a sound database, while foreign_key_check prints
  // a row per violation, so no output is the passing answer.
  EXPECT_EQ(sqlite(db, "PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(sqlite(db, "PRAGMA foreign_key_check;"), "");
  EXPECT_EQ(schema_shape(db), schema_shape(fresh_db));
}

}  // namespace ostrel::reader::testing
