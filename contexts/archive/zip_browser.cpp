#include "contexts/archive/zip_browser.hpp"

#include <array>
#include <limits>
#include <map>
#include <optional>
#include <unordered_set>

#include "contexts/archive/zip_reader.hpp"
#include "contexts/knowledge-base/error/store_error.hpp"
#include "platform/core/text.hpp"

namespace ostrel::archive {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::size_t kEndRecordBytes = 22;
constexpr std::size_t kLongestComment = 65'535;
constexpr std::size_t kCentralRecordBytes = 46;
constexpr std::size_t kZip64LocatorBytes = 20;
constexpr std::uint16_t kZip64Count = 0xFFFF;

constexpr std::uint32_t kTypeMask = 0xF000;
constexpr std::uint32_t kTypeDirectory = 0x4000;
constexpr std::uint32_t kTypeRegular = 0x8000;

constexpr std::array<std::string_view, 22> kReservedStems = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// What the scan of the end record and the central directory pinned.
struct Directory {
  std::uint64_t total = 0;
  std::vector<std::string> raw_names;  // in central-directory order
};

// The end-of-central-directory record: the first candidate from the end
// whose comment ends exactly at the end of the data.
ZipResult<std::size_t> find_end_record(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kEndRecordBytes) return core::fail(invalid());
  const std::size_t last = bytes.size() - kEndRecordBytes;
  const std::size_t lowest = bytes.size() >= kEndRecordBytes + kLongestComment
                                 ? bytes.size() - kEndRecordBytes - kLongestComment
                                 : 0;
  for (std::size_t pos = last + 1; pos-- > lowest;) {
    if (*u32_at(bytes, pos) != kEndSignature) continue;
    const std::uint16_t comment = *u16_at(bytes, pos + 20);
    if (pos + kEndRecordBytes + comment == bytes.size()) return pos;
  }
  return core::fail(invalid());
}

ZipResult<Directory> scan_directory(std::span<const std::uint8_t> bytes) {
  const std::size_t end = OSTREL_TRY(find_end_record(bytes));
  const std::uint16_t disk = OSTREL_TRY(u16_at(bytes, end + 4));
  const std::uint16_t directory_disk = OSTREL_TRY(u16_at(bytes, end + 6));
  const std::uint16_t on_disk = OSTREL_TRY(u16_at(bytes, end + 8));
  const std::uint16_t total = OSTREL_TRY(u16_at(bytes, end + 10));
  if (disk != 0 || directory_disk != 0 || on_disk != total)
    return core::fail(ZipError::unsupported);
  if (end >= kZip64LocatorBytes &&
      *u32_at(bytes, end - kZip64LocatorBytes) == kZip64LocatorSignature) {
    return core::fail(ZipError::unsupported);
  }
  if (total == kZip64Count) return core::fail(ZipError::unsupported);
  if (total > kEntryCountLimit) return core::fail(ZipError::expansion_limit);
  const std::uint64_t size = OSTREL_TRY(u32_at(bytes, end + 12));
  const std::uint64_t offset = OSTREL_TRY(u32_at(bytes, end + 16));
  // Nothing between the central directory and the end record, and nothing
  // prepended to the archive.
  if (size + offset != end) return core::fail(invalid());

  Directory directory;
  directory.total = total;
  directory.raw_names.reserve(total);
  std::unordered_set<std::string> seen;
  std::uint64_t pos = offset;
  for (std::uint64_t i = 0; i < total; ++i) {
    if (OSTREL_TRY(u32_at(bytes, pos)) != kCentralSignature) return core::fail(invalid());
    const std::uint16_t name_length = OSTREL_TRY(u16_at(bytes, pos + 28));
    const std::uint16_t extra_length = OSTREL_TRY(u16_at(bytes, pos + 30));
    const std::uint16_t comment_length = OSTREL_TRY(u16_at(bytes, pos + 32));
    if (OSTREL_TRY(u16_at(bytes, pos + 34)) != 0) return core::fail(ZipError::unsupported);
    // Lengths are 16-bit and pos is below 64 MiB: the sum cannot overflow.
    const std::uint64_t next =
        pos + kCentralRecordBytes + name_length + extra_length + comment_length;
    if (next > end || pos + kCentralRecordBytes + name_length > bytes.size()) {
      return core::fail(invalid());
    }
    std::string raw(reinterpret_cast<const char*>(bytes.data() + pos + kCentralRecordBytes),
                    name_length);
    if (!seen.insert(raw).second) return core::fail(ZipError::name_conflict);
    directory.raw_names.push_back(std::move(raw));
    pos = next;
  }
  if (pos != end) return core::fail(invalid());
  return directory;
}

bool is_control_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7F) return true;
  // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
  return c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

bool reserved_stem(std::string_view segment) {
  std::string_view stem = segment.substr(0, segment.find('.'));
  if (stem.empty() || stem.size() > 4) return false;
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view reserved : kReservedStems) {
    if (upper == reserved) return true;
  }
  return false;
}

// Folded segment by segment, so the key keeps the path's "/" structure.
std::string fold_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    out += core::case_fold_full(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

bool ends_as_directory(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// Every prefix of path cut at a "/", longest first.
std::vector<std::string_view> ancestors(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t cut = path.rfind('/'); cut != std::string_view::npos && cut > 0;
       cut = path.rfind('/', cut - 1)) {
    out.push_back(path.substr(0, cut));
  }
  return out;
}

// Records one directory spelling; a different earlier spelling of the same
// folded path is a clash.
ZipStatus record_directory(std::map<std::string, std::string>& dirs, std::string_view path) {
  auto [it, inserted] = dirs.try_emplace(fold_path(path), path);
  if (!inserted && it->second != path) return core::fail(ZipError::name_conflict);
  return {};
}

class BufferSink final : public ByteSink {
 public:
  explicit BufferSink(std::vector<std::uint8_t>& out) : out_(out) {}
  ZipStatus write(std::span<const std::uint8_t> chunk) override {
    out_.insert(out_.end(), chunk.begin(), chunk.end());
    return {};
  }

 private:
  std::vector<std::uint8_t>& out_;
};

}  // namespace

core::OrderedJson Entry::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["path"] = path;
  out["directory"] = directory;
  out["size"] = size;
  return out;
}

ZipResult<std::uint16_t> u16_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 2) return core::fail(invalid());
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

ZipResult<std::uint32_t> u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return core::fail(invalid());
  return static_cast<std::uint32_t>(bytes[offset]) |
         (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

ZipError store_error(const kb::StoreError& error) {
  return error.code() == kb::StoreErrorCode::TargetExists ? ZipError::target_exists
                                                          : ZipError::write_failed;
}

ZipResult<std::string> safe_path(std::string_view name) {
  if (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty() || name.size() > kNameByteLimit) return core::fail(ZipError::path_invalid);
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ':' || name[i] == '\\' || is_control_at(name, i)) {
      return core::fail(ZipError::path_invalid);
    }
  }
  std::size_t segments = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view segment = name.substr(start, slash - start);
    if (++segments > kSegmentLimit || segment.empty() || segment == "." || segment == ".." ||
        segment.ends_with(' ') || segment.ends_with('.') || segment.size() > kSegmentByteLimit ||
        reserved_stem(segment)) {
      return core::fail(ZipError::path_invalid);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(name);
}

ZipResult<std::string> safe_leaf(std::string_view name) {
  std::string path = OSTREL_TRY(safe_path(name));
  if (path.find('/') != std::string::npos) return core::fail(ZipError::path_invalid);
  return path;
}

ZipResult<Archive> Archive::open(std::vector<std::uint8_t> bytes) {
  if (bytes.size() > kArchiveByteLimit) return core::fail(ZipError::source_limit);
  const Directory directory = OSTREL_TRY(scan_directory(bytes));
  auto reader = ZipReader::open(bytes);
  if (!reader) return core::fail(invalid());
  // libzip does not tell where it found the archive or its central
  // directory; the scan above pinned both (no prepended data, directory
  // right before the end record), so the count is what is left to compare.
  if (reader->entry_count() != directory.total) return core::fail(ZipError::name_conflict);

  Archive archive;
  archive.entries_.reserve(directory.total);
  std::uint64_t total = 0;
  // folded path -> directory flag
  std::unordered_map<std::string, bool> folded;
  for (std::uint64_t i = 0; i < directory.total; ++i) {
    auto info = reader->entry(i);
    if (!info || !reader->open_entry(i)) return core::fail(ZipError::unsupported);
    if (info->encrypted) return core::fail(ZipError::unsupported);
    if (info->method != kMethodStored && info->method != kMethodDeflate) {
      return core::fail(ZipError::unsupported);
    }
    const std::uint32_t type = info->unix_mode.value_or(0) & kTypeMask;
    if (type != 0 && type != kTypeDirectory && type != kTypeRegular) {
      return core::fail(ZipError::symlink);
    }
    const std::string& raw = directory.raw_names[i];
    const std::string name = core::is_valid_utf8(raw) ? raw : info->name;
    std::string path = OSTREL_TRY(safe_path(name));
    const bool is_directory = ends_as_directory(name);
    if ((is_directory && info->size != 0) || (!is_directory && type == kTypeDirectory)) {
      return core::fail(invalid());
    }
    if (info->size > std::numeric_limits<std::uint64_t>::max() - total) {
      return core::fail(ZipError::expansion_limit);
    }
    total += info->size;
    const std::uint64_t compressed = std::max<std::uint64_t>(info->compressed_size, 1);
    const bool ratio_fits = compressed <= std::numeric_limits<std::uint64_t>::max() / kRatioLimit;
    if (info->size > kEntrySizeLimit || total > kTotalSizeLimit ||
        (ratio_fits && info->size > compressed * kRatioLimit)) {
      return core::fail(ZipError::expansion_limit);
    }
    if (!folded.try_emplace(fold_path(path), is_directory).second) {
      return core::fail(ZipError::name_conflict);
    }
    archive.index_.emplace(path, i);
    archive.entries_.push_back(Entry{std::move(path), is_directory, info->size});
  }

  // One spelling per folder, explicit or implied, and no file named like a
  // folder that other entries live in.
  std::map<std::string, std::string> dirs;
  std::uint64_t files = 0;
  for (const Entry& entry : archive.entries_) {
    if (entry.directory) {
      OSTREL_TRY_VOID(record_directory(dirs, entry.path));
    } else {
      ++files;
    }
    for (std::string_view ancestor : ancestors(entry.path)) {
      OSTREL_TRY_VOID(record_directory(dirs, ancestor));
      auto it = folded.find(fold_path(ancestor));
      if (it != folded.end() && !it->second) return core::fail(ZipError::name_conflict);
    }
  }
  if (dirs.size() + files > kEntryCountLimit) return core::fail(ZipError::expansion_limit);
  archive.bytes_ = std::move(bytes);
  return archive;
}

const Entry* Archive::find(std::string_view path) const {
  auto it = index_.find(std::string(path));
  return it == index_.end() ? nullptr : &entries_[it->second];
}

ZipStatus Archive::copy(std::string_view path, const Probe& check, ByteSink& sink) const {
  OSTREL_TRY_VOID(check());
  auto it = index_.find(std::string(path));
  if (it == index_.end()) return core::fail(ZipError::entry_missing);
  const Entry& entry = entries_[it->second];
  auto reader = ZipReader::open(bytes_);
  if (!reader) return core::fail(invalid());
  auto stream = reader->open_entry(it->second);
  if (!stream) return core::fail(invalid());
  if (entry.directory) return core::fail(ZipError::entry_missing);

  const std::uint64_t limit = std::min(entry.size, kEntrySizeLimit);
  std::array<std::uint8_t, kCopyChunk> chunk{};
  std::uint64_t produced = 0;
  while (true) {
    OSTREL_TRY_VOID(check());
    auto n = stream->read(chunk);
    if (!n) return core::fail(invalid());
    if (*n == 0) break;
    produced += *n;
    if (produced > limit) return core::fail(ZipError::expansion_limit);
    OSTREL_TRY_VOID(sink.write(std::span<const std::uint8_t>(chunk.data(), *n)));
  }
  if (produced != entry.size) return core::fail(invalid());
  return check();
}

ZipResult<std::vector<std::uint8_t>> Archive::read(std::string_view path,
                                                   const Probe& check) const {
  std::vector<std::uint8_t> out;
  BufferSink sink(out);
  OSTREL_TRY_VOID(copy(path, check, sink));
  return out;
}

}  // namespace ostrel::archive
