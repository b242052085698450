#pragma once
// The ZIP archive reader under the ZIP viewer. An archive arrives whole, as
// untrusted bytes held in memory. Archive::open validates its structure with
// our own scan of the end-of-central-directory record and the central
// directory before the ZIP reader facility sees it, refuses what is not
// supported (multi-disk, ZIP64, encryption, methods other than stored and
// deflate, links and devices), bounds sizes and ratios against
// decompression bombs, and refuses names that could escape a destination
// folder or clash on a case-insensitive file system. Afterwards entries are
// listed and streamed one at a time under the same bounds.
//
// Everything here is synchronous and touches no disk; an opened Archive is
// immutable, so one may serve reads on several threads at once (each read
// opens its own ZIP reader over the shared bytes).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "contexts/archive/zip_error.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb {
class StoreError;
}

namespace ostrel::archive {

inline constexpr std::size_t kArchiveByteLimit = 67'108'864;   // 64 MiB, inclusive
inline constexpr std::uint64_t kEntryCountLimit = 4'096;       // declared entries and tree nodes
inline constexpr std::uint64_t kEntrySizeLimit = 67'108'864;   // one entry, uncompressed
inline constexpr std::uint64_t kTotalSizeLimit = 268'435'456;  // all entries, uncompressed
inline constexpr std::uint64_t kRatioLimit = 1'000;            // uncompressed : compressed
inline constexpr std::size_t kCopyChunk = 32'768;
inline constexpr std::size_t kNameByteLimit = 1'024;
inline constexpr std::size_t kSegmentLimit = 32;
inline constexpr std::size_t kSegmentByteLimit = 240;

struct Entry {
  std::string path;  // normalised by safe_path: no leading or trailing "/"
  bool directory = false;
  std::uint64_t size = 0;  // declared uncompressed size; 0 for a directory

  core::OrderedJson to_json() const;  // {"path", "directory", "size"}
  bool operator==(const Entry&) const = default;
};

// The caller's cancellation probe: success, or the code to stop with.
using Probe = std::function<ZipStatus()>;

// Where Archive::copy puts an entry's bytes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual ZipStatus write(std::span<const std::uint8_t> chunk) = 0;
};

class Archive {
 public:
  // Takes the bytes; on error they are released.
  static ZipResult<Archive> open(std::vector<std::uint8_t> bytes);

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t byte_size() const { return bytes_.size(); }
  // The listed entry with exactly this path, or nullptr.
  const Entry* find(std::string_view path) const;

  // The whole content of one file entry.
  ZipResult<std::vector<std::uint8_t>> read(std::string_view path, const Probe& check) const;
  // Streams one file entry into sink in chunks of kCopyChunk bytes, never
  // more than its declared size (nor 64 MiB), and checks the total and the
  // CRC at the end. check runs before the lookup, before every chunk and
  // after the last one.
  ZipStatus copy(std::string_view path, const Probe& check, ByteSink& sink) const;

 private:
  Archive() = default;
  std::vector<std::uint8_t> bytes_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::uint64_t> index_;  // path -> entry number
};

// The entry-name rule: the name less one trailing "/", or path_invalid.
ZipResult<std::string> safe_path(std::string_view name);
// safe_path, and then no "/" at all: a name the user chose for one new
// file or folder.
ZipResult<std::string> safe_leaf(std::string_view name);

ZipResult<std::uint16_t> u16_at(std::span<const std::uint8_t> bytes, std::size_t offset);
ZipResult<std::uint32_t> u32_at(std::span<const std::uint8_t> bytes, std::size_t offset);

inline ZipError invalid() { return ZipError::invalid; }
// "target-exists" becomes target_exists, every other store code write_failed.
ZipError store_error(const kb::StoreError& error);
inline ZipError io_error() { return ZipError::write_failed; }

}  // namespace ostrel::archive
