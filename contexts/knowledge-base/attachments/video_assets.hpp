#pragma once
// Video and audio of vault documents: the 11 media types recognised by
// extension and by the first 16 bytes, a document or one of its attachments
// opened and checked for streaming, a picked file copied into the
// document's attachment folder (temporary sibling, flushed, renamed without
// replacing), the media revision that tells a leased file from a changed
// one, and the one byte range a "Range" header asks for.
//
// The store operations run under the caller's hold of the vault's store
// lock, the whole copy of an import included.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"

namespace ostrel::kb {
class DocumentStore;
}

namespace ostrel::kb::video_assets {

inline constexpr std::uint64_t kStreamLimit = 8ull * 1024 * 1024 * 1024;
inline constexpr std::uint64_t kImportLimit = 512ull * 1024 * 1024;
inline constexpr std::size_t kHeadBytes = 16;
inline constexpr std::uint64_t kMaxRangeBytes = 1024 * 1024;

inline constexpr std::string_view kUnreadable = "媒体无法读取。";
inline constexpr std::string_view kBadFile = "媒体为空、不是普通文件或超过大小限制。";
inline constexpr std::string_view kBadFormat = "音视频格式不支持，或文件内容与扩展名不一致。";
inline constexpr std::string_view kUnseekable = "媒体无法定位。";
inline constexpr std::string_view kImportFailed = "视频导入失败或源文件发生变化，正文没有改动。";
inline constexpr std::string_view kRevisionUnavailable = "媒体不可用。";

// An opened, checked media file: the handle at byte 0, its type and the
// length measured at opening. Dropping it closes the handle.
struct OpenedMedia {
  FileFd file;
  std::string_view mime_type;  // a fixed text of the type table
  std::uint64_t length = 0;
};

struct VideoAttachment {
  std::string rel_path;
  std::string mime_type;
  std::uint64_t byte_size = 0;
};

StoreError fail(std::string_view message);

bool media_extension(std::string_view path);
StoreResult<std::string_view> media_type(std::string_view path, std::span<const std::uint8_t> head);
StoreResult<OpenedMedia> open_media_file(FileFd file, std::string_view path, std::uint64_t largest);
// Inclusive (start, end), at most 1 MiB; none for a header it cannot serve.
std::optional<std::pair<std::uint64_t, std::uint64_t>> video_range(std::string_view value,
                                                                   std::uint64_t size);
// "{dev}:{ino}:{size}:{mtime s}:{mtime ns}:{ctime s}:{ctime ns}" of the open
// file; unsupported "媒体不可用。" when its status cannot be read.
StoreResult<std::string> media_revision(int fd);

StoreResult<OpenedMedia> open_media_document(DocumentStore& store, std::string_view stable_id);
StoreResult<OpenedMedia> open_video_attachment(DocumentStore& store, std::string_view stable_id,
                                               std::string_view rel_path);
StoreResult<VideoAttachment> import_video_attachment(DocumentStore& store,
                                                     std::string_view stable_id, FileFd source,
                                                     std::string_view source_name);

}  // namespace ostrel::kb::video_assets
