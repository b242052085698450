/*
 * Checks how the reader's store records generated files and Markdown drafts, from the promise made
 * before a file exists to the settled result. A caller reserves an operation with a target and a
 * content digest, writes the file itself, and then has the store compare what lies at the target
 * with the promise. Receipts start as unknown and settle as committed, conflict or failed.
 * Repeating a request under its operation id gives the earlier outcome, while changed arguments
 * are refused. Revision writes build on this, since they need a copy that was committed before.
 */
#include "contexts/reader/derived_output.hpp"
#include "contexts/reader/markdown_revision.hpp"

#include <thread>

#include "contexts/reader/tests/reader_test_support.hpp"

namespace ostrel::reader::testing {
namespace {

// The base hash is computed from the same text as the baseline, so the draft is consistent as
// built. Tests that need an inconsistent one change fields of value afterwards.
RevisionDraft draft(const std::string& text) {
  core::OrderedJson v;
  v["version"] = 1;
  v["mode"] = "live";
  v["baseline"] = "base";
  v["draft"] = text;
  v["baseHash"] = core::content_hash(std::string_view("base"));
  v["revisionAnchors"] = core::OrderedJson::array();
  return RevisionDraft{v};
}

// Reservations that share this lineage count as the same plan. A test that needs a different
// request copies it and changes one field, such as plan_digest.
const DerivedDocxLineage kLineage{"job-1", "sha256:plan", 2, 3};

// Generated files live in a directory of their own, apart from the database. Members are destroyed
// in reverse order, so the fixture gives up its store before the two directories go. db() works on
// the database file from outside the store, which lets a test damage a row or count rows
// independently.
class DerivedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = open_store(data.path());
    ASSERT_NE(store, nullptr);
  }
  std::string db(const std::string& sql) { return sqlite(data.path() / kDatabaseFile, sql); }
  TempDir data;
  TempDir files;
  std::shared_ptr<KnowledgeReaderStore> store;
};

TEST_F(DerivedTest, MarkdownRevisionsAreWrittenAgainstTheirToken) {
  auto first = store->write_markdown_revision("s1", draft("one"), std::nullopt);
  ASSERT_TRUE(first) << first.error();
  // The token is the content hash of the draft's JSON text, so it can be recomputed from the draft
  // alone.
  EXPECT_EQ(first->token, core::content_hash(draft("one").to_json_text().value()));
  // A null token states that no revision exists yet. That holds for the first write to s1 and no
  // longer for this one, so the second draft cannot silently replace the first.
  EXPECT_EQ(store->write_markdown_revision("s1", draft("two"), std::nullopt).error(),
            "revision_draft_conflict");
  // The reverse case: s2 has no revision, so a token obtained from s1 matches nothing there.
  EXPECT_EQ(store->write_markdown_revision("s2", draft("two"), first->token).error(),
            "revision_draft_conflict");
  auto second = store->write_markdown_revision("s1", draft("two"), first->token);
  ASSERT_TRUE(second);
  const auto read = store->read_markdown_revision("s1").value();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->draft, draft("two"));
  EXPECT_EQ(read->token, second->token);
  EXPECT_EQ(store->read_markdown_revision("none").value(), std::nullopt);
  // The altered body is still valid JSON of the same length, so neither parsing nor a length check
  // would notice the change. The read must report it instead of handing out a draft that was not
  // written.
  db("UPDATE reader_markdown_revision SET body=replace(body,'two','tw0');");
  EXPECT_EQ(store->read_markdown_revision("s1").error(), "revision_draft_corrupt");

  // Nothing is stored under s3 and the token is null, so a conflict is ruled out. The refusal
  // comes from the draft itself, whose base hash no longer belongs to its baseline.
  auto suggest = draft("x");
  suggest.value["mode"] = "suggest";
  suggest.value["baseHash"] = "nope";
  EXPECT_EQ(store->write_markdown_revision("s3", suggest, std::nullopt).error(),
            "revision_draft_invalid");
}

TEST_F(DerivedTest, BoundFilesTakeNoReaderRevisionAndBindOnce) {
  // Binding the same owner again succeeds, so a caller may repeat it after an interruption.
  // Another document under the same id is a conflict and leaves the first binding in place.
  ASSERT_TRUE(store->bind_markdown_owner("s1", "recent", "doc"));
  ASSERT_TRUE(store->bind_markdown_owner("s1", "recent", "doc"));
  EXPECT_EQ(store->bind_markdown_owner("s1", "recent", "other").error(), "revision_draft_conflict");
  EXPECT_EQ(store->markdown_owner("s1").value(), (MarkdownOwner{"recent", "doc"}));
  // This write would be accepted for an unbound id, as it has a sound draft and a null token. The
  // binding alone turns it away.
  EXPECT_EQ(store->write_markdown_revision("s1", draft("one"), std::nullopt).error(),
            "revision_owner_mismatch");
}

TEST_F(DerivedTest, DraftSizeLimitIsInclusive) {
  // The body is the draft's JSON; pad its text to land on the limit.
  const std::size_t overhead = draft("").to_json_text().value().size();
  // Each 'a' takes one byte in JSON without escaping, so the body is overhead + (kBodyLimit -
  // overhead) = kBodyLimit bytes. One more letter makes it kBodyLimit + 1. The second write uses a
  // fresh key, so it cannot fail as a conflict instead.
  const std::string exact(markdown_revision::kBodyLimit - overhead, 'a');
  EXPECT_TRUE(store->write_markdown_revision("big", draft(exact), std::nullopt));
  EXPECT_EQ(store->write_markdown_revision("big2", draft(exact + "a"), std::nullopt).error(),
            "revision_draft_too_large");
}

TEST_F(DerivedTest, ChosenTargetsMustBeCanonicalAndAreReservedOnce) {
  // The reservation answers true when it is new and false when the identical request is already
  // recorded. A false answer is a success, unlike the error that op2 gets for claiming a target
  // held by op1.
  const fs::path target = files / "out.docx";
  EXPECT_TRUE(
      store->reserve_derived_tabra_docx("op1", "src", "sha256:s", "sha256:o", target, kLineage)
          .value());
  EXPECT_FALSE(
      store->reserve_derived_tabra_docx("op1", "src", "sha256:s", "sha256:o", target, kLineage)
          .value());
  EXPECT_EQ(
      store->reserve_derived_tabra_docx("op2", "src", "sha256:s", "sha256:o", target, kLineage)
          .error(),
      "derived_target_reserved");
  fs::create_directory(files / "real");
  ASSERT_EQ(::symlink((files / "real").c_str(), (files / "link").c_str()), 0);
  // The last path leads to an existing folder, so it is refused for its spelling and not because
  // something is missing. The link case likewise has an existing folder behind it; a target must
  // be written without detours.
  for (const fs::path& bad : {fs::path("relative.docx"), files / "link" / "x.docx",
                              files / "missing" / "x.docx", files / "real" / ".." / "x.docx"}) {
    EXPECT_EQ(store->reserve_derived_tabra_docx("op3", "src", "sha256:s", "sha256:o", bad, kLineage)
                  .error(),
              "derived_target_invalid")
        << bad;
  }
  // Same request reconciles; another digest is a different request.
  EXPECT_EQ(
      store->ensure_derived_tabra_request("op1", "src", "sha256:s", "sha256:x", kLineage).error(),
      "derived_idempotency_conflict");
  // Nothing has been written to the target, so the receipt can say no more than unknown. The
  // display name is already settled, as it comes from the target's file name.
  const auto unknown =
      store->ensure_derived_tabra_request("op1", "src", "sha256:s", "sha256:o", kLineage).value();
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, "unknown");
  EXPECT_EQ(unknown->display_name, "out.docx");
}

TEST_F(DerivedTest, ReconciliationCommitsThePromisedBytesAndRefusesOthers) {
  // The space after \x04 matters: a hex escape takes in every hex digit that follows, so
  // "\x04docx" would swallow the d.
  const std::string bytes = "PK\x03\x04 docx bytes";
  const std::string digest = core::content_hash(bytes);
  const fs::path good = files / "good.docx";
  // The digest is promised while the file does not exist yet. Reconciling later has this value to
  // judge the found bytes by, whoever wrote them.
  ASSERT_TRUE(
      store->reserve_derived_tabra_docx("good", "src", "sha256:s", digest, good, kLineage).value());
  write_file(good, bytes);
  const auto committed = store->reconcile_derived_docx_with("good").value();
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->status, "committed");
  ASSERT_TRUE(committed->output_stable_id);
  const auto json = committed->to_json();
  // The member count pins the shape of the JSON receipt, so adding or dropping a field has to be
  // matched here.
  EXPECT_EQ(json.size(), 12u);
  EXPECT_EQ(json["outputStableId"], *committed->output_stable_id);

  // A plain function pointer is enough because the lambdas in the table capture nothing.
  struct Swap {
    const char* name;
    void (*make)(const fs::path&);
  };
  const Swap swaps[] = {
      {"other.docx", [](const fs::path& p) { write_file(p, "other bytes"); }},
      {"dir.docx", [](const fs::path& p) { fs::create_directory(p); }},
      {"link.docx", [](const fs::path& p) { fs::create_symlink("/etc/hostname", p); }},
  };
  // Each name serves as both operation id and file name, which keeps the three reservations apart.
  // The foreign object appears after the reservation, and all three kinds must end as a conflict:
  // wrong bytes, a directory, and a link.
  for (const auto& s : swaps) {
    const fs::path target = files / s.name;
    ASSERT_TRUE(
        store->reserve_derived_tabra_docx(s.name, "src", "sha256:s", digest, target, kLineage)
            .value());
    s.make(target);
    EXPECT_EQ(store->reconcile_derived_docx_with(s.name).value()->status, "conflict") << s.name;
  }
  // Aborting a committed operation reports success but changes nothing, as the following reconcile
  // still finds it committed.
  EXPECT_EQ(store->abort_derived_docx_unpublished("good", "derived_write_failed"), ReaderStatus{});
  EXPECT_EQ(store->reconcile_derived_docx_with("good").value()->status, "committed");
}

TEST_F(DerivedTest, AbortOnlyWhileNothingIsAtTheTarget) {
  const fs::path target = files / "never.docx";
  ASSERT_TRUE(
      store->reserve_derived_tabra_docx("op", "src", "sha256:s", "sha256:o", target, kLineage)
          .value());
  // The target is empty here, so it is the unrecognised reason that makes the abort fail. The
  // operation stays open, which the later abort with a recognised reason relies on.
  EXPECT_EQ(store->abort_derived_docx_unpublished("op", "made_up").error(),
            "derived_result_unknown");
  EXPECT_EQ(store->abort_derived_docx_unpublished("nothing", "made_up").error(),
            "derived_result_unknown");
  // With something at the target the store cannot claim that nothing was published, whatever the
  // bytes are. Once the file is gone the same call succeeds and the receipt turns to failed.
  write_file(target, "x");
  EXPECT_EQ(store->abort_derived_docx_unpublished("op", "derived_write_failed").error(),
            "derived_result_unknown");
  fs::remove(target);
  ASSERT_TRUE(store->abort_derived_docx_unpublished("op", "derived_write_failed"));
  const auto failed = store->reconcile_derived_docx_with("op").value();
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->output_stable_id, std::nullopt);
  // A failed operation keeps its id and target on record. Reserving it again answers false and
  // does not start it afresh.
  EXPECT_FALSE(
      store->reserve_derived_tabra_docx("op", "src", "sha256:s", "sha256:o", target, kLineage)
          .value());
}

TEST_F(DerivedTest, GeneratedNamesSkipTakenCandidates) {
  write_file(files / "报告.docx", "source");
  // A directory occupies the first candidate name just as a file would, so the search goes on to
  // the candidate numbered 2.
  fs::create_directory(files / "报告（修订副本）.docx");
  auto first = store->reserve_named_derived_tabra_output(
      "n1", "src", "sha256:s", "sha256:o", files / "报告.docx", kLineage, CopyLabel::Revision);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->target_path, (files / "报告（修订副本 2）.docx").string());
  // The same source, digests, lineage and label under a new id lead back to n1, so a repeated
  // request does not produce a second copy. With another plan digest the request no longer matches
  // and n3 is refused.
  auto repeat = store->reserve_named_derived_tabra_output(
      "n2", "src", "sha256:s", "sha256:o", files / "报告.docx", kLineage, CopyLabel::Revision);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->kind, NamedOutputReservation::Kind::Existing);
  EXPECT_EQ(repeat->operation_id, "n1");
  auto changed = kLineage;
  changed.plan_digest = "sha256:other";
  EXPECT_EQ(
      store
          ->reserve_named_derived_tabra_output("n3", "src", "sha256:s", "sha256:o",
                                               files / "报告.docx", changed, CopyLabel::Revision)
          .error(),
      "derived_idempotency_conflict");
  // The extension keeps its spelling, so notes.MD gives a name ending in .MD. The first candidate
  // carries a label without a number.
  auto md = store->reserve_named_derived_tabra_output("m1", "src", "sha256:s", "sha256:o",
                                                      files / "notes.MD", {"job-2", "p", 0, 0},
                                                      CopyLabel::CleanCopy);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->target_path, (files / "notes（净稿）.MD").string());
  EXPECT_EQ(derived_output::candidate_name("a", CopyLabel::Format, 1000, "docx"),
            "a（排版副本 1000）.docx");
}

TEST_F(DerivedTest, StagedMarkdownOutputWaitsForItsCompanion) {
  // Staging the same draft twice is harmless. A different draft or a different third argument
  // under the same id is a conflict, so the staged content cannot change after the first call.
  ASSERT_TRUE(store->stage_markdown_output("op", draft("staged"), std::nullopt));
  ASSERT_TRUE(store->stage_markdown_output("op", draft("staged"), std::nullopt));
  EXPECT_EQ(store->stage_markdown_output("op", draft("other"), std::nullopt).error(),
            "derived_idempotency_conflict");
  EXPECT_EQ(store->stage_markdown_output("op", draft("staged"), "vault").error(),
            "derived_idempotency_conflict");
  // A staged draft alone is not pending. It becomes so when a file reservation with the same
  // operation id gives it a target, as the next steps show.
  EXPECT_EQ(store->pending_markdown_output("op").value(), std::nullopt);
  const std::string bytes = "# title\n";
  const fs::path target = files / "out.md";
  ASSERT_TRUE(store
                  ->reserve_derived_tabra_docx("op", "src", "sha256:s", core::content_hash(bytes),
                                               target, kLineage)
                  .value());
  const auto pending = store->pending_markdown_output("op").value();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->target_locator, target.string());
  EXPECT_EQ(pending->draft, draft("staged"));
  write_file(target, bytes);
  // The promised bytes are in place, yet the operation stays unknown because the staged draft has
  // not been completed. Reporting committed now would leave the draft behind unnoticed.
  EXPECT_EQ(store->reconcile_derived_docx_with("op").value()->status, "unknown");
  ASSERT_TRUE(store->complete_markdown_output("op"));
  // Completing an operation that staged nothing succeeds too, so a caller need not ask first.
  ASSERT_TRUE(store->complete_markdown_output("none"));
  EXPECT_EQ(store->pending_markdown_output("op").value(), std::nullopt);
  EXPECT_EQ(store->reconcile_derived_docx_with("op").value()->status, "committed");
}

TEST_F(DerivedTest, RevisionWritesJournalOnePendingWritePerCopy) {
  const std::string v1 = "PK\x03\x04 first";
  const fs::path copy = files / "copy.docx";
  // A revision write needs a copy the store generated itself, so one is reserved, written and
  // committed first. Its stable id is the local id that the write carries later.
  ASSERT_TRUE(store
                  ->reserve_derived_tabra_docx("save", "src", "sha256:s", core::content_hash(v1),
                                               copy, kLineage)
                  .value());
  write_file(copy, v1);
  const auto committed = store->reconcile_derived_docx_with("save").value();
  ASSERT_EQ(committed->status, "committed");
  const std::vector<std::uint8_t> before(v1.begin(), v1.end());
  const std::string v2 = "PK\x03\x04 second";

  // The digest of v1 says what the copy must hold now and that of v2 what it will hold afterwards.
  // The previous bytes travel along in full.
  RevisionWriteRequest request{"w1",          "src",
                               copy.string(), core::content_hash(v1),
                               "hint",        core::content_hash(v2),
                               before,        std::nullopt,
                               std::nullopt,  draft("d"),
                               std::nullopt,  kLineage};
  auto reserved = store->reserve_revision_write(request);
  ASSERT_TRUE(reserved) << reserved.error();
  ASSERT_TRUE(*reserved);
  EXPECT_EQ((*reserved)->local_id, *committed->output_stable_id);
  EXPECT_EQ((*reserved)->receipt().status, "unknown");
  EXPECT_EQ((*reserved)->receipt().output_revision_hint, std::nullopt);
  // A repeat under w1 gets the recorded write back even though its draft differs, while a changed
  // source hint is refused. The draft is therefore not part of what identifies the request.
  auto repeat = request;
  repeat.new_draft = draft("other");
  EXPECT_EQ(store->reserve_revision_write(repeat).value()->operation_id, "w1");
  repeat.source_hint = "changed";
  EXPECT_EQ(store->reserve_revision_write(repeat).error(), "derived_idempotency_conflict");
  auto second = request;
  second.operation_id = "w2";
  EXPECT_EQ(store->reserve_revision_write(second).error(), "revision_write_in_progress");
  // The write w1 is still pending on this copy, but the answer is about the file and not about a
  // write in progress. The check of the previous bytes thus comes first.
  auto oversized = request;
  oversized.operation_id = "w3";
  oversized.before_bytes.assign(6291457, 'x');
  EXPECT_EQ(store->reserve_revision_write(oversized).error(), "reader_file_changed");

  // The new bytes are not there yet: finishing refuses and stays pending.
  EXPECT_EQ(store->finish_revision_write(**reserved).error(), "derived_result_unknown");
  write_file(copy, v2);
  auto finished = store->finish_revision_write(**reserved);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->stable_id, *committed->output_stable_id);
  const auto after = store->revision_write("w1").value();
  EXPECT_EQ(after->status, "committed");
  EXPECT_EQ(after->receipt().output_revision_hint, finished->revision_hint);
  // The revised copy takes the next write with its new digest, not the old.
  const std::vector<std::uint8_t> now(v2.begin(), v2.end());
  RevisionWriteRequest next{"w4",          "src",
                            copy.string(), core::content_hash(v2),
                            "hint",        core::content_hash(v1),
                            now,           std::nullopt,
                            std::nullopt,  std::nullopt,
                            std::nullopt,  kLineage};
  EXPECT_TRUE(store->reserve_revision_write(next).value());
  // Failing w4 ends its hold on the copy. The stale request that follows is then refused for its
  // outdated digest, since the copy holds v2 and the request expects v1.
  ASSERT_TRUE(store->fail_revision_write("w4"));
  EXPECT_EQ(store->revision_write("w4").value()->receipt().status, "failed");
  RevisionWriteRequest stale = next;
  stale.operation_id = "w5";
  stale.source_digest = core::content_hash(v1);
  stale.before_bytes = before;
  EXPECT_EQ(store->reserve_revision_write(stale).error(), "reader_file_changed");
  // A file that is no generated copy gives none.
  write_file(files / "plain.docx", v1);
  RevisionWriteRequest plain = stale;
  plain.operation_id = "w6";
  plain.target_path = (files / "plain.docx").string();
  // The bytes match the request's digest, so the content is not the obstacle. A file without a
  // generated-copy record yields a success holding no write, which callers must tell apart from an
  // error.
  EXPECT_EQ(store->reserve_revision_write(plain).value(), std::nullopt);
}

TEST_F(DerivedTest, ConcurrentReconcilersReachOneSettledState) {
  const std::string bytes = "PK\x03\x04 shared";
  for (const bool promised : {true, false}) {
    const std::string op = promised ? "same" : "other";
    const fs::path target = files / (op + ".docx");
    ASSERT_TRUE(store
                    ->reserve_derived_tabra_docx(op, "src", "sha256:s", core::content_hash(bytes),
                                                 target, kLineage)
                    .value());
    write_file(target, promised ? bytes : "something else");
    // All six slots exist before the first thread starts, so the references stay valid. Each
    // thread fills its own slot and the slots are read after the joins, so no lock is needed. A
    // failed call leaves its slot empty.
    std::vector<std::optional<DerivedDocxReceipt>> seen(6);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
      threads.emplace_back([&, op] {
        auto receipt = store->reconcile_derived_docx_with(op);
        if (receipt) slot = *receipt;
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& receipt : seen) {
      ASSERT_TRUE(receipt);
      EXPECT_EQ(receipt->status, promised ? "committed" : "conflict");
      EXPECT_EQ(receipt->output_stable_id, seen[0]->output_stable_id);
    }
  }
  // Twelve calls over two files leave a single row: the six on the matching file share one
  // identity, and the conflicting file gets none.
  EXPECT_EQ(db("SELECT count(*) FROM local_file_object;"), "1\n");
}

}  // namespace
}  // namespace ostrel::reader::testing
