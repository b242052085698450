/*
 * Exercises how a revised document is saved: in place over a generated copy, not at all over an
 * ordinary document, and how an operation that failed or was cut off is answered later. Most tests
 * build a GeneratedCopy, which does a derived save in a temporary folder, take a request from it
 * and hand it to persist_revision_candidate, then compare the result with the file, the stored row
 * and the permit counts. The operation id ties the first call to its row and to a later replay,
 * reconcile or query. The command test drives the same path from above through a scripted Host,
 * and the last test repeats it with Word files made by external programs.
 */
#include "apps/desktop/tasks/revision_persistence.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>
#include <tuple>

#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/reader/reader_neighbours.hpp"
#include "apps/desktop/tasks/tabra_revision_commands.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "contexts/reader/tests/reader_test_support.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/tests/exit_hold.hpp"

namespace ostrel::desktop::tasks {
namespace {

namespace fs = std::filesystem;
using reader::testing::TempDir;
using reader::testing::write_file;
using Clock = std::chrono::steady_clock;

// Folds a result into one string, so a test can compare it with an error code and a failed check
// prints the code. A success gives "ok", whatever value it holds, even an empty optional.
std::string code_of(const auto& result) { return result ? std::string("ok") : result.error(); }

// Binary mode keeps the bytes unchanged, which the Word file comparisons need. A file that cannot
// be opened reads as an empty string, so a missing file shows up as a failed comparison.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Counts the direct entries of the folder, subfolders included, without descending into them.
std::size_t files_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// Has the shape of a content digest but is computed from no text. The lineages and the Host's
// replies share it, so the plan digests agree wherever they are compared.
const std::string kPlan = "sha256:" + std::string(64, 'c');

// Counts the permits granted and returned, so a test can check that none is kept. The port lambdas
// capture `this`, so a Runtime must stay at its address for as long as its ports are in use.
struct Runtime {
  bool grant = true;
  int acquired = 0;
  int released = 0;
  DerivedSavePorts ports() {
    DerivedSavePorts p;
    p.authorize_tabra = []() -> core::Status<> { return {}; };
    p.acquire_permit = [this](const std::string&) -> core::Result<std::string> {
      // A refusal leaves both counters alone, so acquired and released can still be compared
      // afterwards.
      if (!grant) return core::fail(std::string("overloaded"));
      ++acquired;
      return std::string("permit");
    };
    p.release_permit = [this](const std::string&) -> core::Status<> {
      ++released;
      return {};
    };
    return p;
  }
};

// A source note and the generated copy an earlier task saved beside it,
// open in the reader as the session a revision task runs on.
struct GeneratedCopy {
  // Declared first because `docs` is built from it, and because members are destroyed in reverse
  // order: the folder object outlives this fixture's hold on the bridge and the ledger.
  TempDir dir;
  fs::path docs = dir / "docs";
  std::shared_ptr<ReaderBridge> bridge;
  std::shared_ptr<ReaderOutputLedger> ledger;
  fs::path source;
  fs::path copy;
  std::string source_session;
  std::string copy_session;
  // Survives a rewrite of the copy, whereas copy_session is replaced by a new session. Look up
  // stored drafts by this id.
  std::string copy_stable_id;
  // The constructor's own save runs through these ports too. Compare its counters with a value
  // taken after construction or with each other, not with zero.
  Runtime runtime;

  // The source gets v1 and the copy gets v2, so a revision of the copy starts from v2. The checks
  // are EXPECTs because gtest's ASSERT macros cannot be used in a constructor.
  explicit GeneratedCopy(std::string name = "Note.md", std::string v1 = "# a\n",
                         std::string v2 = "# b\n") {
    // The store has a folder of its own, so files_in(docs) counts documents alone: two after the
    // save, the source and its copy.
    fs::create_directories(dir / "data");
    fs::create_directories(docs);
    auto store = reader::KnowledgeReaderStore::open(dir / "data", reader_store_neighbours());
    EXPECT_TRUE(store);
    bridge = std::make_shared<ReaderBridge>(*store);
    ledger = ReaderBridge::output_ledger(bridge);
    // The registrations below pass this same id. Switching the bridge to another one later makes
    // reconciling the old session fail with "reader_generation_retired".
    bridge->set_activation("d1");
    source = docs / name;
    write_file(source, v1);
    // Takes the Markdown and Word files of these tests as well, whatever its name says.
    auto opened = bridge->register_pdf_path(source, "d1");
    EXPECT_TRUE(opened) << code_of(opened);
    source_session = opened->session_id;
    // Filled by position, so the order of the values matters. The first digest belongs to the
    // source text, the second to the bytes that follow it.
    DerivedSaveRequest derived{"main",
                               source_session,
                               random_uuid_v4(),
                               core::content_hash(v1),
                               core::content_hash(v2),
                               std::vector<std::uint8_t>(v2.begin(), v2.end()),
                               {random_uuid_v4(), kPlan, 1, 1},
                               std::nullopt,
                               bridge->tabra_source_snapshot(source_session)->revision_hint,
                               "e:1:t",
                               reader::CopyLabel::Revision};
    auto saved = knowledge_save_derived_docx(bridge, *ledger, runtime.ports(), derived);
    // The result has two layers: the call may fail, or succeed with nothing in it. Both are ruled
    // out before the status is read.
    EXPECT_TRUE(saved && *saved && (*saved)->status == "committed") << code_of(saved);
    // Rebuilds the name the save is expected to choose: "Note.md" gives "Note（修订副本）.md". If the
    // naming changes, the registration below finds no file.
    copy = docs / (source.stem().string() + "（修订副本）" + source.extension().string());
    auto copied = bridge->register_pdf_path(copy, "d1");
    EXPECT_TRUE(copied) << code_of(copied);
    copy_session = copied->session_id;
    copy_stable_id = copied->stable_id;
  }

  // `before` must be the text the session's file holds now, since it becomes the source digest.
  // Each call draws a new operation id, so a replay has to reuse the same request object and not
  // build a second one.
  PersistRevisionRequest request(const std::string& session, const std::string& before,
                                 const std::string& candidate) {
    PersistRevisionRequest r;
    r.session_id = session;
    r.operation_id = random_uuid_v4();
    r.source_digest = core::content_hash(before);
    // Read when the request is built, so a request made before the file changes carries the older
    // hint.
    r.source_hint = bridge->tabra_source_snapshot(session)->revision_hint;
    r.candidate_digest = core::content_hash(candidate);
    r.bytes.assign(candidate.begin(), candidate.end());
    r.lineage = {random_uuid_v4(), kPlan, 2, 1};
    r.fence = "e:1:t";
    return r;
  }
  // Gives "none" both when there is no row and when the lookup itself fails.
  std::string status_of(const std::string& operation_id) {
    auto row = bridge->store().revision_write(operation_id);
    return row && *row ? (*row)->status : std::string("none");
  }
};

// Clears both hooks on leaving the test, also when an ASSERT returns early. They are set through
// free functions, so they would otherwise carry over into later tests, and the clock would refer
// to a local variable that is gone.
struct ClockReset {
  ~ClockReset() {
    set_persistence_clock(nullptr);
    set_revision_write_checkpoint(nullptr);
  }
};

TEST(RevisionPersistence, RewritesTheGeneratedCopyInPlaceOnce) {
  GeneratedCopy g;
  const auto request = g.request(g.copy_session, "# b\n", "# c\n");
  auto persisted = persist_revision_candidate(*g.bridge, *g.ledger, g.runtime.ports(), request);
  ASSERT_TRUE(persisted) << persisted.error();
  ASSERT_TRUE(*persisted);
  const RevisionPersistence& first = **persisted;
  EXPECT_EQ(first.disposition, "in-place");
  EXPECT_EQ(first.receipt.status, "committed");
  EXPECT_EQ(read_all(g.copy), "# c\n");
  // Still the source and the copy: the rewrite added no third file and left no temporary one
  // behind.
  EXPECT_EQ(files_in(g.docs), 2u);
  ASSERT_TRUE(first.selection);
  // The document keeps its identity although its content, and so its digest, changed.
  EXPECT_EQ(first.document_id, first.selection->stable_id);
  EXPECT_EQ(first.selection->stable_id, g.copy_stable_id);
  EXPECT_EQ(g.status_of(request.operation_id), "committed");
  // The copy's own session gave way to the one opened on the output.
  EXPECT_FALSE(*g.bridge->holds_session(g.copy_session));
  EXPECT_TRUE(*g.bridge->holds_session(first.selection->session_id));
  // The Markdown output carries a fresh draft of its own text.
  auto draft = g.bridge->store().read_markdown_revision(g.copy_stable_id);
  ASSERT_TRUE(draft && *draft);
  EXPECT_EQ((*draft)->draft.value.at("baseline"), "# c\n");
  // Covers the constructor's save as well as the rewrite.
  EXPECT_EQ(g.runtime.acquired, g.runtime.released);

  // The same operation again: the recorded answer, nothing written.
  const int acquired = g.runtime.acquired;
  auto again = persist_revision_candidate(*g.bridge, *g.ledger, g.runtime.ports(), request);
  ASSERT_TRUE(again && *again) << code_of(again);
  EXPECT_EQ((*again)->selection->session_id, first.selection->session_id);
  EXPECT_EQ(g.runtime.acquired, acquired);
  EXPECT_EQ(read_all(g.copy), "# c\n");
}

TEST(RevisionPersistence, AnOrdinaryDocumentIsNeverRewritten) {
  GeneratedCopy g;
  const int acquired = g.runtime.acquired;
  const auto request = g.request(g.source_session, "# a\n", "# z\n");
  auto persisted = persist_revision_candidate(*g.bridge, *g.ledger, g.runtime.ports(), request);
  ASSERT_TRUE(persisted) << persisted.error();
  // Success with an empty optional means that this document is not one to rewrite, which is not an
  // error. No row and no permit are spent on it, and the command can go on to save a copy.
  EXPECT_FALSE(*persisted);
  EXPECT_EQ(read_all(g.source), "# a\n");
  EXPECT_EQ(g.status_of(request.operation_id), "none");
  EXPECT_EQ(g.runtime.acquired, acquired);
}

TEST(RevisionPersistence, RefusedPermitFailsTheRowAndItsReceiptShowsTheSource) {
  GeneratedCopy g;
  // Switched off after construction, since the fixture's own save uses the same ports.
  g.runtime.grant = false;
  const auto request = g.request(g.copy_session, "# b\n", "# c\n");
  auto persisted = persist_revision_candidate(*g.bridge, *g.ledger, g.runtime.ports(), request);
  // The port's "overloaded" does not reach the caller under that name. The operation still leaves
  // a row, marked failed, although the file was not touched.
  EXPECT_EQ(code_of(persisted), "tabra_capability_unavailable");
  EXPECT_EQ(g.status_of(request.operation_id), "failed");
  EXPECT_EQ(read_all(g.copy), "# b\n");

  // The same operation id does not try again: the call now succeeds and carries the failed
  // receipt. With nothing written there is no selection, and document_id names the copy itself.
  auto replay = persist_revision_candidate(*g.bridge, *g.ledger, g.runtime.ports(), request);
  ASSERT_TRUE(replay && *replay) << code_of(replay);
  EXPECT_EQ((*replay)->receipt.status, "failed");
  EXPECT_EQ((*replay)->document_id, g.copy_stable_id);
  EXPECT_FALSE((*replay)->to_json().contains("selection"));
  // The target is free again for another operation.
  g.runtime.grant = true;
  // A new attempt needs a new operation id, which request() draws. The copy's session is still
  // usable because no rewrite replaced it.
  auto next = persist_revision_candidate(*g.bridge, *g.ledger, g.runtime.ports(),
                                         g.request(g.copy_session, "# b\n", "# d\n"));
  ASSERT_TRUE(next && *next) << code_of(next);
  EXPECT_EQ((*next)->receipt.status, "committed");
}

// The program stops right after the target was replaced: the row stays
// pending, and the query finds the output on disk and commits it.
TEST(RevisionPersistence, InterruptedWriteIsSettledByTheQuery) {
  GeneratedCopy g;
  ClockReset reset;
  set_revision_write_checkpoint(
      []() -> core::Status<> { return core::fail(std::string("derived_result_unknown")); });
  const auto request = g.request(g.copy_session, "# b\n", "# c\n");
  auto persisted = persist_revision_candidate(*g.bridge, *g.ledger, g.runtime.ports(), request);
  EXPECT_EQ(code_of(persisted), "derived_result_unknown");
  // The file already holds the new text while the row does not say so. That is the gap the query
  // has to close.
  EXPECT_EQ(g.status_of(request.operation_id), "pending");
  EXPECT_EQ(read_all(g.copy), "# c\n");
  // Removed first, so the query runs without the planted failure, as it would in a restarted
  // program.
  set_revision_write_checkpoint(nullptr);

  auto fence = []() -> core::Result<std::string> { return std::string("e:1:t"); };
  // The session id is the one from before the write, since the interrupted call never returned a
  // new one.
  auto settled = query_revision_persistence(*g.bridge, *g.ledger, fence, g.runtime.ports(),
                                            g.copy_session, request.operation_id);
  ASSERT_TRUE(settled && *settled) << code_of(settled);
  EXPECT_EQ((*settled)->receipt.status, "committed");
  EXPECT_TRUE((*settled)->selection);
  EXPECT_EQ(g.status_of(request.operation_id), "committed");
  // Settling finishes the whole job, not just the row: the Markdown draft of the new text is there
  // as after an uninterrupted write.
  auto draft = g.bridge->store().read_markdown_revision(g.copy_stable_id);
  ASSERT_TRUE(draft && *draft);
  EXPECT_EQ((*draft)->draft.value.at("draft"), "# c\n");
}

// A row left pending with nobody writing it is settled from its target, so
// the target never stays blocked.
TEST(RevisionPersistence, PendingRowWithoutAWriterIsSettledFromItsTarget) {
  struct Case {
    const char* name;
    std::optional<std::string> target_after;  // none: left as it was
    const char* status;
  };
  // The target's content decides the outcome. The row goes from "# b\n" to "# c\n": a target still
  // at "# b\n" was never written, so the row fails; "# user\n" matches neither text, so it is a
  // conflict. A target at "# c\n" would be committed, as the interrupted write above shows.
  for (const Case& c : {Case{"target unchanged", std::nullopt, "failed"},
                        Case{"target edited", std::string("# user\n"), "conflict"}}) {
    SCOPED_TRACE(c.name);
    GeneratedCopy g;
    // Never sent: it just supplies the id, digests and lineage for the row, so the row looks like
    // one a real write would have reserved.
    const auto request = g.request(g.copy_session, "# b\n", "# c\n");
    reader::RevisionWriteRequest row;
    row.operation_id = request.operation_id;
    row.source_stable_id = g.copy_stable_id;
    row.target_path = g.copy.string();
    row.source_digest = request.source_digest;
    row.source_hint = request.source_hint;
    row.output_digest = request.candidate_digest;
    // These are the bytes of "# b\n", the text source_digest was computed from. Change them
    // together.
    row.before_bytes = {'#', ' ', 'b', '\n'};
    row.lineage = request.lineage;
    // Reserving straight in the store leaves a pending row with no write running behind it.
    auto reserved = g.bridge->store().reserve_revision_write(row);
    ASSERT_TRUE(reserved && *reserved) << code_of(reserved);
    // While pending, the target takes no other write.
    auto blocked = persist_revision_candidate(*g.bridge, *g.ledger, g.runtime.ports(),
                                              g.request(g.copy_session, "# b\n", "# d\n"));
    EXPECT_EQ(code_of(blocked), "revision_write_in_progress");
    if (c.target_after) write_file(g.copy, *c.target_after);

    auto settled =
        reconcile_revision_persistence(*g.bridge, *g.ledger, g.copy_session, request.operation_id);
    ASSERT_TRUE(settled && *settled) << code_of(settled);
    EXPECT_EQ((*settled)->receipt.status, c.status);
    EXPECT_EQ(g.status_of(request.operation_id), c.status);
    // Neither outcome put the revision on disk, so there is no output to open.
    EXPECT_FALSE((*settled)->selection);
  }
}

TEST(RevisionPersistence, LeaseFindsTheReplacedSourceForFiveMinutes) {
  GeneratedCopy g;
  ClockReset reset;
  Clock::time_point now = Clock::now();
  // The test moves time by changing `now`, so five minutes pass without waiting.
  set_persistence_clock([&] { return now; });
  const auto request = g.request(g.copy_session, "# b\n", "# c\n");
  auto persisted = persist_revision_candidate(*g.bridge, *g.ledger, g.runtime.ports(), request);
  ASSERT_TRUE(persisted && *persisted) << code_of(persisted);

  // The limit is exclusive: at 299 seconds the old session id still leads to the new session, and
  // one second later, at exactly 300, the lease is over.
  now += std::chrono::seconds(299);
  auto within =
      reconcile_revision_persistence(*g.bridge, *g.ledger, g.copy_session, request.operation_id);
  ASSERT_TRUE(within && *within) << code_of(within);
  EXPECT_EQ((*within)->selection->session_id, (*persisted)->selection->session_id);
  now += std::chrono::seconds(1);
  EXPECT_EQ(code_of(reconcile_revision_persistence(*g.bridge, *g.ledger, g.copy_session,
                                                   request.operation_id)),
            "reader_session_missing");

  // Back to 100 seconds after the write, well inside the lease, so the error below can come from
  // the changed activation alone.
  now -= std::chrono::seconds(200);
  g.bridge->set_activation("d2");
  EXPECT_EQ(code_of(reconcile_revision_persistence(*g.bridge, *g.ledger, g.copy_session,
                                                   request.operation_id)),
            "reader_generation_retired");
}

// The program may exit while a revision write still runs on a pool thread.
// The writers are held at their permit until the exit has torn the statics
// down, then finish; the child must still end cleanly.
TEST(RevisionPersistenceDeathTest, AWriteStillRunningAtExitEndsCleanly) {
  // This style runs the test again in a fresh process instead of just forking, which matters here
  // because the child starts threads of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static auto* folders = new std::vector<fs::path>();
        // Armed before the table of writes exists.
        static auto& hold = core::testing::ExitHold::arm(3, [] {
          // With an error code, remove_all does not throw for a folder it cannot delete, so the
          // cleanup goes on to the next one.
          std::error_code ec;
          for (const auto& folder : *folders) fs::remove_all(folder, ec);
        });
        for (int i = 0; i < 3; ++i) {
          // Never deleted, because its detached thread may still use it while the process exits.
          // Its folder is therefore listed for the callback above to remove.
          auto* g = new GeneratedCopy();
          folders->push_back(g->dir.path());
          DerivedSavePorts ports = g->runtime.ports();
          // Replaces the port after construction, so the fixture's save was not held. The refusal
          // that follows the wait ends the write without touching the copy.
          ports.acquire_permit = [](const std::string&) -> core::Result<std::string> {
            // Three writers park here, the number given to arm(). Change the loop and that number
            // together.
            hold.park();
            return core::fail(std::string("overloaded"));
          };
          // The request is built in the capture, on the starting thread, before the writer runs.
          std::thread([g, ports, share = hold.share(),
                       request = g->request(g->copy_session, "# b\n", "# c\n")] {
            std::ignore = persist_revision_candidate(*g->bridge, *g->ledger, ports, request);
          }).detach();
        }
        // Every writer is inside its write before the exit begins.
        hold.exit_once_parked();
      },
      testing::ExitedWithCode(0), "");
}

// The commands: a first call saves (a derived copy, since the source is no
// generated copy), the copy then takes the next revision in place, and a
// repeated call answers through the query.
struct Host {
  Json candidate;
  Json job;
  // Answers by method name and ignores the parameters, so a test sets the replies through script()
  // beforehand. A method not listed fails, which exposes an unexpected call.
  Result<Json> exchange(const std::string& method, const Json&) {
    if (method == "tabra.finalize") return candidate;
    if (method == "tabra.read") return job;
    if (method == "tabra.recordSaveResult") return Json::object();
    return core::fail(std::string("unknown_method"));
  }
  // Fills both replies from the same values, so the digests in the candidate, its visual report
  // and the job agree. It replaces the previous script, so call it before each new job. The review
  // revision is fixed at 3, the number the tests pass to the command.
  void script(const std::string& job_id, const std::string& kind, const std::string& source_id,
              const std::string& before, const std::string& after) {
    const std::string sd = core::content_hash(before);
    const std::string od = core::content_hash(after);
    Json bytes = Json::array();
    // Bytes travel as JSON numbers. Reading them as unsigned char keeps them within 0 to 255: the
    // byte 0xC3 becomes 195, where a signed char would give -61.
    for (unsigned char c : after) bytes.push_back(c);
    candidate = {{"kind", kind},
                 {"sourceDigest", sd},
                 {"outputDigest", od},
                 {"visualReport",
                  {{"status", "pass"},
                   {"verifier", "markdown-structure-v1"},
                   {"format", "md"},
                   {"structuralCheck", "pass"},
                   {"sourceDigest", sd},
                   {"outputDigest", od}}},
                 {"jobId", job_id},
                 {"reviewRevision", 3},
                 {"generation", 1},
                 {"planDigest", kPlan},
                 {"bytes", bytes},
                 {"copyPurpose", "revision"}};
    job = {{"jobId", job_id},
           {"kind", kind},
           {"phase", "verified"},
           {"sourceStableId", source_id},
           {"sourceDigest", sd},
           {"review", {{"revision", 3}, {"generation", 1}, {"candidateDigest", kPlan}}},
           {"verified", {{"outputDigest", od}}}};
  }
};

TEST(TabraPersistRevision, SavesOnceThenAnswersThroughTheQuery) {
  TempDir dir;
  const fs::path docs = dir / "docs";
  fs::create_directories(dir / "data");
  fs::create_directories(docs);
  auto store = reader::KnowledgeReaderStore::open(dir / "data", reader_store_neighbours());
  ASSERT_TRUE(store);
  auto bridge = std::make_shared<ReaderBridge>(*store);
  bridge->set_activation("d1");
  write_file(docs / "Note.md", "# a\n");
  auto opened = bridge->register_pdf_path(docs / "Note.md", "d1");
  ASSERT_TRUE(opened);
  auto host = std::make_shared<Host>();
  SavePorts ports;
  // Shares the Host with the test, so a later script() or a changed job field takes effect in
  // these same ports.
  ports.task.exchange = [host](const std::string& m, const Json& i) {
    return host->exchange(m, i);
  };
  ports.task.authorize_fence = []() -> Result<std::string> { return std::string("e:1:t"); };
  ports.task.snapshot = [bridge](const std::string& id) {
    return bridge->tabra_source_snapshot(id);
  };
  Runtime runtime;
  ports.runtime = runtime.ports();
  ports.reader = bridge;
  ports.ledger = ReaderBridge::output_ledger(bridge);

  const std::string job1 = random_uuid_v4();
  const std::string op1 = random_uuid_v4();
  host->script(job1, "revision", opened->stable_id, "# a\n", "# b\n");
  auto copied = tabra_persist_revision(ports, "main", opened->session_id, job1, 3, op1);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ((*copied)["disposition"], "copy");
  EXPECT_EQ((*copied)["receipt"]["status"], "committed");
  ASSERT_TRUE(copied->contains("selection"));
  EXPECT_EQ((*copied)["documentId"], (*copied)["selection"]["stableId"]);
  EXPECT_EQ(files_in(docs), 2u);
  // Asked again, the copy is answered by the query with the same session.
  auto copied_again = tabra_persist_revision(ports, "main", opened->session_id, job1, 3, op1);
  ASSERT_TRUE(copied_again) << copied_again.error();
  EXPECT_EQ((*copied_again)["selection"]["sessionId"], (*copied)["selection"]["sessionId"]);
  EXPECT_EQ(files_in(docs), 2u);

  const std::string copy_session = (*copied)["selection"]["sessionId"];
  const std::string copy_id = (*copied)["selection"]["stableId"];
  const std::string job2 = random_uuid_v4();
  const std::string op2 = random_uuid_v4();
  // The second job starts from the copy: its stable id as the source and "# b\n", the text the
  // first job wrote, as the text before.
  host->script(job2, "revision", copy_id, "# b\n", "# c\n");
  auto in_place = tabra_persist_revision(ports, "main", copy_session, job2, 3, op2);
  ASSERT_TRUE(in_place) << in_place.error();
  EXPECT_EQ((*in_place)["disposition"], "in-place");
  EXPECT_EQ(read_all(docs / "Note（修订副本）.md"), "# c\n");
  EXPECT_EQ(files_in(docs), 2u);

  auto repeated = tabra_persist_revision(ports, "main", copy_session, job2, 3, op2);
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ((*repeated)["selection"]["sessionId"], (*in_place)["selection"]["sessionId"]);
  // The operation id is already bound to revision 3. Asking with 4 is refused instead of being
  // answered with the recorded result.
  EXPECT_EQ(code_of(tabra_persist_revision(ports, "main", copy_session, job2, 4, op2)),
            "derived_idempotency_conflict");

  // A finished operation is not enough: the query also looks at the job, and one whose kind is not
  // "revision" is refused.
  host->job["kind"] = "proofread";
  EXPECT_EQ(code_of(tabra_query_revision_persistence(ports, "main", copy_session, job2, op2)),
            "scope_denied");
  // The job still has the wrong kind here, so "unauthorized" shows that the caller label is judged
  // ahead of the job.
  EXPECT_EQ(code_of(tabra_query_revision_persistence(ports, "other", copy_session, job2, op2)),
            "unauthorized");
  EXPECT_EQ(runtime.acquired, runtime.released);
}

}  // namespace
}  // namespace ostrel::desktop::tasks

namespace ostrel::desktop::tasks {
namespace {

// Runs the command in a shell and counts exit status 0 alone as success, so a missing program
// gives false.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Word files made by the three producers users meet, each as a task source,
// as the derived copy beside it and as the revision written into that copy:
// every published file is an intact package that LibreOffice opens.
TEST(WordProducers, CopiesAndRevisionsStayReadable) {
  // Probes the external tools first, so a machine without them skips the test and does not fail
  // it.
  if (!run("command -v soffice >/dev/null 2>&1 && command -v pandoc >/dev/null 2>&1 && "
           "command -v unzip >/dev/null 2>&1 && /usr/bin/python3 -c 'import docx' 2>/dev/null"))
    GTEST_SKIP() << "soffice, pandoc, unzip or python3-docx missing";
  TempDir work;
  // A profile of its own keeps the conversions off the user's LibreOffice settings and away from
  // an instance that is already running.
  const std::string profile = "-env:UserInstallation=file://" + (work / "profile").string();
  // Lets the shell take spaces and other special characters literally. The path itself must not
  // contain a single quote.
  const auto quote = [](const fs::path& p) { return "'" + p.string() + "'"; };
  // Three versions of the text from each producer.
  std::map<std::string, std::vector<std::string>> made;
  std::string office_inputs;
  for (int v = 1; v <= 3; ++v) {
    const std::string text = "Report\n\nVersion " + std::to_string(v) + ".\n";
    const fs::path md = work / ("pandoc-" + std::to_string(v) + ".md");
    write_file(md, text);
    const fs::path pandoc_out = work / ("pandoc-" + std::to_string(v) + ".docx");
    ASSERT_TRUE(run("pandoc -o " + quote(pandoc_out) + " " + quote(md)));
    const fs::path py_out = work / ("python-" + std::to_string(v) + ".docx");
    ASSERT_TRUE(
        run("/usr/bin/python3 -c \"import docx,sys; d=docx.Document(); "
            "d.add_heading('Report'); d.add_paragraph('Version " +
            std::to_string(v) + ".'); d.save(sys.argv[1])\" " + quote(py_out)));
    const fs::path txt = work / ("office-" + std::to_string(v) + ".txt");
    write_file(txt, text);
    // Gathered so that one LibreOffice start converts the three texts.
    office_inputs += " " + quote(txt);
    made["pandoc"].push_back(read_all(pandoc_out));
    made["python-docx"].push_back(read_all(py_out));
  }
  ASSERT_TRUE(run("soffice " + profile + " --headless --convert-to docx --outdir " +
                  quote(work.path()) + office_inputs + " >/dev/null 2>&1"));
  for (int v = 1; v <= 3; ++v)
    made["libreoffice"].push_back(read_all(work / ("office-" + std::to_string(v) + ".docx")));

  // Keeps each fixture, and with it the folder its copy lies in, until the PDF conversion after
  // the loop has read the files.
  std::vector<std::unique_ptr<GeneratedCopy>> copies;
  std::string published;
  for (const auto& [producer, versions] : made) {
    SCOPED_TRACE(producer);
    ASSERT_EQ(versions.size(), 3u);
    // A .docx is a ZIP package, and these two letters open a ZIP file.
    ASSERT_TRUE(versions[0].starts_with("PK"));
    // The three versions play source, copy and revision in turn. The producer's name becomes the
    // file name, so "pandoc.docx" yields "pandoc（修订副本）.docx" and the three PDFs do not overwrite
    // each other.
    auto g = std::make_unique<GeneratedCopy>(producer + ".docx", versions[0], versions[1]);
    ASSERT_EQ(read_all(g->copy), versions[1]);
    auto request = g->request(g->copy_session, versions[1], versions[2]);
    auto persisted =
        persist_revision_candidate(*g->bridge, *g->ledger, g->runtime.ports(), request);
    ASSERT_TRUE(persisted && *persisted) << code_of(persisted);
    EXPECT_EQ((*persisted)->disposition, "in-place");
    EXPECT_EQ(read_all(g->copy), versions[2]);
    // Equal bytes show that the save changed nothing; unzip's test mode also checks the stored
    // checksums of the package's entries.
    EXPECT_TRUE(run("unzip -tq " + quote(g->copy) + " >/dev/null"));
    // The PDF names come from the copies' stems, which differ per producer.
    published += " " + quote(g->copy);
    copies.push_back(std::move(g));
  }
  const fs::path pdfs = work / "pdf";
  ASSERT_TRUE(run("soffice " + profile + " --headless --convert-to pdf --outdir " + quote(pdfs) +
                  published + " >/dev/null 2>&1"));
  for (const auto& g : copies) {
    const fs::path pdf = pdfs / (g->copy.stem().string() + ".pdf");
    // A PDF that was not produced reads as an empty string and fails here, even if soffice
    // reported success.
    EXPECT_TRUE(read_all(pdf).starts_with("%PDF")) << pdf;
  }
}

}  // namespace
}  // namespace ostrel::desktop::tasks
