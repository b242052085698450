// The search benchmark's floor: a SQLite FTS5 trigram table of the same
// notes, through SQLite's C interface.
//
//   fts5_floor build <db> <vault> <list>   one row per note of <list> (its
//                                          vault-relative paths, one a line),
//                                          in one transaction; prints the
//                                          milliseconds from the open to the
//                                          commit
//   fts5_floor query <db> <queries>        each line of <queries> as a
//                                          person types it: a trigram phrase
//                                          match from three characters on, a
//                                          LIKE scan below; every row stepped
//                                          and its columns read; prints the
//                                          microseconds of each query on one
//                                          line
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "floor_support.h"

static char* read_all(const char* path, size_t* size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return NULL;
  char* bytes = malloc((size_t)st.st_size + 1);
  size_t have = 0;
  ssize_t got;
  while (have < (size_t)st.st_size && (got = read(fd, bytes + have, (size_t)st.st_size - have)) > 0)
    have += (size_t)got;
  close(fd);
  bytes[have] = 0;
  *size = have;
  return bytes;
}

static int build(const char* db_path, const char* vault, const char* list_path) {
  FILE* list = fopen(list_path, "r");
  if (!list) die(NULL, "list");
  const double start = now_us();
  sqlite3* db;
  if (sqlite3_open(db_path, &db) != SQLITE_OK) die(db, "open");
  if (sqlite3_exec(db,
                   "PRAGMA journal_mode=WAL;"
                   "CREATE VIRTUAL TABLE notes USING fts5(name, path, body, tokenize='trigram');"
                   "BEGIN;",
                   NULL, NULL, NULL) != SQLITE_OK)
    die(db, "create");
  sqlite3_stmt* insert;
  if (sqlite3_prepare_v2(db, "INSERT INTO notes VALUES (?, ?, ?)", -1, &insert, NULL) != SQLITE_OK)
    die(db, "prepare");
  char rel[8192], path[16384];
  while (fgets(rel, sizeof rel, list)) {
    rel[strcspn(rel, "\n")] = 0;
    snprintf(path, sizeof path, "%s/%s", vault, rel);
    size_t size = 0;
    char* text = read_all(path, &size);
    if (!text) continue;
    char* slash = strrchr(rel, '/');
    const char* name = slash ? slash + 1 : rel;
    sqlite3_bind_text(insert, 1, name, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, rel, slash ? (int)(slash - rel) : 0, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, text, (int)size, free);
    if (sqlite3_step(insert) != SQLITE_DONE) die(db, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (sqlite3_exec(db, "COMMIT;", NULL, NULL, NULL) != SQLITE_OK) die(db, "commit");
  sqlite3_close(db);
  printf("%.1f\n", (now_us() - start) / 1e3);
  fclose(list);
  return 0;
}

static int query(const char* db_path, const char* queries_path) {
  FILE* queries = fopen(queries_path, "r");
  if (!queries) die(NULL, "queries");
  sqlite3* db;
  if (sqlite3_open_v2(db_path, &db, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK) die(db, "open");
  sqlite3_stmt *match, *scan;
  if (sqlite3_prepare_v2(db, "SELECT rowid, name, path FROM notes WHERE notes MATCH ?", -1, &match,
                         NULL) != SQLITE_OK ||
      sqlite3_prepare_v2(db,
                         "SELECT rowid, name, path FROM notes WHERE name LIKE ?1 OR path LIKE ?1 "
                         "OR body LIKE ?1",
                         -1, &scan, NULL) != SQLITE_OK)
    die(db, "prepare");
  char line[4096], arg[8300];
  int first = 1;
  while (fgets(line, sizeof line, queries)) {
    line[strcspn(line, "\n")] = 0;
    const double t = now_us();
    // Characters, not bytes: a trigram needs three.
    int chars = 0;
    for (const unsigned char* p = (const unsigned char*)line; *p; ++p) chars += (*p & 0xc0) != 0x80;
    sqlite3_stmt* stmt = chars >= 3 ? match : scan;
    char* out = arg;
    *out++ = chars >= 3 ? '"' : '%';
    for (const char* p = line; *p; ++p) {
      if (chars >= 3 && *p == '"') *out++ = '"';
      if (chars < 3 && (*p == '%' || *p == '_')) continue;
      *out++ = *p;
    }
    *out++ = chars >= 3 ? '"' : '%';
    *out = 0;
    sqlite3_bind_text(stmt, 1, arg, -1, SQLITE_STATIC);
    long long seen = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      seen += sqlite3_column_int64(stmt, 0);
      seen += sqlite3_column_bytes(stmt, 1) + sqlite3_column_bytes(stmt, 2);
    }
    sqlite3_reset(stmt);
    printf("%s%.1f", first ? "" : " ", now_us() - t + (seen < 0));
    first = 0;
  }
  putchar('\n');
  sqlite3_finalize(match);
  sqlite3_finalize(scan);
  sqlite3_close(db);
  fclose(queries);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 5 && !strcmp(argv[1], "build")) return build(argv[2], argv[3], argv[4]);
  if (argc == 4 && !strcmp(argv[1], "query")) return query(argv[2], argv[3]);
  fprintf(stderr, "usage: fts5_floor build <db> <vault> <list> | query <db> <queries>\n");
  return 2;
}
