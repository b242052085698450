// Saves and creations of the document store against real files, with real
// second writers acting between the guarded writer's steps.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "contexts/knowledge-base/properties/property_actions.hpp"
#include "contexts/knowledge-base/properties/property_snapshot.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"
#include "contexts/knowledge-base/vault_fs/sys_port.hpp"
#include "contexts/knowledge-base/vault_fs/text.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb {
namespace {

using testing::CountingOpens;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Like the search index, it lists through the store from inside the hook,
// which must not deadlock on the store's own mutex.
struct Recording final : StoreListener {
  std::vector<std::string> upserts;
  void upsert_after_mutation(DocumentStore& store, std::string_view rel) override {
    auto listed = store.list_unobserved(std::nullopt, [](std::string_view) { return true; });
    upserts.emplace_back(std::string(rel) + (listed ? "" : " (listing failed)"));
  }
};

struct Fixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<Recording> hooks = std::make_shared<Recording>();
  std::unique_ptr<DocumentStore> store;
  void SetUp() override {
    auto opened = DocumentStore::open(dir.path(), {hooks});
    ASSERT_TRUE(opened) << opened.error().to_json_text();
    store = std::move(*opened);
  }
  CreateReceipt make(std::string_view rel, std::string_view text) {
    auto receipt = store->create_with_initial_identity(rel, text, true, std::nullopt, std::nullopt,
                                                       std::nullopt);
    EXPECT_TRUE(receipt) << receipt.error().to_json_text();
    return *receipt;
  }
};

using StoreWrite = Fixture;

TEST_F(StoreWrite, WritesAndReadsBackWithPropertyAudit) {
  auto created = make("a.md", "one");
  EXPECT_EQ(created.to_json().dump().find("propertiesNotice"), std::string::npos);
  const auto id = created.object_ref.stable_id;
  auto out = store->write(id, "two", created.hash);
  ASSERT_TRUE(out) << out.error().to_json_text();
  ASSERT_TRUE(std::holds_alternative<WrittenOutcome>(out->value));
  EXPECT_EQ(read_file(dir / "a.md"), "two");
  auto manifest = core::parse_json(read_file(dir / ".ostrel-properties.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["manifestRevision"], 2);  // creation audit, then the save
  EXPECT_EQ((*manifest)["documents"][id]["audit"]["updatedBy"], "本机用户");
  EXPECT_FALSE(std::filesystem::exists(dir / ".ostrel/properties/transaction.json"));
  // The replaced content became the first version.
  EXPECT_FALSE(std::filesystem::is_empty(dir / (".ostrel/versions/" + id)));
  auto read = store->read(id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "two");
  EXPECT_EQ(read->object_ref.revision_hint, read->revision_hint);
  EXPECT_EQ(hooks->upserts, (std::vector<std::string>{"a.md", "a.md"}));
}

// A save whose rename stands but whose folder did not sync answers the
// sync's error, and treats the file as written: the journal is settled from
// the files, the fingerprint and the index follow the new bytes, and the
// next save goes on from them.
// The owner's hold covers the calls made through its handle (the hook
// lists from inside the save, through the handle it is told), a nested hold
// ends nothing, another thread gets the store once the hold ends, and a hold
// unwound by an exception poisons it.
TEST_F(StoreWrite, TheOwnersHoldRunsItsCallsAndAnUnwoundHoldPoisonsTheStore) {
  auto created = make("a.md", "one");
  const auto id = created.object_ref.stable_id;
  hooks->upserts.clear();
  {
    auto held = store->hold();
    ASSERT_TRUE(held);
    DocumentStore& owner = held->store();
    {
      auto nested = owner.hold();
      ASSERT_TRUE(nested);
      EXPECT_EQ(&nested->store(), &owner);
      EXPECT_TRUE(owner.holds(id));
    }
    auto out = owner.write(id, "two", created.hash);
    ASSERT_TRUE(out) << out.error().to_json_text();
    ASSERT_TRUE(std::holds_alternative<WrittenOutcome>(out->value));
    auto read = owner.read(id);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text, "two");
    // Every other caller waits for the hold.
    auto busy = store->try_hold();
    ASSERT_TRUE(busy);
    EXPECT_FALSE(*busy);
  }
  EXPECT_EQ(hooks->upserts, std::vector<std::string>{"a.md"});
  bool held_elsewhere = false;
  std::thread other([&] {
    auto held = store->hold();
    held_elsewhere = held && held->store().holds(id);
  });
  other.join();
  EXPECT_TRUE(held_elsewhere);

  EXPECT_THROW(
      {
        auto held = store->hold();
        throw std::runtime_error("torn");
      },
      std::runtime_error);
  EXPECT_FALSE(store->hold());
  EXPECT_FALSE(store->holds(id));
  auto read = store->read(id);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "the document store is poisoned");
  EXPECT_EQ(read_file(dir / "a.md"), "two");
}

TEST_F(StoreWrite, FailedFolderSyncIsAnsweredAndTheSavedFileKept) {
  auto created = make("a.md", "one");
  const auto id = created.object_ref.stable_id;
  const std::string refused =
      R"({"code":"write-failed","message":"cannot sync the parent directory","path":"a.md"})";
  hooks->upserts.clear();
  {
    testing::FolderSyncFault port(dir.path());
    ScopedSysPort installed(port);
    auto out = store->write(id, "two", created.hash);
    EXPECT_EQ(port.hits(), 1);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_json_text(), refused);
  }
  EXPECT_EQ(read_file(dir / "a.md"), "two");
  EXPECT_FALSE(std::filesystem::exists(dir / ".ostrel/properties/transaction.json"));
  auto manifest = core::parse_json(read_file(dir / ".ostrel-properties.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["manifestRevision"], 2);  // the manifest followed the text
  EXPECT_EQ(hooks->upserts, (std::vector<std::string>{"a.md"}));
  {
    testing::FolderSyncFault port(dir.path());
    ScopedSysPort installed(port);
    auto out = store->write_bytes(id, testing::bytes_of("three"), content_hash("two"));
    EXPECT_EQ(port.hits(), 1);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_json_text(), refused);
  }
  EXPECT_EQ(read_file(dir / "a.md"), "three");
  EXPECT_EQ(hooks->upserts, (std::vector<std::string>{"a.md", "a.md"}));
  auto next = store->write(id, "four", content_hash("three"));
  ASSERT_TRUE(next) << next.error().to_json_text();
  EXPECT_TRUE(std::holds_alternative<WrittenOutcome>(next->value));
  EXPECT_EQ(store->read(id)->text, "four");
}

TEST_F(StoreWrite, UnchangedTextLeavesManifestAlone) {
  auto created = make("a.md", "one");
  const auto before = read_file(dir / ".ostrel-properties.json");
  auto out = store->write(created.object_ref.stable_id, "one", created.hash);
  ASSERT_TRUE(out);
  EXPECT_TRUE(std::holds_alternative<WrittenOutcome>(out->value));
  EXPECT_EQ(read_file(dir / ".ostrel-properties.json"), before);
}

TEST_F(StoreWrite, ASaveReadsTheDocumentOnceAndReadsItBackOnce) {
  auto created = make("a.md", "one");
  const auto id = created.object_ref.stable_id;
  for (const auto* text : {"two", "two"}) {  // changed text, then the same text again
    SCOPED_TRACE(text);
    auto current = store->read(id);
    ASSERT_TRUE(current);
    // Past the moments after a change in which a replace also compares the
    // target's bytes again before its rename.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CountingOpens port("a.md");
    ScopedSysPort installed(port);
    auto out = store->write(id, text, current->hash);
    ASSERT_TRUE(out) << out.error().to_json_text();
    ASSERT_TRUE(std::holds_alternative<WrittenOutcome>(out->value));
    EXPECT_EQ(port.opens, 2);
  }
  EXPECT_EQ(read_file(dir / "a.md"), "two");
}

TEST_F(StoreWrite, ManagedEditorFilesAreNotSavedAsText) {
  for (const auto* rel : {"t.CSV", "b.canvas", "c.xlsx"}) {
    SCOPED_TRACE(rel);
    auto created = make(rel, "a,b");
    auto out = store->write(created.object_ref.stable_id, "x", created.hash);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), StoreErrorCode::PermissionDenied);
    EXPECT_EQ(out.error().message(), "this file requires its managed editor save authority");
    EXPECT_EQ(read_file(dir / rel), "a,b");
    // Their editors save bytes.
    auto bytes =
        store->write_bytes(created.object_ref.stable_id, testing::bytes_of("c,d"), created.hash);
    ASSERT_TRUE(bytes) << bytes.error().to_json_text();
    EXPECT_TRUE(std::holds_alternative<WrittenOutcome>(bytes->value));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / ".ostrel/properties/transaction.json"));
}

// Keeps what a text save hands its listener, as the search index does.
struct Told final : StoreListener {
  std::vector<std::string> upserts;
  std::vector<std::array<std::string, 3>> written;
  void upsert_after_mutation(DocumentStore& /*store*/, std::string_view rel) override {
    upserts.emplace_back(rel);
  }
  void written_after_mutation(DocumentStore& /*store*/, const WrittenDocument& w) override {
    written.push_back({std::string(w.stable_id), std::string(w.rel_path), std::string(w.text)});
  }
};

TEST(StoreWriteHooks, ATextSaveTellsWhatItWroteAndLooksTheIdentityUpOnce) {
  TempDir dir;
  auto told = std::make_shared<Told>();
  auto opened = DocumentStore::open(dir.path(), {told});
  ASSERT_TRUE(opened) << opened.error().to_json_text();
  auto& store = **opened;
  ASSERT_TRUE(store.create_folder(std::nullopt, "n"));
  auto created =
      store.create_with_initial_identity("n/a.md", "one", true, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(created) << created.error().to_json_text();
  const auto id = created->object_ref.stable_id;
  // What the creation told.
  told->upserts.clear();
  told->written.clear();

  // Changed text (checked on its way into the journal), then the same text.
  auto hash = created->hash;
  for (const std::string text : {"two 二", "two 二"}) {
    auto out = store.write_if_issued(id, text, hash);
    ASSERT_TRUE(out) << out.error().to_json_text();
    ASSERT_TRUE(*out);
    const auto* written = std::get_if<WrittenOutcome>(&(*out)->value);
    ASSERT_TRUE(written);
    hash = written->after_hash;
  }
  const std::array<std::string, 3> expected{id, "n/a.md", "two 二"};
  EXPECT_EQ(told->written, (std::vector{expected, expected}));
  EXPECT_TRUE(told->upserts.empty());

  // An identity the store did not issue: none, nothing written or told.
  auto foreign = store.write_if_issued("not-issued", "three", hash);
  ASSERT_TRUE(foreign) << foreign.error().to_json_text();
  EXPECT_FALSE(*foreign);
  // A conflict is no write either.
  auto stale = store.write_if_issued(id, "three", created->hash);
  ASSERT_TRUE(stale && *stale);
  EXPECT_TRUE(std::holds_alternative<VaultWriteConflict>((*stale)->value));
  // Other failures stay the save's own.
  auto managed =
      store.create_with_initial_identity("t.csv", "a", true, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(managed);
  auto refused = store.write_if_issued(managed->object_ref.stable_id, "b", managed->hash);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "this file requires its managed editor save authority");
  EXPECT_EQ(read_file(dir / "n/a.md"), "two 二");
  // The two saves and the creation of t.csv; the refused save told nothing.
  EXPECT_EQ(told->written.size(), 3u);
}

// Every mutation that writes a file hands its listener the identity, the
// path and the text that now stands there, read back from disk here to
// show it is what was written; bytes that are not UTF-8 go by path alone.
TEST(StoreWriteHooks, EveryMutationTellsWhatItWroteSoNoListenerReadsBack) {
  TempDir dir;
  auto told = std::make_shared<Told>();
  auto opened = DocumentStore::open(dir.path(), {told});
  ASSERT_TRUE(opened) << opened.error().to_json_text();
  auto& store = **opened;
  const auto last_told = [&](std::string_view rel) {
    EXPECT_TRUE(told->upserts.empty()) << told->upserts.front();
    EXPECT_FALSE(told->written.empty());
    if (told->written.empty()) return std::array<std::string, 3>{};
    auto w = told->written.back();
    EXPECT_EQ(w[1], rel);
    EXPECT_EQ(w[2], read_file(dir / std::string(rel)));
    told->written.clear();
    return w;
  };

  auto created =
      store.create_with_initial_identity("a.md", "# 一\n", true, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(created) << created.error().to_json_text();
  const auto id = created->object_ref.stable_id;
  EXPECT_EQ(last_told("a.md")[0], id);

  const std::string bytes_text = "# 二 bytes\n";
  auto bytes = store.write_bytes(id, as_bytes(bytes_text), created->hash);
  ASSERT_TRUE(bytes) << bytes.error().to_json_text();
  ASSERT_TRUE(std::holds_alternative<WrittenOutcome>(bytes->value));
  EXPECT_EQ(last_told("a.md"), (std::array<std::string, 3>{id, "a.md", bytes_text}));

  auto snap = store.read_properties(id);
  ASSERT_TRUE(snap) << snap.error().to_json_text();
  auto action = properties::decode_action(
      core::parse_json(R"({"action":"setValue","key":"tags","value":["a"]})").value());
  ASSERT_TRUE(action);
  auto patched = store.patch_properties(id, snap->manifest_revision, snap->source_hash, *action);
  ASSERT_TRUE(patched) << patched.error().to_json_text();
  auto after_patch = last_told("a.md");
  EXPECT_EQ(after_patch[0], id);
  EXPECT_NE(after_patch[2].find("tags:"), std::string::npos);

  auto copy = store.duplicate_document(id);
  ASSERT_TRUE(copy) << copy.error().to_json_text();
  ASSERT_TRUE(copy->object_ref);
  auto copied = last_told("a（副本）.md");
  EXPECT_EQ(copied[0], copy->object_ref->stable_id);
  EXPECT_NE(copied[0], id);
  EXPECT_EQ(copied[2], after_patch[2]);

  // Not text: the path alone, and nothing claimed as text.
  const std::array<std::uint8_t, 4> png{0x89, 'P', 0xff, 0xfe};
  auto image =
      store.create_bytes_with_initial_identity("i.png", png, true, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(image) << image.error().to_json_text();
  EXPECT_TRUE(told->written.empty());
  EXPECT_EQ(told->upserts, std::vector<std::string>{"i.png"});
}

// Every call a listener hears, as one line each.
struct EveryCall final : StoreListener {
  std::vector<std::string> heard;
  void upsert_after_mutation(DocumentStore& /*store*/, std::string_view rel) override {
    heard.push_back("path " + std::string(rel));
  }
  void written_after_mutation(DocumentStore& /*store*/, const WrittenDocument& w) override {
    heard.push_back(fmt::format("text {} {} {}", w.stable_id, w.rel_path, w.text));
  }
  void upsert_subtree_after_mutation(DocumentStore& /*store*/, std::string_view folder) override {
    heard.push_back("subtree " + std::string(folder));
  }
  void move_after_mutation(DocumentStore& /*store*/, std::string_view from, std::string_view to,
                           bool is_document) override {
    heard.push_back(fmt::format("{} {} {}", is_document ? "moved" : "folder", from, to));
  }
  void remove_after_mutation(std::string_view rel) override {
    heard.push_back("removed " + std::string(rel));
  }
  void remove_subtree_after_mutation(std::string_view folder) override {
    heard.push_back("removed folder " + std::string(folder));
  }
  void restore_after_mutation(DocumentStore& /*store*/, std::string_view rel) override {
    heard.push_back("restored " + std::string(rel));
  }
  void restored_after_mutation(DocumentStore& /*store*/, std::string_view rel,
                               std::span<const WrittenDocument> texts,
                               std::span<const std::string> unheld) override {
    std::string line = "restored " + std::string(rel);
    for (const auto& w : texts)
      line += fmt::format("; text {} {} {}", w.stable_id, w.rel_path, w.text);
    for (const auto& p : unheld) line += "; path " + p;
    heard.push_back(line);
  }
  void copied_after_mutation(DocumentStore& /*store*/, std::string_view folder,
                             std::span<const WrittenDocument> copies,
                             std::span<const std::string> unheld) override {
    std::string line = "copied " + std::string(folder);
    for (const auto& w : copies)
      line += fmt::format("; text {} {} {}", w.stable_id, w.rel_path, w.text);
    for (const auto& p : unheld) line += "; path " + p;
    heard.push_back(line);
  }
};

// Each listener of the store's list hears each mutation once, in the order
// they were made, with what it wrote: a text with its identity, a move or
// a trash by its paths.
TEST(StoreListeners, EachListenerHearsEachMutationOnceWithWhatItWrote) {
  TempDir dir;
  const auto first = std::make_shared<EveryCall>();
  const auto second = std::make_shared<EveryCall>();
  auto opened = DocumentStore::open(dir.path(), {first, second});
  ASSERT_TRUE(opened) << opened.error().to_json_text();
  auto& store = **opened;
  ASSERT_TRUE(store.create_folder(std::nullopt, "f"));
  auto created =
      store.create_with_initial_identity("a.md", "one", true, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(created) << created.error().to_json_text();
  const auto id = created->object_ref.stable_id;
  auto saved = store.write(id, "two", created->hash);
  ASSERT_TRUE(saved) << saved.error().to_json_text();
  const auto* written = std::get_if<WrittenOutcome>(&saved->value);
  ASSERT_TRUE(written);
  auto bytes = store.write_bytes(id, as_bytes(std::string_view("three")), written->after_hash);
  ASSERT_TRUE(bytes) << bytes.error().to_json_text();
  ASSERT_TRUE(store.rename_document(id, "b.md"));
  ASSERT_TRUE(store.move_document(id, "f"));
  ASSERT_TRUE(store.rename_folder("f", "g"));
  auto trashed = store.remove(id);
  ASSERT_TRUE(trashed) << trashed.error().to_json_text();
  ASSERT_TRUE(store.restore(trashed->trash_id));
  // A folder's copy hands on each copied text it gave an identity; a file
  // of no identity and no UTF-8 text goes by its path.
  write_file(dir / "g/raw.txt", "\xff");
  auto copy = store.duplicate_folder("g");
  ASSERT_TRUE(copy) << copy.error().to_json_text();
  const std::vector<std::string> copied = {"g（副本）/b.md"};
  auto copy_ids = store.observe_paths(copied);
  ASSERT_TRUE(copy_ids && copy_ids->size() == 1u);
  const auto copy_id = copy_ids->front().stable_id;
  EXPECT_NE(copy_id, id);
  ASSERT_TRUE(store.remove_folder("g"));
  // A folder's restore hands on the texts it read of what came back.
  auto folder_trash = store.list_trash();
  ASSERT_TRUE(folder_trash && folder_trash->size() == 1u);
  ASSERT_TRUE(store.restore(folder_trash->front().trash_id));

  const std::vector<std::string> expected = {
      "text " + id + " a.md one",
      "text " + id + " a.md two",
      "text " + id + " a.md three",
      "moved a.md b.md",
      "moved b.md f/b.md",
      "folder f g",
      "removed g/b.md",
      "restored g/b.md; text " + id + " g/b.md three",
      "copied g（副本）; text " + copy_id + " g（副本）/b.md three; path g（副本）/raw.txt",
      "removed folder g",
      "restored g; text " + id + " g/b.md three; path g/raw.txt",
  };
  EXPECT_EQ(first->heard, expected);
  EXPECT_EQ(second->heard, expected);
}

// Blocks in its first call until `go`, and notes whether another thread
// could take the store meanwhile.
struct Blocking final : StoreListener {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool go = false;
  std::vector<std::string> heard;
  void written_after_mutation(DocumentStore& /*store*/, const WrittenDocument& w) override {
    std::unique_lock lock(mutex);
    heard.emplace_back(w.text);
    if (entered) return;
    entered = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return go; });
  }
  void upsert_after_mutation(DocumentStore& /*store*/, std::string_view /*rel*/) override {}
  bool wait_entered() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    go = true;
    changed.notify_all();
  }
};

// A hold's changes reach the listeners once it ends, with the store free
// for other callers while they run; a later operation's changes wait for
// the delivery under way, so they arrive in the order the operations
// committed, and a step asked in the changes' turn runs after those before
// it.
TEST(StoreListeners, ChangesAreToldAfterTheLockInCommitOrder) {
  TempDir dir;
  const auto told = std::make_shared<Blocking>();
  auto opened = DocumentStore::open(dir.path(), {told});
  ASSERT_TRUE(opened) << opened.error().to_json_text();
  auto& store = **opened;
  write_file(dir / "a.md", "zero");
  const std::vector<std::string> paths = {"a.md"};
  auto ids = store.observe_paths(paths);
  ASSERT_TRUE(ids && ids->size() == 1u);
  const std::string id = ids->front().stable_id;
  const std::string zero = content_hash("zero");
  const std::string one = content_hash("one");

  std::thread first([&] {
    auto held = store.hold();
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->store().write(id, "one", zero));
    // Not told while the hold stands.
    std::lock_guard lock(told->mutex);
    EXPECT_TRUE(told->heard.empty());
  });
  ASSERT_TRUE(told->wait_entered());
  // The first listener call runs: the store is free all the same.
  {
    auto free = store.try_hold();
    EXPECT_TRUE(free && *free);
  }
  std::atomic<bool> committed{false};
  std::vector<std::string> in_turn;
  std::thread second([&] {
    auto held = store.hold();
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->store().write(id, "two", one));
    held->store().after_changes([&](DocumentStore& owner) {
      auto read = owner.read(id);
      in_turn.push_back(read ? read->text : "unreadable");
    });
    committed = true;
  });
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!committed && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  EXPECT_TRUE(committed);
  told->release();
  first.join();
  second.join();
  EXPECT_EQ(told->heard, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(in_turn, std::vector<std::string>{"two"});
}

struct ConflictCase {
  const char* name;
  WriteStep step;  // where the second writer acts (CurrentRead = before the save)
  std::function<void(const std::string& path)> act;
  bool committed;
  const char* message;
  bool current_hash;
};

void replace_inode(const std::string& path) {
  write_file(path + ".other", "other");
  ASSERT_EQ(::rename((path + ".other").c_str(), path.c_str()), 0);
}

TEST_F(StoreWrite, ConflictMatrixWithSecondWriters) {
  const std::vector<ConflictCase> cases = {
      {"stale", WriteStep::CurrentRead, nullptr, false,
       "file changed on disk since it was loaded; refusing to overwrite", true},
      {"gone-before", WriteStep::CurrentRead, nullptr, false, "file no longer exists on disk",
       false},
      {"gone-during", WriteStep::TempComplete, [](const std::string& p) { ::unlink(p.c_str()); },
       false, "file disappeared during write", false},
      {"replaced-during", WriteStep::TempComplete, replace_inode, false,
       "file was replaced on disk during write; refusing to overwrite", false},
      {"rewritten-after", WriteStep::Renamed, [](const std::string& p) { write_file(p, "theirs"); },
       true, "read-back hash mismatch; file changed on disk", true},
      {"removed-after", WriteStep::Renamed, [](const std::string& p) { ::unlink(p.c_str()); }, true,
       "read-back failed; the committed file changed on disk", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = std::string(c.name) + ".md";
    const std::string path = dir / rel;
    auto created = make(rel, "mine");
    if (std::string_view(c.name) == "stale")
      testing::as_second_process([&] { write_file(path, "outside"); });
    if (std::string_view(c.name) == "gone-before")
      testing::as_second_process([&] { ::unlink(path.c_str()); });
    std::optional<ScopedWriteStepHook> hook;
    if (c.act) {
      hook.emplace([&](const WriteStepContext& ctx) {
        if (ctx.step == c.step) testing::as_second_process([&] { c.act(path); });
      });
    }
    auto out =
        store->write_bytes(created.object_ref.stable_id, testing::bytes_of("new"), created.hash);
    ASSERT_TRUE(out) << out.error().to_json_text();
    auto* conflict = std::get_if<VaultWriteConflict>(&out->value);
    ASSERT_NE(conflict, nullptr);
    EXPECT_EQ(conflict->kind, c.current_hash && !c.committed ? WriteConflictKind::StaleHash
                                                             : WriteConflictKind::ExternalChange);
    EXPECT_EQ(conflict->committed, c.committed);
    EXPECT_EQ(conflict->message, c.message);
    EXPECT_EQ(conflict->current_hash.has_value(), c.current_hash);
    EXPECT_EQ(conflict->before_hash, created.hash);
    EXPECT_FALSE(testing::has_temporary(dir.path()));
  }
}

// The journal's one pass escapes, checks and counts each text: a text that
// is not UTF-8 is refused wherever it breaks, and nothing of it stays.
TEST_F(StoreWrite, TextThatIsNotUtf8IsRefusedAndLeavesNoJournal) {
  auto created = make("a.md", "one");
  const auto manifest = read_file(dir / ".ostrel-properties.json");
  const std::string cases[] = {"two \xff", std::string(300 * 1024, 'a') + "\xe4\xbc",
                               std::string(70 * 1024, '\x80')};
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.size());
    auto out = store->write(created.object_ref.stable_id, bad, created.hash);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message().find("invalid property journal"), std::string::npos)
        << out.error().message();
    EXPECT_EQ(read_file(dir / "a.md"), "one");
    EXPECT_EQ(read_file(dir / ".ostrel-properties.json"), manifest);
    std::error_code none;
    for (const auto& entry :
         std::filesystem::directory_iterator(dir / ".ostrel/properties", none)) {
      EXPECT_EQ(entry.path().filename().string().find("transaction.json"), std::string::npos)
          << entry.path();
    }
    EXPECT_FALSE(testing::has_temporary(dir.path()));
  }
}

TEST_F(StoreWrite, StaleTextSaveKeepsFileAndManifestAndClearsJournal) {
  auto created = make("a.md", "one");
  const auto manifest = read_file(dir / ".ostrel-properties.json");
  write_file(dir / "a.md", "outside");
  auto out =
      store->write(created.object_ref.stable_id, "two", content_hash(std::string_view("outside")));
  ASSERT_TRUE(out) << out.error().to_json_text();
  // Against the hash now on disk the save goes through; against the old one
  // it is a stale-hash conflict that writes nothing.
  EXPECT_TRUE(std::holds_alternative<WrittenOutcome>(out->value));
  auto stale = store->write(created.object_ref.stable_id, "three", created.hash);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(std::holds_alternative<VaultWriteConflict>(stale->value));
  EXPECT_EQ(read_file(dir / "a.md"), "two");
  EXPECT_FALSE(std::filesystem::exists(dir / ".ostrel/properties/transaction.json"));
  // A later save still works: no recovery is left pending.
  auto again = store->read(created.object_ref.stable_id);
  ASSERT_TRUE(again);
  EXPECT_TRUE(store->write(created.object_ref.stable_id, "four", again->hash));
  EXPECT_NE(read_file(dir / ".ostrel-properties.json"), manifest);
}

// The journal is written in pieces: long texts with escapes and multi-byte
// characters on every side of a piece's end come back whole from it.
TEST_F(StoreWrite, JournalOfLongTextsHoldsBothTextsExactly) {
  std::string before;
  std::string after;
  for (int i = 0; before.size() < 600'000; ++i) {
    before += "line " + std::to_string(i) + " \"quoted\" \t\x01 中文字符 ";
    after += "行 " + std::to_string(i) + " \\ back\nslash \xF0\x9F\x98\x80 ";
  }
  auto created = make("long.md", before);
  const auto id = created.object_ref.stable_id;
  {
    ScopedWriteStepHook hook([&](const WriteStepContext& ctx) {
      if (ctx.step == WriteStep::Renamed && ctx.name == "long.md")
        throw std::runtime_error("crash");
    });
    EXPECT_THROW((void)store->write(id, after, created.hash), std::runtime_error);
  }
  const std::string journal = read_file(dir / ".ostrel/properties/transaction.json");
  auto parsed = core::parse_json(journal);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ((*parsed)["oldSource"], before);
  EXPECT_EQ((*parsed)["newSource"], after);
  EXPECT_EQ((*parsed)["oldSourceHash"], created.hash);
  // The same bytes as the library's own writer gives for those members.
  EXPECT_NE(journal.find("\"oldSource\":" + core::Json(before).dump() + ","), std::string::npos);
  EXPECT_NE(journal.find("\"newSource\":" + core::Json(after).dump() + ","), std::string::npos);
  auto reopened = DocumentStore::open(dir.path());
  ASSERT_TRUE(reopened);
  auto read = (*reopened)->read(id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, after);
  auto again = (*reopened)->write(id, before, read->hash);
  ASSERT_TRUE(again) << again.error().to_json_text();
  EXPECT_FALSE(std::filesystem::exists(dir / ".ostrel/properties/transaction.json"));
}

// The journal a save leaves when it is cut short is, byte for byte, the
// compact text of its members in their order.
TEST_F(StoreWrite, AnInterruptedSavesJournalIsItsMembersCompactText) {
  auto created = make("j.md", "tab\t \"q\" \x01 中");
  {
    ScopedWriteStepHook hook([&](const WriteStepContext& ctx) {
      if (ctx.step == WriteStep::Renamed && ctx.name == "j.md") throw std::runtime_error("crash");
    });
    EXPECT_THROW((void)store->write(created.object_ref.stable_id, "new \\ \x7f\n", created.hash),
                 std::runtime_error);
  }
  const std::string journal = read_file(dir / ".ostrel/properties/transaction.json");
  auto parsed = core::parse_json(journal);
  ASSERT_TRUE(parsed) << parsed.error().message;
  core::OrderedJson members;
  for (const char* key : {"schemaVersion", "operationId", "stableId", "oldSource", "newSource",
                          "oldSourceHash", "newSourceHash", "oldManifest", "newManifest"}) {
    ASSERT_TRUE(parsed->contains(key)) << key;
    members[key] = (*parsed)[key];
  }
  EXPECT_EQ(journal, members.dump());
  EXPECT_EQ((*parsed)["newSource"], "new \\ \x7f\n");
}

TEST_F(StoreWrite, InterruptedPropertyCommitIsFinishedBeforeTheNextSave) {
  auto created = make("a.md", "one");
  const auto id = created.object_ref.stable_id;
  // The text reached disk, the manifest did not: the hook kills the writer
  // right after the rename of the text.
  {
    ScopedWriteStepHook hook([&](const WriteStepContext& ctx) {
      if (ctx.step == WriteStep::Renamed && ctx.name == "a.md") throw std::runtime_error("crash");
    });
    EXPECT_THROW((void)store->write(id, "two", created.hash), std::runtime_error);
  }
  ASSERT_TRUE(std::filesystem::exists(dir / ".ostrel/properties/transaction.json"));
  auto reopened = DocumentStore::open(dir.path());
  ASSERT_TRUE(reopened);
  auto read = (*reopened)->read(id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "two");
  auto out = (*reopened)->write(id, "three", read->hash);
  ASSERT_TRUE(out) << out.error().to_json_text();
  EXPECT_FALSE(std::filesystem::exists(dir / ".ostrel/properties/transaction.json"));
  auto manifest = core::parse_json(read_file(dir / ".ostrel-properties.json"));
  EXPECT_EQ((*manifest)["manifestRevision"], 3);
}

TEST_F(StoreWrite, BudgetsRefusalsAndFence) {
  auto created = make("a.md", "one");
  const auto id = created.object_ref.stable_id;
  std::vector<std::uint8_t> big(kByteBudget + 1, 'x');
  auto over = store->write_bytes(id, big, created.hash);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "the document is larger than the write budget");
  auto no_initial = store->create_with_initial_identity(
      "b.md", "x", false, std::nullopt, std::nullopt, "8d1f4c2a-3b5e-4f6a-9c7d-1e2f3a4b5c6d");
  ASSERT_FALSE(no_initial);
  EXPECT_EQ(no_initial.error().message(), "initial identity requires exclusive create");
  auto taken = store->create_with_initial_identity("a.md", "x", true, std::nullopt, std::nullopt,
                                                   std::nullopt);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code(), StoreErrorCode::TargetExists);
  auto no_parent = store->create_with_initial_identity("missing/b.md", "x", true, std::nullopt,
                                                       std::nullopt, std::nullopt);
  EXPECT_FALSE(no_parent);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  auto private_path = store->create_with_initial_identity(".ostrel/x.md", "x", true, std::nullopt,
                                                          std::nullopt, std::nullopt);
  ASSERT_FALSE(private_path);
  EXPECT_EQ(private_path.error().code(), StoreErrorCode::Protected);

  // Replacing keeps the identity and the replaced bytes as a version.
  auto replaced = store->create_with_initial_identity("a.md", "new", false, std::string("r1"),
                                                      std::nullopt, std::nullopt);
  ASSERT_TRUE(replaced) << replaced.error().to_json_text();
  EXPECT_EQ(replaced->object_ref.stable_id, id);
  EXPECT_EQ(replaced->to_json()["sourceRevision"], "r1");

  auto folder = store->create_folder(std::nullopt, "notes");
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, "notes");
  EXPECT_EQ(store->create_folder(std::string_view(""), "a/b").error().message(),
            "invalid or reserved name");

  std::filesystem::create_directories(dir / ".ostrel/cross-vault-moves");
  write_file(dir / ".ostrel/cross-vault-moves/pending.json", "{}");
  auto fenced = store->read(id);
  ASSERT_FALSE(fenced);
  EXPECT_EQ(fenced.error().message(),
            "MOVE_RECOVERY_REQUIRED: 该库有跨库移动等待恢复；请先恢复或在提交前取消");
  EXPECT_FALSE(store->write(id, "z", replaced->hash));
  EXPECT_TRUE(store->document_name(id));
  EXPECT_TRUE(store->holds(id));
}

TEST_F(StoreWrite, ReadBudgetIsExact) {
  auto created = make("big.md", "x");
  const auto id = created.object_ref.stable_id;
  write_file(dir / "big.md", std::string(kTextBudget, 'a'));
  auto whole = store->read(id);
  ASSERT_TRUE(whole) << whole.error().to_json_text();
  EXPECT_EQ(whole->byte_size, kTextBudget);
  write_file(dir / "big.md", std::string(kTextBudget + 1, 'a'));
  auto over = store->read(id);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), StoreErrorCode::ReadFailed);
  EXPECT_EQ(over.error().message(), "the document is larger than the read budget");
  EXPECT_TRUE(store->read_bytes(id));
}

TEST_F(StoreWrite, ReadsRefuseLinksFoldersAndBadText) {
  auto created = make("a.md", "one");
  const auto id = created.object_ref.stable_id;
  write_file(dir / "a.md", std::string("\xff\xfe", 2));
  auto bad = store->read(id);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the document is not valid UTF-8");
  auto bytes = store->read_bytes(id);
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->to_json_text().find("\"bytes\":[255,254]"), std::string::npos);
  auto zero = store->read_bytes_bounded(id, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "the document is larger than the preview budget");
  ::unlink((dir / "a.md").c_str());
  ASSERT_EQ(::symlink("elsewhere.md", (dir / "a.md").c_str()), 0);
  EXPECT_EQ(store->read(id).error().code(), StoreErrorCode::PathEscape);
  ::unlink((dir / "a.md").c_str());
  std::filesystem::create_directory(dir / "a.md");
  EXPECT_EQ(store->read(id).error().code(), StoreErrorCode::NotADirectory);
  EXPECT_EQ(store->read_text_at(".ostrel/objectref-registry.json").error().message(),
            "identity-reserved-path");
}

}  // namespace
}  // namespace ostrel::kb
