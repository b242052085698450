#pragma once
// "source-identities" in a vault's index directory: for each Markdown file
// the last walk read, the status it had then (device, inode, mode, size,
// modification and change times) and the digest of its text. A later walk
// that finds a file's status unchanged takes the digest from here instead of
// reading the file again, so a restart on an unchanged vault stats its files
// rather than reading them. Only statuses that had settled when taken are
// kept (walk_memo.hpp says why).
//
// A cache beside the index: versioned and checked whole when loaded; a file
// that is missing, torn, of another version or of another vault loads as
// empty, and every file is then read as before. A record of the version
// before (without the metadata status) still loads.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "contexts/retrieval/vault_source.hpp"

namespace ostrel::retrieval {

inline constexpr std::string_view kSourceIdentitiesFile = "source-identities";
inline constexpr std::uint32_t kSourceIdentitiesVersion = 2;

struct KnownSource {
  EntryStamp stamp;
  // 64 lower-case hexadecimal digits.
  std::string content_sha256;
  bool operator==(const KnownSource&) const = default;
};

// The index metadata file as it was when it was last found to hold the
// snapshot of exactly the recorded files: its status, and the metadata
// version it was checked under.
struct VouchedMetadata {
  EntryStamp stamp;
  std::uint32_t version = 0;
  bool operator==(const VouchedMetadata&) const = default;
};

// The files of a record as it was read: each file's path, status and
// digest viewed in the record's own bytes, so a load makes no strings of its
// own per file. A record is written in the order a walk lists the files
// (walk_order_less); while it holds that order, each path in it once, a walk
// over the same files finds each at its own place, and the table of their
// positions by path is made only when a file is looked for elsewhere.
class RecordedFiles {
 public:
  struct File {
    std::string_view rel_path;
    EntryStamp stamp;
    std::string_view content_sha256;
  };
  explicit RecordedFiles(std::string bytes) : bytes_(std::move(bytes)) {}
  RecordedFiles(const RecordedFiles&) = delete;
  RecordedFiles& operator=(const RecordedFiles&) = delete;

  const std::string& bytes() const { return bytes_; }
  void reserve(std::size_t files);
  // A later file of the same path replaces the earlier. `file` views bytes().
  void add(const File& file);
  std::size_t size() const;
  bool in_walk_order() const { return in_walk_order_; }
  // Safe from several threads at once once the record is filled.
  const File* find(std::string_view rel_path) const;
  // The same, looked for first at `place` (the file's place in a walk).
  const File* find_at(std::size_t place, std::string_view rel_path) const;
  template <class F>
  void each(F&& f) const {
    for (const auto& file : files_) {
      if (file.rel_path.data() != nullptr) f(file);
    }
  }

 private:
  std::size_t slot_of(std::string_view rel_path) const;
  void grow();
  void index() const;

  std::string bytes_;
  std::vector<File> files_;
  // Every path so far comes after the one before it in walk order: no path
  // is there twice, and no table is needed until a lookup misses its place.
  bool in_walk_order_ = true;
  // A replaced row's path is a view of nothing (data() null).
  // Index + 1 into files_, 0 for an empty slot; a power of two in size.
  // Made by the first lookup that needs it while the record is in walk order.
  mutable std::vector<std::uint32_t> slots_;
  mutable std::once_flag indexed_;
  mutable std::size_t count_ = 0;
};

// The order a walk lists files in: folders a depth at a time, each folder's
// entries by name, so fewer path segments first, then segment by segment.
bool walk_order_less(std::string_view a, std::string_view b);

struct SourceIdentities {
  std::string vault_instance_id;
  // What a walk learned, or a record built in memory.
  std::unordered_map<std::string, KnownSource> files;
  // While a walk finds every recorded file as recorded and nothing else,
  // and the metadata file still has this status, the metadata still holds
  // the walk's snapshot.
  std::optional<VouchedMetadata> metadata;
  // A record as read from its file holds its files here, `files` empty.
  std::shared_ptr<const RecordedFiles> recorded;

  std::size_t file_count() const;
  // The recorded digest of `rel_path` while its status is `stamp`, else none;
  // with `place`, the file's place in the walk that asks.
  std::optional<std::string_view> digest_of(std::string_view rel_path, const EntryStamp& stamp,
                                            std::optional<std::size_t> place = {}) const;
  // Every file, whichever form holds them.
  std::unordered_map<std::string, KnownSource> all_files() const;
  // The same files, statuses and digests, whichever form holds them.
  bool same_files(const SourceIdentities& other) const;
};

SourceIdentities load_source_identities(const std::filesystem::path& index_dir,
                                        std::string_view vault_instance_id);
// The same in two steps, for a read made before the vault is known: the
// record of whichever vault the file holds, then that record when it is
// this vault's, else the empty record.
std::optional<SourceIdentities> read_source_identities(const std::filesystem::path& index_dir);
SourceIdentities source_identities_of(std::optional<SourceIdentities> read,
                                      std::string_view vault_instance_id);
// Written to a temporary sibling and renamed over the file; not synced, since
// a torn or lost file only costs reads. False when it could not be written.
bool save_source_identities(const std::filesystem::path& index_dir,
                            const SourceIdentities& identities);

// The file's bytes, and back; exposed for tests of torn and foreign files.
// The files are written in walk order.
std::string encode_source_identities(const SourceIdentities& identities);
// None when the bytes are not a whole record of this version; the record's
// files view a copy of the bytes, or the bytes themselves when handed over.
std::optional<SourceIdentities> decode_source_identities(std::string_view bytes);
std::optional<SourceIdentities> decode_source_identities(std::string&& bytes);

}  // namespace ostrel::retrieval
