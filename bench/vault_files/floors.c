// The floors the vault-file benchmarks are measured against: the same work
// as the program's commands done by hand in C, with nothing but the system
// calls the durability rules ask for.
//
//   floors walk <vault>            readdir + statx of every folder, each
//                                  folder's listing written as JSON of the
//                                  program's shape to standard output
//   floors hashwalk <vault> <log>  the same walk reading and hashing every
//                                  note, one append + fdatasync of <log>
//                                  per folder (the identity log's floor)
//   floors rename <vault> <folder> <n>
//                                  rename(2) of n files made beside the note
//                                  in its folder, each once, + fsync of the
//                                  folder
//   floors rename-durable <vault> <folder> <n>
//                                  every step a rename of one note takes:
//                                  the move fence and the property
//                                  transaction looked for; the property
//                                  manifest (the vault's manifest bytes at
//                                  the vault root) read and found as last
//                                  written; the folder opened and the
//                                  note's status read; the rename as
//                                  above; the fence looked for again and
//                                  the identity log's record appended +
//                                  fdatasync; the renamed note's status
//                                  read for its receipt; the navigation
//                                  order's lock and file as for a move;
//                                  the manifest looked at again, its revision
//                                  and the note's audit entry edited in
//                                  its bytes, and replaced as the guarded
//                                  replace does it
//   floors move <vault> <a> <b> <n>
//                                  renameat2 of n files between two folders
//                                  of the vault, each once, + fsync of the
//                                  one that received the file
//   floors move-durable <vault> <a> <b> <n>
//                                  every step a move of one note takes:
//                                  the move fence and the property
//                                  transaction looked for, both folders
//                                  opened and the note's status read; the
//                                  move as above; the fence looked for
//                                  again and the identity log's record
//                                  appended + fdatasync; the moved note's
//                                  status read for its receipt; the
//                                  navigation order's lock file opened,
//                                  checked and locked, and its order file
//                                  looked for
//   floors trash <vault> <folder> <n>
//                                  every step a removal of one note takes in
//                                  the vault's own trash: the move fence and
//                                  the property transaction looked for, the
//                                  note's folder opened and its status read,
//                                  the trash opened; entry folder, record
//                                  written + data synced + renamed, entry
//                                  synced, payload moved in, entry and
//                                  former folder synced; then back, untimed
//   floors restore <vault> <folder> <n>
//   floors restore-durable <vault> <folder> <n>
//                                  every step a restore of one note takes:
//                                  the fence and the property transaction
//                                  looked for, trash and entry opened, the
//                                  record read, the payload's status read,
//                                  the payload moved back + its folder
//                                  synced, the fence looked for again, the
//                                  record unlinked and the entry removed;
//                                  -durable with the identity log's record
//                                  appended + fdatasync
//   floors save <dir> <text> <n>   a save that changes a note's text, with
//                                  every step the durability rules ask of
//                                  it: the old note read and hashed; the
//                                  property journal holding both whole texts
//                                  as they are (a header of their lengths,
//                                  no escaping), written exclusively, synced,
//                                  renamed without replacing, its folder
//                                  synced; the guarded replace of the note
//                                  (temporary written, synced, read back,
//                                  renamed over, folder synced, read back);
//                                  the manifest replaced the same way; the
//                                  journal removed and its folder synced.
//                                  <text> is a file holding the new text.
// Timed commands print the microseconds of each operation, in order, on one
// line. The rename and move floors work on a new note each time.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// Every sample, in the order taken: the caller takes its percentiles.
static void print_samples(const double* samples, int n) {
  for (int i = 0; i < n; ++i) printf("%s%.1f", i ? " " : "", samples[i]);
  putchar('\n');
}

static void die(const char* what) {
  perror(what);
  exit(1);
}

// JSON string with the escapes the program's writer uses.
static void put_string(FILE* out, const char* s) {
  fputc('"', out);
  for (const unsigned char* p = (const unsigned char*)s; *p; ++p) {
    if (*p == '"' || *p == '\\') {
      fputc('\\', out);
      fputc(*p, out);
    } else if (*p < 0x20) {
      fprintf(out, "\\u%04x", *p);
    } else {
      fputc(*p, out);
    }
  }
  fputc('"', out);
}

// Every folder found so far, grown as the walk finds more: a vault of a
// million notes holds several thousand.
static char** folders;
static int folder_count, folder_room;

static void add_folder(char* rel) {
  if (folder_count == folder_room) {
    folder_room = folder_room ? folder_room * 2 : 1024;
    folders = realloc(folders, sizeof *folders * (size_t)folder_room);
    if (!folders) die("realloc");
  }
  folders[folder_count++] = rel;
}

static void sha256_fd(int fd) {
  static unsigned char buffer[1 << 16];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), NULL);
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) EVP_DigestUpdate(ctx, buffer, (size_t)got);
  unsigned char md[32];
  EVP_DigestFinal_ex(ctx, md, NULL);
  EVP_MD_CTX_free(ctx);
}

// One pass over every folder from the root, breadth first.
static void walk(const char* root, int hash, int log_fd) {
  folder_count = 0;
  add_folder(strdup(""));
  for (int i = 0; i < folder_count; ++i) {
    char path[8192];
    snprintf(path, sizeof path, "%s/%s", root, folders[i]);
    int dfd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) die("open folder");
    DIR* dir = fdopendir(dfd);
    struct dirent* e;
    int first = 1;
    if (!hash) fputc('[', stdout);
    while ((e = readdir(dir))) {
      if (e->d_name[0] == '.') continue;
      struct statx sx;
      if (statx(dfd, e->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        continue;
      const int is_dir = S_ISDIR(sx.stx_mode);
      char rel[8192];
      snprintf(rel, sizeof rel, "%s%s%s", folders[i], folders[i][0] ? "/" : "", e->d_name);
      if (is_dir) add_folder(strdup(rel));
      if (hash) {
        if (!is_dir) {
          int fd = openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
          if (fd >= 0) {
            sha256_fd(fd);
            close(fd);
          }
        }
        continue;
      }
      const uint64_t mtime = sx.stx_mtime.tv_sec * 1000ull + sx.stx_mtime.tv_nsec / 1000000;
      const uint64_t btime = sx.stx_btime.tv_sec * 1000ull + sx.stx_btime.tv_nsec / 1000000;
      if (!first) fputc(',', stdout);
      first = 0;
      printf("{\"createdMs\":%llu,\"relPath\":", (unsigned long long)btime);
      put_string(stdout, rel);
      fputs(",\"name\":", stdout);
      put_string(stdout, e->d_name);
      if (is_dir) {
        printf(
            ",\"directory\":true,\"byteSize\":null,\"modifiedMs\":%llu,\"revisionHint\":null,"
            "\"symlink\":false,\"objectRef\":null}",
            (unsigned long long)mtime);
      } else {
        printf(
            ",\"directory\":false,\"byteSize\":%llu,\"modifiedMs\":%llu,\"revisionHint\":\"%llu:%"
            "llu\","
            "\"symlink\":false,\"objectRef\":{\"schemaVersion\":1,\"namespace\":\"ostrel."
            "knowledge\","
            "\"objectType\":\"vault-document\",\"ownerContext\":\"knowledge\",\"stableId\":"
            "\"00000000-0000-4000-8000-000000000000\",\"revisionHint\":\"%llu:%llu\"}}",
            (unsigned long long)sx.stx_size, (unsigned long long)mtime, (unsigned long long)mtime,
            (unsigned long long)sx.stx_size, (unsigned long long)mtime,
            (unsigned long long)sx.stx_size);
      }
    }
    if (!hash) fputs("]\n", stdout);
    if (hash && log_fd >= 0) {
      static const char line[] = "{\"put\":[\"a folder's identities\"]}\n";
      if (write(log_fd, line, sizeof line - 1) < 0 || fdatasync(log_fd) != 0) die("log");
    }
    closedir(dir);
  }
  fflush(stdout);
  for (int i = 0; i < folder_count; ++i) free(folders[i]);
}

static void write_file(int dir, const char* name, const char* bytes, size_t n) {
  int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) die("create");
  while (n) {
    ssize_t put = write(fd, bytes, n);
    if (put <= 0) die("write");
    bytes += put;
    n -= (size_t)put;
  }
  if (fsync(fd) != 0) die("fsync");
  close(fd);
}

// The names of the i-th note of a run, before and after: every operation of
// a run works on a note of its own, as a person renames one note after
// another (the folder's entries cached or not as they happen to be).
static void note_names(int i, char* before, char* after) {
  snprintf(before, 64, "floor-%d-%d.md", getpid(), i);
  snprintf(after, 64, "floor-%d-%d-renamed.md", getpid(), i);
}

static void hash_at(int dir, const char* name) {
  int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) die("open");
  sha256_fd(fd);
  close(fd);
}

static void sha256_bytes(const char* bytes, size_t n) {
  unsigned char md[32];
  EVP_Digest(bytes, n, md, NULL, EVP_sha256(), NULL);
}

static char* read_all(const char* path, size_t* size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) die("text");
  char* bytes = malloc((size_t)st.st_size + 1);
  size_t have = 0;
  ssize_t got;
  while (have < (size_t)st.st_size && (got = read(fd, bytes + have, (size_t)st.st_size - have)) > 0)
    have += (size_t)got;
  close(fd);
  *size = have;
  return bytes;
}

// The identity log's floor: one record appended and its data synced, in the
// vault's identity folder.
static int open_log(int root) {
  int fd = openat(root, ".ostrel/object-identity/floor-journal",
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) die("log");
  return fd;
}

static void close_log(int root, int fd) {
  close(fd);
  unlinkat(root, ".ostrel/object-identity/floor-journal", 0);
}

// A record of the program's shape: the old path dropped, the new one given
// the identity, the record's own hash after it.
static const char* record_of(char* out, size_t cap, const char* from_dir, const char* from,
                             const char* to_dir, const char* to) {
  snprintf(out, cap,
           "{\"drop\":[\"%s/%s\"],\"revision\":104894,\"put\":{\"%s/%s\":{\"objectType\":"
           "\"vault-document\",\"stableId\":\"00000000-0000-4000-8000-000000000000\","
           "\"fingerprint\":\"sha256:%064d\"}}}\t%064d\n",
           from_dir, from, to_dir, to, 0, 0);
  return out;
}

// A file the vault must not hold while the floor runs (a pending
// cross-vault move, an interrupted property transaction): looked for as
// the program looks for it.
static void expect_absent(int dir, const char* rel) {
  int fd = openat(dir, rel, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) die(rel);
}

static int open_folder(int dir, const char* rel) {
  int fd = openat(dir, rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) die(rel);
  return fd;
}

static void expect_regular(int dir, const char* name) {
  struct statx sx;
  if (statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0 || !S_ISREG(sx.stx_mode))
    die(name);
}

// The navigation order's part of a move in a vault without a custom order:
// its lock taken (the file created on first use) and the order looked for.
static void navigation_relocate(int root) {
  int app = open_folder(root, ".ostrel");
  int lock = openat(app, "navigation-order.lock",
                    O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat st;
  if (lock < 0 || fstat(lock, &st) != 0 || !S_ISREG(st.st_mode) ||
      flock(lock, LOCK_EX | LOCK_NB) != 0)
    die("navigation lock");
  expect_absent(app, "navigation-order.json");
  close(lock);
  close(app);
}

static void append_record(int log, const char* record) {
  const size_t n = strlen(record);
  if (write(log, record, n) != (ssize_t)n || fdatasync(log) != 0) die("log");
}

// The property manifest's floor: a file of the vault manifest's bytes at the
// vault root, read, checked, edited and replaced as a rename's audit does
// it. `bytes` are what the floor last wrote, `hash` their content hash.
struct manifest {
  int root;
  char* bytes;
  size_t size;
  unsigned char hash[32];
  struct stat seen;  // the file's status when last found holding `bytes`
};

static struct manifest manifest_open(int root) {
  struct manifest m = {root, NULL, 0, {0}, {0}};
  int fd = openat(root, ".ostrel-properties.json", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) == 0) {
      m.bytes = malloc((size_t)st.st_size + 1);
      ssize_t got = read(fd, m.bytes, (size_t)st.st_size);
      m.size = got > 0 ? (size_t)got : 0;
    }
    close(fd);
  }
  if (!m.size) {
    static const char fallback[] =
        "{\"schemaVersion\":1,\"manifestRevision\":1,\"scope\":\"vault\",\"customDefinitions\":[],"
        "\"typeProfileOverrides\":{},\"documents\":{}}";
    free(m.bytes);
    m.bytes = strdup(fallback);
    m.size = sizeof fallback - 1;
  }
  write_file(root, ".floor-props.json", m.bytes, m.size);
  EVP_Digest(m.bytes, m.size, m.hash, NULL, EVP_sha256(), NULL);
  return m;
}

// Reads the file by name and tells whether it holds `bytes`: a read-back,
// or a manifest read that needs no parse because the bytes are the ones
// checked before they were written.
static int holds_at(int dir, const char* name, const char* bytes, size_t n, struct stat* status) {
  int fd = openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) die("manifest");
  if (status) *status = st;
  char* seen = malloc(n + 1);
  size_t have = 0;
  ssize_t got;
  while (have <= n && (got = read(fd, seen + have, n + 1 - have)) > 0) have += (size_t)got;
  close(fd);
  const int same = have == n && !memcmp(seen, bytes, n);
  free(seen);
  return same;
}

static int holds(int dir, const char* name, const char* bytes, size_t n) {
  return holds_at(dir, name, bytes, n, NULL);
}

// The audit's edit as the fewest bytes can do it: the revision raised by
// one and the renamed note's entry, with its update stamp, put at the head
// of the documents; the rest of the text copied around them.
static void manifest_edit(struct manifest* m, int note) {
  static const char rev_key[] = "\"manifestRevision\":", docs_key[] = "\"documents\":{";
  char* rev = memmem(m->bytes, m->size, rev_key, sizeof rev_key - 1);
  char* docs = memmem(m->bytes, m->size, docs_key, sizeof docs_key - 1);
  if (!rev || !docs || docs < rev) die("manifest form");
  rev += sizeof rev_key - 1;
  docs += sizeof docs_key - 1;
  char* digits_end;
  const unsigned long long revision = strtoull(rev, &digits_end, 10);
  char digits[32], entry[512];
  const int nd = snprintf(digits, sizeof digits, "%llu", revision + 1);
  const int ne = snprintf(
      entry, sizeof entry,
      "\"00000000-0000-4000-8000-%06d%06d\":{\"values\":{},\"overrides\":[],\"hidden\":[],"
      "\"pinned\":[],\"order\":[],\"summaryHidden\":false,\"shown\":[],\"foreignFrontmatter\":{},"
      "\"audit\":{\"createdBy\":null,\"createdAt\":null,\"updatedBy\":\"本机用户\",\"updatedAt\":"
      "%.0f}}%s",
      getpid() % 1000000, note, now_us() / 1e3, *docs == '}' ? "" : ",");
  const size_t head = (size_t)(rev - m->bytes), middle = (size_t)(docs - digits_end),
               tail = m->size - (size_t)(docs - m->bytes);
  const size_t size = head + (size_t)nd + middle + (size_t)ne + tail;
  char* out = malloc(size + 1);
  memcpy(out, m->bytes, head);
  memcpy(out + head, digits, (size_t)nd);
  memcpy(out + head + nd, digits_end, middle);
  memcpy(out + head + nd + middle, entry, (size_t)ne);
  memcpy(out + head + nd + middle + ne, docs, tail);
  free(m->bytes);
  m->bytes = out;
  m->size = size;
}

// The manifest's part of a rename: read back unchanged before the rename
// (the manifest's check), then after it looked at again, edited and committed
// by the guarded replace (the new bytes hashed; the file opened, its
// status taken and its bytes hashed against the last commit's hash; the
// temporary written exclusively, synced, read back; the target's identity
// checked; renamed over, the root synced, read back).
static void manifest_check(struct manifest* m) {
  if (!holds_at(m->root, ".floor-props.json", m->bytes, m->size, &m->seen)) die("manifest changed");
}

static int same_status(const struct stat* a, const struct stat* b) {
  return a->st_dev == b->st_dev && a->st_ino == b->st_ino && a->st_size == b->st_size &&
         a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_mtim.tv_nsec == b->st_mtim.tv_nsec &&
         a->st_ctim.tv_sec == b->st_ctim.tv_sec && a->st_ctim.tv_nsec == b->st_ctim.tv_nsec;
}

static void manifest_touch(struct manifest* m, int note) {
  // The edit's read: a file at the status it was found at holding the
  // bytes just checked is taken as read (the replace's own read below
  // compares its bytes before anything is written); any other status is
  // read and compared.
  struct stat now;
  if (fstatat(m->root, ".floor-props.json", &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_status(&now, &m->seen))
    manifest_check(m);
  unsigned char before[32], after[32], current[32];
  memcpy(before, m->hash, sizeof before);
  manifest_edit(m, note);
  EVP_Digest(m->bytes, m->size, after, NULL, EVP_sha256(), NULL);
  struct stat st;
  int fd = openat(m->root, ".floor-props.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) die("manifest");
  char* seen = malloc((size_t)st.st_size + 2);
  size_t have = 0;
  ssize_t got;
  while ((got = read(fd, seen + have, (size_t)st.st_size + 1 - have)) > 0) have += (size_t)got;
  close(fd);
  EVP_Digest(seen, have, current, NULL, EVP_sha256(), NULL);
  free(seen);
  if (memcmp(current, before, sizeof current)) die("manifest changed");
  write_file(m->root, ".floor-props.tmp", m->bytes, m->size);
  if (!holds(m->root, ".floor-props.tmp", m->bytes, m->size)) die("temporary");
  if (fstatat(m->root, ".floor-props.json", &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      now.st_ino != st.st_ino || now.st_dev != st.st_dev)
    die("manifest replaced");
  if (renameat(m->root, ".floor-props.tmp", m->root, ".floor-props.json") != 0 ||
      fsync(m->root) != 0)
    die("manifest");
  if (!holds_at(m->root, ".floor-props.json", m->bytes, m->size, &m->seen)) die("read-back");
  memcpy(m->hash, after, sizeof after);
}

static void manifest_close(struct manifest* m) {
  unlinkat(m->root, ".floor-props.json", 0);
  free(m->bytes);
}

// One note of `folder` into a new entry `id` of the vault's trash, as a
// removal moves it (see the trash floor in main).
static void trash_one(int root, const char* folder, const char* name, const char* id, char* record,
                      size_t cap) {
  expect_absent(root, ".ostrel/cross-vault-moves/pending.json");
  expect_absent(root, ".ostrel/properties/transaction.json");
  int dir = open_folder(root, folder);
  expect_regular(dir, name);
  int trash = open_folder(root, ".ostrel/trash");
  if (mkdirat(trash, id, 0700) != 0) die("entry");
  int entry = open_folder(trash, id);
  const int size = snprintf(record, cap,
                            "{\"origRelPath\":\"%s/%s\",\"payloadName\":\"%s\","
                            "\"deletedAt\":%ld,\"stableId\":"
                            "\"00000000-0000-4000-8000-000000000000\"}",
                            folder, name, name, (long)time(NULL));
  int fd = openat(entry, ".meta.json.ostrel-ttmp-0", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, record, (size_t)size) != size || fdatasync(fd) != 0) die("meta");
  close(fd);
  if (renameat(entry, ".meta.json.ostrel-ttmp-0", entry, "meta.json") != 0 || fsync(entry) != 0)
    die("meta");
  if (renameat2(dir, name, entry, name, RENAME_NOREPLACE) != 0 || fsync(entry) != 0 ||
      fsync(dir) != 0)
    die("payload");
  close(entry);
  close(trash);
  close(dir);
}

// The trash floors' vault: its root opened (returned) with ".ostrel/trash"
// made, and the run's n notes made in `folder`, opened into *dir.
static int trash_floor_open(const char* vault, const char* folder, int n, int* dir) {
  int root = open(vault, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) die("folder");
  mkdirat(root, ".ostrel", 0700);
  mkdirat(root, ".ostrel/trash", 0700);
  *dir = open_folder(root, folder);
  char name[64], unused[64];
  for (int i = 0; i < n; ++i) {
    note_names(i, name, unused);
    write_file(*dir, name, "x", 1);
  }
  return root;
}

static void remove_notes(int dir, int n) {
  char name[64], unused[64];
  for (int i = 0; i < n; ++i) {
    note_names(i, name, unused);
    unlinkat(dir, name, 0);
  }
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* op = argv[1];
  if (!strcmp(op, "walk")) {
    walk(argv[2], 0, -1);
    return 0;
  }
  if (!strcmp(op, "hashwalk") && argc == 4) {
    int log_fd = open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) die("log");
    walk(argv[2], 1, log_fd);
    close(log_fd);
    return 0;
  }
  static double samples[10000];
  // The structure floors work where the program does: a file of their own
  // beside the note in its folder, the vault's own trash, an identity log
  // in the vault's identity folder and a manifest of the vault's bytes at its
  // root.
  if ((!strcmp(op, "rename") || !strcmp(op, "rename-durable")) && argc == 5) {
    const int n = atoi(argv[4]), durable = !strcmp(op, "rename-durable");
    int root = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int dir = openat(root, argv[3], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0 || dir < 0) die("folder");
    char before[64], after[64];
    for (int i = 0; i < n; ++i) {
      note_names(i, before, after);
      write_file(dir, before, "x", 1);
    }
    struct manifest props = {0};
    int log = -1;
    if (durable) {
      log = open_log(root);
      props = manifest_open(root);
    }
    char record[1024];
    for (int i = 0; i < n; ++i) {
      note_names(i, before, after);
      const double t = now_us();
      if (!durable) {
        if (renameat2(dir, before, dir, after, RENAME_NOREPLACE) != 0 || fsync(dir) != 0)
          die("rename");
        samples[i] = now_us() - t;
        continue;
      }
      expect_absent(root, ".ostrel/cross-vault-moves/pending.json");
      expect_absent(root, ".ostrel/properties/transaction.json");
      manifest_check(&props);
      int parent = open_folder(root, argv[3]);
      expect_regular(parent, before);
      if (renameat2(parent, before, parent, after, RENAME_NOREPLACE) != 0 || fsync(parent) != 0)
        die("rename");
      expect_absent(root, ".ostrel/cross-vault-moves/pending.json");
      append_record(log, record_of(record, sizeof record, argv[3], before, argv[3], after));
      expect_regular(parent, after);
      navigation_relocate(root);
      manifest_touch(&props, i);
      close(parent);
      samples[i] = now_us() - t;
    }
    if (durable) {
      close_log(root, log);
      manifest_close(&props);
    }
    for (int i = 0; i < n; ++i) {
      note_names(i, before, after);
      unlinkat(dir, after, 0);
    }
    print_samples(samples, n);
    return 0;
  }
  // Only the folder that received the entry is synced.
  if ((!strcmp(op, "move") || !strcmp(op, "move-durable")) && argc == 6) {
    const int n = atoi(argv[5]), durable = !strcmp(op, "move-durable");
    int root = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int a = openat(root, argv[3], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int b = openat(root, argv[4], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0 || a < 0 || b < 0) die("folder");
    char name[64], unused[64];
    for (int i = 0; i < n; ++i) {
      note_names(i, name, unused);
      write_file(a, name, "x", 1);
    }
    int log = durable ? open_log(root) : -1;
    char record[1024];
    for (int i = 0; i < n; ++i) {
      note_names(i, name, unused);
      const double t = now_us();
      if (!durable) {
        if (renameat2(a, name, b, name, RENAME_NOREPLACE) != 0 || fsync(b) != 0) die("move");
        samples[i] = now_us() - t;
        continue;
      }
      expect_absent(root, ".ostrel/cross-vault-moves/pending.json");
      expect_absent(root, ".ostrel/properties/transaction.json");
      int from = open_folder(root, argv[3]);
      expect_regular(from, name);
      int to = open_folder(root, argv[4]);
      if (renameat2(from, name, to, name, RENAME_NOREPLACE) != 0 || fsync(to) != 0) die("move");
      expect_absent(root, ".ostrel/cross-vault-moves/pending.json");
      append_record(log, record_of(record, sizeof record, argv[3], name, argv[4], name));
      expect_regular(to, name);
      navigation_relocate(root);
      close(to);
      close(from);
      samples[i] = now_us() - t;
    }
    if (durable) close_log(root, log);
    for (int i = 0; i < n; ++i) {
      note_names(i, name, unused);
      unlinkat(b, name, 0);
    }
    print_samples(samples, n);
    return 0;
  }
  // A removal takes the steps the trash's rules give it: the move fence and
  // the property transaction looked for, the note's folder opened and the
  // note checked to be a regular file, the trash opened; then the syncs of
  // the record's data, the entry after the record, the entry after the
  // payload and the payload's former folder. The identity registry is not
  // touched.
  if (!strcmp(op, "trash") && argc == 5) {
    const int n = atoi(argv[4]);
    int dir;
    int root = trash_floor_open(argv[2], argv[3], n, &dir);
    char name[64], unused[64], id[64], record[1024];
    for (int i = 0; i < n; ++i) {
      note_names(i, name, unused);
      snprintf(id, sizeof id, "%d-%ld-%d", getpid(), (long)time(NULL), i);
      const double t = now_us();
      trash_one(root, argv[3], name, id, record, sizeof record);
      samples[i] = now_us() - t;
      // Put back outside the timing.
      int trash = open_folder(root, ".ostrel/trash");
      int entry = open_folder(trash, id);
      renameat(entry, name, dir, name);
      unlinkat(entry, "meta.json", 0);
      close(entry);
      unlinkat(trash, id, AT_REMOVEDIR);
      close(trash);
    }
    remove_notes(dir, n);
    print_samples(samples, n);
    return 0;
  }
  // A restore, of notes of its own put into the trash beforehand (untimed):
  // the move fence and the property transaction looked for, the trash and
  // the entry opened, the record read, the payload's status read, its
  // former folder opened, the payload moved back without replacing and
  // that folder synced, the move fence looked for once more (the registry
  // has nothing to write: the removal left it as it was), the record
  // unlinked and the entry removed. restore-durable also appends the
  // identity log's record and syncs its data, as a restore does when the
  // removal let the identity go.
  if ((!strcmp(op, "restore") || !strcmp(op, "restore-durable")) && argc == 5) {
    const int n = atoi(argv[4]), durable = !strcmp(op, "restore-durable");
    int dir;
    int root = trash_floor_open(argv[2], argv[3], n, &dir);
    static char ids[10000][64];
    char name[64], unused[64], record[1024], path[256];
    for (int i = 0; i < n; ++i) {
      note_names(i, name, unused);
      snprintf(ids[i], sizeof ids[i], "%d-%ld-%d", getpid(), (long)time(NULL), i);
      trash_one(root, argv[3], name, ids[i], record, sizeof record);
    }
    int log = durable ? open_log(root) : -1;
    char meta[65537];
    for (int i = 0; i < n; ++i) {
      note_names(i, name, unused);
      const double t = now_us();
      expect_absent(root, ".ostrel/cross-vault-moves/pending.json");
      expect_absent(root, ".ostrel/properties/transaction.json");
      int trash = open_folder(root, ".ostrel/trash");
      int entry = open_folder(trash, ids[i]);
      int fd = openat(entry, "meta.json", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      struct stat st;
      if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) die("meta");
      ssize_t got = read(fd, meta, sizeof meta);
      close(fd);
      snprintf(path, sizeof path, "\"origRelPath\":\"%s/%s\"", argv[3], name);
      if (got <= 0 || !memmem(meta, (size_t)got, path, strlen(path))) die("meta");
      expect_regular(entry, name);
      int to = open_folder(root, argv[3]);
      if (renameat2(entry, name, to, name, RENAME_NOREPLACE) != 0 || fsync(to) != 0) die("restore");
      expect_absent(root, ".ostrel/cross-vault-moves/pending.json");
      if (durable)
        append_record(log, record_of(record, sizeof record, argv[3], name, argv[3], name));
      if (unlinkat(entry, "meta.json", 0) != 0) die("unlink");
      close(entry);
      if (unlinkat(trash, ids[i], AT_REMOVEDIR) != 0) die("rmdir");
      close(trash);
      close(to);
      samples[i] = now_us() - t;
    }
    if (durable) close_log(root, log);
    remove_notes(dir, n);
    print_samples(samples, n);
    return 0;
  }
  if (!strcmp(op, "save") && argc == 5) {
    const int n = atoi(argv[4]);
    int dir = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) die("dir");
    size_t bytes = 0;
    char* text = read_all(argv[3], &bytes);
    write_file(dir, "floor-s.md", text, bytes);
    static const char manifest[] =
        "{\"schemaVersion\":1,\"manifestRevision\":1,\"documents\":{\"00000000-0000-4000-8000-"
        "000000000000\":{\"audit\":{\"updatedAt\":1,\"updatedBy\":\"local\"}}}}";
    write_file(dir, "floor-props.json", manifest, sizeof manifest - 1);
    mkdirat(dir, "floor-journal", 0700);
    int jdir = openat(dir, "floor-journal", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (jdir < 0) die("journal dir");
    // One buffer takes the whole journal.
    char* journal = malloc(2 * bytes + 4096);
    char* old = malloc(bytes + 1);
    for (int i = 0; i < n; ++i) {
      text[bytes - 1] = (char)('0' + i % 10);
      const double t = now_us();
      struct stat st;
      if (fstatat(jdir, "transaction.json", &st, AT_SYMLINK_NOFOLLOW) == 0) die("journal left");
      // The old note, read and hashed: the before-hash the save is guarded by.
      int fd = openat(dir, "floor-s.md", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) die("open");
      size_t have = 0;
      ssize_t got;
      while ((got = read(fd, old + have, bytes + 1 - have)) > 0) have += (size_t)got;
      close(fd);
      sha256_bytes(old, have);
      sha256_bytes(text, bytes);
      hash_at(dir, "floor-props.json");
      // The journal: both texts and both manifests, written once and synced
      // before the note is touched. The bytes go in as they are, after a
      // header giving their lengths: the least a journal that can finish or
      // roll the save back must write.
      char* j = journal;
      j += sprintf(
          j,
          "{\"schemaVersion\":1,\"operationId\":\"00000000-0000-4000-8000-000000000000\","
          "\"stableId\":\"00000000-0000-4000-8000-000000000000\",\"oldSourceHash\":"
          "\"sha256:%064d\",\"newSourceHash\":\"sha256:%064d\",\"lengths\":[%zu,%zu,%zu,%zu]}\n",
          0, 0, have, bytes, sizeof manifest - 1, sizeof manifest - 1);
      memcpy(j, old, have);
      j += have;
      memcpy(j, text, bytes);
      j += bytes;
      memcpy(j, manifest, sizeof manifest - 1);
      j += sizeof manifest - 1;
      memcpy(j, manifest, sizeof manifest - 1);
      j += sizeof manifest - 1;
      write_file(jdir, ".transaction.json.tmp", journal, (size_t)(j - journal));
      if (fstatat(jdir, "transaction.json", &st, AT_SYMLINK_NOFOLLOW) == 0) die("journal raced");
      if (renameat2(jdir, ".transaction.json.tmp", jdir, "transaction.json", RENAME_NOREPLACE) !=
              0 ||
          fsync(jdir) != 0)
        die("journal");
      // The guarded replace of the note.
      write_file(dir, ".floor-s.tmp", text, bytes);
      hash_at(dir, ".floor-s.tmp");
      if (fstatat(dir, "floor-s.md", &st, AT_SYMLINK_NOFOLLOW) != 0) die("target");
      if (renameat(dir, ".floor-s.tmp", dir, "floor-s.md") != 0 || fsync(dir) != 0) die("replace");
      hash_at(dir, "floor-s.md");
      // The manifest that follows the note, replaced the same way.
      write_file(dir, ".floor-props.tmp", manifest, sizeof manifest - 1);
      hash_at(dir, ".floor-props.tmp");
      if (renameat(dir, ".floor-props.tmp", dir, "floor-props.json") != 0 || fsync(dir) != 0)
        die("manifest");
      hash_at(dir, "floor-props.json");
      // The journal goes last.
      if (unlinkat(jdir, "transaction.json", 0) != 0 || fsync(jdir) != 0) die("clear");
      samples[i] = now_us() - t;
    }
    unlinkat(dir, "floor-s.md", 0);
    unlinkat(dir, "floor-props.json", 0);
    close(jdir);
    unlinkat(dir, "floor-journal", AT_REMOVEDIR);
    free(journal);
    free(old);
    free(text);
    print_samples(samples, n);
    return 0;
  }
  return 2;
}
