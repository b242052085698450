/*
 * Carries out a move's file operations inside one vault and checks each against recorded content.
 * Reading turns a file into material (bytes, hash, inode), and the checks compare a fresh reading
 * with what the caller expects. Creating and setting aside end with such a check, while removal
 * begins with one. Changes to names are followed by directory flushes, so a step reported as done
 * has had its directory entry flushed as well.
 */
#include "contexts/knowledge-base/moves/move_io.hpp"

#include <fcntl.h>

#include <vector>

#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/json_record.hpp"

namespace ostrel::kb::cross_vault_move {

using Code = StoreErrorCode;

StoreError recovery(std::string_view what) {
  return StoreError::make(Code::WriteFailed, std::string(kRecoveryPrefix) + std::string(what));
}

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool is_absent(const StoreError& error) { return error.code() == Code::NotFound; }

// Adapts InodeId's own parser to the record reader, turning its failure into an invalid-type error
// that describes the offending value.
template <class J>
core::Result<InodeId> decode_inode(const J& value) {
  auto inode = InodeId::from_json(value);
  if (!inode) return core::fail(core::invalid_type(core::describe_value(value), "struct InodeId"));
  return *inode;
}

}  // namespace

// Bad Base64 has its own message; oversized content and a hash mismatch share the checksum one.
// The hash is taken over the decoded bytes, not over the Base64 text.
StoreResult<std::string> Material::decode() const {
  auto content = core::base64_decode(bytes);
  if (!content) return core::fail(recovery("invalid recovery material"));
  if (content->size() > kMaterialBudget || content_hash(*content) != hash) {
    return core::fail(recovery("recovery material checksum failed"));
  }
  return std::string(content->begin(), content->end());
}

Material material_of(std::string_view content, InodeId inode) {
  return Material{core::base64_encode(content), content_hash(content), inode};
}

core::OrderedJson to_json(const Material& material) {
  core::OrderedJson out = core::OrderedJson::object();
  out["bytes"] = material.bytes;
  out["hash"] = material.hash;
  out["inode"] = material.inode.to_json();
  return out;
}

core::OrderedJson to_json(const FileStamp& stamp) {
  core::OrderedJson out = core::OrderedJson::object();
  out["hash"] = stamp.hash;
  out["inode"] = stamp.inode.to_json();
  return out;
}

// Fields beyond the three are ignored, and the record may also come as an array; a missing
// required field fails in finish().
template <class J>
core::Result<Material> decode_material(const J& value) {
  Material m;
  core::BasicRecordReader<J> reader(value, {.expecting = "struct Material",
                                            .unknown_fields = core::UnknownFields::ignore,
                                            .array_form = true});
  reader.required("bytes", m.bytes)
      .required("hash", m.hash)
      .required("inode", m.inode, [](const J& v) { return decode_inode(v); });
  OSTREL_TRY_VOID(reader.finish());
  return m;
}

template <class J>
core::Result<FileStamp> decode_stamp(const J& value) {
  FileStamp s;
  core::BasicRecordReader<J> reader(value, {.expecting = "struct FileStamp",
                                            .unknown_fields = core::UnknownFields::ignore,
                                            .array_form = true});
  reader.required("hash", s.hash).required("inode", s.inode, [](const J& v) {
    return decode_inode(v);
  });
  OSTREL_TRY_VOID(reader.finish());
  return s;
}

// The template bodies live in this source file, so both JSON types need an explicit instantiation
// here for other sources to link.
template core::Result<Material> decode_material(const core::Json&);
template core::Result<Material> decode_material(const core::OrderedJson&);
template core::Result<FileStamp> decode_stamp(const core::Json&);
template core::Result<FileStamp> decode_stamp(const core::OrderedJson&);

namespace io {

// Absence is a success with no value, whether the file or a parent folder is missing; other errors
// are passed on.
StoreResult<std::optional<Material>> read(const VaultScope& scope, std::string_view path) {
  using Out = std::optional<Material>;
  auto parent = scope.descend_to_parent(path, false);
  if (!parent) {
    if (is_absent(parent.error())) return Out{};
    return core::fail(parent.error());
  }
  // O_NONBLOCK keeps the open from waiting for a writer when the name leads to a FIFO; the
  // regular-file test below then refuses it.
  auto file = open_leaf_read_flags(parent->dir, parent->leaf, path, O_NONBLOCK);
  if (!file) {
    if (is_absent(file.error())) return Out{};
    return core::fail(file.error());
  }
  auto seen = OSTREL_TRY(inspect_open(*file, path));
  if (!seen.is_regular_file) return core::fail(recovery("recovery target is not a regular file"));
  std::vector<std::uint8_t> content;
  if (!read_fd_bounded(file->get(), kMaterialBudget, content)) {
    return core::fail(recovery("cannot read migration material"));
  }
  if (content.size() > kMaterialBudget) {
    return core::fail(recovery("migration material changed or exceeds budget"));
  }
  // Looks the name up again after the read: if it now leads to another inode, the bytes belong to
  // a file no longer at this path and are refused. A name that has vanished counts as absent.
  auto now = inode_at(parent->dir, parent->leaf, path);
  if (!now) {
    if (is_absent(now.error())) return Out{};
    return core::fail(now.error());
  }
  if (!(*now == seen.id))
    return core::fail(recovery("migration material changed or exceeds budget"));
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  return Out(material_of(text, seen.id));
}

namespace {

StoreError changed(std::string_view path) {
  return recovery("版本已变化：" + std::string(path) + "；保留材料，请重新检查");
}

}  // namespace

// Compares bytes, hash and inode, so a file with the same content under a new inode counts as
// changed. Two empty values match, which is how a caller checks that nothing is there.
StoreStatus verify(const VaultAccess& vault, std::string_view path,
                   const std::optional<Material>& expected) {
  auto current = OSTREL_TRY(read(vault, path));
  if (current == expected) return {};
  return core::fail(changed(path));
}

StoreStatus verify_stamp(const VaultAccess& vault, std::string_view path,
                         const std::optional<FileStamp>& expected) {
  auto current = OSTREL_TRY(read(vault, path));
  // With a file present an expected stamp must exist and match; with none present, none may be
  // expected.
  const bool same = current ? (expected && current->stamp() == *expected) : !expected;
  if (same) return {};
  return core::fail(changed(path));
}

StoreStatus sync_ancestors(const VaultAccess& vault, std::string_view path) {
  // Opens "." below the root to get a descriptor of its own, which DirFd can close without
  // touching the scope's.
  const int fd =
      retry_eintr([&] { return sys().openat(vault.scope.root().get(), ".", kDirOpenFlags, 0); });
  if (fd < 0) return core::fail(StoreError::make(Code::ReadFailed, "cannot open the vault root"));
  const DirFd root(fd);
  OSTREL_TRY_VOID(sync_dir(root, path));
  auto segments = OSTREL_TRY(split_segments(path));
  std::string prefix;
  // Stops before the last segment, the file itself: "a/b/c.md" flushes the root, then "a", then
  // "a/b".
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (!prefix.empty()) prefix += '/';
    prefix += segments[i];
    auto dir = OSTREL_TRY(vault.scope.descend_to_dir(prefix));
    OSTREL_TRY_VOID(sync_dir(dir, path));
  }
  return {};
}

StoreResult<Material> create(const VaultAccess& vault, std::string_view path,
                             std::string_view content) {
  auto parent = OSTREL_TRY(vault.scope.descend_to_parent(path, true));
  OSTREL_TRY(
      create_in_dir_bound(parent.dir, parent.leaf, as_bytes(content), path, vault.suppressor));
  // The parent comes first, as it holds the new entry; the ancestors follow because descending may
  // have made folders whose own entries need flushing too.
  OSTREL_TRY_VOID(sync_dir(parent.dir, path));
  OSTREL_TRY_VOID(sync_ancestors(vault, path));
  // Reads back through the path instead of trusting the write, which also supplies the inode the
  // caller records. A failure from here on leaves the created file in place.
  auto created = OSTREL_TRY(read(vault, path));
  if (!created) return core::fail(recovery("created material missing"));
  if (created->hash != content_hash(content)) {
    return core::fail(recovery("created material checksum failed"));
  }
  return std::move(*created);
}

StoreStatus atomic_record(const VaultAccess& vault, std::string_view path,
                          std::string_view content) {
  auto parent = OSTREL_TRY(vault.scope.descend_to_parent(path, true));
  auto uuid = core::new_uuid_v4();
  if (!uuid) return core::fail(recovery("cannot persist migration decision"));
  // The temporary file sits in the target's own folder, so the rename stays within one directory;
  // the UUID keeps attempts from meeting on one name.
  const std::string temp = "." + parent.leaf + "." + *uuid;
  auto file = OSTREL_TRY(create_leaf_exclusive(parent.dir, temp, path));
  // Closes the file before unlinking its name; the unlink's result is ignored so that the write
  // failure is what gets reported.
  auto drop_temp = [&] {
    file.reset();
    (void)unlink_leaf(parent.dir, temp, path);
  };
  // Content is flushed before the rename, so the record's name never leads to bytes that are still
  // unflushed.
  if (!write_all(file.get(), as_bytes(content)) || !full_sync(file.get())) {
    drop_temp();
    return core::fail(recovery("cannot persist migration decision"));
  }
  file.reset();
  auto renamed = rename_leaf(parent.dir, temp, parent.leaf, path);
  if (!renamed) {
    (void)unlink_leaf(parent.dir, temp, path);
    return core::fail(StoreError::with_path(Code::WriteFailed, "cannot replace the file", path));
  }
  // The new record is already in place here; an error from these flushes does not bring the old
  // one back.
  OSTREL_TRY_VOID(sync_dir(parent.dir, path));
  return sync_ancestors(vault, path);
}

StoreStatus isolate(const VaultAccess& vault, std::string_view path, std::string_view aside,
                    const Material& expected) {
  // The aside place is looked at first so that the call can be repeated: if an earlier attempt
  // moved the file, `path` no longer holds it and verifying it would fail. Anything else found
  // there stops the move with both files untouched.
  auto at_aside = OSTREL_TRY(read(vault, aside));
  if (at_aside) {
    if (*at_aside == expected) return {};
    return core::fail(recovery("隔离原文版本已变化；保留所有文件"));
  }
  OSTREL_TRY_VOID(verify(vault, path, expected));
  auto from = OSTREL_TRY(vault.scope.descend_to_parent(path, false));
  auto to = OSTREL_TRY(vault.scope.descend_to_parent(aside, true));
  // Registered before the rename, so the removal is already announced when it happens; a failed
  // rename cancels it, leaving no announcement for a removal that never came.
  const auto tokens =
      vault.suppressor.register_structure({std::string(path)}, StructureKind::Remove);
  auto renamed = rename_exclusive(from.dir, from.leaf, to.dir, to.leaf, path);
  if (!renamed) {
    vault.suppressor.cancel_structure(tokens);
    return core::fail(renamed.error());
  }
  // The rename changed two directories, so both are flushed.
  OSTREL_TRY_VOID(sync_dir(from.dir, path));
  OSTREL_TRY_VOID(sync_dir(to.dir, aside));
  // A rename keeps the inode, so the full comparison still holds at the new place.
  return verify(vault, aside, expected);
}

StoreStatus remove_owned(const VaultAccess& vault, std::string_view path,
                         const Material& expected) {
  // A missing file fails here as well, since a value is expected; calling this again after a
  // successful removal therefore gives a recovery error.
  OSTREL_TRY_VOID(verify(vault, path, expected));
  auto parent = OSTREL_TRY(vault.scope.descend_to_parent(path, false));
  OSTREL_TRY_VOID(unlink_leaf(parent.dir, parent.leaf, path));
  return sync_dir(parent.dir, path);
}

}  // namespace io

}  // namespace ostrel::kb::cross_vault_move
