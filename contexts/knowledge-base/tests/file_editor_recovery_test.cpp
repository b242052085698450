// File-editor recovery records on real files: validation, the canonical
// bytes, preserve, read and dismiss, and that old copies do not pile up.
#include <gtest/gtest.h>

#include <filesystem>

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/versions/file_editor_recovery.hpp"

namespace ostrel::kb {
namespace {

using namespace ostrel::kb::testing;
namespace fs = std::filesystem;

// A version-4 id that no document in the store carries: recovery records are kept under the id
// alone.
const std::string kId = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
const std::string kBase = "sha256:" + std::string(64, 'c');

// Builds a valid record by default, so that a case can spoil a single field.
versions::FileEditorRecovery record(std::string snapshot, std::string editor = "canvas") {
  return versions::FileEditorRecovery{1, std::move(editor), kBase, std::move(snapshot)};
}

struct Recovery : ::testing::Test {
  TempDir dir;
  std::unique_ptr<DocumentStore> store;
  void SetUp() override { store = std::move(*DocumentStore::open(dir.path())); }
  // One folder per document and editor, so records of two editors for the same document do not
  // meet.
  std::string folder(std::string_view editor = "canvas") const {
    return dir / (".ostrel/file-editor-recovery/" + kId + "/" + std::string(editor));
  }
};

// The encoding has a fixed field order and no spaces. The snapshot is JSON text stored as a
// string, so it is escaped a second time: its \n appears as \\n.
TEST(RecoveryRecords, ValidationAndCanonicalBytes) {
  auto bytes = versions::encode(record("{\"a\":\"\\n\"}"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "{\"version\":1,\"editorId\":\"canvas\",\"baseHash\":\"" + kBase +
                        "\",\"snapshot\":\"{\\\"a\\\":\\\"\\\\n\\\"}\"}");
  // Any JSON value will do as a snapshot, not just an object.
  for (const std::string snapshot : {"\"text\"", "12", "null", "[]"}) {
    EXPECT_TRUE(versions::encode(record(snapshot))) << snapshot;
  }
  auto v2 = record("{}");
  v2.version = 2;
  auto upper = record("{}");
  upper.base_hash = "sha256:" + std::string(64, 'C');
  // In order: another version, an upper-case digest, an unknown editor, text that is not JSON,
  // JSON with text after it, and an empty snapshot.
  const versions::FileEditorRecovery refused[] = {
      v2, upper, record("{}", "table"), record("abc"), record("{\"a\":1} x"), record("")};
  for (const auto& r : refused) {
    auto out = versions::encode(r);
    ASSERT_FALSE(out) << r.snapshot;
    EXPECT_EQ(out.error().message(), versions::kInconsistent);
  }
  // A snapshot at the limit passes its own check; its encoding does not.
  auto big =
      versions::encode(record("\"" + std::string(versions::kRecoveryBudget - 2, 'a') + "\""));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code(), StoreErrorCode::TooLarge);
  EXPECT_EQ(big.error().message(), versions::kRecoveryOverBudget);
  // Both arguments become parts of a path, so each is checked before one is built.
  EXPECT_FALSE(versions::directory("not-a-uuid", "canvas"));
  EXPECT_FALSE(versions::directory(kId, "../x"));
}

TEST_F(Recovery, PreserveReadDismissAndNoPileOfCopies) {
  auto none = store->read_file_editor_recovery(kId, "canvas");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // With nothing stored there is nothing to lose, so dismissing succeeds whatever reference is
  // given.
  EXPECT_TRUE(store->dismiss_file_editor_recovery(kId, "canvas", "sha256:x"));

  auto first = store->preserve_file_editor_recovery(kId, record("{\"n\":1}"));
  ASSERT_TRUE(first) << first.error().to_json_text();
  auto again = store->preserve_file_editor_recovery(kId, record("{\"n\":1}"));
  ASSERT_TRUE(again);
  // The reference is the hash of the stored bytes, so preserving the same state twice gives the
  // same reference and adds no file.
  EXPECT_EQ(again->recovery_ref, first->recovery_ref);
  const std::string copy = first->recovery_ref.substr(7) + ".json";
  EXPECT_EQ(names_in(folder()), (std::set<std::string>{"latest.json", copy}));
  EXPECT_EQ(content_hash(read_file(folder() + "/latest.json")), first->recovery_ref);

  // Many distinct preserves keep one copy: the one latest.json names.
  std::string ref;
  for (int i = 2; i < 6; ++i) {
    auto next =
        store->preserve_file_editor_recovery(kId, record("{\"n\":" + std::to_string(i) + "}"));
    ASSERT_TRUE(next);
    ref = next->recovery_ref;
  }
  EXPECT_EQ(names_in(folder()), (std::set<std::string>{"latest.json", ref.substr(7) + ".json"}));
  auto read = store->read_file_editor_recovery(kId, "canvas");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->recovery_ref, ref);
  EXPECT_EQ((*read)->state, record("{\"n\":5}"));

  // Dismissing needs the reference of the latest record. A caller holding an older one has not
  // seen the newer snapshot, which is therefore kept.
  auto stale = store->dismiss_file_editor_recovery(kId, "canvas", first->recovery_ref);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), versions::kNewerRetained);
  EXPECT_EQ(stale.error().code(), StoreErrorCode::IdentityConflict);
  EXPECT_TRUE(*store->read_file_editor_recovery(kId, "canvas"));
  ASSERT_TRUE(store->dismiss_file_editor_recovery(kId, "canvas", ref));
  EXPECT_FALSE(*store->read_file_editor_recovery(kId, "canvas"));
  // Dismissing removes the copy as well as latest.json.
  EXPECT_TRUE(names_in(folder()).empty());
}

// The stored bytes must equal what encoding their record would produce; merely parsing to the
// right fields is not enough.
TEST_F(Recovery, LatestFilesThatAreNotCanonicalRecords) {
  auto kept = store->preserve_file_editor_recovery(kId, record("{}"));
  ASSERT_TRUE(kept);
  const std::string latest = folder() + "/latest.json";
  const std::string good = read_file(latest);
  const std::string reordered =
      "{\"editorId\":\"canvas\",\"version\":1,\"baseHash\":\"" + kBase + "\",\"snapshot\":\"{}\"}";
  // A trailing space, reordered fields, an extra field and a truncated text. The first three are
  // valid JSON with correct values and are refused all the same.
  for (const std::string& bytes :
       {good + " ", reordered, good.substr(0, good.size() - 1) + ",\"x\":1}", std::string("{")}) {
    write_file(latest, bytes);
    auto read = store->read_file_editor_recovery(kId, "canvas");
    ASSERT_FALSE(read) << bytes;
    EXPECT_EQ(read.error().message(), versions::kInconsistent);
  }
  // Another editor's record placed by hand.
  fs::create_directories(folder("sheet"));
  // The bytes are canonical, but the editor they name is canvas while the folder is that of sheet.
  write_file(folder("sheet") + "/latest.json", good);
  EXPECT_FALSE(store->read_file_editor_recovery(kId, "sheet"));

  fs::remove(latest);
  // A link in place of the file is an error, not an absent record.
  fs::create_symlink(dir / "elsewhere.json", latest);
  EXPECT_FALSE(store->read_file_editor_recovery(kId, "canvas"));
  fs::remove(latest);
  fs::create_directory(latest);
  // A directory under that name is likewise reported as inconsistent, so a caller does not
  // conclude that nothing was preserved.
  auto directory = store->read_file_editor_recovery(kId, "canvas");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), versions::kInconsistent);
}

}  // namespace
}  // namespace ostrel::kb
