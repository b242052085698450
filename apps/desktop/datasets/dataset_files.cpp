/*
 * Turns a file picked in a dialog into compact JSON text, and replaces a CSV file on disk with new
 * text. Both readers fetch their bytes through one capped read that reports why it failed, and
 * each maps those reasons to its own answers: error codes for the CSV import, ready-made sentences
 * for the table picker. The CSV path decodes the bytes to UTF-8 text, while the table path passes
 * them on as numbers. Nothing is kept between calls.
 */
#include "apps/desktop/datasets/dataset_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/checked_open.hpp"
#include "platform/core/fd_io.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/json.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop::datasets {
namespace {

namespace fs = std::filesystem;

std::unexpected<DatasetError> fail(DatasetErrorCode code) {
  return std::unexpected<DatasetError>(code);
}
// The table picker answers the UI's own sentences.
std::unexpected<DatasetError> refuse(std::string_view sentence) {
  return std::unexpected(DatasetError::message(sentence));
}

// Kept apart because the callers group the reasons differently: the CSV reader folds them into two
// codes, the table reader gives too_large and grew separate sentences.
enum class ReadFailure { metadata, too_large, open_or_read, grew };

// At most limit + 1 bytes of a regular file, without following a link.
std::expected<std::string, ReadFailure> read_capped(const fs::path& path, std::size_t limit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(ReadFailure::metadata);
  // lstat describes a link itself, so a link, a folder or a device fails the regular-file test and
  // is answered like an oversized file.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit)
    return std::unexpected(ReadFailure::too_large);
  // The path may change after lstat: O_NOFOLLOW refuses a link put there since, and O_NONBLOCK
  // keeps the open from waiting on a pipe.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(ReadFailure::open_or_read);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (bytes.size() <= limit) {
    // The loop condition keeps this at 1 or more, so a read of 0 can only mean end of file. With a
    // limit of 10485760, 160 full buffers reach the limit and the next read asks for a single
    // byte, enough to tell that the file grew.
    const std::size_t want = std::min(sizeof buffer, limit + 1 - bytes.size());
    ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure::open_or_read);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (bytes.size() > limit) return std::unexpected(ReadFailure::grew);
  return bytes;
}

// Needs an even number of bytes with the mark already removed, since unit() reads two bytes at a
// time unchecked. An unpaired surrogate fails the whole text.
std::optional<std::string> utf16_to_utf8(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(little_endian ? (b << 8 | a) : (a << 8 | b));
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return std::nullopt;
      char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    core::append_utf8(out, c);
  }
  return out;
}

// JSON text must be UTF-8 but a file name can be any bytes, so a name that would not fit is
// replaced by the fallback.
std::string leaf_name(const fs::path& path, std::string_view fallback) {
  std::string name = path.filename().string();
  if (name.empty() || !core::is_valid_utf8(name)) return std::string(fallback);
  return name;
}

}  // namespace

// "a.tar.CSV" gives "csv". A name such as ".csv" has no extension by the path rules and gives an
// empty string.
std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty() || !core::is_valid_utf8(ext)) return {};
  ext.erase(0, 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

Result<std::string> read_csv_selection(const fs::path& path) {
  auto bytes = read_capped(path, kPickLimitBytes);
  if (!bytes) {
    switch (bytes.error()) {
      case ReadFailure::metadata:
      case ReadFailure::open_or_read: return fail(DatasetErrorCode::CsvUnavailable);
      case ReadFailure::too_large:
      case ReadFailure::grew: return fail(DatasetErrorCode::CsvInvalid);
    }
  }
  std::string_view raw = *bytes;
  std::string text;
  // Without a mark the bytes are taken as UTF-8, so files shorter than two bytes, the empty one
  // included, go that way too.
  const bool le = raw.size() >= 2 && raw[0] == '\xFF' && raw[1] == '\xFE';
  const bool be = raw.size() >= 2 && raw[0] == '\xFE' && raw[1] == '\xFF';
  if (le || be) {
    // The mark is two bytes long, so an even total leaves an even rest for the decoder.
    if (raw.size() % 2 != 0) return fail(DatasetErrorCode::CsvEncodingInvalid);
    auto decoded = utf16_to_utf8(raw.substr(2), le);
    if (!decoded) return fail(DatasetErrorCode::CsvEncodingInvalid);
    text = std::move(*decoded);
  } else {
    if (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
    if (!core::is_valid_utf8(raw)) return fail(DatasetErrorCode::CsvEncodingInvalid);
    text.assign(raw);
  }
  core::OrderedJson out{{"name", leaf_name(path, "import.csv")}, {"text", std::move(text)}};
  auto dumped = core::dump_compact(out);
  if (!dumped) return fail(DatasetErrorCode::CsvEncodingInvalid);
  return std::move(*dumped);
}

Result<std::string> read_table_selection(const fs::path& path) {
  const std::string ext = lower_extension(path);
  if (ext != "csv" && ext != "xlsx") return refuse("请选择 CSV 或 XLSX 文件");
  auto bytes = read_capped(path, kPickLimitBytes);
  if (!bytes) {
    switch (bytes.error()) {
      case ReadFailure::metadata:
      case ReadFailure::open_or_read: return refuse("无法读取文件");
      case ReadFailure::too_large: return refuse("文件无效或超过 10 MiB");
      case ReadFailure::grew: return refuse("文件超过 10 MiB");
    }
  }
  core::OrderedJson name = leaf_name(path, "导入文件");
  // Dumped by itself so that quotes and escapes are right when it is pasted into the text built by
  // hand below.
  auto name_text = core::dump_compact(name);
  if (!name_text) return refuse("无法读取文件");
  // The byte list is written directly: a DOM of ten million numbers would
  // cost far more than the text.
  std::string out = R"({"kind":"table","name":)" + *name_text + R"(,"bytes":[)";
  // A byte takes at most three digits and a comma, and the closing "]}" two more, so the loop
  // never reallocates.
  out.reserve(out.size() + bytes->size() * 4 + 2);
  char digits[4];
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    if (i) out += ',';
    unsigned v = static_cast<unsigned char>((*bytes)[i]);
    int n = 0;
    // 205 gives 2, 0 and 5; 100 keeps its middle zero because the second test looks at the whole
    // value; 7 writes the last digit alone.
    if (v >= 100) digits[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) digits[n++] = static_cast<char>('0' + v / 10 % 10);
    digits[n++] = static_cast<char>('0' + v % 10);
    out.append(digits, static_cast<std::size_t>(n));
  }
  out += "]}";
  return out;
}

Status save_csv(const fs::path& path, std::string_view text) {
  struct stat st {};
  // A missing target is fine. An existing one must be a regular file, and since lstat does not
  // follow links, a link is refused and not replaced.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return fail(DatasetErrorCode::PathInvalid);
  } else if (errno != ENOENT) {
    return fail(DatasetErrorCode::PathInvalid);
  }
  const fs::path parent = path.parent_path();
  if (parent.empty() || path.filename().empty()) return fail(DatasetErrorCode::PathInvalid);
  auto id = core::new_uuid_v4();
  if (!id) return fail(DatasetErrorCode::ExportFailed);
  // A sibling lies in the same folder as the target, which lets rename swap it in as one step;
  // readers see the old file or the new one, never half of it.
  const fs::path temp = parent / (".ostrel-export-" + *id + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return fail(DatasetErrorCode::ExportFailed);
  // The flush comes before the rename, so the target's name does not come to stand for data that
  // is not on disk yet.
  const bool written = core::write_all(fd, text).has_value() && ::fsync(fd) == 0;
  // Closed whether or not the write succeeded, and its result counts because some file systems
  // report a write error only here.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
    (void)::unlink(temp.c_str());
    return fail(DatasetErrorCode::ExportFailed);
  }
  // The rename is durable once the folder is flushed too.
  int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place by now, so a folder that can't be opened or flushed does not
  // turn the save into a failure.
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace ostrel::desktop::datasets
