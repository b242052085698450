// A full disk on every write path of the store: each answers persist-failed
// with the disk-space sentence (never config-corrupt, an "inconsistent"
// record or a bare write failure), and the file it was replacing keeps its
// bytes with no temporary left beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "contexts/knowledge-base/properties/property_actions.hpp"
#include "contexts/knowledge-base/properties/property_snapshot.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"
#include "contexts/knowledge-base/vault_fs/disk_full.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"

namespace ostrel::kb {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The disk is full for files whose path holds `marker`. On writes: the
// first write to such a file puts half its bytes down, as a filling disk
// does, and every later one fails with `error_number`. On flushes (a disk
// that allocates late, a network share): writes pass, flushes fail. Other
// files and calls reach the real system.
enum class FullAt { Write, Flush };

// In flush mode the writes succeed, so the error reaches the store only through the result of
// fsync or fdatasync; code that ignored that result would report a save that never became durable.
class FullDisk : public SysPort {
 public:
  FullDisk(std::string marker, int error_number, FullAt at)
      : marker_(std::move(marker)), error_(error_number), at_(at) {}

  // Counts failed calls only. The half write that goes through first is not a hit, so a value
  // above zero means the store was really given the error.
  int hits() const { return hits_; }

  ssize_t write(int fd, const void* buffer, std::size_t size) override {
    if (at_ != FullAt::Write || !marked(fd)) return SysPort::write(fd, buffer, size);
    // The set remembers which descriptors have had their short write. For the 8 bytes of "new
    // text" the first call stores 4 and returns 4, and the call for the remaining 4 fails. A
    // single byte can't be halved, so it fails at once.
    if (size > 1 && partly_written_.insert(fd).second) return SysPort::write(fd, buffer, size / 2);
    ++hits_;
    errno = error_;
    return -1;
  }
  int fsync(int fd) override { return synced(fd) ? SysPort::fsync(fd) : -1; }
  int fdatasync(int fd) override { return synced(fd) ? SysPort::fdatasync(fd) : -1; }
  int close(int fd) override {
    // The kernel reuses descriptor numbers. Without this, a later file given the same number would
    // fail on its first write instead of getting its half write.
    partly_written_.erase(fd);
    return SysPort::close(fd);
  }

 private:
  // Finds the file behind a descriptor through /proc, since write and fsync are given no path. The
  // marker may match anywhere in the absolute path, folders included. readlink adds no terminating
  // null, so the length comes from its result; a failed lookup counts as unmarked.
  bool marked(int fd) const {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    return n > 0 && std::string_view(target, static_cast<std::size_t>(n)).find(marker_) !=
                        std::string_view::npos;
  }
  // On false, errno is already set and the hit counted, so the caller only has to return -1.
  bool synced(int fd) {
    if (at_ != FullAt::Flush || !marked(fd)) return true;
    ++hits_;
    errno = error_;
    return false;
  }

  std::string marker_;
  int error_;
  FullAt at_;
  std::set<int> partly_written_;
  int hits_ = 0;
};

// Every file below `root`, with its bytes.
std::map<std::string, std::string> files_below(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    out[fs::relative(entry.path(), root).string()] = read_file(entry.path().string());
  }
  return out;
}

// A fresh vault with one note and one binary file, both known to the store. `dir` is declared
// before `store`, so the store is destroyed while its folder still exists. Setup failures abort
// because gtest's ASSERT macros can't be used in a constructor.
struct Vault {
  TempDir dir;
  std::unique_ptr<DocumentStore> store;
  std::string note;
  std::string bin;

  Vault() {
    write_file(dir / "n.md", "old text");
    write_file(dir / "b.bin", "old bytes");
    auto opened = DocumentStore::open(dir.path());
    if (!opened) std::abort();
    store = std::move(*opened);
    const std::vector<std::string> paths{"n.md", "b.bin"};
    auto observed = store->observe_paths(paths);
    if (!observed || observed->size() != 2) std::abort();
    // Taken by position: the results are read in the order of `paths`, the note first.
    note = (*observed)[0].stable_id;
    bin = (*observed)[1].stable_id;
  }
  // Hashes the bytes as they are now, so a save passing this as its expected hash is not turned
  // down as stale. The id must be readable, as the result is not checked.
  std::string hash_of(const std::string& id) { return content_hash(store->read_bytes(id)->bytes); }
};

versions::FileEditorRecovery snapshot(std::string text) {
  versions::FileEditorRecovery r;
  r.version = 1;
  r.editor_id = "canvas";
  // Must match what Vault writes to b.bin; change both together. The draft below depends on n.md's
  // "old text" in the same way.
  r.base_hash = content_hash(std::string_view("old bytes"));
  r.snapshot = std::move(text);
  return r;
}

versions::RevisionDraft draft(std::string text) {
  versions::RevisionDraft d;
  d.mode = versions::DocumentMode::Suggest;
  d.baseline = "old text";
  d.draft = std::move(text);
  d.base_hash = content_hash(std::string_view("old text"));
  return d;
}

properties::PropertyAction action(std::string_view json) {
  return properties::decode_action(core::parse_json(json).value()).value();
}

// Reads the manifest revision and source hash just before patching, so the patch is based on
// current state and the full disk is what stops it. An error from the read is returned like one
// from the patch.
std::optional<StoreError> patch(Vault& v, std::string_view json) {
  auto snap = v.store->read_properties(v.note);
  if (!snap) return snap.error();
  auto patched =
      v.store->patch_properties(v.note, snap->manifest_revision, snap->source_hash, action(json));
  if (patched) return std::nullopt;
  return patched.error();
}

struct Case {
  const char* name;
  // Which files the disk is full for.
  const char* marker;
  // A write done before the disk fills, so a previous record exists.
  std::function<void(Vault&)> before;
  // The write on the full disk; its error.
  std::function<std::optional<StoreError>(Vault&)> run;
  // The path the error names (none: no path).
  std::optional<std::string> path;
};

// Nothing means the write succeeded, which the test treats as a failure.
std::optional<StoreError> error_of(const auto& result) {
  if (result) return std::nullopt;
  return result.error();
}

const std::vector<Case>& cases() {
  // Markers are path fragments chosen to hit one stage of a write. "/.n.md." matches names that
  // put a dot before and after the note's name, but not n.md itself. The expected path is the one
  // the error reports, which can differ from the file that ran out of space: a full property
  // journal is reported as n.md.
  static const std::vector<Case> table = {
      {"note save: its property journal",
       "/.ostrel/properties/",
       {},
       [](Vault& v) { return error_of(v.store->write(v.note, "new text", v.hash_of(v.note))); },
       "n.md"},
      {"note save: the note's own temporary",
       "/.n.md.",
       {},
       [](Vault& v) { return error_of(v.store->write(v.note, "new text", v.hash_of(v.note))); },
       "n.md"},
      {"byte save",
       "/.b.bin.",
       {},
       [](Vault& v) {
         return error_of(v.store->write_bytes(v.bin, bytes_of("new bytes"), v.hash_of(v.bin)));
       },
       "b.bin"},
      {"new note",
       "/c.md",
       {},
       [](Vault& v) {
         return error_of(v.store->create_with_initial_identity("c.md", "text", true, std::nullopt,
                                                               std::nullopt, std::nullopt));
       },
       "c.md"},
      {"property patch of the manifest",
       "properties",
       {},
       [](Vault& v) {
         return patch(v,
                      R"({"action":"present","hidden":["tags"],"pinned":[],"summaryHidden":true})");
       },
       ".ostrel-properties.json"},
      {"property patch of the front matter",
       "/.ostrel/properties/",
       {},
       [](Vault& v) { return patch(v, R"({"action":"setValue","key":"tags","value":["a"]})"); },
       "n.md"},
      {"identity of a new note",
       "/.ostrel/",
       {},
       [](Vault& v) {
         return error_of(v.store->create_with_initial_identity("d.md", "text", true, std::nullopt,
                                                               std::nullopt, std::nullopt));
       },
       ".ostrel/objectref-registry.json"},
      {"document version",
       "/.ostrel/versions/",
       {},
       [](Vault& v) {
         return error_of(
             v.store->record_version(v.note, bytes_of("kept"), versions::VersionSource::Manual));
       },
       std::nullopt},
      {"revision draft", "/.ostrel/editor/revisions/",
       [](Vault& v) { ASSERT_TRUE(v.store->write_revision_draft(v.note, draft("one"), {})); },
       [](Vault& v) {
         // Replacing a draft takes the token of the stored one. If that draft is missing, the
         // Internal error fails the code check below, so broken setup can't pass for a full disk.
         auto stored = v.store->read_revision_draft(v.note);
         if (!stored || !*stored)
           return std::optional<StoreError>(StoreError::make(StoreErrorCode::Internal, "none"));
         return error_of(v.store->write_revision_draft(v.note, draft("two"), (*stored)->token));
       },
       std::nullopt},
      {"file-editor recovery snapshot", "/.ostrel/file-editor-recovery/",
       [](Vault& v) {
         // A failed ASSERT here leaves only this lambda; the test itself goes on to `run`.
         ASSERT_TRUE(v.store->preserve_file_editor_recovery(v.bin, snapshot("[1]")));
       },
       [](Vault& v) {
         return error_of(v.store->preserve_file_editor_recovery(v.bin, snapshot("[2]")));
       },
       std::nullopt},
      {"navigation order",
       "/.ostrel/.navigation-order-",
       {},
       [](Vault& v) {
         return error_of(v.store->write_navigation_order("", {"n.md", "b.bin"}, ""));
       },
       std::nullopt},
      {"move to the trash",
       "/.ostrel/trash/",
       {},
       [](Vault& v) { return error_of(v.store->remove(v.note)); },
       "n.md"},
  };
  return table;
}

TEST(DiskFull, EveryWritePathAnswersPersistFailedAndKeepsTheOldFile) {
  for (const int error_number : {ENOSPC, EDQUOT}) {
    for (const FullAt at : {FullAt::Write, FullAt::Flush}) {
      for (const auto& c : cases()) {
        SCOPED_TRACE(std::string(c.name) + (error_number == ENOSPC ? ", ENOSPC" : ", EDQUOT") +
                     (at == FullAt::Flush ? ", on flush" : ", on write"));
        Vault v;
        if (c.before) c.before(v);
        // Taken after `before`, so the earlier draft or snapshot is among the files that must
        // survive unchanged.
        const auto before = files_below(v.dir.path());
        // A new port for each combination, so hits and short writes don't carry over from the last
        // one.
        FullDisk port(c.marker, error_number, at);
        std::optional<StoreError> error;
        {
          // The inner block ends the port's lifetime before the files are read back and the vault
          // is torn down.
          ScopedSysPort installed(port);
          error = c.run(v);
        }
        // Checked first, so a marker that no longer matches any written file is reported as such
        // and not as a wrong error.
        ASSERT_GT(port.hits(), 0) << "the disk never filled";
        ASSERT_TRUE(error) << "a write on a full disk succeeded";
        EXPECT_EQ(code_text(error->code()), "persist-failed") << error->to_json_text();
        EXPECT_EQ(error->message(), kDiskFullMessage);
        // Compares optionals: a case without a path requires that the error names none.
        EXPECT_EQ(error->path(), c.path);
        // Nothing half-written: every file as it was and none gone; what
        // is new (a lock, a version kept before the write) is whole, and
        // no temporary stays.
        const auto after = files_below(v.dir.path());
        for (const auto& [rel, bytes] : before) {
          // Presence is asserted before `at`, which would throw on a missing key.
          ASSERT_TRUE(after.contains(rel)) << rel;
          EXPECT_EQ(after.at(rel), bytes) << rel;
        }
        for (const auto& [rel, bytes] : after) {
          if (before.contains(rel)) continue;
          // Looks at the last path component only. A new lock inside .ostrel/ passes, while a
          // leftover such as .n.md.x fails; so would a .ostrel-properties.json that was not there
          // before the patch.
          EXPECT_FALSE(fs::path(rel).filename().string().starts_with(".")) << rel;
        }
      }
    }
  }
}

// Calls the mapping directly, with no disk involved, for operations that the write and flush
// faults above don't reach. Comparing the whole JSON text fixes code, message and path together,
// including the dropped leading slash: "/a/b.md" is reported as "a/b.md".
TEST(DiskFull, TheDescriptorMappingGivesPersistFailedForEveryOperation) {
  for (const FdOp op :
       {FdOp::OpenDirAt, FdOp::OpenLeafRead, FdOp::StatLeaf, FdOp::ReadDir, FdOp::MakeDir,
        FdOp::CreateLeafExclusive, FdOp::UnlinkLeaf, FdOp::RemoveDirEmpty, FdOp::RenameLeaf,
        FdOp::RenameBetween, FdOp::RenameExclusive, FdOp::SymlinkAt}) {
    for (const int error_number : {ENOSPC, EDQUOT}) {
      EXPECT_EQ(descriptor_error(op, error_number, "/a/b.md").to_json_text(),
                R"({"code":"persist-failed","message":")" + std::string(kDiskFullMessage) +
                    R"(","path":"a/b.md"})");
    }
    // Other failures keep their codes.
    EXPECT_NE(descriptor_error(op, EIO, "a").code(), StoreErrorCode::PersistFailed);
  }
}

TEST(DiskFull, MissingFoldersThatCannotBeMadeAreAFullDisk) {
  TempDir dir;
  auto scope = testing::bind_or_die(dir.path());
  // Set up after the scope is bound, so the fault meets only the folder creation under test.
  testing::FaultPort port(testing::Call::MkdirAt, 1, ENOSPC);
  ScopedSysPort installed(port);
  auto parent = scope.descend_to_parent("new/deeper/n.md", true);
  ASSERT_FALSE(parent);
  EXPECT_TRUE(is_disk_full(parent.error())) << parent.error().to_json_text();
  // The error names the path that was asked for, not the folder whose creation failed.
  EXPECT_EQ(parent.error().path(), std::optional<std::string>("new/deeper/n.md"));
}

}  // namespace
}  // namespace ostrel::kb
