/*
 * Pins the codes, messages and JSON text of the store's errors, without opening a vault or
 * touching a file. The tests build errors directly through make and with_path, then through the
 * helpers that turn a display path or an errno value into one. Two rules run through them: the
 * JSON text equals the compact dump of the value tree, and a path that looks absolute does not
 * reach a payload. Callers match on these codes and strings, so a change to either shows up here
 * as a failed row.
 */
#include "contexts/knowledge-base/error/store_error.hpp"

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "contexts/knowledge-base/vault_fs/disk_full.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "contexts/knowledge-base/vault_fs/managed_effects.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "contexts/knowledge-base/vault_fs/scoped_file.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb {
namespace {

using Code = StoreErrorCode;

TEST(StoreErrorTest, EveryCodeHasItsTextInDeclarationOrder) {
  // The numbers are written out instead of taken from the enum, so inserting or reordering a code
  // breaks a row even if its text is still right.
  const std::vector<std::pair<int, std::string>> table = {
      {0, "vault-not-found"},   {1, "not-a-directory"}, {2, "path-escape"},
      {3, "permission-denied"}, {4, "persist-failed"},  {5, "config-corrupt"},
      {6, "identity-conflict"}, {7, "not-found"},       {8, "read-failed"},
      {9, "write-failed"},      {10, "trash-failed"},   {11, "protected"},
      {12, "target-exists"},    {13, "not-empty"},      {14, "decode-failed"},
      {15, "unsupported"},      {16, "too-large"},      {17, "too-many"},
      {18, "internal"},
  };
  // A code added to the enum fails here until it gets a row, provided the count is raised with it.
  ASSERT_EQ(table.size(), kStoreErrorCodeCount);
  for (const auto& [number, text] : table) {
    const auto code = static_cast<Code>(number);
    EXPECT_EQ(code_text(code), text);
    EXPECT_EQ(StoreError::make(code, "m").to_json_text(),
              R"({"code":")" + text + R"(","message":"m"})");
  }
}

TEST(StoreErrorTest, JsonFormKeepsKeyOrderAndOmitsMissingPath) {
  EXPECT_EQ(StoreError::with_path(Code::NotFound, "path not found", "notes/a.md").to_json_text(),
            R"({"code":"not-found","message":"path not found","path":"notes/a.md"})");
  // An empty path is still a path and is written as "". Leaving the key out is kept for errors
  // made without one.
  EXPECT_EQ(StoreError::with_path(Code::NotFound, "x", "").to_json_text(),
            R"({"code":"not-found","message":"x","path":""})");
  EXPECT_EQ(StoreError::make(Code::NotFound, "x").to_json_text(),
            R"({"code":"not-found","message":"x"})");
  const auto value = StoreError::with_path(Code::TargetExists, "m", "p").to_json();
  EXPECT_EQ(value.begin().key(), "code");
  EXPECT_EQ(value["code"], "target-exists");
  // Non-English messages pass through as UTF-8.
  EXPECT_EQ(StoreError::make(Code::Internal, "\xe6\x96\x87\xe6\xa1\xa3").to_json_text(),
            "{\"code\":\"internal\",\"message\":\"\xe6\x96\x87\xe6\xa1\xa3\"}");
}

// The text form writes what the value tree holds, byte for byte: escapes,
// bytes that are not UTF-8 replaced, the path only when there is one.
TEST(StoreErrorTest, TextFormIsTheValueTreeCompact) {
  // The awkward inputs are control characters, DEL, quotes and a backslash; stray FF and FE bytes;
  // a three-byte character cut off after two bytes; a bad byte inside a path; and an empty
  // message.
  const std::vector<StoreError> cases = {
      StoreError::make(Code::ReadFailed, "tab\t nl\n ctl\x01\x1f del\x7f \"q\" \\"),
      StoreError::make(Code::Internal, "bad \xff\xfe byte \xe6\x96"),
      StoreError::with_path(Code::NotFound, "m", "dir/na\xc3\xafve \xff.md"),
      StoreError::with_path(Code::WriteFailed, "", "\b\f\r"),
  };
  for (const auto& error : cases) {
    auto tree = core::dump_compact(error.to_json());
    ASSERT_TRUE(tree);
    EXPECT_EQ(error.to_json_text(), *tree);
  }
  // Spelled out as well, because two forms that were wrong in the same way would still be equal.
  // DEL passes through unescaped, unlike 01 and 1F, and sits in its own literal because a raw
  // string would not turn \x7f into a byte.
  EXPECT_EQ(cases[0].to_json_text(),
            R"({"code":"read-failed","message":"tab\t nl\n ctl\u0001\u001f del)"
            "\x7f"
            R"( \"q\" \\"})");
}

TEST(StoreErrorTest, AbsoluteLikePathsAreNeverEmitted) {
  // The whole error is replaced, code and message included, so nothing of the refused path or its
  // context gets out.
  const std::string refusal =
      R"({"code":"internal","message":"refusing to emit an absolute path in an error payload"})";
  // A letter and a colon are enough to count as absolute, with or without a slash behind them.
  for (const char* path : {"/tmp/vault/n.md", "C:notes", "z:", "/"}) {
    EXPECT_EQ(StoreError::with_path(Code::NotFound, "any", path).to_json_text(), refusal) << path;
  }
  // A single leading backslash and a digit before a colon do not count as absolute, so these paths
  // are kept as given.
  for (const char* path : {"\\notes", "1:x", "notes/a.md"}) {
    EXPECT_EQ(StoreError::with_path(Code::NotFound, "m", path).path(),
              std::optional<std::string>(path));
  }
  EXPECT_FALSE(absolute_like(""));
  EXPECT_TRUE(absolute_like("a:"));
  EXPECT_FALSE(absolute_like("a"));
}

TEST(StoreErrorTest, RejectedMakesTheDisplayPathVaultRelative) {
  struct Row {
    const char* display;
    std::optional<std::string> path;
    Code code;
  };
  // A drive prefix is removed, then the leading slashes or backslashes; separators further in stay
  // as they are. When nothing is left, as with "/" or "C:", the error has no path. From "C:D:/x"
  // one prefix is removed and "D:/x" still looks absolute, so the result is the internal refusal.
  const std::vector<Row> rows = {
      {"C:\\vault\\a.md", "vault\\a.md", Code::NotFound},
      {"///a/b", "a/b", Code::NotFound},
      {"\\\\share\\x", "share\\x", Code::NotFound},
      {"/", std::nullopt, Code::NotFound},
      {"C:", std::nullopt, Code::NotFound},
      {"", std::nullopt, Code::NotFound},
      {"C:D:/x", std::nullopt, Code::Internal},
  };
  for (const auto& row : rows) {
    // The code passed in is the same for each row, so Internal in the last one can only come from
    // the refusal.
    const auto error = rejected(Code::NotFound, "path not found", row.display);
    EXPECT_EQ(error.path(), row.path) << row.display;
    EXPECT_EQ(error.code(), row.code) << row.display;
  }
}

TEST(StoreErrorTest, DescriptorErrorMappingTable) {
  struct Row {
    FdOp op;
    int error_number;
    Code code;
    std::string_view message;
  };
  // The operation matters as much as the errno. EEXIST means the target exists for the three
  // operations that must create something new, but is a plain write failure for RenameLeaf, which
  // is meant to replace. ENOTDIR and ELOOP become a path escape, while ENOSPC and EDQUOT share the
  // disk-full message. Other values fall back to a message for the operation, and so ENOTEMPTY is
  // reported as write-failed, not as not-empty.
  const std::vector<Row> rows = {
      {FdOp::MakeDir, EEXIST, Code::TargetExists, "target already exists"},
      {FdOp::CreateLeafExclusive, EEXIST, Code::TargetExists, "target already exists"},
      {FdOp::RenameExclusive, EEXIST, Code::TargetExists, "target already exists"},
      {FdOp::RenameLeaf, EEXIST, Code::WriteFailed, "cannot replace the file"},
      {FdOp::OpenDirAt, EACCES, Code::PermissionDenied, "permission denied"},
      {FdOp::UnlinkLeaf, EPERM, Code::PermissionDenied, "permission denied"},
      {FdOp::OpenLeafRead, ENOENT, Code::NotFound, "path not found"},
      {FdOp::StatLeaf, ENOTDIR, Code::PathEscape, "resolved path escapes the vault root"},
      {FdOp::OpenLeafRead, ELOOP, Code::PathEscape, "resolved path escapes the vault root"},
      {FdOp::OpenDirAt, EIO, Code::ReadFailed, "cannot open the directory"},
      {FdOp::OpenLeafRead, EIO, Code::ReadFailed, "cannot read the file"},
      {FdOp::StatLeaf, EIO, Code::ReadFailed, "cannot stat the file"},
      {FdOp::ReadDir, EIO, Code::ReadFailed, "cannot read the directory"},
      {FdOp::MakeDir, EIO, Code::WriteFailed, "cannot create the directory"},
      {FdOp::CreateLeafExclusive, EIO, Code::WriteFailed, "cannot write the file"},
      {FdOp::MakeDir, ENOSPC, Code::PersistFailed, kDiskFullMessage},
      {FdOp::CreateLeafExclusive, EDQUOT, Code::PersistFailed, kDiskFullMessage},
      {FdOp::UnlinkLeaf, EIO, Code::WriteFailed, "cannot remove the file"},
      {FdOp::RemoveDirEmpty, ENOTEMPTY, Code::WriteFailed, "cannot remove the directory"},
      {FdOp::RenameLeaf, EXDEV, Code::WriteFailed, "cannot replace the file"},
      {FdOp::RenameBetween, EXDEV, Code::WriteFailed, "cannot move the file"},
      {FdOp::RenameExclusive, EINVAL, Code::WriteFailed, "cannot rename"},
      {FdOp::SymlinkAt, EIO, Code::WriteFailed, "cannot copy the symlink"},
  };
  for (const auto& row : rows) {
    // The path is passed with a leading slash to show that this mapping makes it relative too.
    const auto error = descriptor_error(row.op, row.error_number, "/notes/a.md");
    EXPECT_EQ(error.code(), row.code) << row.message;
    EXPECT_EQ(error.message(), row.message);
    EXPECT_EQ(error.path(), std::optional<std::string>("notes/a.md"));
  }
  // The root has its own mapping: ENOENT means the vault is missing, not a path inside it, and
  // ELOOP or ENOTDIR means the root is not a directory, where the table above reports an escape.
  EXPECT_EQ(root_unavailable(ENOENT).code(), Code::VaultNotFound);
  EXPECT_EQ(root_unavailable(EACCES).code(), Code::PermissionDenied);
  EXPECT_EQ(root_unavailable(ELOOP).code(), Code::NotADirectory);
  EXPECT_EQ(root_unavailable(ENOTDIR).code(), Code::NotADirectory);
  // The payload carries no path, since the root's own would be absolute.
  EXPECT_EQ(root_unavailable(EIO).to_json_text(),
            R"({"code":"read-failed","message":"cannot open the vault root"})");
}

TEST(StoreErrorTest, FixedErrorsOfScopedFilesAndEffects) {
  // These two errors take no arguments and carry no path, so their full JSON can be compared as
  // fixed text.
  EXPECT_EQ(changed().to_json_text(),
            R"({"code":"write-failed","message":"source changed before rename"})");
  EXPECT_EQ(
      managed_effects::invalid().to_json_text(),
      R"({"code":"write-failed","message":"managed effect journal is unavailable or inconsistent"})");
}

}  // namespace
}  // namespace ostrel::kb
