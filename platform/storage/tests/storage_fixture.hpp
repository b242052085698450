/*
 * Supplies the common setup: a test takes a path from a TempDir, opens a Database there and
 * bootstraps it with the notes payload, or lets open_bootstrapped do both. The payload is built
 * anew on each call, so a test can alter its own copy.
 */
#pragma once
// A fresh directory per test and a small registered schema.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/core/ids.hpp"
#include "platform/core/tests/temp_dir.hpp"
#include "platform/storage/database.hpp"

namespace ostrel::storage::testing {

class TempDir : public core::testing::TempDir {
 public:
  TempDir() : core::testing::TempDir("ostrel-storage-") {}
  // Only joins the path and creates nothing, so a name with a missing parent directory is
  // possible.
  std::string file(const std::string& name) const { return (path() / name).string(); }
};

// Calls with the same version must give identical content, since tests bootstrap one file
// repeatedly with it. put_doc writes to id 1 each time, so docs holds at most one row through
// these statements.
inline Json notes_bootstrap(std::uint64_t version = 1) {
  return Json{
      {"schemaVersion", version},
      {"schema",
       {"CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT NOT NULL UNIQUE, body TEXT)",
        "CREATE TABLE docs (id INTEGER PRIMARY KEY, doc TEXT NOT NULL)"}},
      {"statements",
       {{{"id", "add"},
         {"sql", "INSERT INTO notes(title, body) VALUES (?1, ?2)"},
         {"kind", "execute"}},
        {{"id", "retitle"},
         {"sql", "UPDATE notes SET title=?2 WHERE title=?1"},
         {"kind", "execute"}},
        {{"id", "clear"}, {"sql", "DELETE FROM notes"}, {"kind", "execute"}},
        {{"id", "all"},
         {"sql", "SELECT id, title, body FROM notes ORDER BY id"},
         {"kind", "query"}},
        {{"id", "by_title"}, {"sql", "SELECT body FROM notes WHERE title=?1"}, {"kind", "query"}},
        {{"id", "put_doc"},
         {"sql", "INSERT OR REPLACE INTO docs(id, doc) VALUES (1, ?1)"},
         {"kind", "execute"}},
        {{"id", "doc"}, {"sql", "SELECT doc AS Doc FROM docs WHERE id=1"}, {"kind", "query"}},
        {{"id", "docs"}, {"sql", "SELECT doc FROM docs"}, {"kind", "query"}}}}};
}

// The directory must outlive the returned Database. EXPECT is used because the ASSERT macros work
// only in functions that return void.
inline Database open_bootstrapped(const TempDir& dir) {
  auto db = Database::open(dir.file("runvale.sqlite3"));
  EXPECT_TRUE(db.has_value());
  auto boot = db->bootstrap(notes_bootstrap());
  EXPECT_TRUE(boot.has_value()) << (boot ? "" : error_code(boot.error()));
  return std::move(*db);
}

}  // namespace ostrel::storage::testing
