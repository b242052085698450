/*
 * Checks incoming base64 images, stores them as files beside a vault document and reads them back
 * for preview. An import runs in a fixed order: find the document and its folder, decode and check
 * the whole batch in memory, open the folder and sweep dead staging, then stage, seal, publish and
 * commit, and last record the folder in the identity registry. While files are being staged or
 * published, a failure goes through one undo step. A preview read starts from the ownership check,
 * derives the type from the extension and confirms it against the leading bytes.
 */
#include "contexts/knowledge-base/attachments/assets.hpp"

#include <unistd.h>

#include <array>
#include <cstring>

#include "contexts/knowledge-base/attachments/import_staging.hpp"
#include "contexts/knowledge-base/identity/attachment_dir.hpp"
#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/store/move_fence.hpp"
#include "contexts/knowledge-base/store/store_paths.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/json_record.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb::assets {
namespace {

using Code = StoreErrorCode;

// Used just as the last segment of a path handed to descend_to_parent, so that the attachment
// folder itself counts as the parent and gets created. No file of this name is written here.
constexpr std::string_view kProbeLeaf = ".attachment-write-probe";

// Changes A to Z and leaves other bytes as they are, so UTF-8 text passes through intact and the
// result doesn't depend on the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic,
                 std::size_t offset = 0) {
  // The length test comes first because memcmp would otherwise read past the end of a short or
  // empty file.
  if (bytes.size() < offset + magic.size()) return false;
  return std::memcmp(bytes.data() + offset, magic.data(), magic.size()) == 0;
}

// The accepted (extension, MIME type) pairs.
bool accepted_pair(std::string_view ext, std::string_view mime) {
  // Both arguments must already be lower case. JPEG files also come labelled "image/jpg", so that
  // spelling is accepted here, while preview_mime answers "image/jpeg" alone.
  if (ext == "png") return mime == "image/png";
  if (ext == "jpg" || ext == "jpeg") return mime == "image/jpeg" || mime == "image/jpg";
  if (ext == "gif") return mime == "image/gif";
  if (ext == "webp") return mime == "image/webp";
  return false;
}

std::string_view last_segment(std::string_view path) {
  const auto slash = path.rfind('/');
  // A path that ends in "/" gives an empty segment, which lower_extension then treats as having no
  // extension.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

core::Result<ImageAttachmentInput> ImageAttachmentInput::from_json(const core::Json& value) {
  ImageAttachmentInput out;
  core::RecordReader r(value, {.expecting = "struct ImageAttachmentInput",
                               .unknown_fields = core::UnknownFields::ignore});
  r.required("fileName", out.file_name)
      .required("mimeType", out.mime_type)
      .required("bytesBase64", out.bytes_base64);
  OSTREL_TRY_VOID(r.finish());
  return out;
}

core::OrderedJson ImportImageAttachmentsReceipt::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["outcome"] = "imported";
  core::OrderedJson list = core::OrderedJson::array();
  // Rows keep the order of the inputs, which is how a caller pairs an image with its stored path
  // when the name had to be changed.
  for (const auto& a : attachments) {
    core::OrderedJson row = core::OrderedJson::object();
    row["relPath"] = a.rel_path;
    row["byteSize"] = a.byte_size;
    list.push_back(std::move(row));
  }
  out["attachments"] = std::move(list);
  return out;
}

core::OrderedJson ImageAttachmentPreview::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["relPath"] = rel_path;
  out["mimeType"] = mime_type;
  // The bytes stay raw in the struct and are encoded at this point, so byteSize below is the
  // decoded size and not the length of the text.
  out["bytesBase64"] = core::base64_encode(std::span<const std::uint8_t>(bytes));
  out["byteSize"] = static_cast<std::uint64_t>(bytes.size());
  return out;
}

std::string lower_extension(std::string_view path) {
  // Cutting to the last segment first keeps a dot in a folder name out of the search:
  // "notes.d/readme" has no extension, and "a/Photo.JPG" gives "jpg".
  const std::string_view name = last_segment(path);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot + 1));
}

// Expects an extension already lowered by lower_extension; an unknown one never matches. This
// compares leading bytes and does not decode the image, so a truncated picture can still pass.
bool magic_matches(std::string_view extension, std::span<const std::uint8_t> bytes) {
  if (extension == "png") return starts_with(bytes, "\x89PNG\r\n\x1a\n");
  if (extension == "jpg" || extension == "jpeg") return starts_with(bytes, "\xff\xd8\xff");
  if (extension == "gif") return starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a");
  // A WebP file is a RIFF container: bytes 0 to 3 are "RIFF", 4 to 7 hold a length that varies,
  // and "WEBP" follows at offset 8. "RIFF" alone would also match WAV or AVI files.
  if (extension == "webp") return starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8);
  return false;
}

std::string_view preview_mime(std::string_view extension) {
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "gif") return "image/gif";
  if (extension == "webp") return "image/webp";
  return {};
}

// Works in memory alone, so a refusal leaves nothing to clean up. Each refusal carries the file
// name as given, which tells the UI which image of the batch failed.
StoreResult<PreparedAttachment> prepare(const ImageAttachmentInput& input) {
  const auto refuse = [&](Code code, std::string_view message) {
    return core::fail(StoreError::with_path(code, message, input.file_name));
  };
  // Testing the text length before decoding bounds the memory one image can claim. The limit of
  // 13,981,020 characters can decode to 10,485,765 bytes, five more than 10 MiB, so the decoded
  // size is tested again below.
  if (input.bytes_base64.size() > kMaxImageBase64Chars)
    return refuse(Code::TooLarge, "the attachment exceeds 10 MiB");
  const std::string ext = lower_extension(input.file_name);
  // Trimmed and lowered so that " Image/PNG " still pairs with "png".
  const std::string mime = ascii_lower(core::trim_white_space(input.mime_type));
  if (!accepted_pair(ext, mime)) {
    return refuse(Code::Unsupported,
                  "the attachment extension and MIME type are not a supported image pair");
  }
  auto bytes = core::base64_decode(input.bytes_base64);
  if (!bytes) return refuse(Code::DecodeFailed, "the attachment bytes are not valid base64");
  if (bytes->size() > kMaxImageBytes)
    return refuse(Code::TooLarge, "the attachment exceeds 10 MiB");
  // The extension and MIME type are both the caller's word; this ties them to the content, so a
  // text file renamed to "x.png" is refused.
  if (!magic_matches(ext, *bytes)) {
    return refuse(Code::Unsupported, "the attachment bytes do not match its declared image type");
  }
  const auto stem = path_file_stem(input.file_name);
  // The stored name is rebuilt from a cleaned stem and the lowered extension, so folders in
  // file_name don't carry over. "image" is the fallback passed for a stem that yields nothing
  // usable.
  std::string leaf = safe_stem(stem ? *stem : std::string_view(), "image");
  leaf += '.';
  leaf += ext;
  return PreparedAttachment{std::move(leaf), std::move(*bytes)};
}

std::string suffixed_leaf(std::string_view leaf, int n) {
  // Attempt 0 is the plain name. Later attempts put the number before the extension, so
  // "photo.png" with n = 2 becomes "photo-2.png" and keeps its type.
  if (n == 0) return std::string(leaf);
  const auto stem = path_file_stem(leaf);
  const auto dot = leaf.rfind('.');
  const std::string_view ext =
      dot == std::string_view::npos || dot == 0 ? std::string_view() : leaf.substr(dot + 1);
  std::string out(stem && !stem->empty() ? *stem : std::string_view("image"));
  out += '-';
  out += std::to_string(n);
  out += '.';
  out += ext;
  return out;
}

std::string join(std::string_view dir, std::string_view leaf) {
  // Without this case an empty folder would give "/leaf", which is no longer a path relative to
  // the vault.
  if (dir.empty()) return std::string(leaf);
  std::string out(dir);
  out += '/';
  out += leaf;
  return out;
}

StoreResult<AttachmentOwner> document_owner(DocumentStore& store, std::string_view stable_id) {
  AttachmentOwner out;
  // The callback can return just a status, so its results travel out through the captured `out`.
  // They mean something only once `edited` has been checked.
  const StoreStatus edited =
      store.edit_identity([&](identity::IdentityRegistry& registry) -> StoreStatus {
        // Copied into a string of its own, because the path is used after the registry callback
        // has ended.
        out.rel_path = std::string(OSTREL_TRY(registry.require_rel(stable_id)));
        out.owners = OSTREL_TRY(registry.attachment_owners(stable_id));
        return {};
      });
  OSTREL_TRY_VOID(edited);
  // The registry knows the path, but the file may have gone or been replaced since. Descending
  // without creating folders and checking the leaf catches that before the path is relied on.
  auto parent = OSTREL_TRY(store.scope().descend_to_parent(out.rel_path, false));
  OSTREL_TRY(assert_regular_document(parent.dir, parent.leaf, out.rel_path));
  return out;
}

StoreStatus assert_attachment_owner(DocumentStore& store, std::string_view stable_id,
                                    std::string_view rel_path) {
  auto owner = OSTREL_TRY(document_owner(store, stable_id));
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    const auto slash = rel_path.find('/', start);
    // For the last segment `slash` is npos, and the oversized count is clamped by substr to the
    // end of the text. A trailing "/" therefore yields an empty last segment, which is refused
    // below.
    segments.push_back(rel_path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Compares the "-{id}" ending and ignores the stem, so a folder named after an earlier title
  // still matches. With id "ab12", "trip-ab12" has 9 characters and a tail of 5, so position 4
  // must be "-" and the rest the id. "-ab12" alone is refused because no stem is left.
  const auto owned_folder = [&](std::string_view folder) {
    for (const auto& id : owner.owners) {
      const std::size_t tail = id.size() + 1;
      if (folder.size() > tail && folder.substr(folder.size() - tail, 1) == "-" &&
          folder.substr(folder.size() - id.size()) == id) {
        return true;
      }
    }
    return false;
  };
  // Exactly three segments are required, so an image in a subfolder such as
  // "attachments/trip-ab12/old/x.png" is not accepted.
  const bool belongs =
      segments.size() == 3 && segments[0] == kAttachmentsRoot && owned_folder(segments[1]);
  if (belongs && !segments[2].empty()) return {};
  if (belongs) {
    return core::fail(StoreError::with_path(
        Code::Protected, "the image must be a direct child of this document attachment directory",
        rel_path));
  }
  return core::fail(StoreError::with_path(
      Code::Protected, "the image does not belong to this document attachment directory",
      rel_path));
}

StoreStatus register_attachment_dir(DocumentStore& store, std::string_view dir) {
  return store.edit_identity([&](identity::IdentityRegistry& registry) -> StoreStatus {
    registry.mark_attachment_dir(dir);
    return {};
  });
}

void rollback_batch(const DirFd& dir, std::string_view dir_path,
                    const std::vector<CreatedFile>& created) {
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    (void)rollback_created_leaf(dir, it->leaf, join(dir_path, it->leaf), it->id);
  }
}

void cleanup_empty_attachment_dirs(DocumentStore& store, std::string_view dir) {
  auto parent = store.scope().descend_to_parent(dir, false);
  if (!parent) return;
  // A folder that still holds something can't be removed, and then "attachments" can't be empty
  // either, so the work ends here.
  if (!remove_dir_empty(parent->dir, parent->leaf, dir)) return;
  (void)sync_dir(parent->dir, dir);
  // The folder is gone; "attachments" goes too once nothing else is in it.
  if (dir.substr(0, kAttachmentsRoot.size() + 1) != std::string(kAttachmentsRoot) + "/") return;
  if (remove_dir_empty(store.scope().root(), kAttachmentsRoot, kAttachmentsRoot)) {
    (void)sync_dir(store.scope().root(), kAttachmentsRoot);
  }
}

StoreResult<ImportImageAttachmentsReceipt> import_image_attachments(
    DocumentStore& store, std::string_view stable_id,
    std::span<const ImageAttachmentInput> inputs) {
  OSTREL_TRY_VOID(cross_vault_move::assert_available(store.scope()));
  if (inputs.empty())
    return core::fail(StoreError::make(Code::Unsupported, "the attachment batch is empty"));
  if (inputs.size() > kMaxBatchImages) {
    return core::fail(
        StoreError::make(Code::TooMany, "an attachment batch may contain at most 10 images"));
  }
  auto owner = OSTREL_TRY(document_owner(store, stable_id));
  const std::string dir = attachment_dir(owner.rel_path, stable_id);

  // Every image is checked before the first folder or file is made.
  std::vector<PreparedAttachment> prepared;
  // The decoded bytes of the whole batch stay in memory until the import returns, which is what
  // the batch limit below bounds.
  prepared.reserve(inputs.size());
  std::uint64_t total = 0;
  for (const auto& input : inputs) {
    auto one = OSTREL_TRY(prepare(input));
    total += one.bytes.size();
    // Ten images at the single-image limit would be 100 MiB, so the sum has its own cap. Four
    // images of exactly 10 MiB still fit.
    if (total > kMaxBatchBytes)
      return core::fail(StoreError::make(Code::TooLarge, "the attachment batch exceeds 40 MiB"));
    prepared.push_back(std::move(one));
  }

  // Passing true lets missing folders be created. This comes after the checks above, so a refused
  // batch doesn't leave an empty folder behind.
  auto parent = OSTREL_TRY(store.scope().descend_to_parent(join(dir, kProbeLeaf), true));
  const DirFd& folder = parent.dir;
  // A batch that died before it was published leaves its staging here.
  (void)sweep_dead_staging(folder, dir);
  // The staging object keeps a pointer to `folder`, so `parent` has to outlive it; being declared
  // earlier, it is destroyed later.
  auto staging = ImportStaging::begin(folder, dir);
  if (!staging) {
    cleanup_empty_attachment_dirs(store, dir);
    return core::fail(std::move(staging).error());
  }
  std::vector<CreatedFile> created;
  ImportImageAttachmentsReceipt receipt;
  // The order matters. Published files go first, while the manifest still lists them for a later
  // sweep should the process die midway. Staging goes next, and the folders last because they can
  // be removed only when empty.
  const auto undo = [&] {
    rollback_batch(folder, dir, created);
    staging->discard();
    cleanup_empty_attachment_dirs(store, dir);
  };
  // Every image is written and flushed before the first takes its name.
  for (const auto& image : prepared) {
    if (auto staged = staging->stage(image.bytes); !staged) {
      undo();
      return core::fail(std::move(staged).error());
    }
  }
  // The manifest has to exist before the first rename, or a crash between two renames would leave
  // published files that no sweep can recognise.
  if (auto sealed = staging->seal(); !sealed) {
    undo();
    return core::fail(std::move(sealed).error());
  }
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    const auto& image = prepared[i];
    // The index ties three things together: the prepared image, its staged record, and the staged
    // file, whose name is that number.
    const auto& staged = staging->images()[i];
    bool stored = false;
    for (int n = 0; n < kMaxNameAttempts && !stored; ++n) {
      const std::string leaf = suffixed_leaf(image.leaf, n);
      const std::string rel = join(dir, leaf);
      // Registered before the rename, so the hash is already known when the watcher sees the new
      // file.
      store.self_write_suppressor().register_content(rel, staged.hash);
      auto moved = staging->publish(i, leaf, rel);
      if (!moved) {
        // A taken name moves on to the next number, and another error ends the batch. Two inputs
        // both called "photo.png" thus become "photo.png" and "photo-1.png".
        if (moved.error().code() == Code::TargetExists) continue;
        undo();
        return core::fail(std::move(moved).error());
      }
      // A rename keeps the inode, so the identity recorded at staging still proves that the file
      // is ours if it has to be rolled back.
      created.push_back({leaf, staged.id});
      receipt.attachments.push_back({rel, image.bytes.size()});
      stored = true;
    }
    if (!stored) {
      undo();
      return core::fail(
          StoreError::with_path(Code::TargetExists, "no free attachment name remains", dir));
    }
  }
  if (auto committed = staging->commit(); !committed) {
    undo();
    return core::fail(std::move(committed).error());
  }
  OSTREL_TRY_VOID(register_attachment_dir(store, dir));
  return receipt;
}

StoreResult<ImageAttachmentPreview> read_image_attachment(DocumentStore& store,
                                                          std::string_view stable_id,
                                                          std::string_view rel_path) {
  // Must stay ahead of the other steps: rel_path comes from the caller, and this check limits the
  // read to the document's own attachment folders.
  OSTREL_TRY_VOID(assert_attachment_owner(store, stable_id, rel_path));
  const std::string ext = lower_extension(rel_path);
  const std::string_view mime = preview_mime(ext);
  if (mime.empty()) {
    return core::fail(StoreError::with_path(
        Code::Unsupported, "the attachment preview type is not supported", rel_path));
  }
  auto parent = OSTREL_TRY(store.scope().descend_to_parent(rel_path, false));
  OSTREL_TRY(assert_regular_document(parent.dir, parent.leaf, rel_path));
  // O_NONBLOCK keeps the open from hanging if the leaf has become a FIFO since the check above.
  auto file = OSTREL_TRY(open_leaf_read_flags(parent.dir, parent.leaf, rel_path, O_NONBLOCK));
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  while (bytes.size() <= kMaxImageBytes) {
    // Reads at most one byte beyond the limit. At exactly 10 MiB `want` is 1: end of file then
    // accepts the image, while one more byte ends the loop and the size test below refuses it. The
    // size is counted from the bytes read, so a file that grows meanwhile is caught too.
    const auto want = std::min<std::uint64_t>(chunk.size(), kMaxImageBytes + 1 - bytes.size());
    const ssize_t got = retry_eintr([&] { return ::read(file.get(), chunk.data(), want); });
    if (got < 0) {
      return core::fail(
          StoreError::with_path(Code::ReadFailed, "cannot read the image attachment", rel_path));
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
  }
  if (bytes.size() > kMaxImageBytes) {
    return core::fail(
        StoreError::with_path(Code::TooLarge, "the attachment exceeds 10 MiB", rel_path));
  }
  if (!magic_matches(ext, bytes)) {
    return core::fail(StoreError::with_path(
        Code::Unsupported, "the attachment bytes do not match its image extension", rel_path));
  }
  return ImageAttachmentPreview{std::string(rel_path), std::string(mime), std::move(bytes)};
}

}  // namespace ostrel::kb::assets
