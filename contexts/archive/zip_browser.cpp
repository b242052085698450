/*
 * Opens a zip archive held in memory, refuses it as a whole if an entry's name, type or size
 * breaks a rule, and then hands out entries by path. Archive::open checks entries one at a time,
 * then compares folder spellings across them, and fills entries_ and index_, which share the
 * reader's entry numbers. find and copy look paths up in index_; copy streams one entry to a sink,
 * and read is copy into a vector.
 */
#include "contexts/archive/zip_browser.hpp"

#include <array>
#include <limits>
#include <map>
#include <optional>

#include "contexts/archive/zip_reader.hpp"
#include "contexts/knowledge-base/error/store_error.hpp"
#include "platform/core/text.hpp"

namespace ostrel::archive {
namespace {

constexpr std::uint32_t kTypeMask = 0xF000;
constexpr std::uint32_t kTypeDirectory = 0x4000;
constexpr std::uint32_t kTypeRegular = 0x8000;

constexpr std::array<std::string_view, 22> kReservedStems = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

ZipError directory_error(DirectoryFault fault) {
  switch (fault) {
    case DirectoryFault::invalid: return invalid();
    case DirectoryFault::unsupported: return ZipError::unsupported;
    case DirectoryFault::too_many: return ZipError::expansion_limit;
    case DirectoryFault::repeated_name: return ZipError::name_conflict;
  }
  return invalid();
}

// Bytes are compared unsigned, since a signed char would put UTF-8 bytes above 0x7F below 0x20. C2
// 85 counts as a control; C2 A0 does not.
bool is_control_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7F) return true;
  // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
  return c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

// Only the part before the first dot counts, in either case: "nul.tar.gz" gives "NUL" and is
// reserved, while "console" is longer than four bytes and passes.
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
    // On the last segment slash is npos, and substr clips the huge count. "Docs/A.txt" and
    // "docs/a.TXT" both end up as "docs/a.txt".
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
  // For "a/b/c" this yields "a/b", then "a". The cut > 0 test keeps cut - 1 from wrapping to npos,
  // which would restart the search from the end.
  for (std::size_t cut = path.rfind('/'); cut != std::string_view::npos && cut > 0;
       cut = path.rfind('/', cut - 1)) {
    out.push_back(path.substr(0, cut));
  }
  return out;
}

// Records one directory spelling; a different earlier spelling of the same
// folded path is a clash.
ZipStatus record_directory(std::map<std::string, std::string>& dirs, std::string_view path) {
  // The key is the folded path and the value the first spelling seen: "Docs" twice is fine, "Docs"
  // then "docs" fails.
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
  auto value = le16(bytes, offset);
  if (!value) return core::fail(invalid());
  return *value;
}

ZipResult<std::uint32_t> u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  auto value = le32(bytes, offset);
  if (!value) return core::fail(invalid());
  return *value;
}

ZipError store_error(const kb::StoreError& error) {
  return error.code() == kb::StoreErrorCode::TargetExists ? ZipError::target_exists
                                                          : ZipError::write_failed;
}

// Accepts or refuses a name and, apart from dropping one trailing slash, never rewrites it. A
// leading or doubled slash leaves an empty segment and is refused, so "a//" fails while "a/"
// becomes "a".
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
  // One central directory, the end record's, serves every check below and
  // every later read.
  auto opened = ZipReader::open(bytes, kEntryCountLimit);
  if (!opened) return core::fail(directory_error(opened.error()));
  const ZipReader& reader = *opened;
  const std::uint64_t count = reader.entry_count();

  Archive archive;
  archive.entries_.reserve(count);
  std::uint64_t total = 0;
  // folded path -> directory flag
  std::unordered_map<std::string, bool> folded;
  for (std::uint64_t i = 0; i < count; ++i) {
    const ReaderEntry* info = &reader.entry(i);
    if (auto stream = reader.open_entry(i); !stream) {
      // A local header that tells another story than the directory: a
      // second name for some bytes, or other bytes for the name.
      return core::fail(stream.error() == EntryFault::disagrees ? ZipError::name_conflict
                                                                : ZipError::unsupported);
    }
    if (info->encrypted) return core::fail(ZipError::unsupported);
    if (info->method != kMethodStored && info->method != kMethodDeflate) {
      return core::fail(ZipError::unsupported);
    }
    // A missing mode counts as type 0 and leaves the name to decide. A symbolic link with mode
    // 0xA1FF gives 0xA000 and is refused, as are devices and pipes.
    const std::uint32_t type = info->unix_mode.value_or(0) & kTypeMask;
    if (type != 0 && type != kTypeDirectory && type != kTypeRegular) {
      return core::fail(ZipError::symlink);
    }
    const std::string& name = info->name;
    std::string path = OSTREL_TRY(safe_path(name));
    const bool is_directory = ends_as_directory(name);
    if ((is_directory && info->size != 0) || (!is_directory && type == kTypeDirectory)) {
      return core::fail(invalid());
    }
    // Tested before adding, so the sum cannot wrap around and slip under the total limit.
    if (info->size > std::numeric_limits<std::uint64_t>::max() - total) {
      return core::fail(ZipError::expansion_limit);
    }
    total += info->size;
    // Zero compressed bytes count as one, so such an entry may declare at most kRatioLimit bytes.
    const std::uint64_t compressed = std::max<std::uint64_t>(info->compressed_size, 1);
    // A product that would overflow 64 bits is larger than any size can be, so the ratio cannot be
    // exceeded and the test is skipped.
    const bool ratio_fits = compressed <= std::numeric_limits<std::uint64_t>::max() / kRatioLimit;
    if (info->size > kEntrySizeLimit || total > kTotalSizeLimit ||
        (ratio_fits && info->size > compressed * kRatioLimit)) {
      return core::fail(ZipError::expansion_limit);
    }
    // path has no trailing slash here, so a file "a" and a folder "a/" clash too, as do names
    // differing only in case.
    if (!folded.try_emplace(fold_path(path), is_directory).second) {
      return core::fail(ZipError::name_conflict);
    }
    // Must come before path is moved below. Each pass appends one entry or returns, so i is also
    // the position in entries_.
    archive.index_.emplace(path, i);
    archive.entries_.push_back(Entry{std::move(path), is_directory, info->size});
  }

  // One spelling per folder, explicit or implied, and no file named like a
  // folder that other entries live in.
  std::map<std::string, std::string> dirs;
  std::uint64_t files = 0;
  // A second pass, because a folder's own entry may come after the files in it. "docs/a.txt" with
  // "Docs/b.txt" fails on spelling; a file "a" with "a/b" fails on the directory flag.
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
  // Implied folders count too: a lone "a/b/c.txt" costs three, for "a", "a/b" and the file.
  if (dirs.size() + files > kEntryCountLimit) return core::fail(ZipError::expansion_limit);
  archive.bytes_ = std::move(bytes);
  return archive;
}

// Matches the exact spelling that safe_path produced, so a folder is looked up without its
// trailing slash. The pointer refers into entries_ and is null when the path is unknown.
const Entry* Archive::find(std::string_view path) const {
  auto it = index_.find(std::string(path));
  return it == index_.end() ? nullptr : &entries_[it->second];
}

// The sink receives chunks before the entry has been read to its end, so after an error it may
// hold a partial entry that the caller must discard.
ZipStatus Archive::copy(std::string_view path, const Probe& check, ByteSink& sink) const {
  OSTREL_TRY_VOID(check());
  auto it = index_.find(std::string(path));
  if (it == index_.end()) return core::fail(ZipError::entry_missing);
  const Entry& entry = entries_[it->second];
  auto reader = ZipReader::open(bytes_, kEntryCountLimit);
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
    // Checked before the write, so the sink never gets more bytes than the entry declared.
    if (produced > limit) return core::fail(ZipError::expansion_limit);
    OSTREL_TRY_VOID(sink.write(std::span<const std::uint8_t>(chunk.data(), *n)));
  }
  if (produced != entry.size) return core::fail(invalid());
  return check();
}

ZipResult<std::vector<std::uint8_t>> Archive::read(std::string_view path,
                                                   const Probe& check) const {
  // out is returned only when copy succeeds, so a partial entry stays inside this call.
  std::vector<std::uint8_t> out;
  BufferSink sink(out);
  OSTREL_TRY_VOID(copy(path, check, sink));
  return out;
}

}  // namespace ostrel::archive
