/* The floor under the reader's listings: the same SQL the store runs,
 * stepped through bare SQLite with every column looked at once in its
 * stored type and nothing copied, on a connection of its own. Each figure is the median of the
 * given number of runs, in milliseconds, printed as one JSON line:
 * repeated (SQLite's cache warm) and right after another connection's
 * one-row write (the cache read again, as the program's listing pays).
 *
 *   reader_records_floor <database> <document stable id> <runs>
 *
 * With --echo it is instead the floor under a line's trip through the
 * headless program: each invocation line read from standard input is
 * answered at once with a reply line of the given number of bytes before
 * its line end (a JSON string under the line's id), in one write to a pipe
 * widened as the program widens its own.
 *
 *   reader_records_floor --echo <reply bytes>
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char* const kHistory =
    "SELECT "
    "h.rowid,h.stable_id,h.pinned,h.in_recent,h.last_opened_at,h.last_page,h.scroll_offset,h.zoom,"
    "h.page_count,o.title,o.display_path,o.byte_size,o.modified_ms,o.revision_hint,o.locator "
    "FROM reader_history h JOIN local_file_object o ON o.stable_id=h.stable_id WHERE "
    "h.pinned=1 OR h.in_recent=1 ORDER BY h.pinned DESC,h.last_opened_at DESC";
static const char* const kThreads =
    "SELECT "
    "annotation_id,stable_id,revision,status,author,created_at,body,selected_text,anchor_json,"
    "replies_json,resolution_json,updated_at,mark,style_json FROM annotation_thread WHERE "
    "stable_id=?1 AND stable_id IN (SELECT stable_id FROM annotation_source_object WHERE "
    "kind='local') ORDER BY updated_at ASC,annotation_id ASC";
/* Swaps a value for another of the same length, as the driver's writes do. */
static const char* const kHistoryWrite =
    "UPDATE reader_history SET zoom=CASE zoom WHEN 100 THEN 101 ELSE 100 END WHERE rowid=2";
static const char* const kThreadWrite =
    "UPDATE annotation_thread SET author=CASE author WHEN 'bench' THEN 'bencH' ELSE 'bench' END "
    "WHERE rowid=2";

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec * 1e-6;
}

static int compare(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* Where the numbers read go, so that reading them is not optimised away. */
static volatile unsigned long long numbers_read;

/* One pass over the query's rows; the row count, or -1. */
static long step_all(sqlite3_stmt* stmt) {
  long rows = 0;
  size_t bytes = 0;
  unsigned long long sum = 0;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    ++rows;
    for (int col = 0; col < sqlite3_column_count(stmt); ++col) {
      // Each value read in its stored type, as the store reads it: a number
      // is not formatted as text.
      switch (sqlite3_column_type(stmt, col)) {
        case SQLITE_INTEGER: sum += (unsigned long long)sqlite3_column_int64(stmt, col); break;
        case SQLITE_FLOAT: sum += (unsigned long long)sqlite3_column_double(stmt, col); break;
        case SQLITE_NULL: break;
        default:
          (void)sqlite3_column_text(stmt, col);
          bytes += (size_t)sqlite3_column_bytes(stmt, col);
      }
    }
  }
  sqlite3_reset(stmt);
  numbers_read += sum;
  return rc == SQLITE_DONE && bytes > 0 ? rows : -1;
}

static double median_of(sqlite3* writer, sqlite3_stmt* stmt, const char* write, int runs,
                        long* rows) {
  double* took = malloc(sizeof(double) * (size_t)runs);
  for (int i = 0; i < runs; ++i) {
    if (write && sqlite3_exec(writer, write, NULL, NULL, NULL) != SQLITE_OK) {
      fprintf(stderr, "write: %s\n", sqlite3_errmsg(writer));
      exit(1);
    }
    const double start = now_ms();
    *rows = step_all(stmt);
    took[i] = now_ms() - start;
  }
  qsort(took, (size_t)runs, sizeof(double), compare);
  const double median = took[runs / 2];
  free(took);
  return median;
}

static int write_all(const char* at, size_t size) {
  while (size > 0) {
    const ssize_t wrote = write(1, at, size);
    if (wrote <= 0) return 0;
    at += wrote;
    size -= (size_t)wrote;
  }
  return 1;
}

/* Answers {"id": "<id>", ...} lines as {"id":"<id>","ok":"xx…"}. */
static int echo(long reply_bytes) {
  (void)fcntl(0, F_SETPIPE_SZ, 1024 * 1024);
  (void)fcntl(1, F_SETPIPE_SZ, 1024 * 1024);
  char* reply = malloc((size_t)reply_bytes + 64);
  char* line = NULL;
  size_t capacity = 0;
  ssize_t got;
  while ((got = getline(&line, &capacity, stdin)) > 0) {
    const char* id = strstr(line, "\"id\": \"");
    if (id == NULL) continue;
    id += 7;
    const size_t id_size = strcspn(id, "\"");
    int size = snprintf(reply, 64, "{\"id\":\"%.*s\",\"ok\":\"", (int)id_size, id);
    const long fill = reply_bytes - size - 2;
    for (long i = 0; i < fill; ++i) reply[size++] = 'x';
    reply[size++] = '"';
    reply[size++] = '}';
    reply[size++] = '\n';
    if (!write_all(reply, (size_t)size)) break;
  }
  free(line);
  free(reply);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--echo") == 0) return echo(atol(argv[2]));
  if (argc != 4) {
    fprintf(stderr, "usage: %s <database> <document stable id> <runs>\n", argv[0]);
    return 2;
  }
  const int runs = atoi(argv[3]);
  sqlite3* reader = NULL;
  sqlite3* writer = NULL;
  if (runs < 1 || sqlite3_open_v2(argv[1], &reader, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK ||
      sqlite3_open_v2(argv[1], &writer, SQLITE_OPEN_READWRITE, NULL) != SQLITE_OK) {
    fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  sqlite3_busy_timeout(writer, 5000);
  sqlite3_exec(reader, "PRAGMA cache_size=-16384", NULL, NULL, NULL);
  sqlite3_stmt* history = NULL;
  sqlite3_stmt* threads = NULL;
  if (sqlite3_prepare_v2(reader, kHistory, -1, &history, NULL) != SQLITE_OK ||
      sqlite3_prepare_v2(reader, kThreads, -1, &threads, NULL) != SQLITE_OK ||
      sqlite3_bind_text(threads, 1, argv[2], -1, SQLITE_STATIC) != SQLITE_OK) {
    fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(reader));
    return 1;
  }
  long history_rows = 0, thread_rows = 0;
  step_all(history);
  step_all(threads);
  const double history_repeated = median_of(writer, history, NULL, runs, &history_rows);
  const double threads_repeated = median_of(writer, threads, NULL, runs, &thread_rows);
  const double history_after =
      median_of(writer, history, kHistoryWrite, runs, &history_rows);
  const double threads_after =
      median_of(writer, threads, kThreadWrite, runs, &thread_rows);
  printf("{\"history_rows\":%ld,\"thread_rows\":%ld,\"history_repeated_ms\":%.3f,"
         "\"threads_repeated_ms\":%.3f,\"history_after_other_write_ms\":%.3f,"
         "\"threads_after_other_write_ms\":%.3f}\n",
         history_rows, thread_rows, history_repeated, threads_repeated, history_after,
         threads_after);
  sqlite3_finalize(history);
  sqlite3_finalize(threads);
  sqlite3_close(reader);
  sqlite3_close(writer);
  return 0;
}
