// A process killed with SIGKILL at each durable step of a version record, a
// pin, a restore and a recovery preserve: after reopening, every listed
// version is whole, none recorded before is lost, and the document holds
// its old or its new bytes.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/versions/file_editor_recovery.hpp"
#include "contexts/knowledge-base/versions/versioning.hpp"

namespace ostrel::kb {
namespace {

using namespace ostrel::kb::testing;

// The step to die at, counted over every durable step the child reaches.
int g_kill_at = 0;
int g_seen = 0;

void count_step() {
  if (++g_seen == g_kill_at) ::kill(::getpid(), SIGKILL);
}
void on_version_step(versions::DurableStep /*step*/) { count_step(); }
void on_preserve_step(versions::PreserveStep /*step*/) { count_step(); }

// Runs `work` in a child that dies at durable step `kill_at`; true when
// the child was killed, false when it finished first.
bool killed_at(int kill_at, const std::function<bool()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    g_kill_at = kill_at;
    g_seen = 0;
    versions::set_durable_step_hook(on_version_step);
    versions::set_preserve_step_hook(on_preserve_step);
    ScopedWriteStepHook writes([](const WriteStepContext& context) {
      if (context.step == WriteStep::TempComplete || context.step == WriteStep::Renamed) {
        count_step();
      }
    });
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  if (WIFSIGNALED(status)) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the work failed at " << kill_at;
  return false;
}

struct VersionsCrash : ::testing::Test {
  std::unique_ptr<TempDir> dir;
  std::string id;

  // A note "v0" saved as "v1" then "v2": a baseline plus a manual version.
  void make_vault() {
    dir = std::make_unique<TempDir>();
    write_file(*dir / "note.md", "v0");
    auto store = open();
    const std::vector<std::string> paths{"note.md"};
    id = (*store->observe_paths(paths))[0].stable_id;
    ASSERT_TRUE(store->write(id, "v1", content_hash(std::string_view("v0"))));
    ASSERT_TRUE(store->record_version(id, bytes_of("v1"), versions::VersionSource::Manual));
    ASSERT_TRUE(store->write(id, "v2", content_hash(std::string_view("v1"))));
  }
  std::unique_ptr<DocumentStore> open() const {
    auto opened = DocumentStore::open(dir->path());
    EXPECT_TRUE(opened) << opened.error().to_json_text();
    return std::move(*opened);
  }
  // Every listed version reads back whole; their names.
  std::set<std::string> whole_versions(DocumentStore& store) const {
    std::set<std::string> names;
    auto listed = store.versions(id);
    EXPECT_TRUE(listed) << listed.error().to_json_text();
    if (!listed) return names;
    for (const auto& v : *listed) {
      auto read = store.read_version_bytes(id, v.version_id);
      EXPECT_TRUE(read) << v.version_id << ": " << read.error().to_json_text();
      names.insert(v.version_id);
    }
    return names;
  }

  // Kills `work` at step 1, 2, ... on a fresh vault each time until it
  // completes; `check` judges the disk after each kill.
  void at_every_step(const std::function<bool(DocumentStore&)>& work,
                     const std::function<void(DocumentStore&, const std::set<std::string>&)>& check,
                     int min_steps) {
    int steps = 0;
    for (int kill_at = 1; kill_at < 64; ++kill_at) {
      make_vault();
      const auto before = whole_versions(*open());
      const bool killed = killed_at(kill_at, [&] {
        auto store = open();
        return work(*store);
      });
      auto reopened = open();
      const auto after = whole_versions(*reopened);
      for (const auto& name : before) EXPECT_TRUE(after.contains(name)) << name << " lost";
      check(*reopened, after);
      // A later record still works beside whatever the crash left.
      EXPECT_TRUE(reopened->record_version(id, bytes_of("later"), versions::VersionSource::Manual));
      if (!killed) break;
      ++steps;
    }
    EXPECT_GE(steps, min_steps);
  }
};

TEST_F(VersionsCrash, RecordAndPin) {
  at_every_step(
      [&](DocumentStore& s) {
        auto recorded = s.record_version(id, bytes_of("v3"), versions::VersionSource::Manual);
        return recorded && *recorded && s.pin_version(id, (*recorded)->version_id, true);
      },
      [&](DocumentStore& s, const std::set<std::string>& versions) {
        EXPECT_TRUE(versions.size() == 2 || versions.size() == 3);
        const auto listed = s.versions(id);
        ASSERT_TRUE(listed);
        for (const auto& v : *listed) {
          if (v.pinned) {
            EXPECT_EQ(v.hash, content_hash(std::string_view("v3")));
          }
        }
        EXPECT_EQ(read_file(*dir / "note.md"), "v2");
      },
      4);
}

TEST_F(VersionsCrash, Restore) {
  at_every_step(
      [&](DocumentStore& s) {
        const auto first = s.versions(id)->back();  // the baseline "v0"
        auto restored =
            s.restore_version(id, first.version_id, content_hash(std::string_view("v2")));
        return restored && std::holds_alternative<WrittenOutcome>(restored->write.value);
      },
      [&](DocumentStore& s, const std::set<std::string>& versions) {
        const std::string note = read_file(*dir / "note.md");
        EXPECT_TRUE(note == "v2" || note == "v0") << note;
        // Once the restored bytes stand, the content they replaced is kept.
        if (note == "v0") {
          bool kept_v2 = false;
          const auto listed = s.versions(id);
          ASSERT_TRUE(listed);
          for (const auto& v : *listed) {
            kept_v2 |= v.hash == content_hash(std::string_view("v2"));
          }
          EXPECT_TRUE(kept_v2);
        }
        EXPECT_GE(versions.size(), 2u);
      },
      6);
}

TEST_F(VersionsCrash, RecoveryPreserve) {
  const auto rec = [](std::string snapshot) {
    return versions::FileEditorRecovery{1, "canvas", "sha256:" + std::string(64, 'c'),
                                        std::move(snapshot)};
  };
  int steps = 0;
  for (int kill_at = 1; kill_at < 16; ++kill_at) {
    make_vault();
    ASSERT_TRUE(open()->preserve_file_editor_recovery(id, rec("{\"old\":1}")));
    const bool killed = killed_at(kill_at, [&] {
      return open()->preserve_file_editor_recovery(id, rec("{\"new\":1}")).has_value();
    });
    auto read = open()->read_file_editor_recovery(id, "canvas");
    ASSERT_TRUE(read && *read) << "after kill at " << kill_at;
    EXPECT_TRUE((*read)->state == rec("{\"old\":1}") || (*read)->state == rec("{\"new\":1}"));
    // The copy latest.json names is there; the next preserve tidies the rest.
    const auto folder = *dir / (".ostrel/file-editor-recovery/" + id + "/canvas");
    EXPECT_TRUE(names_in(folder).contains((*read)->recovery_ref.substr(7) + ".json"));
    ASSERT_TRUE(open()->preserve_file_editor_recovery(id, rec("{\"next\":1}")));
    std::size_t copies = 0;
    for (const auto& name : names_in(folder)) copies += name.size() == 69;
    EXPECT_EQ(copies, 1u);
    if (!killed) break;
    ++steps;
  }
  EXPECT_EQ(steps, 2);
}

}  // namespace
}  // namespace ostrel::kb
