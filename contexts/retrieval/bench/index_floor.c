// The search index's share of a rename or a move, as a floor: on a copy of
// the index database the program built, the same change of the same rows of
// the same tables that the program's index makes for a note renamed or
// moved, through SQLite's C interface, with the index's own settings (WAL,
// synchronous=NORMAL, no automatic checkpoint, the tables' stored merge
// settings) and the same n-gram tokenizer. One transaction per note: the
// row found by its path, the old name's (rename) or the old folder's (move)
// grams deleted from their table and the new ones added, the row's path and
// name updated, the content version moved on, the commit. The body's grams
// stay, as they do in the program. The same for a trash and a restore: a
// trash deletes the note's row and the grams of its name, folder and body
// (read back from the row: the tables keep no content), and a restore adds
// a row of the same identity, path and text and their grams again, the
// content version moved on in each.
//
//   index_floor copy <index db> <copy>    a consistent copy of the live index
//                                         (the backup interface: the database
//                                         and what its log holds)
//   index_floor rename <copy> <folder> <first> <n>
//                                         the notes first .. first+n-1 of
//                                         <folder> (by path), each renamed as
//                                         the bench renames ours ("x.md" to
//                                         "x-renamed.md"), then put back
//                                         untimed; note first+n is moved and
//                                         put back untimed before, so that the
//                                         connection has written once, as the
//                                         program's long-lived one has
//   index_floor move <copy> <a> <b> <first> <n>
//                                         the same notes of <a> moved into <b>
//                                         and back
//   index_floor trash <copy> <folder> <first> <n>
//                                         the same notes each trashed and
//                                         restored, their texts held from
//                                         before the timing; note first+n
//                                         once before, untimed
// The timed commands print the microseconds of each operation, in order, on
// one line (trash: the trashes' line, then the restores').
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "floor_support.h"

// ---- The tokenizer: every run of 2 and 3 characters, each character lower-
// cased on its own; after a U+0130 (whose lower case is two characters) the
// runs of the lower-cased sequence as well. Duplicates are left to FTS5,
// which keeps one entry per document and term.

static void put_scalar(char* out, int* len, int cap, UChar32 c) {
  int i = *len;
  UBool error = 0;
  U8_APPEND(out, i, cap, c, error);
  (void)error;
  *len = i;
}

typedef int (*token_fn)(void*, int, const char*, int, int, int);

// Emits the runs of `text`, whose scalars start at `starts` (count + 1 entries).
static int emit_runs(const char* text, const int* starts, int count, void* ctx, token_fn token,
                     int length) {
  for (int i = 0; i + 2 <= count; ++i) {
    int rc = token(ctx, 0, text + starts[i], starts[i + 2] - starts[i], 0, length);
    if (rc != SQLITE_OK) return rc;
    if (i + 3 <= count) {
      rc = token(ctx, 0, text + starts[i], starts[i + 3] - starts[i], 0, length);
      if (rc != SQLITE_OK) return rc;
    }
  }
  return SQLITE_OK;
}

// Grows *buf to hold `count` items of `size` bytes.
static void* room(void* buf, size_t* cap, size_t count, size_t size) {
  if (count <= *cap) return buf;
  *cap = count * 2;
  buf = realloc(buf, *cap * size);
  if (!buf) die(NULL, "memory");
  return buf;
}

static int tokenize(Fts5Tokenizer* unused, void* ctx, int flags, const char* text, int length,
                    token_fn token) {
  (void)unused;
  if (length <= 0) return SQLITE_OK;
  if (flags & FTS5_TOKENIZE_QUERY) return token(ctx, 0, text, length, 0, length);
  // Kept between calls. A character's lower case takes at most three times
  // its bytes (an ill-formed byte becomes U+FFFD), and each input byte
  // starts at most one character.
  static char* lowered;
  static int *starts, *low_starts;
  static size_t lowered_cap, starts_cap, low_starts_cap;
  lowered = room(lowered, &lowered_cap, 3 * (size_t)length + 8, 1);
  starts = room(starts, &starts_cap, (size_t)length + 1, sizeof *starts);
  low_starts = room(low_starts, &low_starts_cap, 3 * (size_t)length + 9, sizeof *low_starts);
  const int cap = (int)lowered_cap;
  int count = 0, low_len = 0, expanded = 0;
  for (int pos = 0; pos < length;) {
    UChar32 c;
    U8_NEXT_OR_FFFD((const uint8_t*)text, pos, length, c);
    starts[count++] = low_len;
    if (c < 0x80) {
      lowered[low_len++] = (char)(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else if (c == 0x130) {
      put_scalar(lowered, &low_len, cap, 'i');
      put_scalar(lowered, &low_len, cap, 0x307);
      expanded = 1;
    } else {
      put_scalar(lowered, &low_len, cap, u_tolower(c));
    }
  }
  starts[count] = low_len;
  int rc = emit_runs(lowered, starts, count, ctx, token, length);
  if (rc != SQLITE_OK || !expanded) return rc;
  int n = 0;
  for (int pos = 0; pos < low_len;) {
    low_starts[n++] = pos;
    U8_FWD_1(lowered, pos, low_len);
  }
  low_starts[n] = low_len;
  return emit_runs(lowered, low_starts, n, ctx, token, length);
}

static int tokenizer_create(void* unused, const char** args, int n, Fts5Tokenizer** out) {
  (void)unused, (void)args, (void)n;
  static int instance;
  *out = (Fts5Tokenizer*)&instance;
  return SQLITE_OK;
}

static void tokenizer_delete(Fts5Tokenizer* unused) { (void)unused; }

static void register_tokenizer(sqlite3* db) {
  fts5_api* api = NULL;
  sqlite3_stmt* stmt;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, NULL) != SQLITE_OK) die(db, "fts5");
  sqlite3_bind_pointer(stmt, 1, (void*)&api, "fts5_api_ptr", NULL);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  static fts5_tokenizer tokenizer = {tokenizer_create, tokenizer_delete, tokenize};
  if (!api || api->xCreateTokenizer(api, "ostrel-ngram", NULL, &tokenizer, NULL) != SQLITE_OK)
    die(db, "tokenizer");
}

// ---- The change of one note.

enum { FIND, NAME_DELETE, NAME_INSERT, PATH_DELETE, PATH_INSERT, UPDATE, VERSION, STATEMENTS };
static const char* const kSql[STATEMENTS] = {
    "SELECT id FROM documents WHERE rel_path = ?1",
    "INSERT INTO name_search(name_search, rowid, v) VALUES('delete', ?1, ?2)",
    "INSERT INTO name_search(rowid, v) VALUES(?1, ?2)",
    "INSERT INTO path_search(path_search, rowid, v) VALUES('delete', ?1, ?2)",
    "INSERT INTO path_search(rowid, v) VALUES(?1, ?2)",
    "UPDATE documents SET rel_path = ?2, name = ?3 WHERE id = ?1",
    "UPDATE index_state SET content_version = content_version + 1",
};
static sqlite3_stmt* statements[STATEMENTS];

// One prepared write: the id, the text when there is one, stepped to its end.
static void step_bound(sqlite3* db, sqlite3_stmt* st, const char* sql, sqlite3_int64 id,
                       const char* text, int size) {
  sqlite3_bind_int64(st, 1, id);
  if (text) sqlite3_bind_text(st, 2, text, size, SQLITE_STATIC);
  if (sqlite3_step(st) != SQLITE_DONE) die(db, sql);
  sqlite3_reset(st);
}

static void run(sqlite3* db, int which, sqlite3_int64 id, const char* text, int size) {
  step_bound(db, statements[which], kSql[which], id, text, size);
}

static const char* last_slash(const char* path) { return strrchr(path, '/'); }

// The note at `from` becomes the note at `to`: only the grams of what
// changed (its name, its folder) are deleted and added.
static void relocate(sqlite3* db, const char* from, const char* to) {
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", NULL, NULL, NULL) != SQLITE_OK) die(db, "begin");
  sqlite3_stmt* find = statements[FIND];
  sqlite3_bind_text(find, 1, from, -1, SQLITE_STATIC);
  if (sqlite3_step(find) != SQLITE_ROW) die(db, "no such note in the index");
  const sqlite3_int64 id = sqlite3_column_int64(find, 0);
  sqlite3_reset(find);
  const char *a = last_slash(from), *b = last_slash(to);
  const char *old_name = a ? a + 1 : from, *new_name = b ? b + 1 : to;
  const int old_parent = a ? (int)(a - from) : 0, new_parent = b ? (int)(b - to) : 0;
  if (strcmp(old_name, new_name) != 0) {
    run(db, NAME_DELETE, id, old_name, -1);
    run(db, NAME_INSERT, id, new_name, -1);
  }
  if (old_parent != new_parent || memcmp(from, to, (size_t)old_parent) != 0) {
    run(db, PATH_DELETE, id, from, old_parent);
    run(db, PATH_INSERT, id, to, new_parent);
  }
  sqlite3_stmt* update = statements[UPDATE];
  sqlite3_bind_int64(update, 1, id);
  sqlite3_bind_text(update, 2, to, -1, SQLITE_STATIC);
  sqlite3_bind_text(update, 3, new_name, -1, SQLITE_STATIC);
  if (sqlite3_step(update) != SQLITE_DONE) die(db, "update");
  sqlite3_reset(update);
  if (sqlite3_step(statements[VERSION]) != SQLITE_DONE) die(db, "version");
  sqlite3_reset(statements[VERSION]);
  if (sqlite3_exec(db, "COMMIT", NULL, NULL, NULL) != SQLITE_OK) die(db, "commit");
}

// ---- A note trashed and restored: its rows deleted and added back.

enum {
  ROW_FIND,
  NAME_UNINDEX,
  PATH_UNINDEX,
  BODY_UNINDEX,
  ROW_DELETE,
  ROW_ADD,
  NAME_INDEX,
  PATH_INDEX,
  BODY_INDEX,
  ROW_VERSION,
  ROW_STATEMENTS
};
static const char* const kRowSql[ROW_STATEMENTS] = {
    "SELECT id, body, name_src, path_src, body_src FROM documents WHERE rel_path = ?1",
    "INSERT INTO name_search(name_search, rowid, v) VALUES('delete', ?1, ?2)",
    "INSERT INTO path_search(path_search, rowid, v) VALUES('delete', ?1, ?2)",
    "INSERT INTO body_search(body_search, rowid, v) VALUES('delete', ?1, ?2)",
    "DELETE FROM documents WHERE id = ?1",
    "INSERT INTO documents(stable_id, rel_path, name, body) VALUES(?1, ?2, ?3, ?4)",
    "INSERT INTO name_search(rowid, v) VALUES(?1, ?2)",
    "INSERT INTO path_search(rowid, v) VALUES(?1, ?2)",
    "INSERT INTO body_search(rowid, v) VALUES(?1, ?2)",
    "UPDATE index_state SET content_version = content_version + 1",
};
static sqlite3_stmt* row_statements[ROW_STATEMENTS];

static void row_step(sqlite3* db, int which, sqlite3_int64 id, const char* text, int size) {
  step_bound(db, row_statements[which], kRowSql[which], id, text, size);
}

static void prepare_rows(sqlite3* db) {
  for (int i = 0; i < ROW_STATEMENTS; ++i) {
    if (sqlite3_prepare_v3(db, kRowSql[i], -1, SQLITE_PREPARE_PERSISTENT, &row_statements[i],
                           NULL) != SQLITE_OK)
      die(db, kRowSql[i]);
  }
}

// The note at `path` trashed: its row found by its path, the grams of its
// name, folder and body deleted from their tables (a contentless table
// needs the values again), the row deleted.
static void unindex(sqlite3* db, const char* path) {
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", NULL, NULL, NULL) != SQLITE_OK) die(db, "begin");
  sqlite3_stmt* find = row_statements[ROW_FIND];
  sqlite3_bind_text(find, 1, path, -1, SQLITE_STATIC);
  if (sqlite3_step(find) != SQLITE_ROW) die(db, "no such note in the index");
  // Values kept apart from the fields would be deleted instead; the
  // program's rows of notes keep none.
  if (sqlite3_column_type(find, 2) != SQLITE_NULL || sqlite3_column_type(find, 3) != SQLITE_NULL ||
      sqlite3_column_type(find, 4) != SQLITE_NULL)
    die(db, "a row with values of its own");
  const sqlite3_int64 id = sqlite3_column_int64(find, 0);
  const char* slash = last_slash(path);
  row_step(db, NAME_UNINDEX, id, slash ? slash + 1 : path, -1);
  row_step(db, PATH_UNINDEX, id, path, slash ? (int)(slash - path) : 0);
  row_step(db, BODY_UNINDEX, id, (const char*)sqlite3_column_text(find, 1),
           sqlite3_column_bytes(find, 1));
  sqlite3_reset(find);
  row_step(db, ROW_DELETE, id, NULL, 0);
  if (sqlite3_step(row_statements[ROW_VERSION]) != SQLITE_DONE) die(db, "version");
  sqlite3_reset(row_statements[ROW_VERSION]);
  if (sqlite3_exec(db, "COMMIT", NULL, NULL, NULL) != SQLITE_OK) die(db, "commit");
}

// The note restored from what it was: a new row of its identity, path, name
// and body, and their grams added under the row's id.
static void reindex(sqlite3* db, const char* stable_id, const char* path, const char* body) {
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", NULL, NULL, NULL) != SQLITE_OK) die(db, "begin");
  const char* slash = last_slash(path);
  const char* name = slash ? slash + 1 : path;
  sqlite3_stmt* add = row_statements[ROW_ADD];
  sqlite3_bind_text(add, 1, stable_id, -1, SQLITE_STATIC);
  sqlite3_bind_text(add, 2, path, -1, SQLITE_STATIC);
  sqlite3_bind_text(add, 3, name, -1, SQLITE_STATIC);
  sqlite3_bind_text(add, 4, body, -1, SQLITE_STATIC);
  if (sqlite3_step(add) != SQLITE_DONE) die(db, "add");
  sqlite3_reset(add);
  const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
  row_step(db, NAME_INDEX, id, name, -1);
  row_step(db, PATH_INDEX, id, path, slash ? (int)(slash - path) : 0);
  row_step(db, BODY_INDEX, id, body, -1);
  if (sqlite3_step(row_statements[ROW_VERSION]) != SQLITE_DONE) die(db, "version");
  sqlite3_reset(row_statements[ROW_VERSION]);
  if (sqlite3_exec(db, "COMMIT", NULL, NULL, NULL) != SQLITE_OK) die(db, "commit");
}

// The identity and body the index holds at `path`, read before anything is
// timed: a restore knows what it brings back.
static void held_row(sqlite3* db, const char* path, char** stable_id, char** body) {
  sqlite3_stmt* st;
  if (sqlite3_prepare_v2(db, "SELECT stable_id, body FROM documents WHERE rel_path = ?1", -1, &st,
                         NULL) != SQLITE_OK)
    die(db, "held");
  sqlite3_bind_text(st, 1, path, -1, SQLITE_STATIC);
  if (sqlite3_step(st) != SQLITE_ROW) die(db, "no such note in the index");
  *stable_id = strdup((const char*)sqlite3_column_text(st, 0));
  *body = strdup((const char*)sqlite3_column_text(st, 1));
  sqlite3_finalize(st);
}

static sqlite3* open_index(const char* path) {
  sqlite3* db;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, NULL) != SQLITE_OK) die(db, "open");
  register_tokenizer(db);
  if (sqlite3_exec(db, "PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0", NULL, NULL,
                   NULL) != SQLITE_OK)
    die(db, "settings");
  for (int i = 0; i < STATEMENTS; ++i) {
    if (sqlite3_prepare_v3(db, kSql[i], -1, SQLITE_PREPARE_PERSISTENT, &statements[i], NULL) !=
        SQLITE_OK)
      die(db, kSql[i]);
  }
  return db;
}

// The paths of the notes directly in `folder`, in byte order, from `first`
// on, at most `n`; read before anything is timed.
static char** notes_of(sqlite3* db, const char* folder, int first, int n) {
  sqlite3_stmt* st;
  if (sqlite3_prepare_v2(db,
                         "SELECT rel_path FROM documents WHERE substr(rel_path, 1, length(?1) + 1)"
                         " = ?1 || '/' AND instr(substr(rel_path, length(?1) + 2), '/') = 0"
                         " ORDER BY rel_path",
                         -1, &st, NULL) != SQLITE_OK)
    die(db, "notes");
  sqlite3_bind_text(st, 1, folder, -1, SQLITE_STATIC);
  char** out = calloc((size_t)n, sizeof *out);
  int seen = 0, kept = 0;
  while (kept < n && sqlite3_step(st) == SQLITE_ROW) {
    if (seen++ < first) continue;
    out[kept++] = strdup((const char*)sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  if (kept < n) die(NULL, "the folder holds too few notes");
  return out;
}

static int copy(const char* from, const char* to) {
  sqlite3 *src, *dst;
  if (sqlite3_open_v2(from, &src, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK) die(src, "open");
  if (sqlite3_open(to, &dst) != SQLITE_OK) die(dst, "create");
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  if (!b || sqlite3_backup_step(b, -1) != SQLITE_DONE) die(dst, "backup");
  sqlite3_backup_finish(b);
  sqlite3_close(src);
  sqlite3_close(dst);
  return 0;
}

// Each note trashed and then restored, as the bench trashes and restores
// ours; note first+n once before, untimed. Prints the trash's samples on
// one line and the restore's on the next.
static int trash_and_restore(const char* path, const char* folder, int first, int n) {
  if (first < 0 || n <= 0) die(NULL, "counts");
  sqlite3* db = open_index(path);
  prepare_rows(db);
  char** notes = notes_of(db, folder, first, n + 1);
  char** ids = calloc((size_t)n + 1, sizeof *ids);
  char** bodies = calloc((size_t)n + 1, sizeof *bodies);
  for (int i = 0; i <= n; ++i) held_row(db, notes[i], &ids[i], &bodies[i]);
  unindex(db, notes[n]);
  reindex(db, ids[n], notes[n], bodies[n]);
  double* samples = calloc(2 * (size_t)n, sizeof *samples);
  for (int i = 0; i < n; ++i) {
    double t = now_us();
    unindex(db, notes[i]);
    samples[i] = now_us() - t;
    t = now_us();
    reindex(db, ids[i], notes[i], bodies[i]);
    samples[n + i] = now_us() - t;
  }
  for (int i = 0; i < 2 * n; ++i) printf("%.1f%c", samples[i], (i + 1) % n ? ' ' : '\n');
  for (int i = 0; i < ROW_STATEMENTS; ++i) sqlite3_finalize(row_statements[i]);
  for (int i = 0; i < STATEMENTS; ++i) sqlite3_finalize(statements[i]);
  sqlite3_close(db);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && !strcmp(argv[1], "copy")) return copy(argv[2], argv[3]);
  if (argc == 6 && !strcmp(argv[1], "trash"))
    return trash_and_restore(argv[2], argv[3], atoi(argv[4]), atoi(argv[5]));
  const int renaming = argc == 6 && !strcmp(argv[1], "rename");
  const int moving = argc == 7 && !strcmp(argv[1], "move");
  if (!renaming && !moving) {
    fprintf(stderr,
            "usage: index_floor copy <db> <copy> | rename <copy> <folder> <first> <n> |"
            " move <copy> <a> <b> <first> <n> | trash <copy> <folder> <first> <n>\n");
    return 2;
  }
  const int first = atoi(argv[argc - 2]), n = atoi(argv[argc - 1]);
  if (first < 0 || n <= 0) die(NULL, "counts");
  sqlite3* db = open_index(argv[2]);
  char** from = notes_of(db, argv[3], first, n + 1);
  char** to = calloc((size_t)n + 1, sizeof *to);
  for (int i = 0; i <= n; ++i) {
    to[i] = malloc(strlen(from[i]) + strlen(argv[4]) + 16);
    if (renaming) {
      const size_t stem = strlen(from[i]) - 3;
      sprintf(to[i], "%.*s-renamed.md", (int)stem, from[i]);
    } else {
      sprintf(to[i], "%s%s", argv[4], last_slash(from[i]));
    }
  }
  relocate(db, from[n], to[n]);
  relocate(db, to[n], from[n]);
  double* samples = calloc((size_t)n, sizeof *samples);
  for (int i = 0; i < n; ++i) {
    const double t = now_us();
    relocate(db, from[i], to[i]);
    samples[i] = now_us() - t;
  }
  // Put back outside the timing, as the bench puts back ours.
  for (int i = 0; i < n; ++i) relocate(db, to[i], from[i]);
  for (int i = 0; i < n; ++i) printf("%s%.1f", i ? " " : "", samples[i]);
  putchar('\n');
  for (int i = 0; i < STATEMENTS; ++i) sqlite3_finalize(statements[i]);
  sqlite3_close(db);
  return 0;
}
