/*
 * Checks how the store keeps reading history: saves, state updates and removals go in through its
 * methods, and results are read from its listings and straight from the database, so a row that
 * the listing hides is still seen. HistoryTest first makes a file known with resolve_pdf, because
 * a save needs the identity this creates. Availability is tested by changing the disk between the
 * save and the listing. Clip history has its own rules: a save replaces the whole state, and the
 * key is a UUID text.
 */
#include "contexts/reader/tests/reader_test_support.hpp"

namespace ostrel::reader::testing {
namespace {

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = open_store(data.path());
    ASSERT_NE(store, nullptr);
  }
  // Writes a PDF and gives it an identity. The name is also the text inside, so two names give
  // files with different content; a folder named in it must exist already.
  LocalFileRecord known(const std::string& name) {
    write_file(files / name, make_pdf(name));
    return store->resolve_pdf(files / name).value();
  }
  // A command that passes the range checks, from which tests change single fields. opened_at,
  // pinned and in_recent are left as the type sets them.
  ReadingHistoryCommand command(const std::string& id) {
    ReadingHistoryCommand c;
    c.stable_id = id;
    c.page_count = 10;
    c.last_page = 3;
    c.scroll_offset = 0.5;
    c.zoom = 120;
    return c;
  }
  std::string db(const std::string& sql) { return sqlite(data.path() / kDatabaseFile, sql); }
  TempDir data;
  TempDir files;
  std::shared_ptr<KnowledgeReaderStore> store;
};

TEST_F(HistoryTest, QueueListsPinnedFirstThenRecentWithAvailability) {
  EXPECT_TRUE(store->list_history().value().empty());
  const auto old_pin = known("pinned.pdf");
  const auto recent = known("recent.pdf");
  const auto gone = known("gone.pdf");
  const auto dir = known("dir.pdf");
  auto c = command(old_pin.stable_id);
  c.pinned = true;
  c.opened_at = 1000;
  ASSERT_TRUE(store->save_history(c));
  // All three share one time, so the order of gone and dir stays open and the checks below look
  // them up by id. The later save at 9000 lifts recent above both.
  for (const auto* r : {&recent, &gone, &dir}) {
    auto rc = command(r->stable_id);
    rc.opened_at = 5000;
    ASSERT_TRUE(store->save_history(rc));
  }
  auto rc = command(recent.stable_id);
  rc.opened_at = 9000;
  ASSERT_TRUE(store->save_history(rc));
  fs::remove(files / "gone.pdf");
  fs::remove(files / "dir.pdf");
  // A folder now stands under the file's name: the path exists, but it is no regular file and
  // counts as missing.
  fs::create_directory(files / "dir.pdf");
  const auto queue = store->list_history().value();
  ASSERT_EQ(queue.size(), 4u);
  // Opened at 1000, the oldest of the four, yet first: a pin outranks the time.
  EXPECT_EQ(queue[0].stable_id, old_pin.stable_id);
  EXPECT_TRUE(queue[0].pinned);
  EXPECT_EQ(queue[0].availability, "available");
  EXPECT_EQ(queue[1].stable_id, recent.stable_id);
  EXPECT_EQ(queue[1].last_opened_at, 9000u);
  EXPECT_EQ(queue[1].revision_hint, recent.revision_hint);
  std::map<std::string, std::string> availability;
  for (const auto& e : queue) availability[e.stable_id] = e.availability;
  EXPECT_EQ(availability[gone.stable_id], "missing");
  EXPECT_EQ(availability[dir.stable_id], "missing");
}

TEST_F(HistoryTest, FolderTheProcessMayNotEnterShowsPermissionDenied) {
  fs::create_directory(files / "locked");
  write_file(files / "locked" / "a.pdf", make_pdf("locked"));
  const auto a = store->resolve_pdf(files / "locked" / "a.pdf").value();
  ASSERT_TRUE(store->save_history(command(a.stable_id)));
  // Taken away only after the identity and the history row exist, since resolving the file needs
  // to enter the folder.
  fs::permissions(files / "locked", fs::perms::none);
  // Root enters every folder: ask from a child that dropped its rights.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group. Exit code 2 tells a failed drop from 1, a wrong listing. _exit skips the destructors
    // and exit handlers that the child copied from the parent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto queue = store->list_history();
    ::_exit(queue && queue->size() == 1 && (*queue)[0].availability == "permission-denied" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Given back before the checks of the exit status, which may end the test, so the folder can be
  // entered and removed again.
  fs::permissions(files / "locked", fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Files are looked up from their opened folders; the answers must stay
// those of a stat of the whole path.
TEST_F(HistoryTest, AvailabilityFollowsLinksAndLostFoldersAsAPathWouldShow) {
  // Folder two holds a file that stays and one that goes, one gets a working and a dangling link,
  // and three vanishes whole, so one answer per folder would not be enough.
  for (const char* folder : {"one", "two", "three"}) fs::create_directory(files / folder);
  const auto linked = known("one/linked.pdf");
  const auto target = known("two/target.pdf");
  const auto removed = known("two/removed.pdf");
  const auto lost = known("three/lost.pdf");
  const auto dangling = known("one/dangling.pdf");
  for (const auto* r : {&linked, &target, &removed, &lost, &dangling})
    ASSERT_TRUE(store->save_history(command(r->stable_id)));
  fs::remove(files / "one" / "linked.pdf");
  // The identity's own path is now a link to a regular file elsewhere, which counts as available;
  // the link made below ends nowhere and counts as missing.
  fs::create_symlink(files / "two" / "target.pdf", files / "one" / "linked.pdf");
  fs::remove(files / "one" / "dangling.pdf");
  fs::create_symlink(files / "nowhere.pdf", files / "one" / "dangling.pdf");
  fs::remove(files / "two" / "removed.pdf");
  fs::remove_all(files / "three");
  std::map<std::string, std::string> availability;
  auto listed = store->list_history();
  ASSERT_TRUE(listed);
  for (const auto& e : *listed) availability[e.stable_id] = e.availability;
  EXPECT_EQ(availability[linked.stable_id], "available");
  EXPECT_EQ(availability[target.stable_id], "available");
  EXPECT_EQ(availability[removed.stable_id], "missing");
  EXPECT_EQ(availability[lost.stable_id], "missing");
  EXPECT_EQ(availability[dangling.stable_id], "missing");
  // A folder replaced by a link to another one is followed, as by stat.
  fs::rename(files / "two", files / "elsewhere");
  // linked still names two/target.pdf, so it now passes through two links, its own and the
  // folder's.
  fs::create_directory_symlink(files / "elsewhere", files / "two");
  listed = store->list_history();
  ASSERT_TRUE(listed);
  for (const auto& e : *listed) availability[e.stable_id] = e.availability;
  EXPECT_EQ(availability[target.stable_id], "available");
  EXPECT_EQ(availability[linked.stable_id], "available");
}

TEST_F(HistoryTest, ValuesOutsideTheirRangesAreRefusedBeforeTheDatabase) {
  const auto a = known("a.pdf");
  // Each case spoils one field of a valid command, so the refusal can only come from that field.
  // Lambdas without captures fit the plain function pointer.
  struct Bad {
    const char* what;
    void (*apply)(ReadingHistoryCommand&);
  };
  // NaN needs its own case: it compares false with both bounds, so a test for below 0 or above 1
  // alone would let it through.
  const Bad bad[] = {
      {"zoom 0", [](ReadingHistoryCommand& c) { c.zoom = 0; }},
      {"zoom 201", [](ReadingHistoryCommand& c) { c.zoom = 201; }},
      {"page 0", [](ReadingHistoryCommand& c) { c.last_page = 0; }},
      {"page count 0", [](ReadingHistoryCommand& c) { c.page_count = 0; }},
      {"scroll -0.1", [](ReadingHistoryCommand& c) { c.scroll_offset = -0.1; }},
      {"scroll 1.5", [](ReadingHistoryCommand& c) { c.scroll_offset = 1.5; }},
      {"scroll nan", [](ReadingHistoryCommand& c) { c.scroll_offset = std::nan(""); }},
  };
  for (const auto& b : bad) {
    auto c = command(a.stable_id);
    b.apply(c);
    EXPECT_EQ(store->save_history(c).error(), "reader_history_invalid") << b.what;
  }
  EXPECT_EQ(db("SELECT count(*) FROM reader_history;"), "0\n");
  // Both ends belong to the range. The row these saves create is the one updated below.
  for (double edge : {0.0, 1.0}) {
    auto c = command(a.stable_id);
    c.scroll_offset = edge;
    EXPECT_TRUE(store->save_history(c));
  }
  // A state update has a higher floor for zoom than a save: 30 is refused here and 50 passes,
  // while the next test saves a row with 30.
  ReadingHistoryStateCommand state{a.stable_id, false, true, 1, 0.0, 30};
  EXPECT_EQ(store->update_history_state(state).error(), "reader_history_invalid");
  state.zoom = 50;
  EXPECT_TRUE(store->update_history_state(state));
  // An update for an id without a row succeeds, unlike a save or a removal for an unknown id.
  EXPECT_TRUE(store->update_history_state({"no-such-row", false, true, 1, 0.0, 100}));
}

TEST_F(HistoryTest, LaterSavesKeepTheReadingPositionAndNeverMoveTimeBack) {
  const auto a = known("a.pdf");
  auto first = command(a.stable_id);
  first.in_recent = false;
  first.zoom = 30;
  first.opened_at = 2000;
  ASSERT_TRUE(store->save_history(first));
  EXPECT_EQ(
      db("SELECT pinned,in_recent,last_opened_at,last_page,zoom,page_count FROM reader_history;"),
      "0|0|2000|3|30|10\n");
  auto second = command(a.stable_id);
  second.pinned = true;
  second.last_page = 9;
  second.zoom = 200;
  second.scroll_offset = 1.0;
  second.page_count = 12;
  second.opened_at = 1000;
  ASSERT_TRUE(store->save_history(second));
  // Only in_recent and page_count take new values. The pin stays 0 although the second save asked
  // for it, page 3, scroll 0.5 and zoom 30 stay, and the time stays 2000, the larger of 2000 and
  // 1000.
  EXPECT_EQ(db("SELECT pinned,in_recent,last_opened_at,last_page,scroll_offset,zoom,page_count "
               "FROM reader_history;"),
            "0|1|2000|3|0.5|30|12\n");
  EXPECT_EQ(store->save_history(command("no-identity")).error(), "reader_identity_missing");
}

TEST_F(HistoryTest, OpenReceiptIsWrittenOnceAndBindsTheFirstFile) {
  const auto a = known("a.pdf");
  const auto b = known("b.pdf");
  auto missing = command("no-identity");
  missing.intent_item_id = "intent-1";
  EXPECT_EQ(store->save_history(missing).error(), "reader_identity_missing");
  // The refused save left no receipt, so intent-1 is still free for the save below.
  EXPECT_EQ(db("SELECT count(*) FROM reader_open_receipt;"), "0\n");
  auto c = command(a.stable_id);
  c.intent_item_id = "intent-1";
  c.opened_at = 100;
  ASSERT_TRUE(store->save_history(c));
  const std::string receipt = db("SELECT stable_id,committed_at FROM reader_open_receipt;");
  // The same intent again: the save succeeds but counts as already done, so the time stays 100
  // although 500 is later.
  c.opened_at = 500;
  ASSERT_TRUE(store->save_history(c));
  EXPECT_EQ(db("SELECT last_opened_at FROM reader_history WHERE stable_id='" + a.stable_id + "';"),
            "100\n");
  // The intent is bound to a by now, so using it for b succeeds and leaves the receipt's file and
  // commit time as they were.
  auto other = command(b.stable_id);
  other.intent_item_id = "intent-1";
  ASSERT_TRUE(store->save_history(other));
  EXPECT_EQ(db("SELECT stable_id,committed_at FROM reader_open_receipt;"), receipt);
}

TEST_F(HistoryTest, RemoveRecentClearsBothFlagsOfAnExistingRow) {
  const auto a = known("a.pdf");
  auto c = command(a.stable_id);
  c.pinned = true;
  ASSERT_TRUE(store->save_history(c));
  // Both flags go to 0 but the row stays with page 3, so the listing hides it while the position
  // survives. Because the row is still there, the second removal succeeds, and only the one for
  // no-row fails.
  ASSERT_TRUE(store->remove_recent(a.stable_id));
  EXPECT_TRUE(store->list_history().value().empty());
  EXPECT_EQ(db("SELECT pinned,in_recent,last_page FROM reader_history;"), "0|0|3\n");
  EXPECT_TRUE(store->remove_recent(a.stable_id));
  EXPECT_EQ(store->remove_recent("no-row").error(), "reader_identity_missing");
}

TEST(ClipHistory, StateIsStoredAsSentAndRecentsRemovedOnce) {
  TempDir data;
  auto store = open_store(data.path());
  EXPECT_TRUE(store->clip_history().value().empty());
  const std::string upper = "6BA7B810-9DAD-41D1-80B4-00C04FD430C8";
  ClipHistoryState s{upper, true, true, 5000, 2, 0.25, 100};
  ASSERT_TRUE(store->save_clip_history(s));
  // Replaces the first state in each field, even the visit time 5000 by the earlier 10; reading
  // history would keep the later time.
  ClipHistoryState second{upper, false, false, 10, 1, 1.0, 50};
  ASSERT_TRUE(store->save_clip_history(second));
  EXPECT_EQ(store->clip_history().value(), std::vector<ClipHistoryState>{second});
  for (const char* bad : {"not-a-uuid", "6ba7b810-9dad-41d1-80b4", ""}) {
    EXPECT_EQ(store->save_clip_history({bad, false, true, 1, 1, 0.0, 100}).error(),
              "reader_history_invalid")
        << bad;
  }
  // Other spellings of the same UUID are accepted and kept as separate keys, not folded into one:
  // together with upper they make the 4 rows counted below.
  for (const char* good :
       {"6ba7b8109dad41d180b400c04fd430c8", "{6ba7b810-9dad-41d1-80b4-00c04fd430c8}",
        "urn:uuid:6ba7b810-9dad-41d1-80b4-00c04fd430c8"}) {
    EXPECT_TRUE(store->save_clip_history({good, false, true, 1, 1, 0.0, 100})) << good;
  }
  // Zoom 49 is refused where 50 was stored above, and 1.0000001 shows that the upper scroll bound
  // has no tolerance. None of the refused saves may add a row.
  EXPECT_EQ(store->save_clip_history({upper, false, true, 1, 1, 0.0, 49}).error(),
            "reader_history_invalid");
  EXPECT_EQ(store->save_clip_history({upper, false, true, 1, 1, 0.0, 201}).error(),
            "reader_history_invalid");
  EXPECT_EQ(store->save_clip_history({upper, false, true, 1, 1, 1.0000001, 100}).error(),
            "reader_history_invalid");
  EXPECT_EQ(store->save_clip_history({upper, false, true, 0, 0, 0.0, 100}).error(),
            "reader_history_invalid");
  EXPECT_EQ(store->clip_history().value().size(), 4u);

  // Pinned but not recent: refused and still pinned.
  ASSERT_TRUE(store->save_clip_history({upper, true, false, 1, 1, 0.0, 100}));
  EXPECT_EQ(store->remove_clip_recent(upper).error(), "reader_recent_missing");
  // With in_recent set again the removal works once. A second one is an error, where remove_recent
  // on reading history would succeed again.
  ASSERT_TRUE(store->save_clip_history({upper, true, true, 1, 1, 0.0, 100}));
  EXPECT_TRUE(store->remove_clip_recent(upper));
  EXPECT_EQ(store->remove_clip_recent(upper).error(), "reader_recent_missing");
  EXPECT_EQ(store->remove_clip_recent("absent").error(), "reader_recent_missing");
}

}  // namespace
}  // namespace ostrel::reader::testing
