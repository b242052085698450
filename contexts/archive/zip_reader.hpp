#pragma once
// The ZIP reader facility over an archive held in memory. It reads one
// central directory, the one named by the end record (the last record in
// the data whose comment ends exactly at the end of the data, as `unzip`
// finds it), and serves every listing and every read from that directory
// alone: names, sizes, method, encryption and Unix file mode, and a stream
// of an entry's uncompressed bytes (stored, or deflate through zlib) that
// fails on a corrupt stream or a CRC-32 mismatch. An entry's local header
// must agree with its central record, and its data must end before the
// next entry's header (or the central directory), so no two names can
// serve the same bytes. ZIP64 and multi-disk archives are refused.
//
// It checks nothing else the callers rely on for safety: the archive reader
// and the workbook preview run their own checks (names, sizes, ratios)
// around it. A reader does not own the bytes; they must outlive it and
// every stream.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/core/result.hpp"

struct z_stream_s;

namespace ostrel::archive {

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;

// Little-endian fields; none past the end of the bytes.
std::optional<std::uint16_t> le16(std::span<const std::uint8_t> bytes, std::size_t offset);
std::optional<std::uint32_t> le32(std::span<const std::uint8_t> bytes, std::size_t offset);

enum class DirectoryFault : std::uint8_t {
  invalid,        // no end record; a directory out of place, out of bounds or damaged
  unsupported,    // multi-disk, ZIP64, an entry on another disk
  too_many,       // more declared entries than the caller allows
  repeated_name,  // two central records with the same raw name
};

enum class EntryFault : std::uint8_t {
  unreadable,  // encrypted, a method other than stored and deflate, no local header there
  disagrees,   // the local header differs from the central record, or the data runs
               // into the next entry or the central directory
};

struct ReaderEntry {
  std::string raw_name;  // the name bytes as stored
  std::string name;      // raw_name when it is UTF-8, else code page 437 turned into UTF-8
  bool encrypted = false;
  std::uint16_t method = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  // From the external attributes: the upper 16 bits when non-zero, else a
  // directory or regular-file mode from the DOS bits for entries made on
  // DOS, 0 for entries made on Unix, none for other systems or no attributes.
  std::optional<std::uint32_t> unix_mode;

  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t local_offset = 0;
};

class EntryStream {
 public:
  // Bytes read into out (0 at the end), or none on a corrupt or truncated
  // stream or a CRC-32 mismatch at the end.
  std::optional<std::size_t> read(std::span<std::uint8_t> out);

 private:
  friend class ZipReader;
  EntryStream(std::span<const std::uint8_t> data, bool deflate, std::uint32_t crc32);
  std::optional<std::size_t> inflate_into(std::span<std::uint8_t> out);
  std::optional<std::size_t> finish();

  std::span<const std::uint8_t> data_;  // the compressed bytes
  std::size_t consumed_ = 0;
  std::uint32_t expected_crc_ = 0;
  std::uint32_t crc_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  struct End {
    void operator()(z_stream_s* stream) const;
  };
  std::unique_ptr<z_stream_s, End> inflater_;  // deflate entries only
};

class ZipReader {
 public:
  // Reads the end record and the central directory it names.
  static core::Result<ZipReader, DirectoryFault> open(std::span<const std::uint8_t> bytes,
                                                      std::uint64_t entry_limit);

  std::uint64_t entry_count() const { return entries_.size(); }
  const ReaderEntry& entry(std::uint64_t index) const { return entries_[index]; }
  // Locates the entry's data through its local header and opens its
  // uncompressed stream.
  core::Result<EntryStream, EntryFault> open_entry(std::uint64_t index) const;

 private:
  ZipReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::span<const std::uint8_t> bytes_;
  std::uint64_t directory_offset_ = 0;
  std::vector<ReaderEntry> entries_;
  std::vector<std::uint64_t> local_offsets_;  // sorted
};

}  // namespace ostrel::archive
