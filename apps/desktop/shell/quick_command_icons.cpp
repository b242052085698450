/*
 * Keeps pictures as files named after their own digest and hands them back only while name and
 * content still agree. A pick passes through store_picked, bounded_read, format and persist; a
 * later read goes from read_reference through bounded_read to asset, which computes the name
 * afresh for comparison. Both work in a directory that the caller is expected to get from root.
 * Nothing is cached in memory, so each call judges the files as they are on disk.
 */
#include "apps/desktop/shell/quick_command_icons.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/core/digest.hpp"
#include "platform/core/fd_io.hpp"
#include "platform/core/ids.hpp"

namespace ostrel::desktop::quick_command_icons {
namespace {

using core::fail;

std::unexpected<std::string> failure(std::string_view text) { return fail(std::string(text)); }

// The length test comes first so memcmp stays inside the buffer: looking for four bytes at offset
// 8 needs at least 12 bytes, and a shorter input is simply no match.
bool starts_with(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view prefix) {
  if (bytes.size() < offset + prefix.size()) return false;
  return std::memcmp(bytes.data() + offset, prefix.data(), prefix.size()) == 0;
}

std::string ascii_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
  });
  return s;
}

// The first dot must sit at index 64, so a text without one (npos) fails too. Hex digits and three
// fixed extensions leave no room for a slash or "..", which is what lets read_reference join the
// text to the directory.
bool is_valid_reference(std::string_view ref) {
  auto dot = ref.find('.');
  if (dot != 64) return false;
  for (char c : ref.substr(0, 64)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // With the dot at index 64 the text has at least 65 characters, so substr cannot throw; a bare
  // trailing dot gives an empty extension and is refused.
  auto ext = ref.substr(65);
  return ext == "png" || ext == "jpg" || ext == "webp";
}

}  // namespace

core::OrderedJson IconAsset::to_json() const {
  core::OrderedJson j = core::OrderedJson::object();
  j["ref"] = ref;
  j["mimeType"] = mime_type;
  j["bytes"] = bytes;
  return j;
}

core::Result<std::filesystem::path> root(const std::filesystem::path& config_path) {
  auto parent = config_path.parent_path();
  if (parent.empty()) return failure(text::kAppDirUnavailable);
  auto dir = parent / kStoreDirName;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return failure(text::kStoreUnavailable);
  struct stat st {};
  // create_directories accepts an existing link to a directory, so lstat, which does not follow
  // links, has to look again.
  if (::lstat(dir.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return failure(text::kStoreUnavailable);
  }
  return dir;
}

core::Result<std::vector<std::uint8_t>> bounded_read(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return failure(text::kUnreadable);
  if (!S_ISREG(st.st_mode)) return failure(text::kNotRegular);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxIconBytes) return failure(text::kTooLarge);
  // O_NOFOLLOW: the name may have been swapped for a link since the lstat.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failure(text::kUnreadable);
  // One byte more than the limit lets a file that grew after the lstat show itself: reading
  // 1048577 bytes means too large, while exactly 1048576 is still accepted.
  std::vector<std::uint8_t> bytes(kMaxIconBytes + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return failure(text::kUnreadable);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > kMaxIconBytes) return failure(text::kTooLarge);
  bytes.resize(got);
  // Only the check matters here and the format is dropped; an empty file fails at this point
  // because it matches no signature.
  OSTREL_TRY_VOID(format(bytes));
  return bytes;
}

core::Result<ImageFormat> format(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, 0, "\x89PNG\r\n\x1a\n")) return ImageFormat{"png", "image/png"};
  if (starts_with(bytes, 0, "\xFF\xD8\xFF")) return ImageFormat{"jpg", "image/jpeg"};
  // Bytes 4 to 7 hold the RIFF chunk size, which differs from file to file, so only the two tags
  // around it are compared.
  if (bytes.size() >= 12 && starts_with(bytes, 0, "RIFF") && starts_with(bytes, 8, "WEBP")) {
    return ImageFormat{"webp", "image/webp"};
  }
  return failure(text::kBadFormat);
}

// The reference depends on the bytes alone, so the same picture picked under two file names gets
// one reference.
core::Result<IconAsset> asset(std::span<const std::uint8_t> bytes) {
  auto fmt = OSTREL_TRY(format(bytes));
  auto hex = core::digest(bytes);
  if (!hex) return failure(text::kBadFormat);
  return IconAsset{*hex + "." + std::string(fmt.extension), std::string(fmt.mime_type),
                   std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

core::Result<IconAsset> persist(const std::filesystem::path& directory,
                                std::span<const std::uint8_t> bytes) {
  auto result = OSTREL_TRY(asset(bytes));
  auto target = directory / result.ref;
  struct stat st {};
  // stat follows links but bounded_read refuses them, so a link to an existing file under this
  // name is an error and not a hit. Equal content makes storing the same icon twice succeed
  // without a write.
  if (::stat(target.c_str(), &st) == 0) {
    auto existing = OSTREL_TRY(bounded_read(target));
    if (std::equal(existing.begin(), existing.end(), bytes.begin(), bytes.end())) return result;
    return failure(text::kStoredCorrupt);
  }
  auto uuid = core::new_uuid_v4();
  if (!uuid) return failure(text::kSaveFailed);
  // The temporary file lies in the store itself so that the rename stays on one filesystem and
  // readers see either no icon or a whole one.
  auto tmp = directory / ("." + *uuid + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return failure(text::kSaveFailed);
  // The data is synced before the rename, so the final name is not given to content that has yet
  // to reach the disk.
  bool ok = core::write_all(fd, bytes).has_value() && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  // After a successful rename the temporary name no longer exists, so the unlink that follows has
  // an effect only when an earlier step failed.
  ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
  ::unlink(tmp.c_str());
  if (!ok) return failure(text::kSaveFailed);
  return result;
}

core::Result<std::optional<IconAsset>> store_picked(
    const std::filesystem::path& directory, const std::optional<std::filesystem::path>& choice) {
  if (!choice) return std::optional<IconAsset>();
  if (choice->empty()) return failure(text::kUnreadable);
  std::string ext = choice->extension().string();
  if (!ext.empty()) ext = ascii_lower(ext.substr(1));
  if (ext != "png" && ext != "jpg" && ext != "jpeg" && ext != "webp")
    return failure(text::kBadExtension);
  auto bytes = OSTREL_TRY(bounded_read(*choice));
  auto fmt = OSTREL_TRY(format(bytes));
  // "jpeg" and "jpg" are one format to format(), which answers "jpg". JPEG bytes named photo.JPEG
  // therefore pass, while the same bytes named photo.png are a mismatch.
  std::string_view expected = ext == "jpeg" ? std::string_view("jpg") : std::string_view(ext);
  if (fmt.extension != expected) return failure(text::kMismatch);
  return std::optional<IconAsset>(OSTREL_TRY(persist(directory, bytes)));
}

core::Result<IconAsset> read_reference(const std::filesystem::path& directory,
                                       std::string_view reference) {
  if (!is_valid_reference(reference)) return failure(text::kBadReference);
  auto bytes = OSTREL_TRY(bounded_read(directory / std::string(reference)));
  auto result = OSTREL_TRY(asset(bytes));
  // The digest is computed again from what was read, so a file altered after it was stored is
  // reported and not shown.
  if (result.ref != reference) return failure(text::kContentCorrupt);
  return result;
}

}  // namespace ostrel::desktop::quick_command_icons
