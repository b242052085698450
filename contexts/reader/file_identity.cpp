/*
 * Checks a local file on disk, hashes it and ties its content, path and inode to a stable id in
 * the local_file_object table. Opening by path canonicalises the path, validates the file without
 * the store lock, then picks or creates the id and rewrites the row in one transaction. Opening by
 * id goes the other way: the stored locator is turned back into a real path, its inode is compared
 * with the stored key, and the path is then opened as above with that id expected. The stricter
 * check for an expected revision settles interrupted renames first, then compares disk and row
 * without rewriting the row. The small helpers fix the text forms of keys, hints and fingerprints,
 * which are compared as strings, so changing one would stop stored rows from matching.
 */
#include "contexts/reader/file_identity.hpp"

#include <dirent.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "contexts/reader/knowledge_reader_store.hpp"
#include "contexts/reader/listing_snapshots.hpp"
#include "contexts/reader/sql_support.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/fnv.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/json.hpp"
#include "platform/core/text.hpp"

namespace ostrel::reader {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPermissionDenied = "reader_permission_denied";
constexpr const char* kUnavailable = "reader_file_unavailable";
constexpr const char* kInvalid = "reader_file_invalid";
constexpr const char* kIdentityMissing = "reader_identity_missing";
constexpr const char* kIdentityConflict = "reader_identity_conflict";
constexpr const char* kFileChanged = "reader_file_changed";

constexpr std::string_view kMediaExtensions[] = {"mp4", "m4v", "mov",  "mp3",  "wav", "m4a",
                                                 "aac", "ogg", "webm", "flac", "opus"};
constexpr std::string_view kReaderExtensions[] = {
    "c",    "h",    "md",   "cc",   "go",   "js",   "kt",    "py",      "rb",   "rs",   "sh",
    "ts",   "zip",  "pdf",  "png",  "jpg",  "gif",  "svg",   "bmp",     "ico",  "csv",  "tsv",
    "htm",  "txt",  "log",  "rst",  "ini",  "cpp",  "css",   "hpp",     "jsx",  "lua",  "php",
    "sql",  "tsx",  "xml",  "yml",  "docx", "jpeg", "webp",  "tiff",    "xlsx", "xlsm", "pptx",
    "html", "java", "json", "scss", "toml", "yaml", "swift", "markdown"};

// Splits errno in two: the two permission codes get their own error, and anything else, such as a
// missing file, counts as unavailable.
const char* io_error(int error) {
  return (error == EACCES || error == EPERM) ? kPermissionDenied : kUnavailable;
}

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice. A negative value from a failed open may be held and is not
// closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads until `want` bytes arrived or the end; -1 on a read failure.
ssize_t read_full(int fd, std::uint8_t* buffer, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, buffer + got, want - got);
    if (n < 0) {
      // A signal arriving before any byte was read is no failure, so the same read is tried again.
      if (errno == EINTR) continue;
      return -1;
    }
    // End of file returns the short count, which lets callers tell a file that ended early from a
    // read error.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Resolves symbolic links and dot parts, which needs the path to exist. Permission errors keep
// their own code, and any other failure becomes the error the caller chose.
ReaderResult<fs::path> canonical_path(const fs::path& path, const char* other_error) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) {
    return core::fail(
        ReaderError(ec.value() == EACCES || ec.value() == EPERM ? kPermissionDenied : other_error));
  }
  return canonical;
}

}  // namespace

std::optional<std::string> path_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // A dot at position 0 marks a hidden name, not an extension. "a.tar.gz" gives "gz", while
  // "name." gives an extension that is present but empty.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Changes the bytes A to Z and no others, so the result does not depend on the locale and
// multi-byte UTF-8 text passes through intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Takes a whole path, not a bare extension: "talks/intro.MP4" gives "MP4", then "mp4", which is in
// the list. Extension bytes that are not UTF-8 count as no match.
bool media_extension(std::string_view path) {
  const auto ext = path_extension(fs::path(std::string(path)));
  if (!ext || !core::is_valid_utf8(*ext)) return false;
  const std::string lower = ascii_lower(*ext);
  for (auto candidate : kMediaExtensions) {
    if (candidate == lower) return true;
  }
  return false;
}

bool reader_supported_extension(std::string_view extension) {
  // media_extension expects a file name, so the bare extension is given a made-up one: "mp3" is
  // looked up as "file.mp3".
  if (media_extension("file." + std::string(extension))) return true;
  const std::string lower = ascii_lower(extension);
  for (auto candidate : kReaderExtensions) {
    if (candidate == lower) return true;
  }
  return false;
}

std::string path_text(const fs::path& path) { return core::utf8_lossy(path.native()); }

// Walks the locator from the root one component at a time, keeping every real path that could have
// produced the text so far. Disk access starts only when the text holds U+FFFD; other locators are
// returned as they are, without checking that the file exists.
std::optional<fs::path> locator_path(const std::string& locator,
                                     const std::optional<std::string>& platform_key) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // A folder is read this far at most for names that match.
  constexpr std::size_t kFolderEntriesRead = 100'000;
  if (locator.find(kReplacement) == std::string::npos) return fs::path(locator);
  // The walk starts at the root, so a relative text with replaced bytes has no known place to
  // start from.
  if (!locator.starts_with('/')) return std::nullopt;
  std::vector<std::string> candidates{""};  // "" is the root
  // For "/a//b" the parts are "a", an empty one that is skipped, and "b". The last cut is the
  // text's length, so start passes the end and the loop stops.
  for (std::size_t start = 1; start <= locator.size();) {
    std::size_t cut = locator.find('/', start);
    if (cut == std::string::npos) cut = locator.size();
    const std::string_view part = std::string_view(locator).substr(start, cut - start);
    start = cut + 1;
    if (part.empty()) continue;
    std::vector<std::string> next;
    for (const std::string& at : candidates) {
      // A component without U+FFFD is taken literally and costs no folder read. A wrong guess is
      // dropped later, when the path cannot be opened or found.
      if (part.find(kReplacement) == std::string_view::npos) {
        next.push_back(at + "/" + std::string(part));
        continue;
      }
      DIR* folder = ::opendir(at.empty() ? "/" : at.c_str());
      // A candidate whose folder cannot be opened is dropped, while the others go on.
      if (!folder) continue;
      std::size_t read = 0;
      while (const dirent* entry = ::readdir(folder)) {
        // The count is per folder and includes "." and "..". Matches found before the limit are
        // kept.
        if (++read > kFolderEntriesRead) break;
        const std::string_view name(entry->d_name);
        if (name != "." && name != ".." && core::utf8_lossy(name) == part)
          next.push_back(at + "/" + std::string(name));
      }
      ::closedir(folder);
    }
    // With no candidate left there is nothing to find, and with more than the limit the walk gives
    // up, as each candidate could cost another folder read at the next component.
    if (next.empty() || next.size() > kLocatorCandidates) return std::nullopt;
    candidates = std::move(next);
  }
  std::optional<fs::path> found;
  for (const std::string& candidate : candidates) {
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) continue;
    // Only the inode parts are compared, so a file whose device number has changed since the key
    // was stored is still found.
    if (platform_key && !same_inode(*platform_key, platform_file_key(st))) continue;
    // A second match makes the answer ambiguous, even when both names are hard links to one inode,
    // so no path is returned.
    if (found) return std::nullopt;
    found = fs::path(candidate);
  }
  return found;
}

std::string fingerprint_text(std::uint64_t hash) {
  // Sixteen digits and the terminating zero. The padding keeps the length fixed, so a hash of 255
  // reads "fnv64:00000000000000ff".
  std::array<char, 17> hex{};
  std::snprintf(hex.data(), hex.size(), "%016llx", static_cast<unsigned long long>(hash));
  return std::string("fnv64:") + hex.data();
}

ReaderResult<std::uint64_t> modified_ms(const struct stat& st) {
  // The result is unsigned, so a time before 1970 is refused instead of wrapping to a huge number.
  // Otherwise 12 s and 345678901 ns give 12345, with the rest of the nanoseconds cut off.
  if (st.st_mtim.tv_sec < 0) return core::fail(ReaderError(kInvalid));
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

std::string platform_file_key(std::int32_t device, std::uint64_t inode) {
  // Sign extension: a negative device number prints as a 20-digit value.
  const auto widened = static_cast<std::uint64_t>(static_cast<std::int64_t>(device));
  // Device -1 widens to 18446744073709551615, so the key never carries a minus sign.
  return "unix:" + std::to_string(widened) + ":" + std::to_string(inode);
}

std::string platform_file_key(const struct stat& st) {
  return "unix:" + std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" +
         std::to_string(static_cast<std::uint64_t>(st.st_ino));
}

// The time comes first in the text although the size is the first argument: size 2048 and time
// 12345 give "12345:2048". Swapping the two would make every stored hint differ.
std::string revision_hint(std::uint64_t byte_size, std::uint64_t modified) {
  return std::to_string(modified) + ":" + std::to_string(byte_size);
}

std::uint64_t now_ms() {
  const auto now = core::unix_millis();
  // A clock set before 1970 counts as 0, since the cast would turn a negative value into a very
  // large one.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

ReaderResult<std::string> random_uuid_v4() {
  auto id = core::new_uuid_v4();
  if (!id) return core::fail(ReaderError(kStorageUnavailable));
  return *id;
}

bool is_well_formed_json(std::string_view text) {
  // Repeated keys are accepted, because the question here is whether the text parses, not whether
  // its keys are unique.
  return core::parse_json(text, {.reject_duplicate_keys = false}).has_value();
}

// Drops just the last extension: "a.tar.gz" is titled "a.tar", and ".md" keeps its whole name.
// Callers treat an empty result as a reason to refuse the file.
std::optional<std::string> file_title(const fs::path& path) {
  if (!path.has_filename()) return std::nullopt;
  const std::string stem = path.stem().string();
  if (stem.empty() || !core::is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

ReaderResult<std::string> display_path(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !core::is_valid_utf8(name)) {
    return core::fail(ReaderError(kInvalid));
  }
  // One folder is shown before the name: "/home/docs/a.pdf" reads "docs/a.pdf", and "/a.pdf" reads
  // "a.pdf". A folder name that is not UTF-8 is left out, whereas such a file name was refused
  // above.
  const std::string parent = path.parent_path().filename().string();
  if (!parent.empty() && core::is_valid_utf8(parent)) return parent + "/" + name;
  return name;
}

// "unix:5:77" and "unix:9:77" count as the same inode, since the device is ignored. A key of any
// other form matches nothing, not even an identical key.
bool same_inode(std::string_view a, std::string_view b) {
  auto inode_part = [](std::string_view key) -> std::optional<std::string_view> {
    const auto first = key.find(':');
    if (first == std::string_view::npos || key.substr(0, first) != "unix") return std::nullopt;
    const auto second = key.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    return key.substr(second + 1);
  };
  const auto x = inode_part(a);
  const auto y = inode_part(b);
  return x && y && *x == *y;
}

// Measures the file, opens it, confirms that the descriptor is the measured file, then reads it
// once to compute both the fingerprint and the digest. A file that changes size or is swapped on
// the way is reported as changed, so the caller can try again.
ReaderResult<ValidatedFile> validate_pdf(const fs::path& path, const MediaCheck& media_check) {
  std::string lower;
  // Only a readable extension is tested against the lists. Without one, lower stays empty and the
  // PDF and Markdown cases below do not apply.
  if (auto ext = path_extension(path); ext && core::is_valid_utf8(*ext)) {
    lower = ascii_lower(*ext);
    if (!reader_supported_extension(lower))
      return core::fail(ReaderError("reader_format_unsupported"));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::fail(ReaderError(io_error(errno)));
  if (!S_ISREG(st.st_mode)) return core::fail(ReaderError(kInvalid));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // An empty Markdown note is a valid file; any other format needs at least one byte.
  if (size == 0 && lower != "md" && lower != "markdown") return core::fail(ReaderError(kInvalid));
  const bool media = media_extension(path.native());
  if (size > (media ? kMediaSizeLimit : kFileSizeLimit))
    return core::fail(ReaderError("reader_file_too_large"));

  // Without blocking: whatever took the file's place since the metadata was
  // read (a FIFO, a device) must not hang the caller, who may hold the store
  // mutex. The descriptor is then held to the file that was measured.
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return core::fail(ReaderError(io_error(errno)));
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return core::fail(ReaderError(kUnavailable));
  if (!S_ISREG(opened.st_mode)) return core::fail(ReaderError(kInvalid));
  // The same device and inode prove that the path was not pointed at another file between stat and
  // open, so the size and type checks above hold for this descriptor.
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    return core::fail(ReaderError(kFileChanged));
  if (media) {
    // The check gets a descriptor of its own, so it can close it while this function goes on
    // reading through the first.
    const int dup = ::fcntl(file.get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return core::fail(ReaderError(kUnavailable));
    if (!media_check || !media_check(dup, path.native(), kMediaSizeLimit)) {
      // The duplicate is closed here only when there is no check to pass it to. Once the check is
      // called, nothing here closes it, so that is the check's task.
      if (!media_check) ::close(dup);
      return core::fail(ReaderError(kInvalid));
    }
  }
  // A duplicated descriptor shares its file offset with the first, so whatever the media check
  // read has to be rewound, or hashing would start in the middle.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return core::fail(ReaderError(kUnavailable));

  // Exactly the measured size is read: a file that grows while it is hashed
  // costs no more than it measured, and one that grew or shrank is changed.
  core::Sha256 sha;
  std::uint64_t fnv = core::kFnv64OffsetBasis;
  std::vector<std::uint8_t> buffer(kHashChunk);
  std::uint64_t left = size;
  if (lower == "pdf") {
    // The header enters the digest, not the fingerprint.
    const ssize_t got = read_full(file.get(), buffer.data(), 5);
    if (got < 0) return core::fail(ReaderError(io_error(errno)));
    // For a measured size of 3, a short read means the file is too small for a PDF. For a size of
    // 100 it means the file shrank after it was measured.
    if (got != 5) return core::fail(ReaderError(size < 5 ? kInvalid : kFileChanged));
    // Five bytes arrived although fewer were measured, so the file has grown. Stopping here also
    // keeps the subtraction below from wrapping around.
    if (size < 5) return core::fail(ReaderError(kFileChanged));
    if (std::string_view(reinterpret_cast<const char*>(buffer.data()), 5) != "%PDF-") {
      return core::fail(ReaderError("reader_pdf_invalid"));
    }
    sha.update(std::span<const std::uint8_t>(buffer.data(), 5));
    left -= 5;
  }
  // A 100000-byte file that is not a PDF takes three chunks of 32768 and a last one of 1696.
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const ssize_t n = read_full(file.get(), buffer.data(), want);
    if (n < 0) return core::fail(ReaderError(io_error(errno)));
    if (static_cast<std::size_t>(n) != want) return core::fail(ReaderError(kFileChanged));
    const std::span<const std::uint8_t> chunk(buffer.data(), want);
    sha.update(chunk);
    // FNV-1a needs the exclusive-or before the multiplication; the other order gives a different
    // hash, and stored fingerprints would no longer match.
    for (std::uint8_t byte : chunk) {
      fnv ^= byte;
      fnv *= core::kFnv64Prime;
    }
    left -= want;
  }
  // One more byte is asked for after the measured size. Getting it means the file grew while it
  // was hashed.
  const ssize_t beyond = read_full(file.get(), buffer.data(), 1);
  if (beyond < 0) return core::fail(ReaderError(io_error(errno)));
  if (beyond != 0) return core::fail(ReaderError(kFileChanged));
  // Size and time come from the same stat, so the hint built from them describes one moment.
  const auto modified = OSTREL_TRY(modified_ms(st));
  return ValidatedFile{size, modified, fingerprint_text(fnv), sha.finish_content_hash()};
}

// ---- store operations ------------------------------------------------------

ReaderResult<ValidatedFile> KnowledgeReaderStore::validate(const fs::path& path) const {
  return validate_pdf(path, neighbours_.open_media_file);
}

namespace {

struct IdentityRow {
  std::string stable_id;
  std::string fingerprint;
};

// The statement has to take one parameter and select stable_id and fingerprint in that order. Only
// the first row is read, and finding none is an empty value, not an error.
core::Result<std::optional<IdentityRow>, core::SqliteError> identity_row(core::Database& db,
                                                                         std::string_view sql,
                                                                         std::string_view value) {
  auto query = OSTREL_TRY(core::bind_cached(db, sql, value));
  if (!OSTREL_TRY(query->step())) return std::optional<IdentityRow>();
  return std::optional<IdentityRow>(IdentityRow{query->column_text(0), query->column_text(1)});
}

// Moves a row off its path and inode but keeps it. The id is part of the new locator, so two
// retired rows do not share one, and with no key left resolve_by_id and checked_file refuse the
// row.
core::Status<core::SqliteError> retire(core::Database& db, const std::string& stable_id,
                                       std::uint64_t now) {
  return core::run_cached(
      db,
      "UPDATE local_file_object SET locator=?2,platform_key=NULL,updated_at=?3 WHERE stable_id=?1",
      stable_id, "retired:" + stable_id, static_cast<std::int64_t>(now));
}

}  // namespace

// Files are hashed before the lock is taken, so a large one does not block other users of the
// database. After that the id is chosen, stale holders are retired and the row is written in one
// transaction.
ReaderResult<LocalFileRecord> KnowledgeReaderStore::resolve_pdf(
    const fs::path& path, std::optional<std::string> expected_stable_id) {
  // A relative path would be resolved against this process's directory,
  // not the one its sender meant.
  if (!path.is_absolute()) return core::fail(ReaderError(kUnavailable));
  // With links resolved, one file reached through different links gets one locator.
  const fs::path canonical = OSTREL_TRY(canonical_path(path, kUnavailable));
  const ValidatedFile file = OSTREL_TRY(validate(canonical));
  const std::string locator = path_text(canonical);
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return core::fail(ReaderError(kUnavailable));
  const std::string key = platform_file_key(st);
  const auto title = file_title(canonical);
  // The file's own name has to be UTF-8. Folders above it may hold other bytes, which path_text
  // replaced in the locator.
  if (!title) return core::fail(ReaderError(kInvalid));
  const std::string display = OSTREL_TRY(display_path(canonical));
  const std::string hint = revision_hint(file.byte_size, file.modified_ms);

  auto db = OSTREL_TRY(lock_db());
  // Taken before any row is written and passed to after_write below, together with the rows that
  // changed.
  const auto before = stamp_before_write(*db);
  auto tx = OSTREL_TRY(begin(*db));
  const std::uint64_t now = now_ms();
  std::string stable_id;
  bool created = false;
  // The identities this open rewrites: the file's own and any it retires.
  std::vector<std::string> rewritten;
  if (expected_stable_id) {
    auto row = OSTREL_TRY(storage(
        identity_row(*db, "SELECT stable_id,fingerprint FROM local_file_object WHERE stable_id=?1",
                     *expected_stable_id)));
    if (!row) return core::fail(ReaderError(kIdentityMissing));
    // With an id expected, content decides: the path and inode may be new and are stored below,
    // but different bytes are a conflict.
    if (row->fingerprint != file.fingerprint) return core::fail(ReaderError(kIdentityConflict));
    stable_id = *expected_stable_id;
  } else {
    // The path and the inode are looked up apart: after `mv b a` with both
    // known, the path names a's identity and the inode b's. The inode
    // decides when its content still matches (the file that moved); the
    // path's identity is kept only for the same content at a new inode.
    auto by_key = OSTREL_TRY(storage(identity_row(
        *db, "SELECT stable_id,fingerprint FROM local_file_object WHERE platform_key=?1", key)));
    auto by_locator = OSTREL_TRY(storage(identity_row(
        *db, "SELECT stable_id,fingerprint FROM local_file_object WHERE locator=?1", locator)));
    if (by_key && by_key->fingerprint == file.fingerprint) {
      stable_id = by_key->stable_id;
    } else if (by_locator && by_locator->fingerprint == file.fingerprint) {
      stable_id = by_locator->stable_id;
    } else {
      // A file edited in place matches neither fingerprint, so it gets a new id and its old row is
      // retired below.
      stable_id = OSTREL_TRY(random_uuid_v4());
      created = true;
    }
  }
  // Any other identity still holding this path or this inode was made for a
  // file that is no longer there: retire it, so the path and the key are
  // free and its records keep their reference.
  const std::pair<const char*, const std::string*> holders[] = {
      {"SELECT stable_id,fingerprint FROM local_file_object WHERE locator=?1", &locator},
      {"SELECT stable_id,fingerprint FROM local_file_object WHERE platform_key=?1", &key}};
  // Each lookup runs after the previous retirement. A row that held both the path and the inode is
  // cleared in the first round and is not found again in the second.
  for (const auto& [sql, value] : holders) {
    auto other = OSTREL_TRY(storage(identity_row(*db, sql, *value)));
    if (other && other->stable_id != stable_id) {
      OSTREL_TRY_VOID(storage(retire(*db, other->stable_id, now)));
      rewritten.push_back(other->stable_id);
    }
  }
  // A new id inserts a row, and a known id has each of the other listed columns replaced, so a
  // moved file gets its new path, title and key at once.
  OSTREL_TRY_VOID(storage(core::run_cached(
      *db,
      "INSERT INTO "
      "local_file_object(stable_id,locator,platform_key,fingerprint,title,display_path,byte_size,"
      "modified_ms,revision_hint,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) ON "
      "CONFLICT(stable_id) DO "
      "UPDATE SET "
      "locator=excluded.locator,platform_key=excluded.platform_key,fingerprint=excluded."
      "fingerprint,"
      "title=excluded.title,display_path=excluded.display_path,byte_size=excluded.byte_size,"
      "modified_ms=excluded.modified_ms,revision_hint=excluded.revision_hint,updated_at=excluded."
      "updated_at",
      stable_id, locator, key, file.fingerprint, *title, display,
      static_cast<std::int64_t>(file.byte_size), static_cast<std::int64_t>(file.modified_ms), hint,
      static_cast<std::int64_t>(now))));
  rewritten.push_back(stable_id);
  // Read after all the writes but before the commit, so the changes describe the rows as this
  // transaction leaves them.
  std::vector<QueueRowChange> changes;
  for (const auto& id : rewritten) changes.push_back(OSTREL_TRY(queue_row_of(*db, id)));
  OSTREL_TRY_VOID(storage(tx.commit()));
  snapshots_->after_write(*db, before, changes, std::nullopt);
  // Only a new id needs its properties set up. The property lock is taken while the database lock
  // is still held, and code that needs both should keep that order.
  if (created) {
    auto properties = properties_.lock();
    if (!properties) return core::fail(ReaderError(kStorageUnavailable));
    if (!**properties) return core::fail(ReaderError(kStorageUnavailable));
    OSTREL_TRY_VOID((**properties)->initialize(stable_id));
  }
  // The row keeps the locator as text; the record carries the real path, so
  // a file under a name that is not UTF-8 can still be opened through it.
  return LocalFileRecord{stable_id, canonical.native(),  *title,         display,
                         hint,      file.content_digest, file.byte_size, file.modified_ms};
}

ReaderResult<LocalFileRecord> KnowledgeReaderStore::resolve_by_id(std::string_view stable_id) {
  std::string locator;
  std::optional<std::string> stored_key;
  {
    auto db = OSTREL_TRY(lock_db());
    auto query = OSTREL_TRY(storage(core::bind_cached(
        *db, "SELECT locator,platform_key FROM local_file_object WHERE stable_id=?1", stable_id)));
    if (!OSTREL_TRY(storage(query->step()))) return core::fail(ReaderError(kIdentityMissing));
    locator = query->column_text(0);
    stored_key = query->column_optional_text(1);
  }
  const auto real = locator_path(locator, stored_key);
  if (!real) return core::fail(ReaderError(kUnavailable));
  locator = real->native();
  struct stat st {};
  if (::lstat(locator.c_str(), &st) != 0) return core::fail(ReaderError(kUnavailable));
  // lstat does not follow links, so a symbolic link now at this path fails the type test. A
  // changed device number passes, and resolve_pdf then stores the new key.
  if (!S_ISREG(st.st_mode) || !stored_key || !same_inode(*stored_key, platform_file_key(st))) {
    return core::fail(ReaderError(kIdentityConflict));
  }
  return resolve_pdf(fs::path(locator), std::string(stable_id));
}

ReaderResult<LocalFileRecord> KnowledgeReaderStore::checked_file(
    std::string_view stable_id, std::string_view expected_revision_hint) {
  // Has to come before lock_db, because recovery takes the same lock itself.
  OSTREL_TRY_VOID(recover_file_renames());
  auto db = OSTREL_TRY(lock_db());
  {
    auto pending = OSTREL_TRY(storage(core::bind_cached(
        *db, "SELECT 1 FROM reader_file_rename_pending WHERE stable_id=?1", stable_id)));
    // A journal row that outlived recovery means it is still undecided which of two names the file
    // has, so the stored locator cannot be relied on.
    if (OSTREL_TRY(storage(pending->step())))
      return core::fail(ReaderError("reader_rename_recovery_required"));
  }
  std::string locator, fingerprint, stored_hint;
  std::optional<std::string> stored_key;
  {
    auto query = OSTREL_TRY(
        storage(core::bind_cached(*db,
                                  "SELECT locator,platform_key,fingerprint,revision_hint "
                                  "FROM local_file_object WHERE stable_id=?1",
                                  stable_id)));
    if (!OSTREL_TRY(storage(query->step()))) return core::fail(ReaderError(kIdentityMissing));
    locator = query->column_text(0);
    stored_key = query->column_optional_text(1);
    fingerprint = query->column_text(2);
    stored_hint = query->column_text(3);
  }
  const auto real = locator_path(locator, stored_key);
  if (!real) return core::fail(ReaderError(kUnavailable));
  locator = real->native();
  // Compares two stored texts first, so a caller with an outdated hint is turned away before the
  // file is hashed.
  if (stored_hint != expected_revision_hint) return core::fail(ReaderError(kFileChanged));
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(locator), ec);
  if (ec) return core::fail(ReaderError(kUnavailable));
  // If "/a" has become a link to "/c", then "/a/b.pdf" resolves to "/c/b.pdf" and is refused,
  // although the same bytes might be found there.
  if (canonical != fs::path(locator)) return core::fail(ReaderError(kIdentityConflict));
  struct stat st {};
  if (::lstat(locator.c_str(), &st) != 0) return core::fail(ReaderError(kUnavailable));
  // Unlike resolve_by_id, this compares the whole key, so a different device number is a conflict
  // too.
  if (!S_ISREG(st.st_mode) || !stored_key || *stored_key != platform_file_key(st)) {
    return core::fail(ReaderError(kIdentityConflict));
  }
  const ValidatedFile file = OSTREL_TRY(validate(canonical));
  const std::string hint = revision_hint(file.byte_size, file.modified_ms);
  // Both tests are needed: the fingerprint catches changed bytes, and the hint catches a new time
  // or size, so a file that was merely touched is also reported as changed.
  if (file.fingerprint != fingerprint || hint != expected_revision_hint)
    return core::fail(ReaderError(kFileChanged));
  const auto title = file_title(canonical);
  if (!title) return core::fail(ReaderError(kInvalid));
  const std::string display = OSTREL_TRY(display_path(canonical));
  return LocalFileRecord{std::string(stable_id), locator,        *title,          display, hint,
                         file.content_digest,    file.byte_size, file.modified_ms};
}

ReaderResult<std::string> KnowledgeReaderStore::file_platform_key(std::string_view stable_id) {
  auto db = lock_db();
  if (!db) return core::fail(ReaderError(kStorageUnavailable));
  auto query = core::bind_cached(
      **db, "SELECT platform_key FROM local_file_object WHERE stable_id=?1", stable_id);
  if (!query) return core::fail(ReaderError(kIdentityMissing));
  auto row = (*query)->step();
  // A failed step, an unknown id and a retired row with no key all give the same error.
  if (!row || !*row || (*query)->column_is_null(0))
    return core::fail(ReaderError(kIdentityMissing));
  return (*query)->column_text(0);
}

}  // namespace ostrel::reader
