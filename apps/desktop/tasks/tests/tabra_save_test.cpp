/*
 * Runs the desktop's save of a verified candidate against a real reader store in a temporary
 * directory and a scripted agent host. Each Fixture writes one source file, registers it, and
 * builds a candidate and a job whose digests, revision and generation agree, so a save succeeds
 * until a test changes something. The tests then ask for the status of the same job and operation,
 * and count the entries in the documents folder to learn whether a copy was written. Refusals are
 * compared by error code. The last test hands JSON straight to the receipt classifier, without
 * store or host.
 */
#include "apps/desktop/tasks/tabra_save.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "apps/desktop/reader/reader_neighbours.hpp"
#include "apps/desktop/tasks/job_fences.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "contexts/reader/tests/reader_test_support.hpp"
#include "platform/core/digest.hpp"

namespace ostrel::desktop::tasks {
namespace {

namespace fs = std::filesystem;
using reader::testing::TempDir;
using reader::testing::write_file;

// Folds a success into "ok", so one EXPECT_EQ covers both outcomes and a failure prints the actual
// code. The value of a successful result is dropped.
std::string code_of(const auto& result) { return result ? std::string("ok") : result.error(); }

// A scripted agent host: answers finalize with the candidate, read with the
// job, and counts the save notices it receives.
struct Host {
  Json candidate;
  Json job;
  // Guards the notice count and the last notice. The candidate and the job are read without it, so
  // a test must not change them while a call that reads them is running.
  std::mutex mutex;
  std::condition_variable changed;
  int notices = 0;
  Json last_notice;

  Result<Json> exchange(const std::string& method, const Json& input) {
    if (method == "tabra.finalize") return candidate;
    if (method == "tabra.read") return job;
    if (method == "tabra.recordSaveResult") {
      std::lock_guard lock(mutex);
      ++notices;
      last_notice = input;
      changed.notify_all();
      return Json::object();
    }
    return core::fail(std::string("unknown_method"));
  }
  // True once at least n notices have come since the Host was built, false after ten seconds. The
  // predicate is checked before the first wait, so a notice that arrived earlier is not missed.
  bool wait_notices(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return notices >= n; });
  }
};

struct Fixture {
  // Must stay first: docs is initialised from it, and members are destroyed in reverse order, so
  // the bridge and the ports are released before the directory.
  TempDir dir;
  fs::path docs = dir / "docs";
  std::shared_ptr<ReaderBridge> bridge;
  std::shared_ptr<Host> host = std::make_shared<Host>();
  SaveArgs args;
  SavePorts ports;

  explicit Fixture(std::string name = "Note.md", std::string source = "# a\n",
                   std::string output = "# b\n", std::string kind = "proofread") {
    // The store lives beside docs, not inside it, so its own files never enter the count that
    // files() returns.
    fs::create_directories(dir / "data");
    fs::create_directories(docs);
    auto store = reader::KnowledgeReaderStore::open(dir / "data", reader_store_neighbours());
    EXPECT_TRUE(store);
    bridge = std::make_shared<ReaderBridge>(*store);
    bridge->set_activation("d1");
    write_file(docs / name, source);
    // Despite its name, this call also registers the .md and .docx sources used here. Its session
    // id goes into the save arguments and its stable id into the job.
    auto selection = bridge->register_pdf_path(docs / name, "d1");
    EXPECT_TRUE(selection) << (selection ? "" : selection.error());
    // The 3 is the review revision; the candidate's reviewRevision and the job's review.revision
    // below must be the same number.
    args = {"main", selection->session_id, random_uuid_v4(), 3, random_uuid_v4(), false};
    // Both digests are taken from the real contents and repeated in the candidate, its visual
    // report and the job. Changing one of these places is enough to make them disagree.
    const std::string sd = core::content_hash(source);
    const std::string od = core::content_hash(output);
    // No plan is hashed: any value of the right form will do, as long as the candidate's
    // planDigest and the job's candidateDigest are equal.
    const std::string plan = "sha256:" + std::string(64, 'c');
    const bool md = name.ends_with(".md");
    Json bytes = Json::array();
    // Read as unsigned char, so a byte from 0x80 up becomes 128 to 255 and not a negative number.
    // The default "# b\n" becomes [35, 32, 98, 10].
    for (unsigned char c : output) bytes.push_back(c);
    host->candidate = {{"kind", kind},
                       {"sourceDigest", sd},
                       {"outputDigest", od},
                       {"visualReport",
                        {{"status", "pass"},
                         {"verifier", md ? "markdown-structure-v1" : "ostrel-docx-render-v1"},
                         {"format", md ? "md" : "docx"},
                         {"structuralCheck", "pass"},
                         {"sourceDigest", sd},
                         {"outputDigest", od}}},
                       {"jobId", args.job_id},
                       {"reviewRevision", 3},
                       {"generation", 1},
                       {"planDigest", plan},
                       {"bytes", bytes},
                       {"copyPurpose", "revision"}};
    host->job = {{"jobId", args.job_id},
                 {"kind", kind},
                 {"phase", "verified"},
                 {"sourceStableId", selection->stable_id},
                 {"sourceDigest", sd},
                 {"review", {{"revision", 3}, {"generation", 1}, {"candidateDigest", plan}}},
                 {"verified", {{"outputDigest", od}}}};
    ports.task.exchange = [h = host](const std::string& m, const Json& i) {
      return h->exchange(m, i);
    };
    // The same fence on each call, so it never appears to move during a save.
    ports.task.authorize_fence = []() -> Result<std::string> { return std::string("e:1:t"); };
    // Snapshots come from the real bridge, while the authorization and permit ports below grant
    // whatever is asked.
    ports.task.snapshot = [b = bridge](const std::string& id) {
      return b->tabra_source_snapshot(id);
    };
    ports.runtime.authorize_tabra = []() -> core::Status<> { return {}; };
    ports.runtime.acquire_permit = [](const std::string&) -> core::Result<std::string> {
      return std::string("p");
    };
    ports.runtime.release_permit = [](const std::string&) -> core::Status<> { return {}; };
    ports.reader = bridge;
  }
  // Counts the source too: 1 means that no copy was written, 2 that there is one.
  std::size_t files() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(docs), {}));
  }
};

TEST(TabraSave, SavesVerifiedCopyTellsTheHostAndRecovers) {
  Fixture f;
  auto status = tabra_save_status(f.ports, "main", f.args.job_id, 3, f.args.operation_id);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["status"], "not_started");

  auto saved = tabra_save(f.ports, f.args);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["status"], "committed");
  EXPECT_EQ(f.files(), 2u);
  // Waited for rather than read at once, so the test does not depend on the notice arriving before
  // tabra_save returns.
  ASSERT_TRUE(f.host->wait_notices(1));

  // A retry of the same operation writes nothing new.
  auto again = tabra_save(f.ports, f.args);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["operationId"], f.args.operation_id);
  EXPECT_EQ(f.files(), 2u);

  status = tabra_save_status(f.ports, "main", f.args.job_id, 3, f.args.operation_id);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["status"], "committed");
  auto queried = tabra_query_save(f.ports, "main", f.args.job_id, f.args.operation_id, "opened");
  ASSERT_TRUE(queried) << queried.error();
  EXPECT_EQ((*queried)["status"], "committed");
}

TEST(TabraSave, ARunningSaveIsReportedNotQueued) {
  Fixture f;
  // Holds the fence of the very job that is saved below. The variable held lives to the end of the
  // test, so all three calls meet a taken fence.
  auto lock = tabra_job_fence(f.args.job_id);
  ASSERT_TRUE(lock);
  auto held = (*lock)->try_take();
  ASSERT_TRUE(held);
  EXPECT_EQ(code_of(tabra_save(f.ports, f.args)), "tabra_save_in_progress");
  auto status = tabra_save_status(f.ports, "main", f.args.job_id, 3, f.args.operation_id);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"], "active");
  // While the fence is held, the query succeeds with null, whereas the status call names the save
  // "active".
  auto queried = tabra_query_save(f.ports, "main", f.args.job_id, f.args.operation_id, {});
  ASSERT_TRUE(queried);
  EXPECT_TRUE(queried->is_null());
  EXPECT_EQ(f.files(), 1u);
}

// Each case spoils one thing in a fresh, consistent fixture and expects its code and no new file.
// Of the byte cases, 0x41 in place of '#' (0x23) is a valid byte but breaks the output digest,
// while 256 fits no byte at all.
TEST(TabraSave, CandidateMustMatchEverything) {
  struct Case {
    const char* name;
    std::string file;
    std::function<void(Fixture&)> change;
    std::string expected;
  } cases[] = {
      {"persist with proofread", "Note.md", [](Fixture& f) { f.args.persist_revision = true; },
       "scope_denied"},
      {"review 0", "Note.md", [](Fixture& f) { f.args.review_revision = 0; }, "unauthorized"},
      {"report about other bytes (docx)", "Report.docx",
       [](Fixture& f) {
         // The bytes still match the candidate's own outputDigest; only the report speaks of a
         // different output.
         f.host->candidate["visualReport"]["outputDigest"] = "sha256:" + std::string(64, 'e');
       },
       "tabra_verification_failed"},
      {"report about other bytes (md)", "Note.md",
       [](Fixture& f) {
         f.host->candidate["visualReport"]["sourceDigest"] = "sha256:" + std::string(64, 'e');
       },
       "tabra_verification_failed"},
      {"failed report", "Note.md",
       [](Fixture& f) { f.host->candidate["visualReport"]["status"] = "fail"; },
       "tabra_verification_failed"},
      {"draft with a Word source", "Report.docx",
       [](Fixture& f) {
         f.host->candidate["markdownDraft"] = {
             {"version", 1}, {"mode", "live"},  {"baseline", "y"},
             {"draft", "y"}, {"baseHash", "x"}, {"revisionAnchors", Json::array()}};
       },
       "tabra_verification_failed"},
      {"other job", "Note.md", [](Fixture& f) { f.host->candidate["jobId"] = random_uuid_v4(); },
       "tabra_invalid_candidate"},
      {"bytes off", "Note.md", [](Fixture& f) { f.host->candidate["bytes"][0] = 0x41; },
       "tabra_invalid_candidate"},
      {"byte out of range", "Note.md", [](Fixture& f) { f.host->candidate["bytes"][0] = 256; },
       "tabra_invalid_candidate"},
      {"plan digest form", "Note.md", [](Fixture& f) { f.host->candidate["planDigest"] = "md5:x"; },
       "tabra_invalid_candidate"},
      {"unknown purpose", "Note.md",
       [](Fixture& f) { f.host->candidate["copyPurpose"] = "poster"; }, "tabra_invalid_candidate"},
  };
  for (const auto& c : cases) {
    const std::string out =
        c.file.ends_with(".md") ? "# b\n" : std::string("PK") + std::string(40, 'z');
    Fixture f(c.file, c.file.ends_with(".md") ? "# a\n" : std::string("PK") + std::string(40, 'a'),
              out);
    c.change(f);
    EXPECT_EQ(code_of(tabra_save(f.ports, f.args)), c.expected) << c.name;
    EXPECT_EQ(f.files(), 1u) << c.name;
  }
}

TEST(TabraSave, RecoveryRefusesReceiptsOfOtherJobs) {
  Fixture f;
  ASSERT_TRUE(tabra_save(f.ports, f.args));
  EXPECT_EQ(code_of(tabra_query_save(f.ports, "main", f.args.job_id, f.args.operation_id,
                                     std::string("closed"))),
            "unauthorized");
  // Kept so that the job can be put back before the phase is changed; otherwise two differences
  // would be tested at once.
  Json job = f.host->job;
  // The receipt was written for the original source digest, so the job no longer matches it and
  // both ways of asking must refuse.
  f.host->job["sourceDigest"] = "sha256:" + std::string(64, 'f');
  EXPECT_EQ(code_of(tabra_query_save(f.ports, "main", f.args.job_id, f.args.operation_id, {})),
            "scope_denied");
  EXPECT_EQ(code_of(tabra_save_status(f.ports, "main", f.args.job_id, 3, f.args.operation_id)),
            "scope_denied");
  f.host->job = job;
  // A committed receipt does not help once the job has left "verified": the review counts as
  // stale.
  f.host->job["phase"] = "running";
  EXPECT_EQ(code_of(tabra_save_status(f.ports, "main", f.args.job_id, 3, f.args.operation_id)),
            "stale_review");
}

TEST(TabraSave, PendingReceiptIsNeverClassified) {
  Json job = {{"jobId", "j"},
              {"sourceStableId", "s"},
              {"sourceDigest", "d"},
              {"review", {{"revision", 1}, {"generation", 2}, {"candidateDigest", "p"}}},
              {"verified", {{"outputDigest", "o"}}}};
  // Matches the job field by field under flatter names: reviewRevision is review.revision,
  // planDigest is review.candidateDigest, and outputDigest is verified.outputDigest.
  Json receipt = {{"jobId", "j"},         {"sourceStableId", "s"}, {"sourceDigest", "d"},
                  {"reviewRevision", 1},  {"generation", 2},       {"planDigest", "p"},
                  {"outputDigest", "o"},  {"operationId", "op"},   {"status", "pending"},
                  {"outputStableId", "x"}};
  // Every identifier agrees here, so the pending status alone causes the refusal; the same receipt
  // passes once it is committed.
  EXPECT_EQ(code_of(save_recovery::classify(job, "op", receipt)), "derived_result_unknown");
  receipt["status"] = "committed";
  EXPECT_EQ(code_of(save_recovery::classify(job, "op", receipt)), "ok");
  EXPECT_EQ(code_of(save_recovery::classify(job, "other", receipt)), "scope_denied");
  // With the right operation and a committed status, a plan digest of "q" against the job's "p"
  // still refuses the receipt.
  receipt["planDigest"] = "q";
  EXPECT_EQ(code_of(save_recovery::classify(job, "op", receipt)), "scope_denied");
}

}  // namespace
}  // namespace ostrel::desktop::tasks
