// One vault's identity registry shared by several writers and left at rest:
// writers that take turns keep each other's identities, drops and alias
// changes; a true conflict on one path keeps the newer identity and
// archives the other; the live file alone holds every identity once a store
// closes or its quiet period passes; a writer killed before the fold loses
// nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/identity/identity_journal.hpp"
#include "contexts/knowledge-base/identity/identity_persistence.hpp"
#include "contexts/knowledge-base/identity/registry_lock.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/store/registry_fold.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"
#include "contexts/knowledge-base/vault_fs/fd.hpp"
#include "platform/core/json.hpp"
#include "platform/core/tests/exit_hold.hpp"

namespace ostrel::kb {
namespace {

namespace fs = std::filesystem;
using identity::FlushPolicy;
using identity::IdentityRegistry;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// path -> stableId of the live file read alone, as a reader of that one file
// (another build, a backup of it) sees the registry.
std::map<std::string, std::string> live_entries(const TempDir& dir) {
  std::map<std::string, std::string> out;
  auto parsed = core::parse_json(read_file(dir / std::string(identity::kRegistryPath)));
  if (!parsed || !parsed->contains("entries")) return out;
  for (const auto& [path, entry] : (*parsed)["entries"].items()) {
    out[path] = entry["stableId"].get<std::string>();
  }
  return out;
}

std::unique_ptr<DocumentStore> open_store(const TempDir& dir) {
  auto opened = DocumentStore::open(dir.path());
  EXPECT_TRUE(opened) << opened.error().to_json_text();
  return opened ? std::move(*opened) : nullptr;
}

std::string create(DocumentStore& store, const std::string& rel) {
  auto receipt = store.create_with_initial_identity(rel, "text of " + rel, true, std::nullopt,
                                                    std::nullopt, std::nullopt);
  EXPECT_TRUE(receipt) << receipt.error().to_json_text();
  return receipt ? receipt->object_ref.stable_id : "";
}

// Restores the quiet period the other tests expect.
struct QuietPeriod {
  explicit QuietPeriod(std::chrono::milliseconds period) { set_registry_quiet_period(period); }
  ~QuietPeriod() { set_registry_quiet_period(kRegistryQuietPeriod); }
};

// The program may exit while pool threads hold registry locks. The holders
// are kept until the exit has torn the statics down, then let go; the
// child must still end cleanly.
TEST(RegistryLockDeathTest, ALockStillHeldAtExitIsReleasedCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static auto* folders = new std::vector<std::string>();
        // Armed before the table of held locks exists.
        static auto& hold = core::testing::ExitHold::arm(3, [] {
          std::error_code ec;
          for (const auto& folder : *folders) fs::remove_all(folder, ec);
        });
        for (int i = 0; i < 3; ++i) {
          auto* dir = new TempDir();
          folders->push_back(dir->path());
          std::thread([root = dir->path(), share = hold.share()] {
            auto scope = VaultScope::bind(root);
            if (!scope) std::_Exit(3);
            auto lock = identity::RegistryLock::acquire(*scope, true);
            if (!lock || !lock->held()) std::_Exit(4);
            hold.park();
          }).detach();
        }
        // Every lock is held before the exit begins.
        hold.exit_once_parked();
      },
      ::testing::ExitedWithCode(0), "");
}

// The lock is taken once per hold: a second taking by the holding thread
// is refused at once rather than waiting for itself, work inside the hold
// goes on in the holder's lock, and a ".ostrel" put in the held one's place
// meanwhile is another folder, locked on its own.
TEST(RegistryLock, ASecondTakingOnTheHoldingThreadIsRefusedAndWorkGoesOnInTheHold) {
  TempDir dir;
  auto scope = testing::bind_or_die(dir.path());
  auto outer = identity::RegistryLock::acquire(scope, true);
  ASSERT_TRUE(outer && outer->held());
  ASSERT_NE(outer->folder(), nullptr);
  const auto serial = outer->hold_serial();

  auto again = identity::RegistryLock::acquire(scope, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), StoreErrorCode::Internal);
  EXPECT_EQ(again.error().message(), identity::kTakenTwice);

  auto registry = IdentityRegistry::empty();
  ASSERT_TRUE(registry);
  ASSERT_TRUE(registry->assign_fresh("a.md", std::nullopt));
  // A write that would take the lock itself is refused inside the hold.
  auto own = registry->flush_with_policy(scope, FlushPolicy::Ordinary);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), identity::kTakenTwice);
  EXPECT_TRUE(registry->dirty());
  // Given the hold, it writes in it.
  auto in_hold = registry->flush_with_policy(scope, FlushPolicy::Ordinary, *outer);
  ASSERT_TRUE(in_hold) << in_hold.error().to_json_text();
  EXPECT_FALSE(registry->dirty());
  EXPECT_EQ(live_entries(dir).count("a.md"), 1u);
  ASSERT_TRUE(outer->held());
  EXPECT_EQ(outer->hold_serial(), serial);
  ASSERT_TRUE(identity::RegistryLock::take_unless_held(*outer, scope));
  EXPECT_EQ(outer->hold_serial(), serial);

  fs::rename(dir / ".ostrel", dir / ".ostrel-old");
  fs::create_directory(dir / ".ostrel");
  ASSERT_TRUE(identity::RegistryLock::take_unless_held(*outer, scope));
  ASSERT_TRUE(outer->held());
  EXPECT_NE(outer->hold_serial(), serial);
  struct stat held {
  }, now{};
  ASSERT_EQ(::fstat(outer->folder()->get(), &held), 0);
  ASSERT_EQ(::stat((dir / ".ostrel").c_str(), &now), 0);
  EXPECT_EQ(held.st_ino, now.st_ino);
}

// Two stores on one vault work on one note in turn: each operation finds
// the note where the other's last one left it, so each store sees the
// other's log records when it takes the lock, and takes its own appends
// for its own.
TEST(RegistrySharing, EachStoresNextOperationSeesTheOthersLastOne) {
  TempDir dir;
  const QuietPeriod resting(std::chrono::hours(1));
  auto first = open_store(dir);
  auto second = open_store(dir);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->create_folder(std::nullopt, "a"));
  ASSERT_TRUE(second->create_folder(std::nullopt, "b"));
  const std::string id = create(*first, "a/n.md");
  DocumentStore* stores[] = {first.get(), second.get()};
  std::string at = "a/n.md";
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    DocumentStore& store = *stores[i % 2];
    const std::string folder = at.substr(0, at.find('/'));
    if (i % 3 == 0) {
      const std::string name = "n" + std::to_string(i) + ".md";
      auto renamed = store.rename_document(id, name);
      ASSERT_TRUE(renamed) << renamed.error().to_json_text();
      at = folder + "/" + name;
    } else if (i % 3 == 1) {
      const std::string to = folder == "a" ? "b" : "a";
      auto moved = store.move_document(id, to);
      ASSERT_TRUE(moved) << moved.error().to_json_text();
      at = to + at.substr(at.find('/'));
    } else {
      auto trashed = store.remove(id);
      ASSERT_TRUE(trashed) << trashed.error().to_json_text();
      auto restored = stores[(i + 1) % 2]->restore(trashed->trash_id);
      ASSERT_TRUE(restored) << restored.error().to_json_text();
    }
    EXPECT_EQ(read_file(dir / at), "text of a/n.md");
    for (auto* reader : stores) {
      auto read = reader->read(id);
      ASSERT_TRUE(read) << read.error().to_json_text();
    }
  }
}

TEST(RegistrySharing, StoresTakingTurnsOnOneVaultKeepEveryIdentityTheyHandedOut) {
  TempDir dir;
  const QuietPeriod resting(std::chrono::hours(1));
  std::map<std::string, std::string> issued;  // path -> id its receipt gave
  {
    auto first = open_store(dir);
    auto second = open_store(dir);
    ASSERT_TRUE(first && second);
    for (int i = 0; i < 10; ++i) {
      const std::string a = "a" + std::to_string(i) + ".md";
      const std::string b = "b" + std::to_string(i) + ".md";
      issued[a] = create(*first, a);
      issued[b] = create(*second, b);
    }
    // Renames through the store that did not create the note.
    auto renamed = second->rename_document(issued["a0.md"], "a0-renamed.md");
    ASSERT_TRUE(renamed) << renamed.error().to_json_text();
    issued["a0-renamed.md"] = issued["a0.md"];
    issued.erase("a0.md");
    renamed = first->rename_document(issued["b0.md"], "b0-renamed.md");
    ASSERT_TRUE(renamed) << renamed.error().to_json_text();
    issued["b0-renamed.md"] = issued["b0.md"];
    issued.erase("b0.md");
    // Each store reads the other's notes by the ids their receipts gave.
    EXPECT_TRUE(first->read(issued["b5.md"]));
    EXPECT_TRUE(second->read(issued["a5.md"]));
    auto listed = first->list(std::nullopt);
    ASSERT_TRUE(listed);
    for (const auto& node : *listed) {
      ASSERT_TRUE(node.object_ref) << node.rel_path;
      EXPECT_EQ(node.object_ref->stable_id, issued[node.rel_path]) << node.rel_path;
    }
  }
  EXPECT_EQ(live_entries(dir), issued);
  auto fresh = open_store(dir);
  for (const auto& [path, id] : issued) {
    auto read = fresh->read(id);
    ASSERT_TRUE(read) << path << " " << read.error().to_json_text();
  }
}

struct TwoRegistries : ::testing::Test {
  void SetUp() override {
    auto base = *IdentityRegistry::empty();
    ASSERT_TRUE(base.assign("kept.md", std::nullopt));
    ASSERT_TRUE(base.assign("dropped.md", std::nullopt));
    ASSERT_TRUE(base.flush_with_policy(scope, FlushPolicy::Ordinary));
    first = *IdentityRegistry::load(scope);
    second = *IdentityRegistry::load(scope);
  }
  void flush(IdentityRegistry& registry) {
    auto flushed = registry.flush_appending(scope, FlushPolicy::Ordinary);
    ASSERT_TRUE(flushed) << flushed.error().message();
  }
  IdentityRegistry durable() { return *IdentityRegistry::load(scope); }
  std::vector<fs::path> archives() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / std::string(identity::kConflictsDir), ec)) {
      if (e.path().filename().string().starts_with("conflict-registry-")) out.push_back(e.path());
    }
    return out;
  }

  TempDir dir;
  VaultScope scope = testing::bind_or_die(dir.path());
  IdentityRegistry first = *IdentityRegistry::empty();
  IdentityRegistry second = *IdentityRegistry::empty();
};

TEST_F(TwoRegistries, EachKeepsTheOthersNewEntriesDropsAndAliases) {
  const std::string a = *first.assign("a.md", std::nullopt);
  ASSERT_FALSE(first.release("dropped.md").empty());
  flush(first);
  // The second never saw either change; its own go on top of them.
  const std::string b = *second.assign("b.md", std::nullopt);
  ASSERT_TRUE(second.inherit_attachment_owners("kept.md", "b.md"));
  flush(second);
  ASSERT_TRUE(first.carry_through_rename("a.md", "c.md"));
  flush(first);

  auto loaded = durable();
  const auto& entries = loaded.file().entries;
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.at("c.md").stable_id, a);
  EXPECT_EQ(entries.at("b.md").stable_id, b);
  EXPECT_FALSE(entries.contains("dropped.md"));
  EXPECT_FALSE(entries.contains("a.md"));
  EXPECT_TRUE(loaded.file().attachment_owner_aliases.contains(b));
  // Both counters issued one identity each from the same start.
  EXPECT_EQ(loaded.file().revision, 3u);
  EXPECT_TRUE(archives().empty());
  // Each registry in memory now reads like the file.
  ASSERT_TRUE(second.refresh(scope));
  EXPECT_EQ(second.file().entries, entries);
}

TEST_F(TwoRegistries, ATrueConflictKeepsTheNewerIdentityAndArchivesTheOther) {
  // Same start: the identity already on disk stays, the other is archived.
  const std::string on_disk = *first.assign("same.md", std::nullopt);
  flush(first);
  const std::string lost = *second.assign("same.md", std::nullopt);
  flush(second);
  EXPECT_EQ(durable().file().entries.at("same.md").stable_id, on_disk);
  EXPECT_EQ(second.id_at("same.md"), on_disk);
  auto kept = archives();
  ASSERT_EQ(kept.size(), 1u);
  auto archived = IdentityRegistry::from_bytes(read_file(kept[0].string()));
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->file().entries.at("same.md").stable_id, lost);

  // Issued later (a higher revision): the newer identity stays.
  ASSERT_TRUE(first.assign("x.md", std::nullopt));
  ASSERT_TRUE(first.assign("y.md", std::nullopt));
  const std::string newer = *first.assign("other.md", std::nullopt);
  const std::string older = *second.assign("other.md", std::nullopt);
  flush(second);
  flush(first);
  EXPECT_EQ(durable().file().entries.at("other.md").stable_id, newer);
  EXPECT_EQ(archives().size(), 2u);
  bool found = false;
  for (const auto& path : archives()) {
    auto registry = IdentityRegistry::from_bytes(read_file(path.string()));
    ASSERT_TRUE(registry);
    found = found || registry->file().entries.contains("other.md");
    if (registry->file().entries.contains("other.md")) {
      EXPECT_EQ(registry->file().entries.at("other.md").stable_id, older);
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(TwoRegistries, AWholeFileWriteOfOneKeepsTheOthersLoggedChanges) {
  const std::string logged = *first.assign("logged.md", std::nullopt);
  flush(first);
  ASSERT_TRUE(first.journal_pending());
  // A change the log cannot carry makes the second write the whole file.
  second.mark_attachment_dir("attachments/x");
  const std::string own = *second.assign("own.md", std::nullopt);
  flush(second);
  EXPECT_FALSE(second.journal_pending());
  const auto loaded = durable();
  EXPECT_EQ(loaded.file().entries.at("logged.md").stable_id, logged);
  EXPECT_EQ(loaded.file().entries.at("own.md").stable_id, own);
  EXPECT_TRUE(loaded.file().managed_attachment_dirs.contains("attachments/x"));
}

// A registry appends through the log it last appended to only while the
// log's name still holds that file as it left it: after another writer's
// append, its whole-file write and new log, or a copy put in the log's
// place, the next record goes to the log the name holds, and a load sees it.
TEST(RegistrySharing, AnAppendGoesToTheLogTheNameHoldsNow) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&, const VaultScope&, IdentityRegistry&)> meanwhile;
  };
  const auto flush = [](IdentityRegistry& registry, const VaultScope& scope) {
    auto flushed = registry.flush_appending(scope, FlushPolicy::Ordinary);
    ASSERT_TRUE(flushed) << flushed.error().message();
  };
  const Case cases[] = {
      {"the other's append",
       [&](const TempDir&, const VaultScope& scope, IdentityRegistry& other) {
         ASSERT_TRUE(other.assign("other.md", std::nullopt));
         flush(other, scope);
       }},
      {"the other's whole file and its new log",
       [&](const TempDir&, const VaultScope& scope, IdentityRegistry& other) {
         other.mark_attachment_dir("attachments/x");
         ASSERT_TRUE(other.assign("other.md", std::nullopt));
         flush(other, scope);
         ASSERT_TRUE(other.assign("other-logged.md", std::nullopt));
         flush(other, scope);
         ASSERT_TRUE(other.journal_pending());
       }},
      {"a copy of the log put in its place",
       [](const TempDir& dir, const VaultScope&, IdentityRegistry&) {
         const fs::path log = dir / std::string(identity::kJournalPath);
         const fs::path copy = log.string() + ".copy";
         fs::copy_file(log, copy);
         fs::rename(copy, log);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto scope = testing::bind_or_die(dir.path());
    auto base = *IdentityRegistry::empty();
    ASSERT_TRUE(base.assign("base.md", std::nullopt));
    ASSERT_TRUE(base.flush_with_policy(scope, FlushPolicy::Ordinary));
    auto mine = *IdentityRegistry::load(scope);
    auto other = *IdentityRegistry::load(scope);
    // The first record starts the log, the second goes on through the open
    // log it keeps.
    const std::string a = *mine.assign("a.md", std::nullopt);
    flush(mine, scope);
    const std::string b = *mine.assign("b.md", std::nullopt);
    flush(mine, scope);
    ASSERT_TRUE(mine.journal_pending());
    c.meanwhile(dir, scope, other);
    const std::string last = *mine.assign("last.md", std::nullopt);
    flush(mine, scope);
    const auto loaded = *IdentityRegistry::load(scope);
    const auto& entries = loaded.file().entries;
    EXPECT_EQ(entries.at("a.md").stable_id, a);
    EXPECT_EQ(entries.at("b.md").stable_id, b);
    ASSERT_TRUE(entries.contains("last.md"));
    EXPECT_EQ(entries.at("last.md").stable_id, last);
    EXPECT_EQ(entries.contains("other.md"), std::string(c.name).starts_with("the other"));
  }
}

// Two processes move notes of one vault between the same two folders at the
// same time, with the quiet fold rewriting the live file between their log
// appends: every note keeps its identity where its last move left it, in
// both stores' view, in a fresh store and in the live file once both closed.
TEST(RegistrySharing, TwoProcessesMovingNotesAtOnceLoseNothing) {
  TempDir dir;
  const QuietPeriod folding(std::chrono::milliseconds(2));
  constexpr int kNotes = 6;
  constexpr int kMoves = 80;
  std::map<std::string, std::string> ids;  // note name -> stableId
  {
    auto store = open_store(dir);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->create_folder(std::nullopt, "a"));
    ASSERT_TRUE(store->create_folder(std::nullopt, "b"));
    for (const char* side : {"p", "c"}) {
      for (int i = 0; i < kNotes; ++i) {
        const std::string name = std::string(side) + std::to_string(i) + ".md";
        ids[name] = create(*store, "a/" + name);
      }
    }
  }
  // Each side moves its own notes; where each ends is known from its moves.
  const auto final_folders = [&](const std::string& side) {
    std::map<std::string, std::string> at;
    for (int i = 0; i < kNotes; ++i) at[side + std::to_string(i) + ".md"] = "a";
    for (int m = 0; m < kMoves; ++m) {
      auto& folder = at[side + std::to_string(m % kNotes) + ".md"];
      folder = folder == "a" ? "b" : "a";
    }
    return at;
  };
  const auto move_all = [&](DocumentStore& store, const std::string& side) {
    auto at = final_folders(side);
    for (auto& [name, folder] : at) folder = "a";
    for (int m = 0; m < kMoves; ++m) {
      const std::string name = side + std::to_string(m % kNotes) + ".md";
      auto& folder = at[name];
      folder = folder == "a" ? "b" : "a";
      auto moved = store.move_document(ids[name], folder);
      if (!moved || moved->rel_path != folder + "/" + name) return false;
    }
    return true;
  };
  // Started before this process opens a store: the child inherits no
  // store thread.
  const pid_t child = ::fork();
  if (child == 0) {
    auto store = DocumentStore::open(dir.path());
    const bool ok = store && move_all(**store, "c");
    if (store) store->reset();
    ::_exit(ok ? 0 : 2);
  }
  ASSERT_GT(child, 0);
  auto ours = open_store(dir);
  ASSERT_TRUE(ours);
  EXPECT_TRUE(move_all(*ours, "p"));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::map<std::string, std::string> expected;  // path -> stableId
  for (const char* side : {"p", "c"}) {
    for (const auto& [name, folder] : final_folders(side))
      expected[folder + "/" + name] = ids[name];
  }
  const auto check = [&](DocumentStore& store) {
    for (const auto& [path, id] : expected) {
      auto read = store.read(id);
      ASSERT_TRUE(read) << path << " " << read.error().to_json_text();
      EXPECT_EQ(read->rel_path, path);
      EXPECT_EQ(read_file(dir / path), "text of a/" + path.substr(2));
    }
    std::size_t listed = 0;
    for (const char* folder : {"a", "b"}) {
      auto nodes = store.list(std::string(folder));
      ASSERT_TRUE(nodes);
      for (const auto& node : *nodes) {
        ++listed;
        ASSERT_TRUE(node.object_ref) << node.rel_path;
        EXPECT_EQ(node.object_ref->stable_id, expected[node.rel_path]) << node.rel_path;
      }
    }
    EXPECT_EQ(listed, expected.size());
  };
  check(*ours);
  ours.reset();
  auto fresh = open_store(dir);
  ASSERT_TRUE(fresh);
  check(*fresh);
  fresh.reset();
  auto at_rest = live_entries(dir);
  std::erase_if(at_rest, [](const auto& entry) { return !entry.first.ends_with(".md"); });
  EXPECT_EQ(at_rest, expected);
}

TEST(RegistryAtRest, ClosingAStoreLeavesEveryIdentityInTheLiveFile) {
  const QuietPeriod resting(std::chrono::hours(1));
  TempDir dir;
  std::map<std::string, std::string> shown;
  {
    auto store = open_store(dir);
    shown["first.md"] = create(*store, "first.md");
  }
  for (int i = 0; i < 50; ++i) write_file(dir / ("n" + std::to_string(i) + ".md"), "n");
  {
    auto store = open_store(dir);
    auto listed = store->list(std::nullopt);
    ASSERT_TRUE(listed);
    for (const auto& node : *listed) shown[node.rel_path] = node.object_ref->stable_id;
    // The fast path stands while the store is open: the log holds them.
    EXPECT_EQ(live_entries(dir).size(), 1u);
  }
  EXPECT_EQ(shown.size(), 51u);
  EXPECT_EQ(live_entries(dir), shown);
  EXPECT_FALSE(fs::exists(dir / std::string(identity::kJournalPath)));
}

TEST(RegistryAtRest, AQuietPeriodFoldsTheLogIntoTheLiveFile) {
  const QuietPeriod quick(std::chrono::milliseconds(20));
  TempDir dir;
  auto store = open_store(dir);
  std::map<std::string, std::string> issued;
  issued["first.md"] = create(*store, "first.md");
  for (int i = 0; i < 5; ++i) {
    const std::string rel = "n" + std::to_string(i) + ".md";
    issued[rel] = create(*store, rel);
  }
  ASSERT_TRUE(store->wait_registry_quiet(std::chrono::seconds(120)));
  EXPECT_EQ(live_entries(dir), issued);
  EXPECT_FALSE(fs::exists(dir / std::string(identity::kJournalPath)));
  // A rename after the fold is folded in turn.
  ASSERT_TRUE(store->rename_document(issued["n0.md"], "moved.md"));
  issued["moved.md"] = issued["n0.md"];
  issued.erase("n0.md");
  ASSERT_TRUE(store->wait_registry_quiet(std::chrono::seconds(120)));
  EXPECT_EQ(live_entries(dir), issued);
}

// A vault with more notes than the registry's budget holds: the folder
// whose new notes would not fit is refused with nothing written, while
// every identity shown stays, the vault lists, renames and restarts, and
// the live file alone holds the registry once it rests.
TEST(RegistryAtRest, AVaultPastTheRegistryBudgetRefusesOnlyWhatWouldNotFit) {
  const QuietPeriod quick(std::chrono::milliseconds(20));
  const identity::ScopedRegistryBudget budget(16 * 1024);
  TempDir dir;
  fs::create_directories(dir / "known");
  fs::create_directories(dir / "many");
  for (int i = 0; i < 10; ++i)
    write_file(dir / ("known/k" + std::to_string(i) + ".md"), "k" + std::to_string(i));
  for (int i = 0; i < 200; ++i)
    write_file(dir / ("many/m" + std::to_string(i) + ".md"), "m" + std::to_string(i));
  const auto ids_in = [](DocumentStore& store, std::string_view folder) {
    std::map<std::string, std::string> out;
    auto listed = store.list(folder);
    EXPECT_TRUE(listed) << listed.error().to_json_text();
    if (listed) {
      for (const auto& node : *listed) out[node.rel_path] = node.object_ref->stable_id;
    }
    return out;
  };
  const auto refused = [](DocumentStore& store, std::string_view folder) {
    auto listed = store.list(folder);
    if (listed) return std::string("listed");
    return std::string(code_text(listed.error().code())) + "|" + listed.error().message();
  };
  const std::string too_many = "write-failed|" + std::string(identity::kRegistryWouldExceedBudget);
  const auto at_rest_within_budget = [&] {
    EXPECT_TRUE(IdentityRegistry::load(testing::bind_or_die(dir.path())));
    EXPECT_LE(fs::file_size(dir / std::string(identity::kRegistryPath)), 16 * 1024u);
  };

  auto store = open_store(dir);
  auto shown = ids_in(*store, "known");
  ASSERT_EQ(shown.size(), 10u);
  ASSERT_TRUE(store->wait_registry_quiet(std::chrono::seconds(120)));
  EXPECT_EQ(refused(*store, "many"), too_many);
  EXPECT_EQ(refused(*store, "many"), too_many);
  ASSERT_TRUE(store->wait_registry_quiet(std::chrono::seconds(120)));
  EXPECT_EQ(live_entries(dir), shown);
  at_rest_within_budget();

  // The rest of the vault goes on as before.
  EXPECT_EQ(ids_in(*store, "known"), shown);
  ASSERT_TRUE(store->rename_document(shown["known/k3.md"], "k3 renamed.md"));
  shown["known/k3 renamed.md"] = shown["known/k3.md"];
  shown.erase("known/k3.md");
  ASSERT_TRUE(store->wait_registry_quiet(std::chrono::seconds(120)));
  EXPECT_EQ(live_entries(dir), shown);
  store.reset();
  EXPECT_EQ(live_entries(dir), shown);
  at_rest_within_budget();

  // After a restart the same; once the folder holds fewer notes, they fit.
  store = open_store(dir);
  EXPECT_EQ(ids_in(*store, "known"), shown);
  EXPECT_EQ(refused(*store, "many"), too_many);
  for (int i = 10; i < 200; ++i) fs::remove(dir / ("many/m" + std::to_string(i) + ".md"));
  const auto fitted = ids_in(*store, "many");
  EXPECT_EQ(fitted.size(), 10u);
  store.reset();
  auto expected = shown;
  expected.insert(fitted.begin(), fitted.end());
  EXPECT_EQ(live_entries(dir), expected);
  at_rest_within_budget();
}

// A fold that gives way, at each point where it asks, leaves the live file
// and the log byte for byte, no temporary file, and a registry whose next
// flush still appends; the fold after it folds everything in.
TEST(RegistryAtRest, AFoldThatGivesWayLeavesTheFilesAndTheLogAsTheyWere) {
  TempDir dir;
  const VaultScope scope = testing::bind_or_die(dir.path());
  {
    auto base = *IdentityRegistry::empty();
    ASSERT_TRUE(base.assign("first.md", std::nullopt));
    ASSERT_TRUE(base.flush_with_policy(scope, FlushPolicy::Ordinary));
  }
  auto registry = *IdentityRegistry::load(scope);
  ASSERT_TRUE(registry.assign("logged.md", std::nullopt));
  ASSERT_TRUE(registry.flush_appending(scope, FlushPolicy::Ordinary));
  ASSERT_TRUE(registry.journal_pending());
  const fs::path live = dir / std::string(identity::kRegistryPath);
  const fs::path log = dir / std::string(identity::kJournalPath);
  const auto temporaries = [&] {
    int found = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / ".ostrel")) {
      if (e.path().filename().string().find(identity::kIdentityTempMarker) != std::string::npos)
        ++found;
    }
    return found;
  };
  int points = 0;
  for (int at = 1;; ++at) {
    const std::string live_before = read_file(live);
    const std::string log_before = read_file(log);
    int asked = 0;
    auto folded = [&] {
      identity::RegistryLock lock;
      return registry.fold(scope, lock, [&] { return ++asked >= at; });
    }();
    if (folded) {
      // Asked fewer times than `at`: every point has been tried.
      ASSERT_TRUE(*folded);
      break;
    }
    ++points;
    EXPECT_EQ(folded.error().message(), identity::kFoldGaveWay) << "at " << at;
    EXPECT_EQ(read_file(live), live_before) << "at " << at;
    EXPECT_EQ(read_file(log), log_before) << "at " << at;
    EXPECT_EQ(temporaries(), 0) << "at " << at;
    // The registry still extends the live file through the log.
    const std::string added = "added-" + std::to_string(at) + ".md";
    ASSERT_TRUE(registry.assign(added, std::nullopt));
    auto appended = registry.flush_appending(scope, FlushPolicy::Ordinary);
    ASSERT_TRUE(appended) << "at " << at << ": " << appended.error().to_json_text();
    EXPECT_EQ(read_file(live), live_before) << "at " << at << ": the flush wrote the whole file";
    EXPECT_GT(read_file(log).size(), log_before.size()) << "at " << at;
  }
  EXPECT_GE(points, 3) << "the fold asks before the backup, before the write and per piece";
  EXPECT_FALSE(fs::exists(log));
  const auto entries = live_entries(dir);
  EXPECT_EQ(entries.size(), 2u + static_cast<std::size_t>(points));
  for (int at = 1; at <= points; ++at)
    EXPECT_TRUE(entries.contains("added-" + std::to_string(at) + ".md")) << at;
  const auto loaded = *IdentityRegistry::load(scope);
  EXPECT_EQ(loaded.file().entries.size(), entries.size());
}

// A rename that arrives while the quiet fold writes the live file goes
// first (the fold gives way, or it finishes first); either way nothing is
// lost and the fold after it leaves the live file alone holding everything.
TEST(RegistryAtRest, ARenameDuringTheQuietFoldLosesNothing) {
  const QuietPeriod quick(std::chrono::milliseconds(20));
  TempDir dir;
  auto store = open_store(dir);
  std::map<std::string, std::string> issued;
  for (int i = 0; i < 20; ++i) {
    const std::string rel = "n" + std::to_string(i) + ".md";
    issued[rel] = create(*store, rel);
  }
  ASSERT_TRUE(store->wait_registry_quiet(std::chrono::seconds(120)));
  std::atomic<bool> started{false};
  std::atomic<bool> ready{false};
  std::thread renamer;
  StoreResult<RenameReceipt> renamed = core::fail(StoreError::make(StoreErrorCode::Internal, ""));
  {
    const identity::ScopedPersistStepHook hook([&](identity::PersistStep step) {
      if (step != identity::PersistStep::TempCreated || started.exchange(true)) return;
      // On the fold's thread, the store held: the rename waits for it.
      renamer = std::thread([&] {
        ready = true;
        renamed = store->rename_document(issued["n3.md"], "moved.md");
      });
      while (!ready) std::this_thread::yield();
    });
    issued["last.md"] = create(*store, "last.md");
    ASSERT_TRUE(store->wait_registry_quiet(std::chrono::seconds(120)));
    ASSERT_TRUE(started);
    renamer.join();
    ASSERT_TRUE(renamed) << renamed.error().to_json_text();
    ASSERT_TRUE(store->wait_registry_quiet(std::chrono::seconds(120)));
  }
  issued["moved.md"] = issued["n3.md"];
  issued.erase("n3.md");
  EXPECT_EQ(live_entries(dir), issued);
  EXPECT_FALSE(fs::exists(dir / std::string(identity::kJournalPath)));
  store.reset();
  EXPECT_EQ(live_entries(dir), issued);
}

// Work on the store at a given time (a walk of listings) moves a due fold
// to a period after it, never earlier, and never later than the most
// periods it may be late.
TEST(RegistryAtRest, WorkOnTheStorePutsADueFoldOffOnlySoFar) {
  using Clock = QuietFold::Clock;
  const auto period = std::chrono::hours(1);
  int fired = 0;
  QuietFold fold([&] { ++fired; }, period);
  fold.busy();
  EXPECT_FALSE(fold.due()) << "work with nothing to fold schedules nothing";
  const auto before = Clock::now();
  fold.changed();
  const auto after = Clock::now();
  ASSERT_TRUE(fold.due());
  EXPECT_GE(*fold.due(), before + period);
  EXPECT_LE(*fold.due(), after + period);
  fold.busy(before + 3 * period);
  EXPECT_EQ(fold.due(), before + 4 * period);
  fold.busy(before);
  EXPECT_EQ(fold.due(), before + 4 * period);
  fold.busy(before + 100 * period);
  ASSERT_TRUE(fold.due());
  EXPECT_GE(*fold.due(), before + kRegistryFoldMostPeriodsLate * period);
  EXPECT_LE(*fold.due(), after + kRegistryFoldMostPeriodsLate * period);
  // A change after that counts from itself, as before.
  const auto changed_at = Clock::now();
  fold.changed();
  EXPECT_GE(*fold.due(), changed_at + period);
  EXPECT_LT(*fold.due(), before + kRegistryFoldMostPeriodsLate * period);
  EXPECT_EQ(fired, 0);
}

TEST(RegistryAtRest, AWriterKilledBeforeTheFoldLosesNoIdentity) {
  const QuietPeriod resting(std::chrono::hours(1));
  TempDir dir;
  {
    auto store = open_store(dir);
    create(*store, "before.md");
  }
  int ids[2];
  ASSERT_EQ(::pipe(ids), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ids[0]);
    auto store = DocumentStore::open(dir.path());
    if (!store) ::_exit(3);
    for (int i = 0; i < 8; ++i) {
      auto receipt = (*store)->create_with_initial_identity(
          "k" + std::to_string(i) + ".md", "k", true, std::nullopt, std::nullopt, std::nullopt);
      if (!receipt) ::_exit(4);
      const std::string line = receipt->rel_path + " " + receipt->object_ref.stable_id + "\n";
      if (::write(ids[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        ::_exit(5);
    }
    ::kill(::getpid(), SIGKILL);
  }
  ::close(ids[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(ids[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(ids[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::map<std::string, std::string> issued;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t space = text.find(' ', at);
    const std::size_t end = text.find('\n', space);
    issued[text.substr(at, space - at)] = text.substr(space + 1, end - space - 1);
    at = end + 1;
  }
  ASSERT_EQ(issued.size(), 8u);
  auto loaded = IdentityRegistry::load(testing::bind_or_die(dir.path()));
  ASSERT_TRUE(loaded);
  for (const auto& [path, id] : issued) EXPECT_EQ(loaded->id_at(path), id) << path;
  // The next store to close folds what the killed one left in the log.
  open_store(dir).reset();
  auto at_rest = live_entries(dir);
  for (const auto& [path, id] : issued) EXPECT_EQ(at_rest[path], id) << path;
  EXPECT_TRUE(at_rest.contains("before.md"));
}

}  // namespace
}  // namespace ostrel::kb
