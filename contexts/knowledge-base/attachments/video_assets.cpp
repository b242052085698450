/*
 * Recognises video and audio by extension and leading bytes, opens such files for streaming, works
 * out byte ranges and revisions, and copies a picked file into a document's attachment folder.
 * Opening a document, opening an attachment and importing all pass through open_media_file, which
 * checks the open handle and leaves it at byte 0. They differ in the size limit and in the checks
 * made beforehand. An import writes to a temporary name first and takes the final name only once
 * the copy is complete and flushed.
 */
#include "contexts/knowledge-base/attachments/video_assets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

#include "contexts/knowledge-base/attachments/assets.hpp"
#include "contexts/knowledge-base/identity/attachment_dir.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/store/move_fence.hpp"
#include "contexts/knowledge-base/store/store_paths.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "platform/core/fd_io.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb::video_assets {
namespace {

using Code = StoreErrorCode;

constexpr std::size_t kCopyBuffer = 1024 * 1024;

// Names the content check a row needs; several extensions can share one.
enum class Test { Ftyp, Ebml, Mpeg, Adts, Wave, Ogg, Flac };

struct MediaRow {
  std::string_view extension;
  std::string_view mime;
  Test test;
};

// Extensions are in lower case to match extension_of. OpenedMedia keeps views of these MIME texts,
// which are literals and outlive any handle.
constexpr std::array<MediaRow, 11> kMediaTypes{{
    {"mp4", "video/mp4", Test::Ftyp},
    {"m4v", "video/mp4", Test::Ftyp},
    {"mov", "video/quicktime", Test::Ftyp},
    {"m4a", "audio/mp4", Test::Ftyp},
    {"webm", "video/webm", Test::Ebml},
    {"mp3", "audio/mpeg", Test::Mpeg},
    {"aac", "audio/aac", Test::Adts},
    {"wav", "audio/wav", Test::Wave},
    {"ogg", "audio/ogg", Test::Ogg},
    {"opus", "audio/ogg", Test::Ogg},
    {"flac", "audio/flac", Test::Flac},
}};

// The length test comes first, so a head shorter than offset plus magic gives false and memcmp
// does not read past it.
bool at(std::span<const std::uint8_t> head, std::size_t offset, std::string_view magic) {
  return head.size() >= offset + magic.size() &&
         std::memcmp(head.data() + offset, magic.data(), magic.size()) == 0;
}

bool passes(Test test, std::span<const std::uint8_t> head) {
  switch (test) {
    // The marker sits at bytes 4 to 7, after a four-byte box size, so the match starts at offset
    // 4.
    case Test::Ftyp: return head.size() >= 12 && at(head, 4, "ftyp");
    case Test::Ebml: return at(head, 0, "\x1a\x45\xdf\xa3");
    case Test::Mpeg:
      if (at(head, 0, "ID3")) return true;
      // Without an ID3 tag, the data must open with a frame sync of eleven set bits: 0xFF, then a
      // byte whose top three bits are set.
      return head.size() >= 2 && head[0] == 0xFF && head[1] >= 0xE0;
    // The mask ignores bits 0 and 3, so 0xF1 and 0xF9 both reduce to 0xF0 and pass, while 0xFB
    // reduces to 0xF2 and fails.
    case Test::Adts: return head.size() >= 2 && head[0] == 0xFF && (head[1] & 0xF6) == 0xF0;
    case Test::Wave: return head.size() >= 12 && at(head, 0, "RIFF") && at(head, 8, "WAVE");
    case Test::Ogg: return at(head, 0, "OggS");
    case Test::Flac: return at(head, 0, "fLaC");
  }
  return false;
}

// The ASCII-lowered extension when it is valid UTF-8; none otherwise.
std::optional<std::string> extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || !core::is_valid_utf8(ext)) return std::nullopt;
  return assets::lower_extension(name);
}

const MediaRow* row_of(std::string_view path) {
  auto ext = extension_of(path);
  if (!ext) return nullptr;
  for (const auto& row : kMediaTypes) {
    if (row.extension == *ext) return &row;
  }
  return nullptr;
}

// Accepts decimal digits alone, so "+5", " 5" and the empty text give none. A value beyond 64
// bits, such as "18446744073709551616", also gives none instead of wrapping.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// O_NONBLOCK keeps the open from hanging on a FIFO without a writer; open_media_file then refuses
// it as not regular.
StoreResult<OpenedMedia> open_leaf_media(const DirFd& dir, std::string_view leaf,
                                         std::string_view rel_path) {
  auto file = OSTREL_TRY(open_leaf_read_flags(dir, leaf, rel_path, O_NONBLOCK));
  return open_media_file(std::move(file), rel_path, kStreamLimit);
}

}  // namespace

// Builds the error value; core::fail, used around it, turns that value into a failed result.
StoreError fail(std::string_view message) { return StoreError::make(Code::Unsupported, message); }

bool media_extension(std::string_view path) { return row_of(path) != nullptr; }

// The extension picks the row and the head must then pass that row's test, so an Ogg file named
// "a.mp3" is refused although both formats are known.
StoreResult<std::string_view> media_type(std::string_view path,
                                         std::span<const std::uint8_t> head) {
  const MediaRow* row = row_of(path);
  if (row == nullptr || !passes(row->test, head)) return core::fail(fail(kBadFormat));
  return row->mime;
}

// Takes over the handle, so a refused file is closed on return. Type and size come from fstat on
// that handle, not from the path, which is used for the extension and for error texts.
StoreResult<OpenedMedia> open_media_file(FileFd file, std::string_view path,
                                         std::uint64_t largest) {
  struct stat st {};
  if (retried_fstat(file.get(), &st) != 0) {
    return core::fail(rejected(Code::ReadFailed, "cannot stat the open document", path));
  }
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || length > largest) {
    return core::fail(fail(kBadFile));
  }
  std::array<std::uint8_t, kHeadBytes> head{};
  const ssize_t got = retry_eintr([&] { return ::read(file.get(), head.data(), head.size()); });
  if (got < 0) return core::fail(fail(kUnreadable));
  // The span covers the bytes really read. In a file shorter than 16 bytes, the zero padding of
  // head must not count as content.
  const auto mime = OSTREL_TRY(
      media_type(path, std::span<const std::uint8_t>(head.data(), static_cast<std::size_t>(got))));
  // The head read moved the offset. The import copies from the current position, so without this
  // rewind it would lose the first bytes and miss the expected length.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return core::fail(fail(kUnseekable));
  return OpenedMedia{std::move(file), mime, length};
}

// Serves one range and cuts it to 1 MiB. With size 5000000, "bytes=0-" gives (0, 1048575) and
// "bytes=4999000-9999999" gives (4999000, 4999999).
std::optional<std::pair<std::uint64_t, std::uint64_t>> video_range(std::string_view value,
                                                                   std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (value.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  const std::string_view rest = value.substr(kUnit.size());
  // Size 0 is refused here because size - 1 below would wrap around.
  if (rest.find(',') != std::string_view::npos || size == 0) return std::nullopt;
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first = rest.substr(0, dash);
  const std::string_view second = rest.substr(dash + 1);
  const std::optional<std::uint64_t> a = number(first);
  const std::optional<std::uint64_t> b = number(second);
  // Tells a missing number from a malformed one: "bytes=5-" goes on with b unset, "bytes=5-x" is
  // refused.
  if ((!first.empty() && !a) || (!second.empty() && !b)) return std::nullopt;
  if (a) {
    const std::uint64_t start = *a;
    // Saturates at the largest 64-bit value, since a start near it would otherwise wrap and give a
    // small end.
    std::uint64_t end = start > std::numeric_limits<std::uint64_t>::max() - (kMaxRangeBytes - 1)
                            ? std::numeric_limits<std::uint64_t>::max()
                            : start + (kMaxRangeBytes - 1);
    if (b) end = std::min(end, *b);
    end = std::min(end, size - 1);
    // Refuses a start at or past the end of the file, and a reversed range such as "bytes=10-5".
    if (start < size && start <= end) return std::pair{start, end};
    return std::nullopt;
  }
  // No first number means a suffix, the last b bytes. "bytes=-" and "bytes=-0" ask for nothing
  // that can be served.
  if (!b || *b == 0) return std::nullopt;
  // The cap keeps the tail of the file: "bytes=-2000000" with size 5000000 gives n = 1048576 and
  // the range (3951424, 4999999).
  const std::uint64_t n = std::min(*b, kMaxRangeBytes);
  const std::uint64_t start = n >= size ? 0 : size - n;
  return std::pair{start, size - 1};
}

// Change time is included beside modification time because a program can set the latter back after
// rewriting a file, while the former still moves on.
StoreResult<std::string> media_revision(int fd) {
  struct stat st {};
  if (retried_fstat(fd, &st) != 0) return core::fail(fail(kRevisionUnavailable));
  std::string out;
  const auto add = [&](auto part) {
    if (!out.empty()) out.push_back(':');
    out += std::to_string(part);
  };
  add(static_cast<std::uint64_t>(st.st_dev));
  add(static_cast<std::uint64_t>(st.st_ino));
  add(static_cast<std::uint64_t>(st.st_size));
  add(static_cast<std::int64_t>(st.st_mtim.tv_sec));
  add(static_cast<std::int64_t>(st.st_mtim.tv_nsec));
  add(static_cast<std::int64_t>(st.st_ctim.tv_sec));
  add(static_cast<std::int64_t>(st.st_ctim.tv_nsec));
  return out;
}

StoreResult<OpenedMedia> open_media_document(DocumentStore& store, std::string_view stable_id) {
  const std::string rel = OSTREL_TRY(store.document_name(stable_id));
  auto parent = OSTREL_TRY(store.scope().descend_to_parent(rel, false));
  return open_leaf_media(parent.dir, parent.leaf, rel);
}

// Ownership is settled before the path is walked, so a path that is not this document's attachment
// is refused without being opened.
StoreResult<OpenedMedia> open_video_attachment(DocumentStore& store, std::string_view stable_id,
                                               std::string_view rel_path) {
  OSTREL_TRY_VOID(assets::assert_attachment_owner(store, stable_id, rel_path));
  auto parent = OSTREL_TRY(store.scope().descend_to_parent(rel_path, false));
  OSTREL_TRY(assert_regular_document(parent.dir, parent.leaf, rel_path));
  return open_leaf_media(parent.dir, parent.leaf, rel_path);
}

// Copies the source under a fresh name in the document's attachment folder. The source is checked
// first, so an unsupported or oversized file is refused before anything is created.
StoreResult<VideoAttachment> import_video_attachment(DocumentStore& store,
                                                     std::string_view stable_id, FileFd source,
                                                     std::string_view source_name) {
  OSTREL_TRY_VOID(cross_vault_move::assert_available(store.scope()));
  auto media = OSTREL_TRY(open_media_file(std::move(source), source_name, kImportLimit));
  auto owner = OSTREL_TRY(assets::document_owner(store, stable_id));
  const std::string dir = attachment_dir(owner.rel_path, stable_id);
  auto final_id = core::new_uuid_v4();
  auto temp_id = core::new_uuid_v4();
  if (!final_id || !temp_id) return core::fail(fail(kImportFailed));
  const std::string ext = assets::lower_extension(source_name);
  // The name is built from a new id; only the extension comes from the source name, and
  // open_media_file has already matched that against the type table.
  const std::string final_name = "video-" + *final_id + "." + ext;
  const std::string stored = assets::join(dir, final_name);
  const std::string temp_name = "." + *temp_id + ".tmp";
  const std::string temp_rel = assets::join(dir, temp_name);

  auto parent = OSTREL_TRY(store.scope().descend_to_parent(stored, true));
  const DirFd& folder = parent.dir;
  auto temp = OSTREL_TRY(create_leaf_exclusive(folder, temp_name, temp_rel));
  // Remembers which file was created, so the later check and the rollbacks go by its identity and
  // not just by its name.
  const auto created = OSTREL_TRY(inspect_open(temp, temp_rel));

  bool copied = true;
  std::uint64_t total = 0;
  std::vector<std::uint8_t> buffer(kCopyBuffer);
  // Like the size check, this bounds the copy: a source that keeps growing is read at most one
  // byte past the limit.
  while (total <= kImportLimit) {
    const auto want = std::min<std::uint64_t>(buffer.size(), kImportLimit + 1 - total);
    const ssize_t got = retry_eintr([&] { return ::read(media.file.get(), buffer.data(), want); });
    if (got < 0) {
      copied = false;
      break;
    }
    if (got == 0) break;
    const auto wrote = core::write_all(
        temp.get(), std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
    if (!wrote) {
      copied = false;
      break;
    }
    total += static_cast<std::uint64_t>(got);
  }
  // The total must equal the length measured at opening. If 1000 bytes were measured and 1200 or
  // 900 arrive, the source changed and the copy is dropped.
  if (copied && total == media.length) {
    // The data is flushed before the rename, so that a crash does not leave the final name on a
    // file whose content had not reached the disk.
    copied = retry_eintr([&] { return ::fdatasync(temp.get()); }) == 0;
  } else {
    copied = false;
  }
  temp.reset();
  if (!copied) {
    (void)rollback_created_leaf(folder, temp_name, temp_rel, created.id);
    return core::fail(fail(kImportFailed));
  }
  // Confirms that the temporary name still stands for the file written above; otherwise the rename
  // would publish something else.
  const auto now = OSTREL_TRY(inode_at(folder, temp_name, temp_rel));
  if (!(now == created.id)) {
    (void)rollback_created_leaf(folder, temp_name, temp_rel, created.id);
    return core::fail(fail(kImportFailed));
  }
  // The exclusive rename fails if the final name exists, so an existing attachment is not
  // replaced.
  if (auto renamed = rename_exclusive(folder, temp_name, folder, final_name, stored); !renamed) {
    (void)rollback_created_leaf(folder, temp_name, temp_rel, created.id);
    return core::fail(std::move(renamed).error());
  }
  (void)sync_dir(folder, dir);
  // Registered last, so a failed copy or rename does not register the folder.
  OSTREL_TRY_VOID(assets::register_attachment_dir(store, dir));
  return VideoAttachment{stored, std::string(media.mime_type), media.length};
}

}  // namespace ostrel::kb::video_assets
