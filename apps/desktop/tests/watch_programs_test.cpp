// Real programs against a watched vault, through the real desktop program:
// each run's "vault:changed" set is checked exactly. Where inotifywait -mr
// on the same run reports something else, the comment says why.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "apps/desktop/tests/live_driver.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::LiveProgram;
using Kinds = std::map<std::string, std::string>;
using namespace std::chrono_literals;

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

int sh(const std::string& script, const fs::path& dir) {
  const std::string line = "cd '" + dir.string() + "' && { " + script + " ; } >/dev/null 2>&1";
  return std::system(line.c_str());
}

Kinds kinds(const std::vector<Json>& changes) {
  Kinds out;
  for (const auto& c : changes) out[c["relPath"].get<std::string>()] = c["changeKind"];
  return out;
}

class WatchPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-watch-programs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    vault_ = root_ / "vault";
    outside_ = root_ / "outside";
    fs::create_directories(root_ / "home");
    fs::create_directories(vault_);
    fs::create_directories(outside_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Starts the program and watches the vault (after `setup` ran in it).
  void watch(const std::string& setup = "true") {
    ASSERT_EQ(sh(setup, vault_), 0) << setup;
    app_ = std::make_unique<LiveProgram>(root_ / "data", root_ / "home");
    app_->send(Json{{"dialogAnswer", {vault_.string()}}});
    auto picked = app_->call("knowledge_pick_vault");
    ASSERT_TRUE(picked.contains("ok")) << picked.dump();
    rid_ = picked["ok"]["recentId"];
    ASSERT_EQ(app_->call("knowledge_vault_watch_start", {{"recentId", rid_}})["ok"], nullptr);
    // Opening the vault wrote its app-private data; none of it is reported.
    EXPECT_TRUE(app_->changes(400ms).empty());
  }

  // Runs the program in the vault and answers the changes it caused, once
  // `enough` holds for them (and whatever follows shortly after).
  using Enough = std::function<bool(const std::vector<Json>&)>;
  std::vector<Json> run(const std::string& script, const Enough& enough) {
    EXPECT_EQ(sh(script, vault_), 0) << script;
    auto changes = app_->changes_until(enough);
    for (const auto& c : changes) EXPECT_EQ(c["recentId"], rid_);
    return changes;
  }
  // Once every path of `expected` has been reported.
  std::vector<Json> run(const std::string& script, const Kinds& expected) {
    return run(script, [expected](const std::vector<Json>& changes) {
      const Kinds seen = kinds(changes);
      for (const auto& [path, kind] : expected)
        if (!seen.contains(path)) return false;
      return true;
    });
  }

  fs::path root_, vault_, outside_;
  std::unique_ptr<LiveProgram> app_;
  std::string rid_;
};

constexpr const char* kVim = "vim -N -u NONE -i NONE -n -es ";
// Vim skips its backup for files under /tmp (`backupskip`); cleared, it
// behaves as for a note in a home folder.
constexpr const char* kVimDefaults = "-c 'set backupskip=' ";

TEST_F(WatchPrograms, EditorsAndSedRewritingANote) {
  watch("echo hello > note.md");
  const std::string bye = kb::content_hash(std::string_view("bye\n"));

  // Default vim: probes the folder with a file "4913", renames the note to
  // "note.md~", writes a new note, deletes the backup. The probe and the
  // backup come and go within the burst: removed. The note's first claim is
  // the rename away, and it exists again: modified.
  const Kinds vim_kinds{{"4913", "removed"}, {"note.md", "modified"}, {"note.md~", "removed"}};
  auto vim = run(std::string(kVim) + kVimDefaults + "-c 's/hello/bye/' -c wq note.md", vim_kinds);
  EXPECT_EQ(kinds(vim), vim_kinds);
  for (const auto& c : vim) {
    if (c["relPath"] == "note.md") {
      EXPECT_EQ(c["observedHash"], bye);
    }
  }

  // backupcopy=yes: the backup is a copy, the note is written in place.
  const Kinds copy_kinds{{"note.md", "modified"}, {"note.md~", "removed"}};
  EXPECT_EQ(kinds(run(std::string(kVim) + kVimDefaults +
                          "-c 'set backupcopy=yes' -c 's/bye/hello/' -c wq note.md",
                      copy_kinds)),
            copy_kinds);

  // sed -i writes "sedXXXXXX" and renames it over the note: the temporary
  // name is reported removed, the note created (its first claim is the
  // arrival by rename).
  auto sed = kinds(run("sed -i s/hello/bye/ note.md", [](const std::vector<Json>& changes) {
    const Kinds seen = kinds(changes);
    return seen.size() >= 2 && seen.contains("note.md");
  }));
  ASSERT_EQ(sed.size(), 2u) << Json(sed).dump();
  EXPECT_EQ(sed["note.md"], "created");
  sed.erase("note.md");
  ASSERT_EQ(sed.size(), 1u);
  EXPECT_EQ(sed.begin()->first.substr(0, 3), "sed");
  EXPECT_EQ(sed.begin()->second, "removed");
}

TEST_F(WatchPrograms, SyncAndVersionControl) {
  write_file(outside_ / "src/note.md", "from source\n");
  write_file(outside_ / "src/new.md", "new\n");
  watch("echo hello > note.md");
  // rsync writes ".name.XXXXXX" and renames it into place; with show-hidden
  // off those names are dropped (inotifywait lists them), and each target's
  // first claim is its arrival: created.
  const Kinds synced{{"new.md", "created"}, {"note.md", "created"}};
  EXPECT_EQ(kinds(run("rsync -a '" + (outside_ / "src").string() + "/' ./", synced)), synced);
  // --inplace writes the existing note itself.
  write_file(outside_ / "src/note.md", "again\n");
  write_file(outside_ / "src/third.md", "third\n");
  const Kinds in_place{{"note.md", "modified"}, {"third.md", "created"}};
  EXPECT_EQ(kinds(run("rsync -a --inplace '" + (outside_ / "src").string() + "/' ./", in_place)),
            in_place);

  // git checkout of another branch: everything under ".git" is hidden.
  ASSERT_EQ(sh("git init -q -b main . && git config user.email t@t && git config user.name t && "
               "mkdir -p sub && echo s > sub/s.md && git add -A && git commit -qm one && "
               "git checkout -qb other && echo two > note.md && git rm -q sub/s.md && "
               "echo b > b.md && git add -A && git commit -qm two && git checkout -q main",
               vault_),
            0);
  // What the set-up's commits and checkouts caused is taken first; they
  // cannot be told from the checkout's, so once its new folder has been
  // reported, a longer quiet time.
  (void)app_->changes_until(
      [](const std::vector<Json>& changes) { return kinds(changes).contains("sub"); }, 2s);
  const Kinds checked_out{
      {"b.md", "created"}, {"note.md", "modified"}, {"sub", "removed"}, {"sub/s.md", "removed"}};
  EXPECT_EQ(kinds(run("git checkout -q other", checked_out)), checked_out);
}

TEST_F(WatchPrograms, ArchivesTreesAndRemovals) {
  write_file(outside_ / "pack/a.md", "a\n");
  write_file(outside_ / "pack/deep/b.md", "b\n");
  ASSERT_EQ(sh("tar -cf ../pack.tar pack", outside_), 0);
  watch();
  // tar -x makes a folder and fills it at once: inotifywait -mr, adding its
  // watch on the new folder late, reports the folders alone; the watcher
  // lists each new folder after watching it, so every file is reported.
  const Kinds unpacked{{"pack", "created"},
                       {"pack/a.md", "created"},
                       {"pack/deep", "created"},
                       {"pack/deep/b.md", "created"}};
  EXPECT_EQ(kinds(run("tar -xf '" + (root_ / "pack.tar").string() + "'", unpacked)), unpacked);
  const Kinds removed{{"pack", "removed"},
                      {"pack/a.md", "removed"},
                      {"pack/deep", "removed"},
                      {"pack/deep/b.md", "removed"}};
  EXPECT_EQ(kinds(run("rm -rf pack", removed)), removed);
}

TEST_F(WatchPrograms, TenThousandFileTreeCopiedAndMoved) {
  Kinds expected{{"big", "created"}};
  for (int d = 0; d < 100; ++d) {
    const std::string dir = "big/d" + std::to_string(d);
    expected[dir] = "created";
    for (int f = 0; f < 100; ++f) {
      const std::string rel = dir + "/f" + std::to_string(f) + ".md";
      write_file(outside_ / rel, rel);
      expected[rel] = "created";
    }
  }
  watch();
  auto copied = run("cp -r '" + (outside_ / "big").string() + "' ./big", expected);
  // No event lost: every path is first reported created, and a file's last
  // report carries its bytes. A file whose writes straddle the end of a
  // burst (bursts are cut after at most 500 ms under churn) may be reported
  // again, but only as modified.
  Kinds first;
  std::map<std::string, Json> last;
  for (const auto& c : copied) {
    const std::string rel = c["relPath"];
    if (first.try_emplace(rel, c["changeKind"]).second) {
      last[rel] = c;
      continue;
    }
    EXPECT_EQ(c["changeKind"], "modified") << rel;
    last[rel] = c;
  }
  EXPECT_EQ(first, expected);
  EXPECT_LE(copied.size(), expected.size() + expected.size() / 100) << "reports repeated widely";
  for (const auto& [rel, c] : last) {
    if (rel.ends_with(".md")) {
      EXPECT_EQ(c["observedHash"], kb::content_hash(rel)) << rel;
    }
  }
  // A folder moved within the vault is one rename: the old folder removed,
  // the new one created; its files move with it unreported.
  const Kinds moved{{"big", "removed"}, {"moved", "created"}};
  EXPECT_EQ(kinds(run("mv big moved", moved)), moved);
  // Moved out, then changed there: only the removal.
  const Kinds gone{{"moved", "removed"}};
  EXPECT_EQ(kinds(run("mv moved '" + (outside_ / "gone").string() + "' && touch '" +
                          (outside_ / "gone/d1/f1.md").string() + "'",
                      gone)),
            gone);
  // Moved back in: the folder and everything in it arrive.
  auto back =
      run("mv '" + (outside_ / "gone").string() + "' ./back",
          [&](const std::vector<Json>& changes) { return changes.size() >= expected.size(); });
  EXPECT_EQ(back.size(), expected.size());
}

// The watch limit of a user namespace of its own, lowered below what the
// vault needs: the start fails naming the limit; the program keeps serving.
TEST_F(WatchPrograms, TooFewWatchesIsAnErrorNamingTheLimit) {
  if (std::system("unshare -U -r true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no user namespaces here";
  }
  for (int d = 0; d < 40; ++d) fs::create_directories(vault_ / ("d" + std::to_string(d)));
  write_file(vault_ / "note.md", "x");
  // The limit counts every watch of the namespace's user; 20 leave no room
  // for 41 folders.
  const std::string script = "echo 20 > /proc/sys/user/max_inotify_watches && exec \"$0\" \"$@\"";
  LiveProgram app(root_ / "data", root_ / "home",
                  {"/usr/bin/unshare", "-U", "-r", "/bin/sh", "-c", script});
  app.send(Json{{"dialogAnswer", {vault_.string()}}});
  auto picked = app.call("knowledge_pick_vault");
  ASSERT_TRUE(picked.contains("ok")) << picked.dump();
  const std::string rid = picked["ok"]["recentId"];
  auto refused = app.call("knowledge_vault_watch_start", {{"recentId", rid}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  auto error = core::parse_json(refused["error"].get<std::string>());
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["code"], "internal");
  EXPECT_EQ((*error)["message"],
            "watch_unavailable:too-many-watches (user.max_inotify_watches is 20)");
  // Still working: listing the vault answers.
  auto listed = app.call("knowledge_vault_list", {{"recentId", rid}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  EXPECT_EQ(listed["ok"].size(), 41u);
  EXPECT_TRUE(app.finish());
}

}  // namespace
}  // namespace ostrel::desktop
