// The trash on a real vault: removal, listing, preview, restore, purge and
// reconcile, the records that do not count, trash ids from outside, payloads
// named like the record, and identities that leave with the item.
#include <sys/stat.h>

#include <fstream>

#include "contexts/knowledge-base/store/trash.hpp"
#include "contexts/knowledge-base/tests/structure_test_support.hpp"
#include "platform/core/clock.hpp"

namespace ostrel::kb {
namespace {

using namespace ostrel::kb::testing;
namespace fs = std::filesystem;

using Trash = StructureTest;

// The 4 that opens the third group and the 9 that opens the fourth make this a version 4 UUID. The
// refused record further down differs by a 1 in place of that 4.
constexpr std::string_view kId = "aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeeee";

// An entry made by hand: its record text and payload.
void make_entry(const TempDir& dir, const std::string& trash_id, const std::string& meta,
                const std::string& payload_name, const std::string& payload = "p") {
  // An empty meta leaves the record out and an empty payload_name leaves the payload out, which
  // gives the half-made entries some tests need.
  fs::create_directories(dir / (".ostrel/trash/" + trash_id));
  if (!meta.empty()) write_file(dir / (".ostrel/trash/" + trash_id + "/meta.json"), meta);
  if (!payload_name.empty())
    write_file(dir / (".ostrel/trash/" + trash_id + "/" + payload_name), payload);
}

TEST_F(Trash, RemoveListRestoreGivesTheDocumentBackWithItsIdentity) {
  auto empty = store_->list_trash();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Listing must not create the trash folder as a side effect.
  EXPECT_FALSE(exists(".ostrel/trash"));
  const auto id = create("notes/a.md", "alpha");
  // Taken ahead of the removal, so it is a lower bound for deleted_at; the upper bound allows two
  // seconds for a slow run.
  const auto before = core::unix_seconds_unsigned();
  auto receipt = store_->remove(id);
  ASSERT_TRUE(receipt) << receipt.error().to_json_text();
  EXPECT_EQ(receipt->to_json()["outcome"], "trashed");
  EXPECT_EQ(receipt->to_json()["objectRef"]["stableId"], id);
  EXPECT_TRUE(receipt->to_json()["objectRef"]["revisionHint"].is_null());
  EXPECT_FALSE(exists("notes/a.md"));
  auto rows = store_->list_trash();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->front();
  EXPECT_EQ(row.trash_id, receipt->trash_id);
  EXPECT_EQ(row.rel_path, "notes/a.md");
  EXPECT_TRUE(row.recoverable);
  EXPECT_FALSE(row.directory);
  EXPECT_GE(row.deleted_at, before);
  EXPECT_LE(row.deleted_at, before + 2);
  auto preview = store_->read_trash(receipt->trash_id);
  ASSERT_TRUE(preview);
  // The numbers are the ASCII codes of "alpha".
  EXPECT_NE(preview->to_json_text().find("\"bytes\":[97,108,112,104,97]"), std::string::npos);
  EXPECT_EQ(path_of(id), "");  // in the trash, the identity names nothing

  // The trash id from the receipt addresses the entry; the document's own id is not used until the
  // file is back.
  auto restored = store_->restore(receipt->trash_id);
  ASSERT_TRUE(restored) << restored.error().to_json_text();
  EXPECT_EQ(restored->to_json().dump(), R"({"outcome":"restored","relPath":"notes/a.md"})");
  EXPECT_EQ(read_file(dir_ / "notes/a.md"), "alpha");
  EXPECT_EQ(path_of(id), "notes/a.md");
  EXPECT_TRUE(store_->list_trash()->empty());
  // The entry's folder has to be gone as well, not just its row in the listing. The trash folder
  // itself remains, or names_in would throw.
  EXPECT_TRUE(names_in(dir_ / ".ostrel/trash").empty());
}

TEST_F(Trash, ANewFileAtAFreedPathGetsANewIdentityAndRestoreWaitsForThePath) {
  const auto id = create("n.md", "old");
  auto removed = store_->remove(id);
  ASSERT_TRUE(removed);
  write_file(dir_ / "n.md", "new from outside");
  // The listing is where the outside file shows up with an object ref. It has the old path, yet
  // must not inherit the identity that left with the trashed file.
  auto listed = store_->list(std::nullopt);
  ASSERT_TRUE(listed);
  std::string seen;
  for (const auto& node : *listed)
    if (node.rel_path == "n.md" && node.object_ref) seen = node.object_ref->stable_id;
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen, id);
  auto taken = store_->restore(removed->trash_id);
  ASSERT_FALSE(taken);
  EXPECT_EQ(code_of(taken.error()), "target-exists");
  EXPECT_EQ(taken.error().message(), "target already exists");
  // A refused restore leaves the entry whole, so the same trash id works once the path is free.
  EXPECT_TRUE(store_->list_trash()->front().recoverable);
  fs::remove(dir_ / "n.md");
  ASSERT_TRUE(store_->restore(removed->trash_id));
  EXPECT_EQ(read_file(dir_ / "n.md"), "old");
  // The identity has to hold across reopen(), not just right after the restore.
  reopen();
  EXPECT_EQ(path_of(id), "n.md");
}

// The release's record is not waited for on the disk, but it is in the
// registry's files at once: another store on the vault sees it.
TEST_F(Trash, AnotherStoreSeesTheReleaseAndTheRestoreAtOnce) {
  const auto id = create("notes/a.md", "alpha");
  auto removed = store_->remove(id);
  ASSERT_TRUE(removed) << removed.error().to_json_text();
  // Opened after the removal but before the restore, so its second read shows that a store already
  // open picks up the change.
  auto other = open_store(dir_.path());
  ASSERT_TRUE(other);
  auto gone = other->read_bytes(id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(code_of(gone.error()), "not-found");
  ASSERT_TRUE(store_->restore(removed->trash_id));
  auto back = other->read_bytes(id);
  ASSERT_TRUE(back) << back.error().to_json_text();
  EXPECT_EQ(back->rel_path, "notes/a.md");
}

TEST_F(Trash, AFolderTravelsAsOneEntryAndItsDocumentsComeBackWithTheirIdentities) {
  const auto one = create("f/one.md", "1");
  const auto two = create("f/g/two.md", "2");
  auto removed = store_->remove_folder("f");
  ASSERT_TRUE(removed) << removed.error().to_json_text();
  // A folder has no object ref of its own; the identities belong to the documents inside it.
  EXPECT_TRUE(removed->to_json()["objectRef"].is_null());
  EXPECT_TRUE(store_->list_trash()->front().directory);
  // The comma operator creates the folder first and then yields the path to write to.
  write_file((fs::create_directories(dir_ / "f"), dir_ / "f/one.md"), "impostor");
  // Makes the store look at the impostor, which sits at the exact path the first document had. The
  // old identity must still name nothing afterwards.
  ASSERT_TRUE(store_->list(std::string_view("f")));
  EXPECT_EQ(path_of(one), "");
  // The target has to be free again, since restore refuses a path that is taken.
  fs::remove_all(dir_ / "f");
  ASSERT_TRUE(store_->restore(removed->trash_id));
  // The record's identities beside it go with the entry.
  EXPECT_TRUE(names_in(dir_ / ".ostrel/trash").empty());
  reopen();
  EXPECT_EQ(path_of(one), "f/one.md");
  EXPECT_EQ(path_of(two), "f/g/two.md");
}

TEST_F(Trash, RestoreRefusesAnEntryWhoseFolderIsGone) {
  const auto id = create("gone/x.md");
  auto removed = store_->remove(id);
  ASSERT_TRUE(removed);
  // Takes away the parent folder that the restored file would go into. Restore reports this as
  // not-found and does not rebuild the folder.
  fs::remove_all(dir_ / "gone");
  auto refused = store_->restore(removed->trash_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(code_of(refused.error()), "not-found");
  // The recoverable flag speaks of the entry, not of the place it would return to: it stays true
  // here, as it does when the target path is taken.
  EXPECT_TRUE(store_->list_trash()->front().recoverable);
}

TEST_F(Trash, PurgeNeedsForceOnlyForAFilledFolder) {
  create("full/a.md");
  mkdir("empty");
  const auto file = create("file.md");
  auto full = store_->remove_folder("full");
  auto hollow = store_->remove_folder("empty");
  auto single = store_->remove(file);
  // Checked before the receipts are dereferenced for their trash ids below.
  ASSERT_TRUE(full && hollow && single);
  // The refusal has to leave the entry in place, because the forced purge further down uses the
  // same id.
  auto refused = store_->purge(full->trash_id, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(code_of(refused.error()), "not-empty");
  EXPECT_EQ(refused.error().message(),
            "permanently deleting a non-empty directory requires explicit confirmation");
  // The error carries the path the folder had in the vault, not its place in the trash.
  EXPECT_EQ(refused.error().path(), std::optional<std::string>("full"));
  // An empty folder and a single file go without force, as neither holds further entries that
  // could be lost unnoticed.
  EXPECT_TRUE(store_->purge(hollow->trash_id, false));
  EXPECT_TRUE(store_->purge(single->trash_id, false));
  auto purged = store_->purge(full->trash_id, true);
  ASSERT_TRUE(purged);
  EXPECT_EQ(purged->to_json()["outcome"], "purged");
  EXPECT_TRUE(names_in(dir_ / ".ostrel/trash").empty());
}

TEST_F(Trash, TrashIdsOutsideTheirFormReachNothing) {
  const auto id = create("keep.md", "kept");
  ASSERT_TRUE(store_->remove(id));
  // Dots, separators, an empty text, missing or empty numbers and a letter all break the form of
  // three numbers joined by dashes. The last one, "99-99-99", has the right form but names no
  // entry, and gets the same answers.
  const std::vector<std::string> ids = {"..",       ".",    "",     "a/b",   "../..",   "1-2",
                                        "1-2-3/..", "1--2", "-1-2", "1-2-x", "99-99-99"};
  for (const auto& bad : ids) {
    // Force is on, so the check for a filled folder cannot be what stops the purge. Taken as a
    // path from the trash folder, ".." would be .ostrel and "../.." the vault itself.
    auto purge = store_->purge(bad, true);
    ASSERT_FALSE(purge) << bad;
    EXPECT_EQ(purge.error().message(), "the trash entry is not there") << bad;
    auto restore = store_->restore(bad);
    ASSERT_FALSE(restore) << bad;
    EXPECT_EQ(restore.error().message(), "the trash entry cannot be put back") << bad;
    EXPECT_FALSE(store_->read_trash(bad)) << bad;
  }
  EXPECT_EQ(store_->read_trash("a/b").error().message(),
            "deleted content is unavailable for preview");
  // The registry lies one level above the trash, where a followed ".." would have reached it.
  EXPECT_TRUE(exists(".ostrel/objectref-registry.json"));
  // The real entry was there all along and must come through every refused call unharmed.
  ASSERT_EQ(store_->list_trash()->size(), 1u);
  EXPECT_TRUE(store_->list_trash()->front().recoverable);
}

TEST(TrashScope, TheDirectoryPrimitivesRefuseNamesThatAreNotOneEntry) {
  TempDir dir;
  fs::create_directories(dir / "a/b");
  write_file(dir / "a/b/f", "x");
  auto scope = bind_or_die(dir.path());
  auto a = open_dir_at(scope.root(), "a", "a");
  ASSERT_TRUE(a);
  // The name "b/f" leads to a real file, so unlink_leaf must refuse it for its form and not
  // because nothing is there.
  for (const std::string name : {"", ".", "..", "b/f"}) {
    EXPECT_FALSE(open_dir_at(*a, name, "a")) << name;
    EXPECT_FALSE(unlink_leaf(*a, name, "a")) << name;
    EXPECT_FALSE(remove_dir_empty(*a, name, "a")) << name;
  }
  auto b = open_dir_at(*a, "b", "a/b");
  ASSERT_TRUE(b);
  // Here the handle is a real, open directory and just the leaf name is bad. The file read back
  // below shows that the refusal comes before anything inside is deleted.
  EXPECT_FALSE(remove_tree(std::move(*b), *a, "..", "a"));
  EXPECT_EQ(read_file(dir / "a/b/f"), "x");
}

TEST_F(Trash, AFileNamedLikeTheRecordKeepsTheRecordAndComesBack) {
  // The payload has the very name the entry uses for its record, so storing both side by side
  // would overwrite one with the other.
  write_file((mkdir("cfg"), dir_ / "cfg/meta.json"), R"({"mine":true})");
  mkdir("pkg/meta.json");
  write_file(dir_ / "pkg/meta.json/inner.txt", "inner");
  auto listed = store_->list(std::string_view("cfg"));
  ASSERT_TRUE(listed);
  // The file was written directly and not through create, so its identity has to come from a
  // listing.
  const auto id = listed->front().object_ref->stable_id;
  auto file = store_->remove(id);
  auto folder = store_->remove_folder("pkg/meta.json");
  ASSERT_TRUE(file) << file.error().to_json_text();
  ASSERT_TRUE(folder) << folder.error().to_json_text();
  auto rows = store_->list_trash();
  ASSERT_EQ(rows->size(), 2u);
  // A record overwritten by the payload would not count, and its row would show up here as not
  // recoverable.
  for (const auto& row : *rows) EXPECT_TRUE(row.recoverable) << row.rel_path;
  auto preview = store_->read_trash(file->trash_id);
  ASSERT_TRUE(preview);
  // The preview has to return the user's file and not the record of the same name.
  EXPECT_EQ(std::string(preview->bytes.begin(), preview->bytes.end()), R"({"mine":true})");
  EXPECT_FALSE(store_->purge(folder->trash_id, false));  // holds a filled folder
  ASSERT_TRUE(store_->restore(file->trash_id));
  ASSERT_TRUE(store_->restore(folder->trash_id));
  EXPECT_EQ(read_file(dir_ / "cfg/meta.json"), R"({"mine":true})");
  EXPECT_EQ(read_file(dir_ / "pkg/meta.json/inner.txt"), "inner");
  EXPECT_EQ(path_of(id), "cfg/meta.json");
  // Each entry went, the folder that wrapped its payload with it.
  EXPECT_TRUE(names_in(dir_ / ".ostrel/trash").empty());
}

// A record that fails any check is treated as no record: the row falls back to the payload's file
// name and a deletion time of 0, and restore refuses it.
TEST_F(Trash, RecordsThatDoNotCountListTheirPayloadAndCannotBeRestored) {
  struct Case {
    const char* what;
    std::string meta;
  };
  // Apart from the one that is not JSON, each record has the fields of a good one with a single
  // thing wrong, so a case fails for its own reason. The first is pushed over the size limit by
  // 70,000 filler characters.
  const std::vector<Case> cases = {
      {"too large", R"({"origRelPath":"p.md","payloadName":"p.md","deletedAt":5,"x":")" +
                        std::string(70'000, 'x') + "\"}"},
      {"not JSON", "{nope"},
      {"not a v4 id",
       R"({"origRelPath":"p.md","payloadName":"p.md","deletedAt":5,"stableId":"aaaaaaaa-bbbb-1ccc-9ddd-eeeeeeeeeeee"})"},
      {"another payload name", R"({"origRelPath":"p.md","payloadName":"q.md","deletedAt":5})"},
      {"app-private origin",
       R"({"origRelPath":".ostrel/p.md","payloadName":"p.md","deletedAt":5})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Gives 1-1-0 to 1-1-4. Earlier entries stay in the trash, so each row is looked up by its id
    // and not by position.
    const std::string trash_id = "1-1-" + std::to_string(n++);
    make_entry(dir_, trash_id, c.meta, "p.md");
    auto rows = store_->list_trash();
    ASSERT_TRUE(rows) << c.what;
    const auto row = std::find_if(rows->begin(), rows->end(),
                                  [&](const TrashEntry& r) { return r.trash_id == trash_id; });
    ASSERT_NE(row, rows->end()) << c.what;
    EXPECT_FALSE(row->recoverable) << c.what;
    EXPECT_EQ(row->deleted_at, 0u) << c.what;
    // In the last case the record says ".ostrel/p.md", yet the row says "p.md": nothing from a
    // refused record reaches the listing.
    EXPECT_EQ(row->rel_path, "p.md") << c.what;
    auto restore = store_->restore(trash_id);
    ASSERT_FALSE(restore) << c.what;
    EXPECT_EQ(restore.error().message(), "the trash entry cannot be put back") << c.what;
    // The refused restore must not have moved the payload out either.
    EXPECT_FALSE(exists("p.md")) << c.what;
  }
  // The counterpart with a valid v4 id, to show that the refusals above come from the faults in
  // the records. Its time of 5 sorts it ahead of the others, which count as 0, so it is the front
  // row.
  make_entry(dir_, "1-1-99",
             R"({"origRelPath":"p.md","payloadName":"p.md","deletedAt":5,"stableId":")" +
                 std::string(kId) + "\"}",
             "p.md");
  auto rows = store_->list_trash();
  EXPECT_TRUE(rows->front().recoverable);
  EXPECT_EQ(rows->front().deleted_at, 5u);
}

TEST_F(Trash, ListingOrderIsNewestFirstThenTrashIdBytesDescending) {
  const std::string meta = R"({"origRelPath":"p.md","payloadName":"p.md","deletedAt":7})";
  make_entry(dir_, "1-7-9", meta, "p.md");
  make_entry(dir_, "1-7-10", meta, "p.md");
  make_entry(dir_, "1-6-99", R"({"origRelPath":"p.md","payloadName":"p.md","deletedAt":6})",
             "p.md");
  make_entry(dir_, "1-8-1", R"({"origRelPath":"p.md","payloadName":"p.md","deletedAt":8})", "p.md");
  auto rows = store_->list_trash();
  ASSERT_TRUE(rows);
  std::vector<std::string> ids;
  for (const auto& row : *rows) ids.push_back(row.trash_id);
  // The record with time 8 leads and the one with 6 ends the list. Between the two with 7, "1-7-9"
  // precedes "1-7-10" because the byte '9' is greater than '1', although 9 is the smaller number.
  EXPECT_EQ(ids, (std::vector<std::string>{"1-8-1", "1-7-9", "1-7-10", "1-6-99"}));
  const auto a = create("s1.md");
  const auto b = create("s2.md");
  // Two removals in quick succession may fall on the same clock reading, and their ids must differ
  // all the same.
  auto ra = store_->remove(a);
  auto rb = store_->remove(b);
  ASSERT_TRUE(ra && rb);
  EXPECT_NE(ra->trash_id, rb->trash_id);
}

TEST_F(Trash, PreviewRefusesFoldersAndStopsAtItsLimit) {
  mkdir("d");
  auto folder = store_->remove_folder("d");
  ASSERT_TRUE(folder);
  EXPECT_EQ(store_->read_trash(folder->trash_id).error().message(),
            "deleted content is unavailable for preview");
  const std::string meta = R"({"origRelPath":"big.bin","payloadName":"big.bin","deletedAt":1})";
  // Writes the record alone; the payload follows through a stream so that it can be extended
  // later.
  make_entry(dir_, "2-2-2", meta, "");
  {
    // The surrounding braces close the stream, which flushes the bytes to the file before the
    // store reads it.
    std::ofstream out(dir_ / ".ostrel/trash/2-2-2/big.bin", std::ios::binary);
    out << std::string(kTrashPreviewMaxBytes, 'z');
  }
  auto exact = store_->read_trash("2-2-2");
  ASSERT_TRUE(exact);
  // The limit is inclusive: exactly kTrashPreviewMaxBytes still gives a full preview.
  EXPECT_EQ(exact->bytes.size(), kTrashPreviewMaxBytes);
  {
    // Appends a single byte, the smallest step over the limit. The preview is then refused as a
    // whole and not cut short.
    std::ofstream out(dir_ / ".ostrel/trash/2-2-2/big.bin", std::ios::binary | std::ios::app);
    out << 'z';
  }
  auto over = store_->read_trash("2-2-2");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "deleted content exceeds the preview limit");
}

TEST_F(Trash, ReconcileClearsOnlyEntriesWithoutARecord) {
  // With nothing to clear, the call still succeeds and reports zeros.
  auto none = store_->reconcile();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->to_json().dump(),
            R"({"outcome":"reconciled","removedTemps":0,"removedEntries":0})");
  fs::create_directories(dir_ / ".ostrel/trash/3-3-3");
  // A record still under its temporary name does not count as one, so this entry goes along with
  // its temporary file.
  write_file(dir_ / ".ostrel/trash/3-3-3/.meta.json.ostrel-ttmp-3-1", "{");
  fs::create_directories(dir_ / ".ostrel/trash/3-3-4");
  // Has a record but no payload. Reconcile goes by the record, so this entry stays.
  make_entry(dir_, "3-3-5", R"({"origRelPath":"p.md","payloadName":"p.md","deletedAt":1})", "");
  auto done = store_->reconcile();
  ASSERT_TRUE(done);
  // The one temporary is in 3-3-3; the two entries are 3-3-3 and the empty 3-3-4.
  EXPECT_EQ(done->removed_temps, 1u);
  EXPECT_EQ(done->removed_entries, 2u);
  EXPECT_EQ(names_in(dir_ / ".ostrel/trash"), (std::set<std::string>{"3-3-5"}));
}

// A preview streams its bytes as numbers; these are its bytes in the reply,
// a text that is not UTF-8 written as an empty one.
TEST(TrashPreviewText, KeepsItsBytes) {
  // The name mixes a quote, a backslash, a tab and a multi-byte character. The first three must
  // come out escaped and the last unchanged, and the byte values cover both ends of the range, 0
  // and 255.
  TrashPreviewContent preview{"t-1", "a \"q\"\\\t本.md", 1700000000000, {0, 10, 255}};
  EXPECT_EQ(preview.to_json_text(),
            R"({"trashId":"t-1","relPath":"a \"q\"\\\t本.md","deletedAt":1700000000000,)"
            R"("bytes":[0,10,255]})");
  // The byte 0xff never occurs in UTF-8, and 0xc3 opens a two-byte sequence that is cut off here.
  // The readable part goes too: "bad" is not kept. An empty payload gives an empty array.
  TrashPreviewContent odd{"bad\xff", "x\xc3", 0, {}};
  EXPECT_EQ(odd.to_json_text(), R"({"trashId":"","relPath":"","deletedAt":0,"bytes":[]})");
}

}  // namespace
}  // namespace ostrel::kb
