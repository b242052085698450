// The vault's services for reader files, called directly over real vaults:
// which vault a path lies in, the vault path text, and the rename through
// the vault's store with its refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "apps/desktop/extension/runtime_bridge.hpp"
#include "apps/desktop/knowledge/knowledge_vault_bridge.hpp"
#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/reader/reader_vault_files.hpp"
#include "apps/desktop/tests/headless_assembly.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "contexts/reader/tests/reader_test_support.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
using reader::testing::make_pdf;
using reader::testing::TempDir;
using reader::testing::write_file;

// Each test gets its own temporary folder and headless app. Both bridges come out of that one
// app's state, so a snapshot taken through the reader can be handed to a rename through the
// vaults.
class ReaderVaultFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<HeadlessAssembly>(build_headless());
    vaults_ = (*app_)->state().try_get<knowledge::KnowledgeVaultBridge>();
    reader_ = (*app_)->state().try_get<ReaderBridge>();
    // A fatal failure here makes gtest skip the test body, so the tests use both pointers without
    // checking them again.
    ASSERT_TRUE(vaults_ && reader_);
  }
  // The snapshot the reader takes of a file it has registered.
  kb::FileIdentitySnapshot snapshot_of(const fs::path& file) {
    // EXPECT is used because ASSERT needs a function returning void. A file that does not resolve
    // gives an empty snapshot, with the failure already recorded.
    auto record = reader_->store().resolve_pdf(file);
    EXPECT_TRUE(record);
    if (!record) return {};
    auto key = reader_->store().file_platform_key(record->stable_id);
    EXPECT_TRUE(key);
    return {key.value_or(""), record->content_digest, record->byte_size, record->modified_ms};
  }
  // Lists one folder through the vault's store and returns the id of the first node with that name
  // and an object reference. A failed listing, an absent name or a node without a reference all
  // give an empty string, so a caller must rule that out before comparing ids.
  std::string vault_id_of(const std::string& recent_id, const std::string& folder,
                          const std::string& name) {
    auto listed = vaults_->with_store(
        recent_id, [&](kb::DocumentStore& store) { return store.list(std::string_view(folder)); });
    if (!listed) return {};
    for (const auto& node : *listed)
      if (node.name == name && node.object_ref) return node.object_ref->stable_id;
    return {};
  }

  // Declared first and so destroyed last: the bridges and the app are released before the folder
  // object they worked under.
  TempDir dir_;
  std::unique_ptr<HeadlessAssembly> app_;
  std::shared_ptr<knowledge::KnowledgeVaultBridge> vaults_;
  std::shared_ptr<ReaderBridge> reader_;
};

TEST_F(ReaderVaultFiles, APathLiesInTheDeepestVaultAndNeverThroughALink) {
  const auto outer = dir_ / "Outer";
  const auto inner = outer / "projects" / "Inner";
  fs::create_directories(inner / "papers");
  fs::create_directories(dir_ / "elsewhere");
  write_file(inner / "papers" / "a.pdf", make_pdf("a"));
  write_file(outer / "top.pdf", make_pdf("top"));
  write_file(dir_ / "elsewhere" / "b.pdf", make_pdf("b"));
  // The link's own path is inside Outer while its target is outside both vaults.
  fs::create_symlink(dir_ / "elsewhere" / "b.pdf", outer / "linked.pdf");
  auto outer_entry = vaults_->register_vault(outer);
  auto inner_entry = vaults_->register_vault(inner);
  ASSERT_TRUE(outer_entry && inner_entry);

  // This file is below both roots. Measured from Outer it would be projects/Inner/papers/a.pdf;
  // the expected papers/a.pdf shows that Inner was chosen.
  auto deep = reader_file_location(*vaults_, inner / "papers" / "a.pdf");
  ASSERT_TRUE(deep && *deep);
  EXPECT_EQ(**deep, (ReaderVaultLocation{inner_entry->recent_id, "papers/a.pdf"}));
  auto top = reader_file_location(*vaults_, outer / "top.pdf");
  ASSERT_TRUE(top && *top);
  EXPECT_EQ(**top, (ReaderVaultLocation{outer_entry->recent_id, "top.pdf"}));
  // A path in no vault is a successful call with an empty result, unlike the link below, which is
  // an error. Callers have to test both levels.
  auto outside = reader_file_location(*vaults_, dir_ / "elsewhere" / "b.pdf");
  ASSERT_TRUE(outside);
  EXPECT_FALSE(*outside);
  auto linked = reader_file_location(*vaults_, outer / "linked.pdf");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "reader_scope_denied");

  EXPECT_EQ(reader_relative_path(*vaults_, **deep).value(),
            inner_entry->display_name + "/papers/a.pdf");
  // One location has an unknown vault id. The other climbs out of its vault: from Inner,
  // ../top.pdf means Outer/projects/top.pdf, which is refused although it would still be inside
  // Outer.
  for (const auto& bad : {ReaderVaultLocation{"no-such-vault", "papers/a.pdf"},
                          ReaderVaultLocation{inner_entry->recent_id, "../top.pdf"}}) {
    auto text = reader_relative_path(*vaults_, bad);
    ASSERT_FALSE(text) << bad.rel_path;
    EXPECT_EQ(text.error(), "reader_scope_denied");
  }
}

TEST_F(ReaderVaultFiles, RenameKeepsTheIdentityAndRefusesTakenNamesAndChangedFiles) {
  const auto root = dir_ / "Notes";
  fs::create_directories(root / "papers");
  write_file(root / "papers" / "paper.pdf", make_pdf("paper"));
  write_file(root / "papers" / "taken.pdf", make_pdf("taken"));
  auto entry = vaults_->register_vault(root);
  ASSERT_TRUE(entry);
  // Taken before any rename as the baseline for the last identity check. It must not be empty, or
  // two failed lookups would compare equal there.
  const std::string id = vault_id_of(entry->recent_id, "papers", "paper.pdf");
  ASSERT_FALSE(id.empty());
  const ReaderVaultLocation at{entry->recent_id, "papers/paper.pdf"};
  const auto seen = snapshot_of(root / "papers" / "paper.pdf");

  auto taken = reader_rename_file(*vaults_, at, "taken.pdf", seen);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "reader_name_conflict");
  // The refusal must also leave the file that holds the name untouched.
  EXPECT_EQ(reader::testing::read_file(root / "papers" / "taken.pdf"), make_pdf("taken"));

  // Written again behind the reader's back: the snapshot no longer holds.
  write_file(root / "papers" / "paper.pdf", make_pdf("paper, revised"));
  // No file is called essay.pdf yet, so a name conflict cannot explain this refusal.
  auto changed = reader_rename_file(*vaults_, at, "essay.pdf", seen);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "reader_file_changed");
  EXPECT_FALSE(fs::exists(root / "papers" / "essay.pdf"));

  // Resolving the file again picks up the revised content, and the same rename then goes through.
  const auto fresh = snapshot_of(root / "papers" / "paper.pdf");
  ASSERT_TRUE(reader_rename_file(*vaults_, at, "essay.pdf", fresh));
  EXPECT_FALSE(fs::exists(root / "papers" / "paper.pdf"));
  EXPECT_EQ(reader::testing::read_file(root / "papers" / "essay.pdf"), make_pdf("paper, revised"));
  EXPECT_EQ(vault_id_of(entry->recent_id, "papers", "essay.pdf"), id);

  // The location still says papers/paper.pdf, which the rename has just vacated.
  auto gone = reader_rename_file(*vaults_, at, "again.pdf", fresh);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "reader_identity_missing");
  auto unknown =
      reader_rename_file(*vaults_, {"no-such-vault", "papers/essay.pdf"}, "x.pdf", fresh);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "reader_file_unavailable");
}

}  // namespace
}  // namespace ostrel::desktop
