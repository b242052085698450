#pragma once
// Shared helpers of the dataset tests: a temporary application-data
// directory, the sqlite3 command-line tool on files we wrote, and direct
// writes of state texts into a dataset file.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contexts/dataset/library.hpp"
#include "platform/core/child_process.hpp"
#include "platform/core/sqlite.hpp"
#include "platform/core/tests/temp_dir.hpp"

namespace ostrel::dataset::testing {

class TempDir : public core::testing::TempDir {
 public:
  TempDir() : core::testing::TempDir("ostrel-dataset-") {}
};

struct CliResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs `sqlite3 -batch <file> <sql>`.
inline CliResult sqlite_cli(const std::filesystem::path& file, const std::string& sql) {
  core::Command command;
  command.program = "sqlite3";
  command.search_path = true;
  command.args = {"-batch", file.string(), sql};
  command.stderr_mode = core::Stdio::pipe;
  auto child = core::Child::spawn(command);
  if (!child) return {};
  auto output = child->communicate("", 1 << 26);
  if (!output) return {};
  return {output->status.code.value_or(-1), output->out, output->err};
}

inline core::Database open_raw(const std::filesystem::path& file) {
  core::SqliteOpenOptions options;
  options.create = false;
  options.wal = false;
  auto db = core::Database::open(file.string(), options);
  if (!db) throw std::runtime_error("cannot open " + file.string());
  return std::move(*db);
}

// Replaces the stored state text of a dataset file as-is.
inline void put_state_text(const std::filesystem::path& file, const std::string& text) {
  core::Database db = open_raw(file);
  auto stmt = db.prepare("UPDATE state SET data=?1 WHERE id=1");
  if (!stmt || !stmt->bind(1, text) || !stmt->run()) throw std::runtime_error("update failed");
}

inline void exec_raw(const std::filesystem::path& file, const char* sql) {
  core::Database db = open_raw(file);
  if (!db.exec(sql)) throw std::runtime_error(std::string("exec failed: ") + sql);
}

inline std::string state_text_of(const std::filesystem::path& file) {
  core::Database db = open_raw(file);
  auto stmt = db.prepare("SELECT data FROM state WHERE id=1");
  if (!stmt || !stmt->step()) throw std::runtime_error("no state row");
  return stmt->column_text(0);
}

}  // namespace ostrel::dataset::testing
