// Duplicate of documents and folders: copy names, budgets, links and
// special files, fresh identities, attachment owners and properties.
#include <sys/stat.h>

#include <fstream>

#include "contexts/knowledge-base/properties/property_manifest.hpp"
#include "contexts/knowledge-base/store/duplicate.hpp"
#include "contexts/knowledge-base/tests/structure_test_support.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb {
namespace {

using namespace ostrel::kb::testing;
namespace fs = std::filesystem;

using Duplicate = StructureTest;

// The mark goes before the last extension alone, so archive.tar.gz becomes archive.tar（副本）.gz. A
// name whose one dot leads it, such as .env, counts as having no extension and gets the mark at
// its end.
TEST(CopyName, TheFirstFreeCandidateWins) {
  TempDir dir;
  auto scope = bind_or_die(dir.path());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Notes.md", "Notes（副本）.md"}, {"archive.tar.gz", "archive.tar（副本）.gz"},
      {".env", ".env（副本）"},         {"Q3.plans", "Q3（副本）.plans"},
      {"plain", "plain（副本）"},
  };
  for (const auto& [leaf, copy] : cases) EXPECT_EQ(next_copy_name(scope.root(), leaf, ""), copy);
  // The plain mark is tried first and numbering then starts at 2. With the unnumbered name held by
  // a file and number 2 by a folder, the next free name is number 3.
  write_file(dir / "Notes（副本）.md", "");
  fs::create_directories(dir / "Notes（副本 2）.md");  // a folder takes the name too
  EXPECT_EQ(next_copy_name(scope.root(), "Notes.md", ""), "Notes（副本 3）.md");
}

TEST_F(Duplicate, ADocumentCopyGetsANewIdentityItsHintAndTheSourceProperties) {
  const auto id = create("n/Notes.md", "text");
  // Occupying the first candidate makes the store go on to number 2, which the receipt, the file
  // and the identity lookup below must agree on.
  write_file(dir_ / "n/Notes（副本）.md", "taken");
  auto manifest = properties::manifest_at(store_->scope(), properties::kManifestFile,
                                          properties::kVaultScopeName);
  ASSERT_TRUE(manifest);
  // The source must have a properties entry before the copy. Without it, the check on the copy's
  // entry further down would say nothing about properties being carried over.
  ASSERT_TRUE(manifest->manifest.documents.contains(id));
  auto receipt = store_->duplicate_document(id);
  ASSERT_TRUE(receipt) << receipt.error().to_json_text();
  EXPECT_EQ(receipt->source_rel_path, "n/Notes.md");
  EXPECT_EQ(receipt->rel_path, "n/Notes（副本 2）.md");
  ASSERT_TRUE(receipt->object_ref);
  EXPECT_NE(receipt->object_ref->stable_id, id);
  EXPECT_TRUE(receipt->object_ref->revision_hint);
  EXPECT_EQ(read_file(dir_ / "n/Notes（副本 2）.md"), "text");
  EXPECT_EQ(path_of(receipt->object_ref->stable_id), "n/Notes（副本 2）.md");
  EXPECT_EQ(path_of(id), "n/Notes.md");
  // Read again, since the manifest above was loaded before the copy existed.
  auto after = properties::manifest_at(store_->scope(), properties::kManifestFile,
                                       properties::kVaultScopeName);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->manifest.documents.contains(receipt->object_ref->stable_id));
  const auto json = receipt->to_json();
  // Sorted keys would put objectRef ahead of outcome, so this holds only while the JSON keeps its
  // insertion order.
  EXPECT_EQ(json.begin().key(), "outcome");
  EXPECT_EQ(json["outcome"], "duplicated");
}

TEST_F(Duplicate, ADocumentOverTheReadBudgetIsRefusedAndNothingIsCreated) {
  const auto id = create("big.md", "x");
  {
    // The note is created small and then grown behind the store's back to kTextBudget + 1 bytes,
    // one over the budget. The inner block closes the stream, which flushes the bytes before the
    // copy is tried.
    std::ofstream out(dir_ / "big.md", std::ios::binary | std::ios::app);
    out << std::string(kTextBudget, 'y');
  }
  auto refused = store_->duplicate_document(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the document is larger than the read budget");
  EXPECT_FALSE(exists("big（副本）.md"));
}

TEST_F(Duplicate, AFolderCopyGivesTrackedDocumentsNewIdentitiesAndCopiesLinksAsLinks) {
  const auto one = create("f/one.md", "1");
  const auto two = create("f/sub/two.md", "2");
  write_file(dir_ / "f/untracked.txt", "u");
  // The link dangles on purpose: a copy that followed it would find nothing to read. Its target
  // must come out character for character, not resolved or rewritten for the new folder.
  fs::create_symlink("../elsewhere/missing", dir_ / "f/link");
  auto receipt = store_->duplicate_folder("f");
  ASSERT_TRUE(receipt) << receipt.error().to_json_text();
  EXPECT_EQ(receipt->rel_path, "f（副本）");
  // A folder copy covers several documents, so the receipt names no single identity and writes
  // null.
  EXPECT_TRUE(receipt->to_json()["objectRef"].is_null());
  EXPECT_EQ(fs::read_symlink(dir_ / "f（副本）/link"), "../elsewhere/missing");
  EXPECT_EQ(read_file(dir_ / "f（副本）/sub/two.md"), "2");
  EXPECT_EQ(read_file(dir_ / "f（副本）/untracked.txt"), "u");
  reopen();
  // The originals must still hold their identities after the reopen, so the copy added entries and
  // did not move the old ones.
  EXPECT_EQ(path_of(one), "f/one.md");
  EXPECT_EQ(path_of(two), "f/sub/two.md");
  auto listed =
      store_->list_unobserved(std::string_view("f（副本）"), [](std::string_view) { return true; });
  ASSERT_TRUE(listed);
  // The copies were given identities; observing them finds those, new ones.
  auto observed =
      store_->observe_paths(std::vector<std::string>{"f（副本）/one.md", "f（副本）/sub/two.md"});
  ASSERT_TRUE(observed);
  EXPECT_NE((*observed)[0].stable_id, one);
  EXPECT_NE((*observed)[1].stable_id, two);
  EXPECT_EQ(path_of((*observed)[0].stable_id), "f（副本）/one.md");
}

TEST_F(Duplicate, SpecialFilesAndUnreadableLinksStopTheCopyAndLeaveItsPart) {
  mkdir("p");
  write_file(dir_ / "p/a.txt", "a");
  ASSERT_EQ(::mkfifo((dir_ / "p/z-pipe").c_str(), 0600), 0);
  auto fifo = store_->duplicate_folder("p");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "a fifo, socket or device node cannot be duplicated");
  // The error names the offending source entry relative to the vault, not the copy's path.
  EXPECT_EQ(fifo.error().path(), std::optional<std::string>("p/z-pipe"));
  EXPECT_TRUE(exists("p（副本）"));  // the partial copy stays
  mkdir("l");
  // Making this link succeeds, as its target need not exist. The refusal comes later, when the
  // copy reads the 1,024-character target back.
  fs::create_symlink(std::string(1024, 'x'), dir_ / "l/long");
  auto link = store_->duplicate_folder("l");
  ASSERT_FALSE(link);
  EXPECT_EQ(code_of(link.error()), "read-failed");
  EXPECT_EQ(link.error().message(), "cannot read the symlink to copy it");
}

}  // namespace
}  // namespace ostrel::kb
