// What a crashed writer leaves: swept when the vault is opened, never
// listed, never given an identity.
#include "contexts/knowledge-base/vault_fs/temporary_sweep.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/fd_read.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/versions/revision_draft.hpp"

namespace ostrel::kb {
namespace {

using testing::TempDir;
using testing::write_file;

// A pid that ran and was reaped, so no process holds it.
pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(TemporaryNames, EveryFormOfTheWritersIsKnown) {
  struct Case {
    std::string name;
    bool temporary;
  };
  const std::vector<Case> cases = {
      {".n.md.ostrel-wtmp-16140-5", true},
      {".objectref-registry.json.ostrel-itmp-16140-2", true},
      {".ostrel-rollback-16140-3", true},
      {"n.md", false},
      {".n.md", false},
      {".n.md.ostrel-wtmp-x-5", false},
      {".n.md.ostrel-itmp-16140-", false},
      {"ostrel-wtmp-1-2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_temporary_name(c.name), c.temporary) << c.name;
  EXPECT_EQ(registry_temporary_pid(".r.json.ostrel-itmp-42-7"), std::optional<pid_t>(42));
  EXPECT_FALSE(registry_temporary_pid(".n.md.ostrel-wtmp-42-7"));
}

TEST(TemporarySweep, OpeningAVaultRemovesWhatDeadWritersLeft) {
  TempDir dir;
  std::filesystem::create_directories(dir / "deep/er");
  std::filesystem::create_directories(dir / ".ostrel");
  write_file(dir / "deep/er/n.md", "note");
  const pid_t dead = dead_pid();
  const std::string self = std::to_string(::getpid());
  const std::string of_dead_note = "deep/er/.n.md.ostrel-wtmp-" + std::to_string(dead) + "-5";
  const std::string of_dead_registry =
      ".ostrel/.objectref-registry.json.ostrel-itmp-" + std::to_string(dead) + "-1";
  // This process's pid: one of its own names, and one it never issued (a
  // dead writer's that had the same pid).
  const std::string of_live =
      "deep/er/.n.md.ostrel-wtmp-" + self + "-" + std::to_string(next_write_sequence());
  const std::string of_dead_self =
      "deep/er/.n.md.ostrel-wtmp-" + self + "-" + std::to_string(next_write_sequence() + 1);
  for (const auto& rel : {of_dead_note, of_dead_registry, of_live, of_dead_self})
    write_file(dir / rel, "t");

  auto opened = DocumentStore::open(dir.path());
  ASSERT_TRUE(opened) << opened.error().to_json_text();
  auto store = std::move(*opened);
  EXPECT_FALSE(std::filesystem::exists(dir / of_dead_note));
  EXPECT_FALSE(std::filesystem::exists(dir / of_dead_registry));
  EXPECT_FALSE(std::filesystem::exists(dir / of_dead_self));
  EXPECT_TRUE(std::filesystem::exists(dir / of_live));
  EXPECT_EQ(testing::read_file(dir / "deep/er/n.md"), "note");

  // A live writer's file stays on disk and is still no document.
  store->set_show_hidden(true);
  auto listed = store->list(std::string_view("deep/er"));
  ASSERT_TRUE(listed) << listed.error().to_json_text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "n.md");
  auto observed = store->observe_paths(std::vector<std::string>{of_live});
  ASSERT_FALSE(observed);
  EXPECT_EQ(code_text(observed.error().code()), "protected");
  EXPECT_EQ(observed.error().path(), std::optional<std::string>(of_live));
}

TEST(TemporarySweep, StopsAtItsFolderLimit) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a/b");
  const std::string dead = std::to_string(dead_pid());
  write_file(dir / (".r.md.ostrel-wtmp-" + dead + "-1"), "t");
  write_file(dir / ("a/b/.s.md.ostrel-wtmp-" + dead + "-2"), "t");
  auto scope = *VaultScope::bind(dir.path());
  EXPECT_EQ(sweep_dead_temporaries(scope, 1), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir / ("a/b/.s.md.ostrel-wtmp-" + dead + "-2")));
  EXPECT_EQ(sweep_dead_temporaries(scope), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / ("a/b/.s.md.ostrel-wtmp-" + dead + "-2")));
}

// Many folders at each depth, each with a dead writer's file beside a note:
// every one is reached, none is counted twice, and the limit holds mid-depth.
TEST(TemporarySweep, ReachesEveryFolderOfAWideTree) {
  TempDir dir;
  const std::string dead = std::to_string(dead_pid());
  std::vector<std::string> folders{""};
  for (std::size_t depth = 0, begin = 0; depth < 2; ++depth) {
    const std::size_t end = folders.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (int c = 0; c < 9; ++c) {
        const std::string name = "f" + std::to_string(c);
        folders.push_back(folders[i].empty() ? name : folders[i] + "/" + name);
      }
    }
    begin = end;
  }
  const std::string temporary = ".n.md.ostrel-wtmp-" + dead + "-1";
  const auto at = [&](const std::string& rel, const std::string& leaf) {
    return (std::filesystem::path(dir.path()) / rel / leaf).string();
  };
  for (const auto& rel : folders) {
    std::filesystem::create_directories(at(rel, ""));
    write_file(at(rel, "n.md"), "note");
    write_file(at(rel, temporary), "t");
  }
  auto scope = *VaultScope::bind(dir.path());
  EXPECT_EQ(sweep_dead_temporaries(scope, 4), 4u);
  EXPECT_FALSE(std::filesystem::exists(at("", temporary)));
  EXPECT_EQ(sweep_dead_temporaries(scope), folders.size() - 4);
  for (const auto& rel : folders) {
    EXPECT_FALSE(std::filesystem::exists(at(rel, temporary))) << rel;
    EXPECT_EQ(testing::read_file(at(rel, "n.md")), "note") << rel;
  }
}

std::vector<std::string> names_in(std::string_view names) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = names.find('\0', at);
    out.emplace_back(names.substr(at, end - at));
    at = end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The names a sweep read of a folder it removed nothing from are taken
// once, and only while the folder has the status it had then and had
// settled before the sweep began; anything else is read afresh.
TEST(TemporarySweep, TheNamesReadAreTakenOnceForAFolderAsItWasThen) {
  TempDir dir;
  std::filesystem::create_directories(dir / "sub");
  std::filesystem::create_directories(dir / "dead");
  write_file(dir / "a.md", "a");
  write_file(dir / "sub/b.md", "b");
  write_file(dir / "sub/c.md", "c");
  write_file(dir / "dead/n.md", "n");
  write_file(dir / ("dead/.n.md.ostrel-wtmp-" + std::to_string(dead_pid()) + "-1"), "t");
  auto scope = *VaultScope::bind(dir.path());
  // The sweep as if it had begun well after the folders last changed.
  const auto swept = [&] {
    SweptListings kept;
    sweep_dead_temporaries(scope, kSweepFolderLimit, &kept);
    kept.taken_ns += 10 * kSweptSettleNs;
    return kept;
  };
  const auto open = [&](std::string_view rel) { return *scope.descend_to_dir(rel); };

  SweptListings kept = swept();
  EXPECT_EQ(kept.folders.count("dead"), 0u);
  auto names = take_swept_names(kept, "sub", open("sub"));
  ASSERT_TRUE(names);
  EXPECT_EQ(names_in(*names), (std::vector<std::string>{"b.md", "c.md"}));
  EXPECT_FALSE(take_swept_names(kept, "sub", open("sub")));
  names = take_swept_names(kept, "", open(""));
  ASSERT_TRUE(names);
  EXPECT_EQ(names_in(*names), (std::vector<std::string>{"a.md", "dead", "sub"}));

  // Not settled when the sweep began.
  kept = swept();
  kept.taken_ns -= 10 * kSweptSettleNs;
  EXPECT_FALSE(take_swept_names(kept, "sub", open("sub")));

  // Changed since: a note added, a note removed, another folder at the path.
  kept = swept();
  write_file(dir / "sub/d.md", "d");
  EXPECT_FALSE(take_swept_names(kept, "sub", open("sub")));
  kept = swept();
  std::filesystem::remove(dir / "sub/d.md");
  EXPECT_FALSE(take_swept_names(kept, "sub", open("sub")));
  kept = swept();
  std::filesystem::rename(dir / "sub", dir / "old");
  std::filesystem::create_directories(dir / "sub");
  EXPECT_FALSE(take_swept_names(kept, "sub", open("sub")));
  EXPECT_FALSE(take_swept_names(kept, "old", open("old")));
}

// Names read before list as the folder read now does, each with its status
// now; a name gone since is passed over, and the row limit holds.
TEST(TemporarySweep, NamesReadBeforeListAsTheFolderReadNow) {
  TempDir dir;
  std::filesystem::create_directories(dir / "f/inner");
  write_file(dir / "f/a.md", "a");
  write_file(dir / "f/b.md", "bb");
  auto scope = *VaultScope::bind(dir.path());
  SweptListings kept;
  sweep_dead_temporaries(scope, kSweepFolderLimit, &kept);
  ASSERT_EQ(kept.folders.count("f"), 1u);
  const std::string names = kept.folders.at("f").names;
  write_file(dir / "f/a.md", "longer now");
  std::filesystem::remove(dir / "f/b.md");
  auto f = *scope.descend_to_dir("f");
  const auto rows = [](auto&& visit_with) {
    std::vector<std::string> out;
    auto done = visit_with([&](const DirEntryView& row) {
      out.push_back(std::string(row.name) + " " + std::to_string(row.stat.byte_size.value_or(0)) +
                    " " + std::to_string(row.stat.is_dir) + " " + std::to_string(row.stamp.ino));
    });
    EXPECT_TRUE(done);
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto now = rows([&](const DirEntryVisitor& v) { return visit_dir_entries(f, "f", 10, v); });
  const auto before =
      rows([&](const DirEntryVisitor& v) { return visit_named_entries(f, "f", names, 10, v); });
  EXPECT_EQ(before, now);
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].substr(0, 8), "a.md 10 ");
  EXPECT_EQ(names_in(names).size(), 3u);
  auto limited = visit_named_entries(f, "f", names, 1, [](const DirEntryView&) {});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), "the directory has too many entries");
}

// An in-place revision writes the note, its baseline version and its
// revision draft. A writer killed among them leaves temporaries in the
// private area; a later program may run under the same pid. Its writes
// never take those names, and its next open of the vault removes them,
// while a file of the same form outside the private area is not ours and
// stays.
TEST(TemporarySweep, ThePrivateAreasLeftoversOfADeadWriterGoAndItsNamesAreNotRetaken) {
  TempDir dir;
  write_file(dir / "n.md", "note");
  std::string stable_id;
  {
    auto opened = DocumentStore::open(dir.path());
    ASSERT_TRUE(opened) << opened.error().to_json_text();
    auto observed = (*opened)->observe_paths(std::vector<std::string>{"n.md"});
    ASSERT_TRUE(observed && observed->size() == 1u);
    stable_id = observed->front().stable_id;
  }
  const std::string drafts = ".ostrel/editor/revisions/by-id";
  const std::string versions = ".ostrel/versions/" + stable_id;
  const std::string recovery = ".ostrel/file-editor-recovery/" + stable_id + "/canvas";
  const std::string layouts = ".ostrel/editor/table-layout/by-id";
  for (const auto& folder : {drafts, versions, recovery, layouts})
    std::filesystem::create_directories(dir / folder);
  const std::string dead = std::to_string(dead_pid());
  const std::string self = std::to_string(::getpid());
  // A writer that had this process's pid named its files from a counter of
  // its own: the first sequences are the likely ones.
  std::vector<std::string> leftovers;
  for (int seq = 0; seq < 16; ++seq) {
    leftovers.push_back(drafts + "/." + stable_id + ".json.revision-" + self + "-" +
                        std::to_string(seq));
  }
  leftovers.push_back(drafts + "/." + stable_id + ".json.revision-" + dead + "-3");
  leftovers.push_back(versions + "/.1765800000123-0000000000000004-baseline-ab.snapshot.tmp-" +
                      dead + "-4");
  leftovers.push_back(recovery + "/.recovery-" + self + "-2");
  leftovers.push_back(layouts + "/." + stable_id + ".json.layout-" + dead + "-1");
  for (const auto& rel : leftovers) write_file(dir / rel, "torn");
  const std::string not_ours = ".n.md.revision-" + dead + "-1";
  write_file(dir / not_ours, "someone else's");
  const std::string live = drafts + "/." + stable_id + ".json.revision-" + self + "-" +
                           std::to_string(next_write_sequence());
  write_file(dir / live, "a write of this process under way");

  auto opened = DocumentStore::open(dir.path());
  ASSERT_TRUE(opened) << opened.error().to_json_text();
  auto store = std::move(*opened);
  for (const auto& rel : leftovers) EXPECT_FALSE(std::filesystem::exists(dir / rel)) << rel;
  EXPECT_EQ(testing::read_file(dir / not_ours), "someone else's");
  EXPECT_TRUE(std::filesystem::exists(dir / live));

  // Planted again, as if the dead writer had left them after the open: the
  // revision's writes pass beside them.
  for (const auto& rel : leftovers) write_file(dir / rel, "torn");
  const std::string text = "note, revised";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  auto written = store->write_bytes(stable_id, bytes, content_hash(std::string_view("note")));
  ASSERT_TRUE(written) << written.error().to_json_text();
  ASSERT_TRUE(std::holds_alternative<WrittenOutcome>(written->value));
  versions::RevisionDraft draft;
  draft.mode = versions::DocumentMode::Suggest;
  draft.baseline = text;
  draft.draft = text;
  draft.base_hash = content_hash(std::string_view(text));
  draft.revision_anchors.emplace();
  auto saved = store->write_revision_draft(stable_id, draft, std::nullopt);
  ASSERT_TRUE(saved) << saved.error().to_json_text();
  for (const auto& rel : leftovers) EXPECT_EQ(testing::read_file(dir / rel), "torn") << rel;
}

}  // namespace
}  // namespace ostrel::kb
