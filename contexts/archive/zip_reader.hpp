#pragma once
// The ZIP reader facility over an archive held in memory (libzip): its
// entries in central-directory order with their names, sizes, method,
// encryption and Unix file mode, and a stream of one entry's uncompressed
// bytes that fails on a corrupt stream or a CRC-32 mismatch. It checks
// nothing the callers rely on for safety: the archive reader and the
// workbook preview run their own checks before, around and after it.
//
// A reader does not own the bytes; they must outlive it and every stream.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

struct zip;
struct zip_file;

namespace ostrel::archive {

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;

struct ReaderEntry {
  std::string name;  // decoded: UTF-8 as stored, else code page 437 turned into UTF-8
  bool encrypted = false;
  std::uint16_t method = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  // From the external attributes: the upper 16 bits when non-zero, else a
  // directory or regular-file mode from the DOS bits for entries made on
  // DOS, 0 for entries made on Unix, none for other systems or no attributes.
  std::optional<std::uint32_t> unix_mode;
};

class EntryStream {
 public:
  // Bytes read into out (0 at the end), or none on a read error, a corrupt
  // stream or a CRC-32 mismatch.
  std::optional<std::size_t> read(std::span<std::uint8_t> out);

 private:
  friend class ZipReader;
  struct Close {
    void operator()(zip_file* file) const;
  };
  explicit EntryStream(zip_file* file) : file_(file) {}
  std::unique_ptr<zip_file, Close> file_;
};

class ZipReader {
 public:
  // None when the reader refuses the archive.
  static std::optional<ZipReader> open(std::span<const std::uint8_t> bytes);

  std::uint64_t entry_count() const;
  // None when the entry's record cannot be read.
  std::optional<ReaderEntry> entry(std::uint64_t index) const;
  // Locates the entry's data through its local header and opens its
  // uncompressed stream without a password; none on any failure.
  std::optional<EntryStream> open_entry(std::uint64_t index) const;

 private:
  struct Discard {
    void operator()(zip* archive) const;
  };
  explicit ZipReader(zip* archive) : archive_(archive) {}
  std::unique_ptr<zip, Discard> archive_;
};

}  // namespace ostrel::archive
