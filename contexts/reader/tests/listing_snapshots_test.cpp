// Repeated listings answer from the rows kept since the last one: the bytes
// must be those a fresh store writes and those of the value-tree path, and
// every change of a row (by this store or by another connection) or of a
// file must show in the next listing.
#include <functional>
#include <map>

#include "contexts/reader/records_json.hpp"
#include "contexts/reader/tests/reader_test_support.hpp"
#include "platform/core/json_text.hpp"

namespace ostrel::reader::testing {
namespace {

// Streams each entry straight into one text, with `first` shared across callbacks so that only
// later entries get a separator. A failed listing still returns the closed array, because the
// expectation records the failure without stopping the test.
std::string queue_text(KnowledgeReaderStore& store) {
  core::JsonText out;
  bool first = true;
  out.raw("[");
  EXPECT_TRUE(store.each_history_entry([&](const ReadingQueueEntry& entry) {
    out.separator(first);
    write_json(out, entry);
  }));
  out.raw("]");
  return out.out;
}

// An `id` without a value passes no file to narrow the listing by. The scope defaults to the local
// threads, so only the vault listing has to name its own.
std::string threads_text(KnowledgeReaderStore& store, std::optional<std::string_view> id,
                         std::string_view scope = "local") {
  core::JsonText out;
  bool first = true;
  out.raw("[");
  EXPECT_TRUE(store.each_annotation_scoped(id, scope, [&](const AnnotationRecord& record) {
    out.separator(first);
    write_json(out, record);
  }));
  out.raw("]");
  return out.out;
}

// The same listings through the value tree, as the commands once answered.
std::string queue_tree(KnowledgeReaderStore& store) {
  // `dump()` without arguments writes compact JSON, so the streamed text has to match it in key
  // order, escapes and number format, not just in meaning.
  auto rows = core::OrderedJson::array();
  auto listed = store.list_history();
  EXPECT_TRUE(listed);
  if (listed) {
    for (const auto& entry : *listed) rows.push_back(to_json(entry));
  }
  return rows.dump();
}

// Always asks for the "local" scope, so its result can only be compared with a `threads_text`
// taken with the default scope. A failed listing yields "[]" besides the recorded failure.
std::string threads_tree(KnowledgeReaderStore& store, std::optional<std::string_view> id) {
  auto rows = core::OrderedJson::array();
  auto listed = store.list_annotations_scoped(id, "local");
  EXPECT_TRUE(listed);
  if (listed) {
    for (const auto& record : *listed) rows.push_back(to_json(record));
  }
  return rows.dump();
}

// Gives each test a store that already holds three queued PDFs with two threads apiece, and keeps
// their identities in `ids` in the order one, two, three.
class ListingSnapshotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = open_store(data.path());
    ASSERT_NE(store, nullptr);
    for (const char* name : {"one", "two", "three"}) {
      write_file(files / (std::string(name) + ".pdf"), make_pdf(name));
      auto record = store->resolve_pdf(files / (std::string(name) + ".pdf")).value();
      // Pushed before the command is filled in, so `ids.size()` counts from 1 below and
      // `ids.back()` is the file at hand.
      ids.push_back(record.stable_id);
      ReadingHistoryCommand c;
      c.stable_id = record.stable_id;
      c.title = name;
      c.page_count = 10;
      c.last_page = 3;
      // Gives 0.1, 0.2 and 0.30000000000000004. The last product is not exactly 0.3 in a double,
      // so both JSON paths must print the same digits for it.
      c.scroll_offset = 0.1 * static_cast<double>(ids.size());
      c.zoom = 120;
      c.in_recent = true;
      // Open times are 1000, 2000 and 3000, which leaves the second file at the time that a later
      // step reuses to make a tie.
      c.opened_at = 1000 * ids.size();
      ASSERT_TRUE(store->save_history(c));
      // Both threads are new, so they expect revision 0. The saves leave them at revision 1, which
      // the tests pass when they save them again.
      for (int t = 0; t < 2; ++t)
        ASSERT_TRUE(store->save_annotation_scoped(thread(ids.back(), t, 0), "local"));
    }
  }
  // Builds the same command for the same arguments. The expected revision is part of the operation
  // id, so `thread(id, 7, 0)` made twice is a replay of "-t7-op0", while a save on revision 1
  // becomes a new operation, "-op1".
  AnnotationSaveCommand thread(const std::string& id, int n, std::int64_t expected) {
    AnnotationSaveCommand c;
    c.annotation_id = id + "-t" + std::to_string(n);
    c.stable_id = id;
    c.expected_revision = expected;
    c.status = "open";
    c.author = "me";
    c.created_at = "2026-01-01T00:00:00Z";
    // Quotes, a line break, a non-ASCII letter and a control character make the streamed writer
    // and the value tree agree on each of these escapes.
    c.body = "a \"quoted\" note\nwith a line, é and \x01";
    c.selected_text = "text";
    c.anchor_json = R"({"page":1,"rects":[[1.5,2,3,4]]})";
    c.replies_json = "[]";
    c.mark = "highlight";
    c.style_json = "{}";
    c.operation_id = c.annotation_id + "-op" + std::to_string(expected);
    return c;
  }
  // Every listing as this store answers it now, checked against a store
  // opened afresh on the same file and against the value-tree bytes.
  void expect_current(const std::string& when) {
    // A new store has no rows kept from earlier listings, so what it lists comes from the database
    // as it stands and serves as the reference.
    auto fresh = open_store(data.path());
    ASSERT_NE(fresh, nullptr);
    const std::string queue = queue_text(*store);
    EXPECT_EQ(queue, queue_text(*fresh)) << when;
    EXPECT_EQ(queue, queue_tree(*fresh)) << when;
    // The second listing repeats the question with nothing changed in between, so rows kept by the
    // first one must give the same bytes.
    EXPECT_EQ(queue, queue_text(*store)) << when << ", listed again";
    // The views point into the strings of `ids`, which must not be changed while this loop runs.
    for (const std::optional<std::string_view> id :
         {std::optional<std::string_view>(ids[0]), std::optional<std::string_view>(ids[1]),
          std::optional<std::string_view>()}) {
      const std::string threads = threads_text(*store, id);
      EXPECT_EQ(threads, threads_text(*fresh, id)) << when;
      EXPECT_EQ(threads, threads_tree(*fresh, id)) << when;
      EXPECT_EQ(threads, threads_text(*store, id)) << when << ", listed again";
    }
  }
  // Goes to the database file directly and not through `store`, so the store gets no call that
  // would tell it of the change.
  std::string db(const std::string& sql) { return sqlite(data.path() / kDatabaseFile, sql); }

  // Members are destroyed in reverse order, so the store is released before the two directories it
  // works in.
  TempDir data;
  TempDir files;
  std::shared_ptr<KnowledgeReaderStore> store;
  std::vector<std::string> ids;
};

TEST_F(ListingSnapshotsTest, RepeatedListingsShowEveryChangeOfRowsAndFiles) {
  expect_current("at first");
  // Changes the pin, page, offset and zoom at once, each to a value different from what `SetUp`
  // saved, so a field left stale in a kept row shows up.
  ReadingHistoryStateCommand state{.stable_id = ids[1],
                                   .pinned = true,
                                   .in_recent = true,
                                   .last_page = 7,
                                   .scroll_offset = 0.75,
                                   .zoom = 90};
  ASSERT_TRUE(store->update_history_state(state));
  expect_current("a row pinned by this store");
  // Thread 0 stands at revision 1 after `SetUp`, so the save must expect 1. An expected 0 would
  // repeat the operation id of the first save.
  ASSERT_TRUE(store->save_annotation_scoped(thread(ids[0], 0, 1), "local"));
  expect_current("a thread saved again");
  // Thread number 5 does not exist yet, hence revision 0. It belongs to the second file, so both
  // that file's listing and the unnarrowed one must change.
  ASSERT_TRUE(store->save_annotation_scoped(thread(ids[1], 5, 0), "local"));
  expect_current("a thread added to another file");
  ASSERT_TRUE(store->remove_recent(ids[2]));
  expect_current("a file taken out of the queue");
  db("UPDATE reader_history SET last_page=9 WHERE stable_id='" + ids[0] + "';");
  expect_current("a row changed by another connection");
  db("UPDATE annotation_thread SET body='edited elsewhere' WHERE stable_id='" + ids[1] + "';");
  expect_current("a thread changed by another connection");
  // No row changes, yet the next listing must tell the file is gone.
  fs::remove(files / "one.pdf");
  expect_current("a queued file removed");
  // Equal listings alone would not show that the removal was noticed, so the text itself is
  // searched too.
  EXPECT_NE(queue_text(*store).find(R"("availability":"missing")"), std::string::npos);
}

// Writes through this store answered from the rows it keeps, interleaved
// with another connection's writes: each listing is taken right after the
// step, before anything else opens the file, and must be what a store
// opened afterwards lists.
TEST_F(ListingSnapshotsTest, WritesOfThisStoreAndOfAnotherConnectionShowInTheNextListing) {
  // The vault document is registered as a parent ahead of the steps, since one of them saves a
  // thread under this id in the "vault" scope.
  const std::string vault_doc = "vault:0123abcd:doc-1";
  ASSERT_TRUE(store->register_vault_annotation_parent(vault_doc));
  write_file(files / "four.pdf", make_pdf("four"));
  write_file(files / "five.pdf", make_pdf("five"));
  // Resolving gives the two files an identity but no history, so they enter the queue only when
  // the first steps save one.
  const std::string four = store->resolve_pdf(files / "four.pdf").value().stable_id;
  const std::string five = store->resolve_pdf(files / "five.pdf").value().stable_id;
  // Keyed by file id followed by thread number. A thread not seen before reads as 0 through
  // `operator[]`, which is just what a first save must expect.
  std::map<std::string, std::int64_t> revisions;
  auto save = [&](const std::string& id, int n, std::string_view scope = "local") {
    auto command = thread(id, n, revisions[id + std::to_string(n)]);
    auto saved = store->save_annotation_scoped(command, scope);
    // An ASSERT returns from the lambda only, not from the test, so the loop over the steps goes
    // on to its comparisons.
    ASSERT_TRUE(saved) << saved.error();
    revisions[id + std::to_string(n)] = *saved;
  };
  // The six threads saved by `SetUp` are at revision 1. Without this, saving or deleting one of
  // them in a step would expect 0 and be refused.
  for (const auto& id : ids) {
    for (int t = 0; t < 2; ++t) revisions[id + std::to_string(t)] = 1;
  }
  auto history = [&](const std::string& id, std::uint64_t opened, bool pinned) {
    ReadingHistoryCommand c;
    c.stable_id = id;
    c.page_count = 4;
    c.last_page = 2;
    c.zoom = 80;
    c.pinned = pinned;
    c.opened_at = opened;
    // The open time is part of the intent id, so queueing `four` at 2000 and again at 500 counts
    // as two separate opens.
    c.intent_item_id = "intent-" + id + std::to_string(opened);
    auto saved = store->save_history(c);
    ASSERT_TRUE(saved) << saved.error();
  };
  auto state = [&](const std::string& id, bool pinned, bool in_recent, std::uint32_t page) {
    auto updated = store->update_history_state({.stable_id = id,
                                                .pinned = pinned,
                                                .in_recent = in_recent,
                                                .last_page = page,
                                                .scroll_offset = 0.25,
                                                .zoom = 150});
    ASSERT_TRUE(updated) << updated.error();
  };
  auto open = [&](const std::string& name) {
    auto opened = store->resolve_pdf(files / name);
    ASSERT_TRUE(opened) << opened.error();
  };
  // A file written aside and renamed over the old one, as editors save.
  auto replace = [&](const std::string& name, const std::string& content) {
    // The temporary file lies in the same directory, so the rename replaces the old name in one
    // step and leaves a different file behind it, even when the bytes are equal.
    write_file(files / ("." + name + ".tmp"), make_pdf(content));
    fs::rename(files / ("." + name + ".tmp"), files / name);
  };
  struct Step {
    std::string what;
    std::function<void()> run;
  };
  // The steps run in this order on one store and build on each other: revisions, file names and
  // queue rows left by one are the starting point of the next. A step that is moved or inserted
  // can change what later ones test.
  const std::vector<Step> steps = {
      {"a new file queued at the open time of another (ties go by insertion)",
       [&] { history(four, 2000, false); }},
      {"a second new file at the same time, pinned", [&] { history(five, 2000, true); }},
      {"an earlier open of a queued file keeps its later time",
       [&] { history(ids[2], 10, false); }},
      {"a file pinned and moved on", [&] { state(ids[0], true, true, 5); }},
      {"a file unpinned", [&] { state(five, false, true, 1); }},
      {"a file taken out of the queue", [&] { ASSERT_TRUE(store->remove_recent(four)); }},
      {"the file opened again", [&] { history(four, 500, false); }},
      {"a state kept out of the queue", [&] { state(ids[1], false, false, 2); }},
      {"the state of a file with no history", [&] { state("no-such-file", true, true, 1); }},
      {"another connection's change, then a state of this store",
       [&] {
         // The foreign change comes first and the store's own write follows at once. Kept rows
         // updated with only the own write would still lack page 9 and open time 7000.
         db("UPDATE reader_history SET last_page=9,last_opened_at=7000 WHERE stable_id='" + ids[2] +
            "';");
         state(ids[0], true, true, 6);
       }},
      {"a new thread", [&] { save(ids[0], 7); }},
      {"a thread saved again moves to the end", [&] { save(ids[1], 0); }},
      {"a thread deleted",
       [&] {
         // Uses the tracked revision, still 1 from `SetUp`, because the delete is checked against
         // it.
         AnnotationDeleteCommand c{.annotation_id = ids[2] + "-t1",
                                   .stable_id = ids[2],
                                   .expected_revision = revisions[ids[2] + "1"],
                                   .operation_id = "delete-" + ids[2]};
         ASSERT_TRUE(store->delete_annotation_scoped(c, "local"));
       }},
      {"a save refused on its revision",
       [&] {
         // Thread 0 of the first file is at revision 1, so an expected 5 is refused. Neither
         // refused call may leave a trace in the listings.
         EXPECT_FALSE(store->save_annotation_scoped(thread(ids[0], 0, 5), "local"));
         EXPECT_FALSE(store->remove_recent("no-such-file"));
       }},
      {"the same operation replayed",
       [&] { EXPECT_TRUE(store->save_annotation_scoped(thread(ids[0], 7, 0), "local")); }},
      {"threads moved ahead by another connection, then new ones here",
       [&] {
         // The stored times now lie ahead of those the next saves would get from the clock, so a
         // new thread cannot simply be assumed to come last.
         db("UPDATE annotation_thread SET updated_at=9999999999999,body='later' WHERE "
            "stable_id='" +
            ids[0] + "';");
         save(ids[0], 8);
         save(four, 0);
       }},
      {"a vault thread beside the local ones", [&] { save(vault_doc, 0, "vault"); }},
      {"another connection's thread change alone",
       [&] {
         db("UPDATE annotation_thread SET author='elsewhere' WHERE annotation_id='" + ids[1] +
            "-t1';");
       }},
      {"a queued file opened again unchanged", [&] { open("two.pdf"); }},
      {"a queued file moved with mv and opened under its new name",
       [&] {
         // A rename keeps the file and changes only its name. From here on "two.pdf" no longer
         // exists, so later steps must not open it.
         fs::rename(files / "two.pdf", files / "second.pdf");
         open("second.pdf");
       }},
      {"an editor's save of the same bytes",
       [&] {
         replace("four.pdf", "four");
         open("four.pdf");
       }},
      {"a file replaced by other content: a new identity, the old one retired",
       [&] {
         replace("three.pdf", "three, edited");
         open("three.pdf");
       }},
      {"a known file moved over another known one",
       [&] {
         // The path of the first file now holds the fifth, so two identities already in the
         // database meet at one name.
         fs::rename(files / "five.pdf", files / "one.pdf");
         open("one.pdf");
       }},
      {"another connection's change, then a file opened",
       [&] {
         db("UPDATE reader_history SET last_page=11 WHERE stable_id='" + four + "';");
         open("four.pdf");
       }},
      // Last, as no write of this store follows: rows the join leaves out
      // and values SQLite orders apart from their numbers.
      {"a queued file's identity deleted by another connection",
       [&] { db("DELETE FROM local_file_object WHERE stable_id='" + five + "';"); }},
      {"another connection's identity key of another type",
       [&] {
         // SQLite never treats a BLOB as equal to TEXT, even with the same bytes, so the key stops
         // matching the text id held by the other tables.
         db("UPDATE local_file_object SET stable_id=CAST(stable_id AS BLOB) WHERE stable_id='" +
            ids[0] + "';");
       }},
      {"another connection's pin of another type",
       [&] { db("UPDATE reader_history SET pinned='yes' WHERE stable_id='" + four + "';"); }},
  };
  // As many thread listings as the store keeps, so each is answered from
  // its kept rows when they are current.
  auto listings = [&](KnowledgeReaderStore& from) {
    // The order is fixed: 0 is the queue, 1 and 2 the first two files, 3 the local threads of no
    // particular file, 4 the vault document. The checks below pick 0 and 3 by position.
    std::vector<std::string> out{queue_text(from)};
    for (const std::optional<std::string_view> id :
         {std::optional<std::string_view>(ids[0]), std::optional<std::string_view>(ids[1]),
          std::optional<std::string_view>()}) {
      out.push_back(threads_text(from, id));
    }
    out.push_back(threads_text(from, vault_doc, "vault"));
    return out;
  };
  // Fills the kept rows before the first step, so that step already meets rows that could be out
  // of date.
  listings(*store);
  for (const auto& step : steps) {
    step.run();
    // Must come before the new store is opened, so that nothing but the step itself lies between
    // the change and this listing.
    const auto mine = listings(*store);
    EXPECT_EQ(mine, listings(*store)) << step.what << ", listed again";
    auto fresh = open_store(data.path());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(mine, listings(*fresh)) << step.what;
    EXPECT_EQ(mine[0], queue_tree(*fresh)) << step.what;
    // The tree path lists the local scope only, so it is compared with entry 3 and not with the
    // vault entry.
    EXPECT_EQ(mine[3], threads_tree(*fresh, std::nullopt)) << step.what;
  }
}

}  // namespace
}  // namespace ostrel::reader::testing
