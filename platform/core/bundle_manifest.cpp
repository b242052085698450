/*
 * Checks a bundle folder against its manifest.json: build version and target must match, and each
 * required file must have the SHA-256 digest listed for it. verify_bundle() drives the rest. When
 * the spec names a record path, read_record() loads what passed before, file_digest() may then
 * answer without reading a file whose identity is unchanged, and write_record() stores the new
 * state after every file has passed. The record only saves time: when it cannot be read or written
 * the files are hashed in full, while a problem with the bundle itself is returned as an error.
 */
#include "platform/core/bundle_manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/core/digest.hpp"
#include "platform/core/json.hpp"

namespace ostrel::core {
namespace {

constexpr std::size_t kReadPiece = std::size_t{1} << 16;

// Owns the descriptor, so build it only after the open has been checked, and do not copy it: each
// copy would close the same number.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Reads `fd` to its end, each piece handed to `take`; "resource_limit" once
// the total reaches the digest limit, `unreadable` on a read error.
template <class Take>
Status<> read_pieces(int fd, const char* unreadable, Take take) {
  char buffer[kReadPiece];
  std::uint64_t total = 0;
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(unreadable);
    if (got == 0) return {};
    total += static_cast<std::uint64_t>(got);
    // Tested before the piece is handed on, so `take` never sees the bytes that reach the limit.
    if (total >= kDigestInputLimit) return fail("resource_limit");
    take(std::string_view(buffer, static_cast<std::size_t>(got)));
  }
}

Result<std::string> read_manifest(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("bundle_unavailable");
  FdCloser closer{fd};
  std::string text;
  // Running into the size limit is reported as "bundle_unavailable" too, unlike in file_digest(),
  // which passes "resource_limit" on.
  if (!read_pieces(fd, "bundle_unavailable", [&](std::string_view piece) { text += piece; }))
    return fail("bundle_unavailable");
  return text;
}

bool exact_text(const Json& manifest, const char* key, std::string_view expected) {
  auto it = manifest.find(key);
  // The type is tested before the reference is taken, so a number or null under the key counts as
  // a mismatch.
  return it != manifest.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// A file as the record remembers it: what changes when its bytes may have.
struct FileIdentity {
  std::uint64_t dev = 0, ino = 0, size = 0;
  // The modification time can be set back by a program; the change time moves when that is done,
  // so both are compared.
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::int64_t ns_of(const struct timespec& t) {
  // Widened before the multiplication: 1 s and 500 ns become 1'000'000'500.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileIdentity identity_of(const struct stat& info) {
  return FileIdentity{
      static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
      static_cast<std::uint64_t>(info.st_size), ns_of(info.st_mtim), ns_of(info.st_ctim)};
}

constexpr std::size_t kRecordLimit = std::size_t{1} << 20;
// A record with any other number is ignored, so a change to the layout needs a new number here.
constexpr int kRecordVersion = 1;

// name -> (identity, digest it passed with), for one canonical folder.
using Remembered = std::map<std::string, std::pair<FileIdentity, std::string>, std::less<>>;

template <class T>
bool read_number(const Json& object, const char* key, T& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return false;
  out = it->get<T>();
  return true;
}

// Gives an empty map for anything it cannot use: no file, a symbolic link, too much text, bad
// JSON, another version or another folder. The caller then hashes every file.
Remembered read_record(const std::filesystem::path& path, const std::string& folder) {
  Remembered out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return out;
  FdCloser closer{fd};
  std::string text;
  bool too_large = false;
  if (!read_pieces(fd, "unreadable",
                   [&](std::string_view piece) {
                     // `take` cannot stop the reading, so the flag remembers the overflow while
                     // the text stays within the limit.
                     if (text.size() + piece.size() > kRecordLimit) too_large = true;
                     else text += piece;
                   }) ||
      too_large)
    return out;
  auto record = parse_json(text);
  if (!record || !record->is_object()) return out;
  int version = 0;
  if (!read_number(*record, "version", version) || version != kRecordVersion ||
      !exact_text(*record, "folder", folder))
    return out;
  auto files = record->find("files");
  if (files == record->end() || !files->is_object()) return out;
  for (const auto& [name, row] : files->items()) {
    // A damaged row is dropped alone and the others still count. The smaller map then makes
    // verify_bundle() write the record anew.
    if (!row.is_object()) continue;
    FileIdentity id;
    auto digest = row.find("digest");
    if (!read_number(row, "dev", id.dev) || !read_number(row, "ino", id.ino) ||
        !read_number(row, "size", id.size) || !read_number(row, "mtimeNs", id.mtime_ns) ||
        !read_number(row, "ctimeNs", id.ctime_ns) || digest == row.end() || !digest->is_string())
      continue;
    out.emplace(name, std::pair{id, digest->get<std::string>()});
  }
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as a failure; otherwise the loop could spin forever.
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// Together with the process id this gives each write its own temporary name, even when several
// threads write at once.
std::atomic<std::uint64_t> record_sequence{0};

// Temporary sibling, synced, renamed over the record, folder synced: a crash
// leaves the old record or the new one. Failures only cost a full check
// next time.
void write_record(const std::filesystem::path& path, const std::string& folder,
                  const Remembered& files) {
  Json record = Json::object();
  record["version"] = kRecordVersion;
  record["folder"] = folder;
  Json rows = Json::object();
  for (const auto& [name, row] : files) {
    const auto& [id, digest] = row;
    rows[name] = Json{{"dev", id.dev},          {"ino", id.ino},          {"size", id.size},
                      {"mtimeNs", id.mtime_ns}, {"ctimeNs", id.ctime_ns}, {"digest", digest}};
  }
  record["files"] = std::move(rows);
  auto text = dump_compact(record);
  if (!text) return;
  const auto dir = path.parent_path();
  const auto temp = dir / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) +
                           "-" + std::to_string(record_sequence.fetch_add(1)));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // Synced before the rename, so that the record's name does not come to stand for contents that
  // have not reached the disk.
  bool ok = write_all(fd, *text) && ::fsync(fd) == 0;
  // close() stands first so that it runs even when the write has failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return;
  }
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
}

// The file's digest (and its bytes when `keep`), refused when it is a
// symbolic link or not a regular file. `identity` receives what the open
// file is; with `known` given and the file still that, the digest is taken
// from it unread.
Result<std::string> file_digest(const std::filesystem::path& path, std::string* keep,
                                FileIdentity* identity = nullptr,
                                const std::pair<FileIdentity, std::string>* known = nullptr) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode) || !S_ISREG(info.st_mode))
    return fail("bundle_invalid");
  // O_NOFOLLOW repeats the link test at the open itself, in case the path changed after lstat().
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("bundle_invalid");
  FdCloser closer{fd};
  if (identity) {
    struct stat open_info {};
    // Asked of the open descriptor, so the identity belongs to the very file that is read below,
    // whatever the path names by then.
    if (::fstat(fd, &open_info) != 0 || !S_ISREG(open_info.st_mode)) return fail("bundle_invalid");
    *identity = identity_of(open_info);
    // A file whose bytes are wanted in `keep` is read in full even when it is known.
    if (known && !keep && known->first == *identity) return known->second;
  }
  Sha256 hash;
  OSTREL_TRY_VOID(read_pieces(fd, "bundle_invalid", [&](std::string_view piece) {
    hash.update(piece);
    if (keep) keep->append(piece);
  }));
  return hash.finish_hex();
}

}  // namespace

Result<VerifiedBundle> verify_bundle(const std::filesystem::path& folder, const BundleSpec& spec) {
  std::error_code ec;
  VerifiedBundle bundle;
  // The real path is also the key of the record, so reaching the folder through a link finds the
  // same entry.
  bundle.folder = std::filesystem::canonical(folder, ec);
  if (ec) return fail("bundle_unavailable");
  auto text = OSTREL_TRY(read_manifest(bundle.folder / "manifest.json"));
  auto manifest = parse_json(text);
  if (!manifest || !manifest->is_object() ||
      !exact_text(*manifest, "buildVersion", spec.build_version) ||
      !exact_text(*manifest, "target", spec.target))
    return fail("bundle_invalid");
  if (auto flag = manifest->find("optionalExtensionsBundled");
      flag != manifest->end() && flag->is_boolean())
    bundle.optional_extensions = flag->get<bool>();
  // Points into `manifest`. Without a "files" object it stays null, and then no file has an
  // expected digest.
  const Json* listed = nullptr;
  if (auto files = manifest->find("files"); files != manifest->end() && files->is_object())
    listed = &*files;
  const bool remember = !spec.remember_at.empty();
  const std::string folder_text = bundle.folder.string();
  const Remembered known = remember ? read_record(spec.remember_at, folder_text) : Remembered{};
  Remembered passed;
  bool all_known = true;
  for (std::string_view name : spec.files) {
    // Skipped files are neither checked nor put into bundle.files.
    if (!bundle.optional_extensions && spec.optional_file && spec.optional_file(name)) continue;
    const auto path = bundle.folder / std::string(name);
    std::string* keep = !spec.keep.empty() && name == spec.keep ? &bundle.kept : nullptr;
    const Json* expected = nullptr;
    if (listed) {
      if (auto it = listed->find(name); it != listed->end() && it->is_string()) expected = &*it;
    }
    // A remembered file stands only for the digest the manifest lists now.
    const std::pair<FileIdentity, std::string>* seen = nullptr;
    // If the manifest now lists another digest, `seen` stays null and the file is hashed again
    // even when its identity has not changed.
    if (auto it = known.find(name); it != known.end() && expected &&
                                    it->second.second == expected->get_ref<const std::string&>())
      seen = &it->second;
    FileIdentity identity;
    auto digest = OSTREL_TRY(file_digest(path, keep, remember ? &identity : nullptr, seen));
    // A file the manifest does not list fails here like one with the wrong digest. A missing file
    // has already failed in file_digest() with "bundle_invalid".
    if (!expected || expected->get_ref<const std::string&>() != digest)
      return fail("bundle_integrity");
    if (remember) {
      // A kept file that was read again still counts as known when its identity matches, so it
      // does not cause a rewrite by itself.
      if (!seen || seen->first != identity) all_known = false;
      passed.emplace(std::string(name), std::pair{identity, std::move(digest)});
    }
    bundle.files.emplace(std::string(name), path);
  }
  // Equal sizes with all files known mean the record already says the same. A size difference
  // shows that it holds names no longer checked, which the rewrite drops.
  if (remember && (!all_known || passed.size() != known.size()))
    write_record(spec.remember_at, folder_text, passed);
  return bundle;
}

}  // namespace ostrel::core
