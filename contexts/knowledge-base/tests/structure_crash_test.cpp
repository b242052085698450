// A child process killed with SIGKILL at each step of rename, move,
// duplicate, trash, restore and purge. After the next open, reconcile and
// listing, every byte is still somewhere in the vault or its trash, no
// identity is carried by two paths, the document's identity names its file
// or waits in a restorable trash entry, and that entry gives it back.
#include <signal.h>
#include <sys/wait.h>

#include <map>

#include "contexts/knowledge-base/store/structure_steps.hpp"
#include "contexts/knowledge-base/tests/structure_test_support.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb {
namespace {

using namespace ostrel::kb::testing;
namespace fs = std::filesystem;

// The three ids are stable ids, not paths, so they stay usable after a rename or move. Each text
// differs, so a lost file shows up by its content alone, wherever it ended up.
struct Seeded {
  std::string doc;      // "d/a.md", text "alpha"
  std::string inner;    // "d/sub/b.md", text "beta"
  std::string trashed;  // "t.md", text "gamma", already in the trash
  std::string trash_id;
};

using Op = std::function<bool(DocumentStore&, const Seeded&)>;

// One step can serve several operations: RenameCommitted is paired with rename, move, folder move
// and folder rename. `op` must reach `step` from the seeded state, or the child exits normally and
// the case fails.
struct Case {
  const char* name;
  StructureStep step;
  Op op;
};

// Builds the state both processes start from. Folder "e" exists only as a target for the moves.
// The store is a local here, so the child and the parent each open their own later.
Seeded seed(const std::string& root) {
  fs::create_directories(fs::path(root) / "d/sub");
  fs::create_directories(fs::path(root) / "e");
  auto store = open_store(root);
  Seeded s;
  auto make = [&](const char* rel, const char* text) {
    auto r = store->create_with_initial_identity(rel, text, true, std::nullopt, std::nullopt,
                                                 std::nullopt);
    // A failed create gives an empty id instead of stopping. A failed remove likewise leaves
    // `trash_id` empty.
    return r ? r->object_ref.stable_id : std::string();
  };
  s.doc = make("d/a.md", "alpha");
  s.inner = make("d/sub/b.md", "beta");
  s.trashed = make("t.md", "gamma");
  auto removed = store->remove(s.trashed);
  if (removed) s.trash_id = removed->trash_id;
  return s;
}

// Every regular file's bytes under the root, the trash included.
std::multiset<std::string> contents(const std::string& root) {
  std::multiset<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto rel = fs::relative(entry.path(), root).string();
    // Store bookkeeping is skipped but trashed payloads count: ".ostrel/objectref-registry.json"
    // is dropped, a file below ".ostrel/trash/" is kept. `continue` skips one entry only, so the
    // iterator still descends from ".ostrel" into the trash.
    if (rel.starts_with(".ostrel/") && !rel.starts_with(".ostrel/trash/")) continue;
    if (rel.find(".ostrel-properties") != std::string::npos) continue;
    // Trash metadata and its temporary files are not document bytes. Counted in a snapshot, they
    // could fail the comparison when a restore drops or rewrites them, though no document was
    // lost.
    if (entry.is_regular_file() && entry.path().filename() != "meta.json" &&
        !entry.path().filename().string().starts_with(".meta.json.ostrel-ttmp-"))
      out.insert(read_file(entry.path().string()));
  }
  return out;
}

// Reads the registry from disk instead of asking the store, so it sees what was persisted. The
// ASSERT leaves only this helper; the calling test carries on.
void expect_unique_identities(const std::string& root) {
  auto parsed = core::parse_json(read_file(root + "/.ostrel/objectref-registry.json"));
  ASSERT_TRUE(parsed);
  std::map<std::string, std::string> seen;
  for (const auto& [path, entry] : (*parsed)["entries"].items()) {
    const std::string id = entry["stableId"];
    // `emplace` keeps the first path when the id is already present, so `seen[id]` names the
    // earlier holder. An id listed under both "d/a.md" and "z.md" fails here and prints both.
    EXPECT_TRUE(seen.emplace(id, path).second) << id << " at " << path << " and " << seen[id];
  }
}

// Lists every folder so outside-looking changes are observed.
void observe_all(DocumentStore& store, const std::string& root) {
  // Folders are gathered before any is listed, so the directory walk is over by the time the store
  // runs. The empty string stands for the root and is passed to `list` as nullopt.
  std::vector<std::string> folders = {""};
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto rel = fs::relative(entry.path(), root).string();
    if (entry.is_directory() && !rel.starts_with(".ostrel")) folders.push_back(rel);
  }
  for (const auto& folder : folders)
    (void)store.list(folder.empty() ? std::nullopt : std::optional<std::string_view>(folder));
}

// The identity names a file holding `text`, or waits in a restorable entry;
// restoring what the trash holds gives it back.
void expect_identity_holds(DocumentStore& store, const std::string& id, const std::string& text,
                           const char* what) {
  if (auto read = store.read(id)) {
    EXPECT_EQ(read->text, text) << what;
    return;
  }
  // Reached only when the id does not read directly. Each entry marked recoverable must really
  // restore, including ones unrelated to `id`. This changes the vault, so later checks in the same
  // case see the restored files.
  auto rows = store.list_trash();
  ASSERT_TRUE(rows) << what;
  for (const auto& row : *rows) {
    if (row.recoverable) {
      EXPECT_TRUE(store.restore(row.trash_id)) << what << " " << row.rel_path;
    }
  }
  auto read = store.read(id);
  ASSERT_TRUE(read) << what << ": identity lost";
  EXPECT_EQ(read->text, text) << what;
}

TEST(StructureCrash, AKillAtEveryStepLeavesBytesAndIdentitiesWhole) {
  const std::vector<Case> cases = {
      {"rename registered", StructureStep::RenameRegistered,
       [](DocumentStore& s, const Seeded& d) { return !!s.rename_document(d.doc, "z.md"); }},
      {"rename committed", StructureStep::RenameCommitted,
       [](DocumentStore& s, const Seeded& d) { return !!s.rename_document(d.doc, "z.md"); }},
      {"rename recorded", StructureStep::RenameRecorded,
       [](DocumentStore& s, const Seeded& d) { return !!s.rename_document(d.doc, "z.md"); }},
      {"move committed", StructureStep::RenameCommitted,
       [](DocumentStore& s, const Seeded& d) { return !!s.move_document(d.doc, "e"); }},
      {"folder move committed", StructureStep::RenameCommitted,
       [](DocumentStore& s, const Seeded&) { return !!s.move_folder("d", "e"); }},
      {"folder rename committed", StructureStep::RenameCommitted,
       [](DocumentStore& s, const Seeded&) { return !!s.rename_folder("d", "dd"); }},
      {"trash entry made", StructureStep::TrashEntryMade,
       [](DocumentStore& s, const Seeded& d) { return !!s.remove(d.doc); }},
      {"trash meta written", StructureStep::TrashMetaWritten,
       [](DocumentStore& s, const Seeded& d) { return !!s.remove(d.doc); }},
      {"trash payload moved", StructureStep::TrashPayloadMoved,
       [](DocumentStore& s, const Seeded& d) { return !!s.remove(d.doc); }},
      {"folder trash payload moved", StructureStep::TrashPayloadMoved,
       [](DocumentStore& s, const Seeded&) { return !!s.remove_folder("d"); }},
      {"restore moved", StructureStep::RestoreMoved,
       [](DocumentStore& s, const Seeded& d) { return !!s.restore(d.trash_id); }},
      {"restore recorded", StructureStep::RestoreRecorded,
       [](DocumentStore& s, const Seeded& d) { return !!s.restore(d.trash_id); }},
      {"purge started", StructureStep::PurgeStarted,
       [](DocumentStore& s, const Seeded& d) { return !!s.purge(d.trash_id, true); }},
      {"duplicate created", StructureStep::DuplicateCreated,
       [](DocumentStore& s, const Seeded& d) { return !!s.duplicate_document(d.doc); }},
      {"duplicate recorded", StructureStep::DuplicateRecorded,
       [](DocumentStore& s, const Seeded& d) { return !!s.duplicate_document(d.doc); }},
      {"folder duplicate created", StructureStep::DuplicateCreated,
       [](DocumentStore& s, const Seeded&) { return !!s.duplicate_folder("d"); }},
  };
  // Each case gets a fresh vault. A failed ASSERT in this body ends the whole test and skips the
  // remaining cases, while a failed EXPECT lets them run.
  for (const auto& c : cases) {
    TempDir dir;
    const Seeded seeded = seed(dir.path());
    ASSERT_FALSE(seeded.trash_id.empty()) << c.name;
    // Taken before the fork, so it holds "alpha", "beta" and "gamma", the last from the trash.
    const auto before = contents(dir.path());
    const pid_t child = ::fork();
    if (child == 0) {
      auto store = open_store(dir.path());
      // `_exit` skips exit handlers and the flushing of buffers inherited from the parent, so the
      // child cannot repeat the test runner's output. Code 2 means the store did not open.
      if (!store) ::_exit(2);
      const StructureStep wanted = c.step;
      // Installed after the store is open, so steps fired by opening cannot trigger it. SIGKILL
      // cannot be caught, so no destructor or cleanup runs. Writes already handed to the kernel
      // survive: this models a dead process, not a power cut.
      ScopedStructureStepHook hook([wanted](StructureStep step) {
        if (step == wanted) ::raise(SIGKILL);
      });
      c.op(*store, seeded);
      ::_exit(3);  // the step was never reached
    }
    // If fork fails, `child` is -1 and waitpid, with no children to wait for, returns -1 too, so
    // the equality holds. `status` is then still 0, which is not a signalled state, and the next
    // check fails the case.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child) << c.name;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.name << " " << status;

    auto store = open_store(dir.path());
    ASSERT_TRUE(store) << c.name;
    ASSERT_TRUE(store->reconcile()) << c.name;
    observe_all(*store, dir.path());
    const auto after = contents(dir.path());
    // Only membership is tested, because a duplicate may add a second "alpha". The purge case is
    // held to it as well: after a kill at PurgeStarted "gamma" must still be found.
    for (const auto& text : before) EXPECT_TRUE(after.contains(text)) << c.name << ": " << text;
    expect_unique_identities(dir.path());
    expect_identity_holds(*store, seeded.doc, "alpha", c.name);
    expect_identity_holds(*store, seeded.inner, "beta", c.name);
    // Only these cases began to bring "gamma" back, so only here must its identity hold. Elsewhere
    // the byte check covers it.
    if (c.step == StructureStep::RestoreMoved || c.step == StructureStep::RestoreRecorded) {
      expect_identity_holds(*store, seeded.trashed, "gamma", c.name);
    }
    // Repeated because the identity checks may have restored trash entries, which must not give
    // one id two paths.
    expect_unique_identities(dir.path());
  }
}

}  // namespace
}  // namespace ostrel::kb

namespace ostrel::kb {
namespace {

// The kill comes once the payload has left "d/a.md" but before the removal finishes. A new file
// then appears at that path, and listing must give it an identity other than the removed
// document's.
TEST(StructureCrash, AFileAtTheOldPathOfAnInterruptedRemovalIsNotTakenForTheTrashedOne) {
  TempDir dir;
  const Seeded seeded = seed(dir.path());
  const pid_t child = ::fork();
  if (child == 0) {
    auto store = open_store(dir.path());
    ScopedStructureStepHook hook([](StructureStep step) {
      if (step == StructureStep::TrashPayloadMoved) ::raise(SIGKILL);
    });
    if (store) (void)store->remove(seeded.doc);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  auto store = open_store(dir.path());
  // Reconciling comes before the new file is written, so recovery runs while the old path is still
  // without it.
  ASSERT_TRUE(store->reconcile());
  write_file(dir / "d/a.md", "someone else's");
  auto listed = store->list(std::string_view("d"));
  ASSERT_TRUE(listed);
  for (const auto& node : *listed) {
    if (node.rel_path == "d/a.md") {
      // The listed file must carry an identity of its own; a missing one fails here before it is
      // dereferenced.
      ASSERT_TRUE(node.object_ref);
      EXPECT_NE(node.object_ref->stable_id, seeded.doc);
    }
  }
}

}  // namespace
}  // namespace ostrel::kb
