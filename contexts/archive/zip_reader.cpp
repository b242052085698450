/*
 * Parses a ZIP archive held in memory and streams the bytes of single entries. Opening the reader
 * locates the end record, walks the central directory into a list of entries and sorts their local
 * header offsets. Opening an entry checks its local header against the central record, uses the
 * sorted offsets to bound the data and hands out a stream over that part. The stream copies or
 * inflates piece by piece and compares the CRC once the data ends. Readers and streams refer to
 * the caller's bytes, which must outlive them.
 */
#include "contexts/archive/zip_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>

#include "platform/core/text.hpp"

namespace ostrel::archive {
namespace {

// Signatures are written as little-endian reads: 0x06054b50 stands in the data as the bytes 50 4b
// 05 06.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndRecordBytes = 22;
// The comment length is a 16-bit field, so no comment can be longer.
constexpr std::size_t kLongestComment = 65'535;
constexpr std::size_t kCentralRecordBytes = 46;
constexpr std::size_t kLocalHeaderBytes = 30;
constexpr std::size_t kZip64LocatorBytes = 20;
// In ZIP, a count or field with all bits set says that the real value is in a ZIP64 structure.
constexpr std::uint16_t kZip64Count = 0xFFFF;
constexpr std::uint32_t kZip64Field = 0xFFFFFFFF;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kMethodAes = 99;

constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDescriptor = 0x0008;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;

constexpr std::uint8_t kOsDos = 0;
constexpr std::uint8_t kOsUnix = 3;
constexpr std::uint32_t kDosDirectory = 0x10;
// Octal Unix modes including the file type: 0040000 marks a directory, 0100000 a regular file.
constexpr std::uint32_t kDirectoryMode = 0040755;
constexpr std::uint32_t kRegularMode = 0100644;

// Code page 437 from 0x80 up; the lower half is ASCII.
constexpr std::array<char16_t, 128> kCodePage437 = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Goes by the bytes alone and does not consult the entry's flags: a name that is valid UTF-8 stays
// as it is, otherwise each byte from 0x80 up is taken from the table, 0x82 from slot 2.
std::string decode_name(const std::string& raw) {
  if (core::is_valid_utf8(raw)) return raw;
  std::string out;
  out.reserve(raw.size() * 2);
  for (const char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      core::append_utf8(out, kCodePage437[byte - 0x80]);
    }
  }
  return out;
}

// Upper attribute bits win whichever system made the entry: 0x81A40000 gives 0x81A4, which is
// octal 0100644. Without them a DOS entry is classed by its directory bit and a Unix entry gets 0;
// zero attributes or another system give no mode.
std::optional<std::uint32_t> unix_mode_of(std::uint16_t made_by, std::uint32_t attributes) {
  if (attributes == 0) return std::nullopt;
  if ((attributes >> 16) != 0) return attributes >> 16;
  const auto system = static_cast<std::uint8_t>(made_by >> 8);
  if (system == kOsDos) return (attributes & kDosDirectory) ? kDirectoryMode : kRegularMode;
  if (system == kOsUnix) return 0;
  return std::nullopt;
}

// The end record: the first candidate from the end whose comment ends
// exactly at the end of the data.
std::optional<std::size_t> find_end_record(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kEndRecordBytes) return std::nullopt;
  const std::size_t last = bytes.size() - kEndRecordBytes;
  // Bounds the search by the longest comment: in 100,000 bytes, pos runs from 99,978 down to
  // 34,443. Shorter data is searched from 0, which avoids an unsigned wrap.
  const std::size_t lowest = bytes.size() >= kEndRecordBytes + kLongestComment
                                 ? bytes.size() - kEndRecordBytes - kLongestComment
                                 : 0;
  // The decrement sits in the test, so the body sees last first and lowest last, even when lowest
  // is 0.
  for (std::size_t pos = last + 1; pos-- > lowest;) {
    // Both reads are in range, since pos is at most the size less the 22 bytes of the record.
    if (*le32(bytes, pos) != kEndSignature) continue;
    if (pos + kEndRecordBytes + *le16(bytes, pos + 20) == bytes.size()) return pos;
  }
  return std::nullopt;
}

// The sizes a local header gives, its ZIP64 extra field read where a size
// is the ZIP64 marker; none when the marker has no field behind it.
struct LocalSizes {
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
};

// The directory walk refuses sizes that equal the marker, so a 64-bit value found here passes the
// later comparison only if it equals the central record's 32-bit one.
std::optional<LocalSizes> local_sizes(std::span<const std::uint8_t> header,
                                      std::span<const std::uint8_t> extra) {
  LocalSizes sizes{*le32(header, 18), *le32(header, 22)};
  const bool wide_size = sizes.size == kZip64Field;
  const bool wide_compressed = sizes.compressed == kZip64Field;
  if (!wide_size && !wide_compressed) return sizes;
  // The extra field is a series of blocks, each with a 2-byte id, a 2-byte length and that many
  // bytes; blocks with other ids are stepped over.
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint16_t id = *le16(extra, at);
    const std::uint16_t length = *le16(extra, at + 2);
    if (at + 4 + length > extra.size()) return std::nullopt;
    if (id == kZip64ExtraId) {
      const auto field = extra.subspan(at + 4, length);
      std::size_t next = 0;
      // Takes the next 8 bytes as one little-endian value; next advances only when a value is
      // read.
      auto wide = [&]() -> std::optional<std::uint64_t> {
        if (next + 8 > field.size()) return std::nullopt;
        const std::uint64_t value =
            *le32(field, next) | (static_cast<std::uint64_t>(*le32(field, next + 4)) << 32);
        next += 8;
        return value;
      };
      // The order is fixed, uncompressed size first, and a value is present only where its 32-bit
      // field holds the marker. If only the compressed size is wide, its value therefore starts at
      // byte 0.
      if (wide_size) {
        auto v = wide();
        if (!v) return std::nullopt;
        sizes.size = *v;
      }
      if (wide_compressed) {
        auto v = wide();
        if (!v) return std::nullopt;
        sizes.compressed = *v;
      }
      return sizes;
    }
    at += 4 + length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> le16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // Subtracting from the size keeps the test right for huge offsets, where offset + 2 could wrap.
  if (offset > bytes.size() || bytes.size() - offset < 2) return std::nullopt;
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

std::optional<std::uint32_t> le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return std::nullopt;
  // Bytes are widened before the shift, since one shifted by 24 as an int could reach the sign
  // bit.
  return static_cast<std::uint32_t>(bytes[offset]) |
         (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

// ---- the stream of one entry ----------------------------------------------

void EntryStream::End::operator()(z_stream_s* stream) const {
  // inflateEnd frees what zlib allocated and needs the struct, so it comes before delete.
  inflateEnd(stream);
  delete stream;
}

EntryStream::EntryStream(std::span<const std::uint8_t> data, bool deflate, std::uint32_t crc32)
    : data_(data), expected_crc_(crc32) {
  if (!deflate) return;
  // make_unique zeroes the struct, which gives zlib its default allocators. A plain unique_ptr
  // holds it until the init succeeds, so inflateEnd does not run on a stream that was never set
  // up.
  auto stream = std::make_unique<z_stream_s>();
  // Raw deflate: no zlib header, the window of 32 KiB a ZIP entry may use.
  if (inflateInit2(stream.get(), -MAX_WBITS) != Z_OK) {
    // A constructor has no result to return; the first read reports the failure.
    failed_ = true;
    return;
  }
  inflater_.reset(stream.release());
}

std::optional<std::size_t> EntryStream::read(std::span<std::uint8_t> out) {
  // An empty buffer is refused because a count of 0 means the end of the data; it does not mark
  // the stream as failed.
  if (failed_ || out.empty()) return std::nullopt;
  if (ended_) return finish();
  std::size_t n = 0;
  if (inflater_) {
    auto inflated = inflate_into(out);
    if (!inflated) {
      failed_ = true;
      return std::nullopt;
    }
    n = *inflated;
  } else {
    n = std::min(out.size(), data_.size() - consumed_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(consumed_), n, out.begin());
    consumed_ += n;
    // The end of stored data shows only on the read after the last byte: 10 bytes read into a
    // 4-byte buffer give 4, 4, 2 and then 0.
    if (n == 0) ended_ = true;
  }
  // The CRC is compared only when no bytes are left to deliver. If the last inflate call yields
  // bytes and ends the stream, they are returned first and checked on the next read, so a caller
  // must read until 0 before relying on the content.
  if (n == 0) return finish();
  crc_ = static_cast<std::uint32_t>(::crc32(crc_, out.data(), static_cast<uInt>(n)));
  return n;
}

std::optional<std::size_t> EntryStream::inflate_into(std::span<std::uint8_t> out) {
  z_stream_s& z = *inflater_;
  // Each turn either yields bytes, takes input or fails, and the input is
  // finite, so this ends.
  while (true) {
    const std::size_t left = data_.size() - consumed_;
    // Set afresh on each turn from consumed_, which holds the position. zlib keeps its own window,
    // so out may be a different buffer each time; the cast is for its non-const pointer type.
    z.next_in = const_cast<Bytef*>(data_.data() + consumed_);
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max()));
    z.next_out = out.data();
    // zlib counts in uInt, so a larger buffer is offered as 1 GiB and the caller gets a shorter
    // read.
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
    const uInt offered = z.avail_in;
    const uInt room = z.avail_out;
    const int status = ::inflate(&z, Z_NO_FLUSH);
    consumed_ += offered - z.avail_in;
    const std::size_t produced = room - z.avail_out;
    if (status == Z_STREAM_END) {
      ended_ = true;
      return produced;
    }
    // Z_BUF_ERROR only says that no progress was possible and is not fatal to zlib; the tests
    // below decide what it means here.
    if (status != Z_OK && status != Z_BUF_ERROR) return std::nullopt;
    if (produced > 0) return produced;
    // Nothing produced and nothing taken: the stream stops short.
    if (offered == z.avail_in) return std::nullopt;
  }
}

std::optional<std::size_t> EntryStream::finish() {
  // A mismatch is found only after the bytes were handed out, so the caller has to discard them;
  // failed_ makes later reads fail as well.
  if (crc_ != expected_crc_) {
    failed_ = true;
    return std::nullopt;
  }
  return 0;
}

// ---- the central directory ------------------------------------------------

core::Result<ZipReader, DirectoryFault> ZipReader::open(std::span<const std::uint8_t> bytes,
                                                        std::uint64_t entry_limit) {
  const auto invalid = core::fail(DirectoryFault::invalid);
  const auto unsupported = core::fail(DirectoryFault::unsupported);
  const auto found = find_end_record(bytes);
  if (!found) return invalid;
  const std::size_t end = *found;
  // The record's 22 bytes are in range: every field below reads.
  const std::uint16_t disk = *le16(bytes, end + 4);
  const std::uint16_t directory_disk = *le16(bytes, end + 6);
  const std::uint16_t on_disk = *le16(bytes, end + 8);
  const std::uint16_t total = *le16(bytes, end + 10);
  if (disk != 0 || directory_disk != 0 || on_disk != total) return unsupported;
  // A ZIP64 locator stands directly before the end record; the first test keeps the subtraction
  // from wrapping.
  if (end >= kZip64LocatorBytes &&
      *le32(bytes, end - kZip64LocatorBytes) == kZip64LocatorSignature) {
    return unsupported;
  }
  if (total == kZip64Count) return unsupported;
  // Tested before the reserves below, so a declared count cannot make them exceed the caller's
  // limit.
  if (total > entry_limit) return core::fail(DirectoryFault::too_many);
  // Held in 64 bits so that adding two 32-bit values cannot wrap. With offset 1,000 and size 200,
  // the end record has to start at 1,200.
  const std::uint64_t size = *le32(bytes, end + 12);
  const std::uint64_t offset = *le32(bytes, end + 16);
  // Nothing between the central directory and the end record, and nothing
  // prepended to the archive.
  if (size + offset != end) return invalid;

  ZipReader reader(bytes);
  reader.directory_offset_ = offset;
  reader.entries_.reserve(total);
  reader.local_offsets_.reserve(total);
  std::unordered_set<std::string> seen;
  std::uint64_t pos = offset;
  for (std::uint64_t i = 0; i < total; ++i) {
    // Past the end le32 gives nothing, which is unequal to the signature, so a truncated directory
    // is refused here too.
    if (le32(bytes, pos) != kCentralSignature) return invalid;
    // Fixed fields run to pos + 46, inside the directory when the record's
    // end (checked next) is.
    const auto name_length = le16(bytes, pos + 28);
    const auto extra_length = le16(bytes, pos + 30);
    const auto comment_length = le16(bytes, pos + 32);
    const auto disk_start = le16(bytes, pos + 34);
    if (!name_length || !extra_length || !comment_length || !disk_start) return invalid;
    if (*disk_start != 0) return unsupported;
    // Lengths are 16-bit and pos lies in the data: the sum cannot overflow.
    const std::uint64_t next =
        pos + kCentralRecordBytes + *name_length + *extra_length + *comment_length;
    // Once this holds, the fixed fields and the name lie inside the data, and the reads below may
    // be dereferenced unchecked. A 5-byte name without extra field or comment puts next at pos +
    // 51.
    if (next > end) return invalid;
    ReaderEntry entry;
    entry.raw_name.assign(reinterpret_cast<const char*>(bytes.data() + pos + kCentralRecordBytes),
                          *name_length);
    // Compares the raw bytes, before decoding; names that become equal only through decode_name
    // pass this test.
    if (!seen.insert(entry.raw_name).second) return core::fail(DirectoryFault::repeated_name);
    entry.flags = *le16(bytes, pos + 8);
    entry.method = *le16(bytes, pos + 10);
    entry.crc32 = *le32(bytes, pos + 16);
    const std::uint32_t compressed = *le32(bytes, pos + 20);
    const std::uint32_t uncompressed = *le32(bytes, pos + 24);
    const std::uint32_t local = *le32(bytes, pos + 42);
    // A ZIP64 entry in an archive without a ZIP64 directory.
    if (compressed == kZip64Field || uncompressed == kZip64Field || local == kZip64Field) {
      return unsupported;
    }
    entry.compressed_size = compressed;
    entry.size = uncompressed;
    entry.local_offset = local;
    entry.encrypted =
        (entry.flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0 || entry.method == kMethodAes;
    entry.unix_mode = unix_mode_of(*le16(bytes, pos + 4), *le32(bytes, pos + 38));
    entry.name = decode_name(entry.raw_name);
    reader.local_offsets_.push_back(entry.local_offset);
    reader.entries_.push_back(std::move(entry));
    pos = next;
  }
  // Count and size must agree: after the declared number of records, pos has to stand exactly at
  // the end record.
  if (pos != end) return invalid;
  // Entries keep the order of the directory, which need not be that of the data; open_entry needs
  // the offsets by position to find the next header.
  std::sort(reader.local_offsets_.begin(), reader.local_offsets_.end());
  return reader;
}

core::Result<EntryStream, EntryFault> ZipReader::open_entry(std::uint64_t index) const {
  const auto unreadable = core::fail(EntryFault::unreadable);
  const auto disagrees = core::fail(EntryFault::disagrees);
  if (index >= entries_.size()) return unreadable;
  const ReaderEntry& entry = entries_[index];
  if (entry.encrypted || (entry.method != kMethodStored && entry.method != kMethodDeflate)) {
    return unreadable;
  }
  // Local headers and data lie before the central directory.
  const auto before_directory = bytes_.first(directory_offset_);
  // Reads go through the shortened span from here, so a local header that would reach into the
  // directory gives nothing.
  const std::uint64_t at = entry.local_offset;
  if (le32(before_directory, at) != kLocalSignature) return unreadable;
  const auto name_length = le16(before_directory, at + 26);
  const auto extra_length = le16(before_directory, at + 28);
  if (!name_length || !extra_length) return unreadable;
  const std::uint64_t data_start = at + kLocalHeaderBytes + *name_length + *extra_length;
  // After this test the header, name and extra field are known to lie in the span, which the
  // subspan calls and dereferences below depend on.
  if (data_start > directory_offset_) return unreadable;

  const auto header = before_directory.subspan(at, kLocalHeaderBytes);
  const std::string_view local_name(
      reinterpret_cast<const char*>(before_directory.data() + at + kLocalHeaderBytes),
      *name_length);
  const std::uint16_t local_flags = *le16(header, 6);
  // Names are compared as raw bytes. The XOR leaves the bits in which the two flag words differ,
  // and only two of them count: local 0x0808 against central 0x0800 differs in 0x0008 and is
  // refused.
  if (local_name != entry.raw_name || *le16(header, 8) != entry.method ||
      ((local_flags ^ entry.flags) & (kFlagEncrypted | kFlagDescriptor)) != 0) {
    return disagrees;
  }
  // With a data descriptor the local fields may be zero; the central
  // record's are the ones used.
  if ((entry.flags & kFlagDescriptor) == 0) {
    const auto sizes = local_sizes(
        header, before_directory.subspan(at + kLocalHeaderBytes + *name_length, *extra_length));
    if (!sizes || *le32(header, 14) != entry.crc32 || sizes->size != entry.size ||
        sizes->compressed != entry.compressed_size) {
      return disagrees;
    }
  }
  // The data ends before the next entry's header (or the directory).
  const auto next = std::upper_bound(local_offsets_.begin(), local_offsets_.end(), at);
  // upper_bound finds the first offset strictly above this entry's own. With headers at 0, 100 and
  // 300 and the directory at 500, data starting at 140 may take up to 160 bytes, while the entry
  // at 300 is bounded by 500.
  const std::uint64_t bound = next == local_offsets_.end() ? directory_offset_ : *next;
  // data_start is compared first, so that the subtraction cannot wrap.
  if (data_start > bound || entry.compressed_size > bound - data_start) return disagrees;
  return EntryStream(before_directory.subspan(data_start, entry.compressed_size),
                     entry.method == kMethodDeflate, entry.crc32);
}

}  // namespace ostrel::archive
