#pragma once
// Image attachments of a vault document: the images the UI hands over are
// checked whole (type pair, Base64, size, magic bytes) before anything is
// created, then stored under fresh names in the document's attachment folder
// ("attachments/{stem}-{stableId}", identity/attachment_dir.hpp) and the
// folder recorded in the identity registry. A failed batch leaves no file;
// one cut short by a crash leaves none under a final name either, as the
// batch is staged whole before it is published (import_staging.hpp).
// Preview reads return one image of a folder the document owns.
//
// Every operation runs under the caller's hold of the vault's store lock.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb {
class DocumentStore;
}

namespace ostrel::kb::assets {

inline constexpr std::size_t kMaxBatchImages = 10;
inline constexpr std::size_t kMaxImageBase64Chars = 13'981'020;
inline constexpr std::uint64_t kMaxImageBytes = 10ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxBatchBytes = 40ull * 1024 * 1024;
inline constexpr int kMaxNameAttempts = 10'000;
inline constexpr std::string_view kAttachmentsRoot = "attachments";

struct ImageAttachmentInput {
  std::string file_name;
  std::string mime_type;
  std::string bytes_base64;

  // {fileName, mimeType, bytesBase64}, all required strings; other keys
  // ignored. The error names the member.
  static core::Result<ImageAttachmentInput> from_json(const core::Json& value);
};

struct PreparedAttachment {
  std::string leaf;
  std::vector<std::uint8_t> bytes;
};

struct ImportedImageAttachment {
  std::string rel_path;
  std::uint64_t byte_size = 0;
};

struct ImportImageAttachmentsReceipt {
  std::vector<ImportedImageAttachment> attachments;
  core::OrderedJson to_json() const;
};

struct ImageAttachmentPreview {
  std::string rel_path;
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
  core::OrderedJson to_json() const;
};

// The ASCII-lowered text after the last "." of the last segment; empty when
// there is none, and for a name whose only dot is its first character
// (".png" is a stem without an extension).
std::string lower_extension(std::string_view path);
bool magic_matches(std::string_view extension, std::span<const std::uint8_t> bytes);
// The preview's type of an image extension; empty for any other.
std::string_view preview_mime(std::string_view extension);
StoreResult<PreparedAttachment> prepare(const ImageAttachmentInput& input);
std::string suffixed_leaf(std::string_view leaf, int n);
std::string join(std::string_view dir, std::string_view leaf);

// Nothing when `rel_path` is a direct child of one of the document's
// attachment folders (its own or one it inherited as a copy).
StoreStatus assert_attachment_owner(DocumentStore& store, std::string_view stable_id,
                                    std::string_view rel_path);
StoreResult<ImportImageAttachmentsReceipt> import_image_attachments(
    DocumentStore& store, std::string_view stable_id, std::span<const ImageAttachmentInput> inputs);
StoreResult<ImageAttachmentPreview> read_image_attachment(DocumentStore& store,
                                                          std::string_view stable_id,
                                                          std::string_view rel_path);
// Removes the folder when empty, then "attachments" when empty; errors
// ignored.
void cleanup_empty_attachment_dirs(DocumentStore& store, std::string_view dir);

// The document's path after the regular-file check, and its owners.
struct AttachmentOwner {
  std::string rel_path;
  std::vector<std::string> owners;
};
StoreResult<AttachmentOwner> document_owner(DocumentStore& store, std::string_view stable_id);

// Records `dir` as a managed attachment folder and writes the registry
// when that changed it.
StoreStatus register_attachment_dir(DocumentStore& store, std::string_view dir);

struct CreatedFile {
  std::string leaf;
  InodeId id;
};
// Undoes this call's files, newest first, each only while it is the file
// created; failures ignored.
void rollback_batch(const DirFd& dir, std::string_view dir_path,
                    const std::vector<CreatedFile>& created);

}  // namespace ostrel::kb::assets
