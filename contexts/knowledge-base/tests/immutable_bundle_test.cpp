// Immutable bundles on a real vault: the rules refuse a bundle whole before
// anything is written, a repeated save writes nothing, and a member that
// exists with other bytes is never overwritten.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "contexts/knowledge-base/capture/immutable_bundle.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"

namespace ostrel::kb {
namespace {

using namespace ostrel::kb::testing;
namespace fs = std::filesystem;
using capture::CraftFile;

// Saves bundles through a DocumentStore opened on a scratch folder, then looks at that folder
// directly with read_file, stat and fs::exists, so that the result on disk is judged and not just
// the returned status. member() builds the CraftFile values and the fixture's save() passes them
// on with a folder name. The tests cover the refusal rules, a repeated save, and a save that meets
// a differing file halfway.
CraftFile member(std::string name, std::string_view bytes) {
  return CraftFile{std::move(name), std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

class ImmutableBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = DocumentStore::open(dir_.path());
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
    // store_ without a check.
    ASSERT_TRUE(opened);
    store_ = std::move(*opened);
  }
  StoreStatus save(std::string_view folder, const std::vector<CraftFile>& members) {
    return capture::save_immutable_bundle(*store_, folder, members);
  }
  TempDir dir_;
  // Declared after dir_, so the store is destroyed before the folder object it was opened on.
  std::unique_ptr<DocumentStore> store_;
};

TEST_F(ImmutableBundle, TheRulesRefuseABundleWholeBeforeAnythingIsWritten) {
  const std::string at_limit(240, 'n');
  const std::string over_limit(241, 'n');
  std::vector<CraftFile> twelve, thirteen;
  // Puts m0 to m11 in twelve and only m12 in thirteen; the insert below then puts the twelve in
  // front, giving m0 to m12.
  for (int i = 0; i < 13; ++i) {
    (i < 12 ? twelve : thirteen).push_back(member("m" + std::to_string(i), "x"));
  }
  thirteen.insert(thirteen.begin(), twelve.begin(), twelve.end());
  // Two members of this size reach the total limit exactly, and one more byte passes it. This
  // needs an even limit: with an odd one the halves would fall one short and "total+1" would still
  // fit.
  const std::string total(capture::kBundleTotalMaxBytes / 2, 'b');
  struct Case {
    std::string folder;
    std::vector<CraftFile> members;
    bool accepted;
  };
  // The folder doubles as the row's label, and accepted rows use different folders so that no save
  // meets another's files. The NUL row gives std::string a length, since the literal would
  // otherwise end at "a". The last row needs a file system that tells "Same" from "same".
  const std::vector<Case> cases = {
      {"twelve", twelve, true},
      {"thirteen", thirteen, false},
      {"none", {}, false},
      {"total", {member("a", total), member("b", total)}, true},
      {"total+1", {member("a", total), member("b", total + "!")}, false},
      {"empty member", {member("a", "")}, false},
      {at_limit, {member(at_limit, "x")}, true},
      {over_limit, {member("a", "x")}, false},
      {"long member", {member(over_limit, "x")}, false},
      {"", {member("a", "x")}, false},
      {"dot", {member(".hidden", "x")}, false},
      {".dot", {member("a", "x")}, false},
      {"colon", {member("a:b", "x")}, false},
      {"slash", {member("a/b", "x")}, false},
      {"back\\slash", {member("a", "x")}, false},
      {"line", {member("a\nb", "x")}, false},
      {"return", {member("a\rb", "x")}, false},
      {"nul", {member(std::string("a\0b", 3), "x")}, false},
      {"twice", {member("same", "x"), member("same", "y")}, false},
      {"case", {member("Same", "x"), member("same", "y")}, true},
  };
  for (const auto& c : cases) {
    auto saved = save(c.folder, c.members);
    EXPECT_EQ(saved.has_value(), c.accepted) << c.folder;
    if (c.accepted) {
      for (const auto& m : c.members)
        EXPECT_EQ(read_file(dir_ / (c.folder + "/" + m.name)), text_of(m.bytes)) << c.folder;
    } else {
      ASSERT_FALSE(saved) << c.folder;
      // The same error, without a path, is expected for every broken rule, so the label is what
      // tells a failing row apart.
      EXPECT_EQ(saved.error(),
                StoreError::make(StoreErrorCode::PathEscape, "invalid immutable bundle"))
          << c.folder;
      // An empty folder name would lead to the vault's own folder, which exists, so it is left out
      // of this check.
      if (!c.folder.empty() && c.folder.find('/') == std::string::npos) {
        EXPECT_FALSE(fs::exists(dir_ / c.folder)) << c.folder;
      }
    }
  }
}

TEST_F(ImmutableBundle, SavingAgainWritesNothingAndEachMemberHasItsIdentity) {
  const std::vector<CraftFile> bundle = {member("index.html", "<p>hi</p>"),
                                         member("data.json", "{}")};
  ASSERT_TRUE(save("Delivery", bundle));
  struct stat before {};
  ASSERT_EQ(::stat((dir_ / "Delivery/index.html").c_str(), &before), 0);
  ASSERT_TRUE(save("Delivery", bundle));
  struct stat after {};
  ASSERT_EQ(::stat((dir_ / "Delivery/index.html").c_str(), &after), 0);
  // Both checks are needed: a file replaced by rename would show another inode, while one
  // rewritten in place would keep its inode but get a new modification time.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  auto listed = store_->list("Delivery");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_NE((*listed)[0].object_ref->stable_id, (*listed)[1].object_ref->stable_id);
  // Other files in the folder are left alone.
  write_file(dir_ / "Delivery/notes.md", "mine");
  ASSERT_TRUE(save("Delivery", bundle));
  EXPECT_EQ(read_file(dir_ / "Delivery/notes.md"), "mine");
}

TEST_F(ImmutableBundle, AMemberWithOtherBytesIsNeverOverwritten) {
  fs::create_directories(dir_ / "Delivery");
  write_file(dir_ / "Delivery/b.txt", "theirs");
  auto saved =
      save("Delivery", {member("a.txt", "one"), member("b.txt", "ours"), member("c.txt", "three")});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(),
            StoreError::with_path(StoreErrorCode::TargetExists,
                                  "saved member differs; refusing overwrite", "Delivery/b.txt"));
  EXPECT_EQ(read_file(dir_ / "Delivery/b.txt"), "theirs");
  // Members are handled in the order given, so a.txt is already written when b.txt is refused, and
  // it stays; c.txt is never reached. Unlike a broken rule, a differing member does not leave the
  // folder untouched.
  EXPECT_EQ(read_file(dir_ / "Delivery/a.txt"), "one");
  EXPECT_FALSE(fs::exists(dir_ / "Delivery/c.txt"));
  // Set right, the same save continues from the members already there.
  write_file(dir_ / "Delivery/b.txt", "ours");
  ASSERT_TRUE(save("Delivery",
                   {member("a.txt", "one"), member("b.txt", "ours"), member("c.txt", "three")}));
  EXPECT_EQ(read_file(dir_ / "Delivery/c.txt"), "three");
  auto verified = capture::verify_bundle_file(*store_, "Delivery/c.txt",
                                              std::vector<std::uint8_t>{'t', 'h', 'r', 'e', 'e'});
  EXPECT_TRUE(verified);
}

}  // namespace
}  // namespace ostrel::kb
