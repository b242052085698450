// The vault side of document tasks: a Markdown file derived into a vault
// takes its identity and first revision draft once, and only a file that
// really lies inside the vault root does.
#include "apps/desktop/knowledge/tabra_sources.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/reader/tests/reader_test_support.hpp"
#include "platform/core/digest.hpp"

namespace ostrel::desktop::knowledge {
namespace {

namespace fs = std::filesystem;

std::string code_of(const auto& result) { return result ? std::string("ok") : result.error(); }

// Gives each test a fresh vault in a folder named Notes, with the application's data and home
// folders beside it and not inside. The paths are built from dir_, so dir_ must stay the first
// member.
class DerivedMarkdownRevision : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_ / "data");
    fs::create_directories(base_ / "home");
    fs::create_directories(root_ / "sub");
    vaults_ = OpenVaults::create(base_ / "data", base_ / "home");
    auto entry = vaults_->register_vault(root_);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // recent_id_.
    ASSERT_TRUE(entry) << entry.error().code_text();
    recent_id_ = entry->recent_id;
  }

  static void write(const fs::path& path, const std::string& text) {
    // Creates missing parent folders, so a test can also write outside the vault root.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A valid draft of `text` whose edited side is `edited`, no anchors
  // when the two agree.
  static kb::versions::RevisionDraft draft_of(const std::string& text, const std::string& edited) {
    kb::versions::RevisionDraft draft;
    draft.version = 1;
    draft.mode = kb::versions::DocumentMode::Suggest;
    draft.baseline = text;
    draft.draft = edited;
    draft.base_hash = core::content_hash(text);
    // Makes the list present but empty, which differs from leaving the optional unset. Drafts
    // without edits keep it that way.
    draft.revision_anchors.emplace();
    // One anchor covers the whole of both texts: from "# b\n" to "# c\n" it runs from 0 to 4 on
    // each side.
    if (text != edited)
      draft.revision_anchors->push_back(
          {"s1", 0, text.size(), 0, edited.size(), std::string("2026-12-17T10:00:00.000Z")});
    return draft;
  }
  TabraResult<std::string> initialize(const fs::path& path,
                                      const kb::versions::RevisionDraft& draft) {
    return initialize_derived_markdown_revision(*vaults_, recent_id_, path, draft);
  }

  reader::testing::TempDir dir_;
  fs::path base_ = dir_.path();
  fs::path root_ = base_ / "Notes";
  std::shared_ptr<OpenVaults> vaults_;
  std::string recent_id_;
};

TEST_F(DerivedMarkdownRevision, TheFirstDraftIsInstalledOnceAndARepeatIsHarmless) {
  write(root_ / "sub" / "Copy.md", "# b\n");
  const auto draft = draft_of("# b\n", "# c\n");
  const auto first = initialize(root_ / "sub" / "Copy.md", draft);
  ASSERT_TRUE(first) << first.error();
  const auto again = initialize(root_ / "sub" / "Copy.md", draft);
  ASSERT_TRUE(again) << again.error();
  // The repeat must return the id given the first time, not create a second document for the same
  // file.
  EXPECT_EQ(*again, *first);
  const auto stored = tabra_revision_draft(*vaults_, recent_id_, *first);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->state, draft);
  // The id is the vault document's own: its version token reads the draft.
  const auto version = context_tabra_version(*vaults_, recent_id_, *first);
  ASSERT_TRUE(version) << version.error();
  EXPECT_NE(version->find(":revision:" + (*stored)->token), std::string::npos);

  // The baseline is the same but the edited text differs, so this is not a repeat. It must be
  // refused, and the first draft must survive unchanged.
  EXPECT_EQ(code_of(initialize(root_ / "sub" / "Copy.md", draft_of("# b\n", "# d\n"))),
            "revision_draft_conflict");
  const auto kept = tabra_revision_draft(*vaults_, recent_id_, *first);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->state, draft);
}

TEST_F(DerivedMarkdownRevision, OnlyAFileInsideTheVaultRootByItsOwnPathTakesADraft) {
  write(root_ / "a.md", "# a\n");
  // "Notes2" begins with "Notes", so comparing the paths as plain strings would take this file for
  // one inside the root.
  write(base_ / "Notes2" / "a.md", "# a\n");
  write(base_ / "elsewhere" / "a.md", "# a\n");
  // Both links lead to places inside the vault, so they are refused for the way the path is
  // written, not for where it ends.
  fs::create_symlink(root_ / "a.md", root_ / "link.md");
  fs::create_directory_symlink(root_ / "sub", root_ / "linked");
  write(root_ / "sub" / "b.md", "# a\n");
  // Every file written here holds "# a\n", so this draft fits all of them and a refusal cannot
  // come from its content.
  const auto draft = draft_of("# a\n", "# a\n");
  // Two codes are told apart: scope_denied for a path that is not a plain one below the root, and
  // source_unavailable when the file or the vault does not exist. The ".." case names the same
  // a.md that the first case accepts.
  struct Case {
    const char* name;
    fs::path path;
    std::string recent_id;
    std::string expected;
  } cases[] = {
      {"inside", root_ / "a.md", recent_id_, "ok"},
      {"a sibling folder sharing the root's name as a prefix", base_ / "Notes2" / "a.md",
       recent_id_, "scope_denied"},
      {"outside the root", base_ / "elsewhere" / "a.md", recent_id_, "scope_denied"},
      {"through ..", root_ / "sub" / ".." / "a.md", recent_id_, "scope_denied"},
      {"a symbolic link to a note", root_ / "link.md", recent_id_, "scope_denied"},
      {"through a linked folder", root_ / "linked" / "b.md", recent_id_, "scope_denied"},
      {"a relative path", fs::path("Notes") / "a.md", recent_id_, "scope_denied"},
      {"the root itself", root_, recent_id_, "scope_denied"},
      {"a missing file", root_ / "gone.md", recent_id_, "source_unavailable"},
      {"an unknown vault", root_ / "a.md", "no-such-vault", "source_unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(initialize_derived_markdown_revision(*vaults_, c.recent_id, c.path, draft)),
              c.expected)
        << c.name;
  }
  // Only the file inside took a draft.
  std::size_t drafts = 0;
  // Counts the drafts stored on disk, so a refused case that wrote one anyway would still be
  // caught.
  for (const auto& entry : fs::directory_iterator(root_ / ".ostrel/editor/revisions/by-id"))
    if (entry.path().extension() == ".json") ++drafts;
  EXPECT_EQ(drafts, 1u);
}

}  // namespace
}  // namespace ostrel::desktop::knowledge
