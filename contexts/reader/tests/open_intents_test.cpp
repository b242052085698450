/*
 * Follows a file from the request to open it to the offer of making this program its default
 * handler. A path is queued as a waiting intent, the file is resolved, its history is saved with
 * the intent's id, and only then can the intent be completed. Completion adds to the successful
 * opens of the file type's family, and that count, earlier prompts and the user's answer decide
 * whether a prompt may be shown. The tests drive this through the store, read the tables directly
 * to check what was written, and pass their own times to the handler functions where days have to
 * go by.
 */
#include "contexts/reader/tests/reader_test_support.hpp"

namespace ostrel::reader::testing {
namespace {

namespace dh = default_handler;

class IntentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = open_store(data.path());
    ASSERT_NE(store, nullptr);
  }
  // Returns what the query prints: columns parted by "|" and a line break after each row, which
  // the expected strings must include.
  std::string db(const std::string& sql) { return sqlite(data.path() / kDatabaseFile, sql); }
  // Enqueues, records the history with the intent and completes it.
  std::string open_through_intent(const std::string& name,
                                  const std::string& origin = "open-with-cold") {
    // Names that do not end in ".pdf" get their own name as content, so "main.go" can take the
    // same path as the PDFs.
    write_file(files / name, name.ends_with(".pdf") ? make_pdf(name) : name);
    auto items = store->enqueue_open_paths({files / name}, origin).value();
    EXPECT_EQ(items.size(), 1u);
    const auto record = store->resolve_pdf(files / name).value();
    ReadingHistoryCommand c;
    c.stable_id = record.stable_id;
    // This link is what lets the intent be completed. Without it `complete_intent` would answer
    // "reader_intent_not_committed".
    c.intent_item_id = items[0].intent_item_id;
    EXPECT_TRUE(store->save_history(c));
    EXPECT_TRUE(store->complete_intent(items[0].intent_item_id));
    return items[0].intent_item_id;
  }
  TempDir data;
  TempDir files;
  std::shared_ptr<KnowledgeReaderStore> store;
};

TEST_F(IntentTest, PathsBecomeWaitingIntentsReusedWhileTheyWait) {
  // An empty list, an unsupported or absent extension and a relative path all succeed with no
  // items. They are skipped, not reported as errors.
  EXPECT_TRUE(store->enqueue_open_paths({}, "open-with-cold").value().empty());
  EXPECT_TRUE(
      store
          ->enqueue_open_paths({files / "a.exe", files / "noext", "relative.pdf"}, "open-with-cold")
          .value()
          .empty());
  EXPECT_EQ(db("SELECT count(*) FROM reader_open_intent;"), "0\n");

  write_file(files / "a.pdf", make_pdf("a"));
  ASSERT_EQ(::symlink((files / "a.pdf").c_str(), (files / "link.pdf").c_str()), 0);
  // The same path twice in one call gives two items, one for each path, that share a single
  // intent.
  const auto first =
      store->enqueue_open_paths({files / "a.pdf", files / "a.pdf"}, "open-with-cold").value();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].intent_item_id, first[1].intent_item_id);
  // The link leads to the file already waiting, so its intent is reused. Origin and receipt time
  // stay those of the first request, while the display name follows the path just given.
  const auto again = store->enqueue_open_paths({files / "link.pdf"}, "open-with-warm").value();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].intent_item_id, first[0].intent_item_id);
  EXPECT_EQ(again[0].origin, "open-with-cold");
  EXPECT_EQ(again[0].received_at, first[0].received_at);
  EXPECT_EQ(again[0].display_name, "link.pdf");

  // A file need not exist to be queued. The second name is not valid UTF-8, so a generic "PDF" is
  // displayed in its place.
  const auto missing =
      store->enqueue_open_paths({files / "missing.md", files / std::string("\xff.pdf")}, "x")
          .value();
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[1].display_name, "PDF");
  const auto pending = store->pending_intents().value();
  // Three intents wait, although five items were returned: a.pdf counts once for its three
  // requests.
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].item.intent_item_id, first[0].intent_item_id);
  EXPECT_EQ(pending[0].locator, (files / "a.pdf").string());
  EXPECT_EQ(pending[0].item.display_name, "a.pdf");
  EXPECT_EQ(pending[1].locator, (files / "missing.md").string());
  EXPECT_EQ(store->pending_intent_count().value(), 3u);

  // A failed intent is not reused.
  ASSERT_TRUE(store->fail_intent(first[0].intent_item_id, "reader_file_invalid"));
  // Failing an intent clears its locator and keeps the reason.
  EXPECT_EQ(db("SELECT status,locator IS NULL,failure_code FROM reader_open_intent WHERE "
               "intent_item_id='" +
               first[0].intent_item_id + "';"),
            "failed|1|reader_file_invalid\n");
  const auto fresh = store->enqueue_open_paths({files / "a.pdf"}, "open-with-cold").value();
  EXPECT_NE(fresh[0].intent_item_id, first[0].intent_item_id);
  EXPECT_TRUE(store->fail_intent("no-such-intent", "x"));
}

TEST_F(IntentTest, CompletionNeedsTheOpenReceiptAndCountsOnce) {
  write_file(files / "a.pdf", make_pdf("a"));
  const auto item = store->enqueue_open_paths({files / "a.pdf"}, "open-with-cold").value().at(0);
  // No history names this intent yet, so completion is refused and the intent goes on waiting.
  EXPECT_EQ(store->complete_intent(item.intent_item_id).error(), "reader_intent_not_committed");
  EXPECT_EQ(store->pending_intent_count().value(), 1u);
  const auto record = store->resolve_pdf(files / "a.pdf").value();
  ReadingHistoryCommand c;
  c.stable_id = record.stable_id;
  c.intent_item_id = item.intent_item_id;
  ASSERT_TRUE(store->save_history(c));
  ASSERT_TRUE(store->complete_intent(item.intent_item_id));
  // Completing again succeeds without effect, so the count below is 1 and not 2.
  ASSERT_TRUE(store->complete_intent(item.intent_item_id));
  EXPECT_EQ(db("SELECT successful_opens FROM default_handler_onboarding WHERE family='pdf';"),
            "1\n");
  EXPECT_EQ(store->pending_intent_count().value(), 0u);
  // Even a completed intent can be failed, and after that the saved history no longer lets it be
  // completed.
  ASSERT_TRUE(store->fail_intent(item.intent_item_id, "reader_file_changed"));
  EXPECT_EQ(store->complete_intent(item.intent_item_id).error(), "reader_intent_not_committed");
}

TEST(DefaultHandlerCatalogue, NamesFindTheirTypes) {
  // Has to be changed along with the catalogue whenever a type is added or removed.
  EXPECT_EQ(dh::types().size(), 46u);
  EXPECT_EQ(dh::type_for_name("Report.PDF")->key, "pdf");
  EXPECT_EQ(dh::type_for_name("/a/b/notes.MarkDown")->key, "md");
  // Only the last extension counts, so "archive.tar.gz" is looked up as "gz". A leading dot alone
  // or a trailing one gives no extension.
  for (const char* none : {".md", "Makefile", "archive.tar.gz", "name."})
    EXPECT_EQ(dh::type_for_name(none), nullptr) << none;
  EXPECT_EQ(dh::handler_type("pdf")->family(), "pdf");
  EXPECT_EQ(dh::handler_type("md")->family(), "net.daringfireball.markdown");
  EXPECT_EQ(dh::handler_type("go")->family(), "go");
  // Keys are matched exactly, whereas the extension in a file name is matched in any case.
  EXPECT_EQ(dh::handler_type("PDF"), nullptr);
  EXPECT_EQ(dh::type_for_name("x.yml")->key, "yaml");
}

TEST_F(IntentTest, FirstPromptComesWithTheSecondOpenAndThereIsNoThird) {
  const auto one = open_through_intent("one.pdf");
  EXPECT_EQ(store->default_handler_type(one).value(), std::optional<std::string>("pdf"));
  // One completed open is not enough. The second one makes the count 2 and the prompt is offered.
  EXPECT_FALSE(store->default_handler_eligible(one).value());
  const auto two = open_through_intent("two.pdf");
  EXPECT_TRUE(store->default_handler_eligible(two).value());
  EXPECT_EQ(store->default_handler_shown("not-a-uuid", two).error(), "invalid_prompt_id");
  const std::string prompt = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  // Reporting the same prompt id again is accepted but not counted again, and a second id for the
  // same intent is turned down. The prompt count therefore stays at 1.
  EXPECT_TRUE(store->default_handler_shown(prompt, two).value());
  EXPECT_TRUE(store->default_handler_shown(prompt, two).value());
  EXPECT_FALSE(store->default_handler_shown("7ba7b810-9dad-41d1-80b4-00c04fd430c8", two).value());
  EXPECT_EQ(db("SELECT prompt_count,decision IS NULL FROM default_handler_onboarding WHERE "
               "family='pdf';"),
            "1|1\n");
  ASSERT_TRUE(
      store->default_handler_decision(*dh::handler_type("pdf"), dh::PromptDecision::remind_later));
  // The decision is stored as JSON text, so the quotes are part of the value.
  EXPECT_EQ(db("SELECT decision FROM default_handler_onboarding WHERE family='pdf';"),
            "\"remind-later\"\n");
  // Within 14 days of the answer nothing is offered.
  const auto three = open_through_intent("three.pdf");
  EXPECT_FALSE(store->default_handler_eligible(three).value());
  // Types without a content type are neither counted nor offered.
  const auto go = open_through_intent("main.go");
  EXPECT_FALSE(store->default_handler_eligible(go).value());
  EXPECT_EQ(db("SELECT count(*) FROM default_handler_onboarding WHERE family='go';"), "0\n");
  ASSERT_TRUE(
      store->default_handler_decision(*dh::handler_type("go"), dh::PromptDecision::dismiss));
  // An answer creates the row even for a family that has never been counted, with zero opens.
  EXPECT_EQ(
      db("SELECT decision,successful_opens FROM default_handler_onboarding WHERE family='go';"),
      "\"dismiss\"|0\n");
  // Intents of another origin do not qualify.
  const auto other = open_through_intent("four.pdf", "drop");
  EXPECT_EQ(store->default_handler_type(other).value(), std::nullopt);
}

TEST_F(IntentTest, SecondPromptWaitsFourteenDaysAfterTheLaterOfPromptAndAnswer) {
  constexpr std::int64_t kDay = 86400000;
  const std::int64_t t = 1'000'000'000'000;
  (void)open_through_intent("a.pdf");
  (void)open_through_intent("b.pdf");
  auto& database_path = data;
  // Rewrites the receipt time, which otherwise comes from the moment of queueing, so the intent
  // can be placed on either side of the limit.
  auto at = [&](const std::string& id, std::int64_t received) {
    sqlite(database_path.path() / kDatabaseFile,
           "UPDATE reader_open_intent SET received_at=" + std::to_string(received) +
               " WHERE intent_item_id='" + id + "';");
  };
  // The prompt was at t and the dismissal a day later, so the wait runs from t + 1 day and ends at
  // t + 15 days.
  db("UPDATE default_handler_onboarding SET prompt_count=1,last_prompt_at=" + std::to_string(t) +
     ",last_dismiss_at=" + std::to_string(t + kDay) +
     ",decision='\"dismiss\"' WHERE family='pdf';");
  const auto early = open_through_intent("early.pdf");
  const auto late = open_through_intent("late.pdf");
  at(early, t + 14 * kDay);
  at(late, t + 15 * kDay);
  auto db_handle = core::Database::open((data.path() / kDatabaseFile).string()).value();
  // Received at t + 14 days, inside the wait, this intent stays refused even 400 days on. The
  // receipt time must pass the limit as well as the current time.
  EXPECT_FALSE(dh::eligible(db_handle, early, static_cast<std::uint64_t>(t + 400 * kDay)).value());
  // One millisecond before the limit is refused and the limit itself is accepted, so the bound is
  // inclusive.
  EXPECT_FALSE(
      dh::eligible(db_handle, late, static_cast<std::uint64_t>(t + 15 * kDay - 1)).value());
  EXPECT_TRUE(dh::eligible(db_handle, late, static_cast<std::uint64_t>(t + 15 * kDay)).value());
  // After the second prompt never again.
  ASSERT_TRUE(
      dh::record_shown(db_handle, "p2", late, static_cast<std::uint64_t>(t + 16 * kDay)).value());
  const auto after = open_through_intent("after.pdf");
  at(after, t + 100 * kDay);
  // Both times lie well past any wait, which leaves the two prompts already shown as the reason
  // for the refusal.
  EXPECT_FALSE(dh::eligible(db_handle, after, static_cast<std::uint64_t>(t + 200 * kDay)).value());
  // "never" stays whatever comes after; the dismissal time still moves.
  ASSERT_TRUE(
      dh::record_decision(db_handle, *dh::handler_type("pdf"), dh::PromptDecision::never, 5));
  ASSERT_TRUE(
      dh::record_decision(db_handle, *dh::handler_type("pdf"), dh::PromptDecision::dismiss, 7));
  EXPECT_EQ(
      db("SELECT decision,last_dismiss_at FROM default_handler_onboarding WHERE family='pdf';"),
      "\"never\"|7\n");
  // The count stops at 2^53 - 1; unreadable stored values are errors.
  db("UPDATE default_handler_onboarding SET successful_opens=9007199254740991 WHERE family='pdf';");
  (void)open_through_intent("max.pdf");
  // The completed open leaves the count at its limit instead of raising it to 2^53.
  EXPECT_EQ(db("SELECT successful_opens FROM default_handler_onboarding WHERE family='pdf';"),
            "9007199254740991\n");
  db("UPDATE default_handler_onboarding SET prompt_count=-1 WHERE family='pdf';");
  EXPECT_EQ(store->default_handler_eligible(after).error(), "storage_unavailable");
}

}  // namespace
}  // namespace ostrel::reader::testing
