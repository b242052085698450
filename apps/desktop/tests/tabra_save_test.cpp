/*
 * Runs tabra_save and its two recovery queries, tabra_save_status and tabra_query_save, against a
 * real reader store in a temporary folder and a scripted agent host. Fixture writes a source file,
 * opens it, and fills the host's candidate and job with values that agree with each other; a test
 * then spoils one value, holds a lock or alters a file, and compares the returned code and the
 * files left in the folder. Save notices reach the host from senders that may outlive the call, so
 * Host counts them under a lock and Fixture waits in its destructor until the last sender has let
 * go.
 */
#include "apps/desktop/tasks/tabra_save.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>

#include "apps/desktop/knowledge/open_vaults.hpp"
#include "apps/desktop/knowledge/tabra_sources.hpp"
#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/reader/reader_neighbours.hpp"
#include "apps/desktop/tasks/job_fences.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "contexts/reader/tests/reader_test_support.hpp"
#include "contexts/retrieval/search_command.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/tests/exit_hold.hpp"

namespace ostrel::desktop::tasks {
namespace {

namespace fs = std::filesystem;
using reader::testing::TempDir;
using reader::testing::write_file;

// Folds a result into one string, so a case table can expect "ok" and an error code in the same
// way. It fits results whose error is already a string; store errors are turned into text with
// code_text() first.
std::string code_of(const auto& result) { return result ? std::string("ok") : result.error(); }

// A scripted agent host: answers finalize with the candidate, read with the
// job, and counts the save notices it receives.
struct Host {
  // candidate and job are handed out without taking the mutex. Tests change them only between
  // calls, while no save or query is reading them.
  Json candidate;
  Json job;
  std::mutex mutex;
  std::condition_variable changed;
  // notices and last_notice are written under the mutex, because the sender of a notice need not
  // be the test's own thread.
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
    // A method the script does not know fails instead of returning an empty answer, so an
    // unexpected call cannot pass for a successful one.
    return core::fail(std::string("unknown_method"));
  }
  // Waits for at least n notices, counted since the host was made, so one that arrived before the
  // call is not missed. After 60 seconds it returns false, and the test fails instead of hanging.
  bool wait_notices(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return notices >= n; });
  }
};

// Where the source lies: a reader file, or a document of a vault opened as
// a task source.
enum class Place { Reader, Vault };

// Everything one save needs, with defaults that describe a proofread turning "# a\n" into "# b\n".
// Member order matters: docs is computed from dir, and dir, declared first, is destroyed last,
// after the members that work on files below it.
struct Fixture {
  TempDir dir;
  fs::path docs = dir / "docs";
  std::shared_ptr<ReaderBridge> bridge;
  std::shared_ptr<Host> host = std::make_shared<Host>();
  std::shared_ptr<knowledge::OpenVaults> vaults;
  std::string recent_id;
  SaveArgs args;
  SavePorts ports;

  // Set when the last copy of the exchange is gone: every save notice
  // this fixture set off has been sent and its sender has ended.
  struct LastExchange {
    std::promise<void> gone;
    ~LastExchange() { gone.set_value(); }
  };
  // Becomes ready when the shared LastExchange held by the exchange callback is destroyed. The
  // promise sits in that object rather than in the fixture, so copies of the ports made by a save
  // keep it pending.
  std::future<void> exchanges_gone;

  explicit Fixture(std::string name = "Note.md", std::string source = "# a\n",
                   std::string output = "# b\n", std::string kind = "proofread",
                   Place place = Place::Reader) {
    fs::create_directories(dir / "data");
    fs::create_directories(docs);
    auto store = reader::KnowledgeReaderStore::open(dir / "data", reader_store_neighbours());
    EXPECT_TRUE(store);
    bridge = std::make_shared<ReaderBridge>(*store);
    bridge->set_activation("d1");
    // The source has to be on disk before it is opened: the reader registers this path, and the
    // vault route observes it to find its id.
    write_file(docs / name, source);
    auto selection =
        place == Place::Vault ? open_in_vault(name) : bridge->register_pdf_path(docs / name, "d1");
    EXPECT_TRUE(selection) << (selection ? "" : selection.error());
    // Revision 3 must match reviewRevision in the candidate and review.revision in the job below,
    // and the job id is repeated in both. Changing one alone makes the save or its recovery
    // refuse.
    args = {"main", selection->session_id, random_uuid_v4(), 3, random_uuid_v4(), false};
    const std::string sd = core::content_hash(source);
    const std::string od = core::content_hash(output);
    // The plan digest is not computed from any content. It only has to be well formed and equal in
    // two places: planDigest in the candidate and review.candidateDigest in the job.
    const std::string plan = "sha256:" + std::string(64, 'c');
    const bool md = name.ends_with(".md");
    Json bytes = Json::array();
    // Bytes travel as JSON numbers from 0 to 255; the default "# b\n" becomes 35, 32, 98, 10.
    // Reading them as unsigned char keeps bytes above 127 from turning negative where char is
    // signed.
    for (unsigned char c : output) bytes.push_back(c);
    // The candidate states both digests twice, at the top level and inside visualReport, and the
    // two statements must agree. The verifier and format in the report follow the file's
    // extension, so a .docx name gives a Word report.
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
    // The job is what recovery compares a stored receipt with. Some names differ from the
    // candidate's: planDigest appears here as review.candidateDigest, and outputDigest lies under
    // verified.
    host->job = {{"jobId", args.job_id},
                 {"kind", kind},
                 {"phase", "verified"},
                 {"sourceStableId", selection->stable_id},
                 {"sourceDigest", sd},
                 {"review", {{"revision", 3}, {"generation", 1}, {"candidateDigest", plan}}},
                 {"verified", {{"outputDigest", od}}}};
    // The future is taken before the callback is stored, and the local pointer ends with the
    // constructor. From then on only copies of ports.task.exchange keep LastExchange alive.
    auto last = std::make_shared<LastExchange>();
    exchanges_gone = last->gone.get_future();
    // The callback owns the host through a shared pointer, so a notice sent late still finds a
    // live Host.
    ports.task.exchange = [h = host, last](const std::string& m, const Json& i) {
      return h->exchange(m, i);
    };
    // The fence here and the activation and permit ports below always succeed. A refusal in these
    // tests therefore comes from the arguments, candidate, job, receipt, files or job lock.
    ports.task.authorize_fence = []() -> Result<std::string> { return std::string("e:1:t"); };
    ports.task.snapshot = [b = bridge](const std::string& id) {
      return b->tabra_source_snapshot(id);
    };
    ports.runtime.authorize_tabra = []() -> core::Status<> { return {}; };
    ports.runtime.acquire_permit = [](const std::string&) -> core::Result<std::string> {
      return std::string("p");
    };
    ports.runtime.release_permit = [](const std::string&) -> core::Status<> { return {}; };
    ports.reader = bridge;
    ports.ledger = ReaderBridge::output_ledger(bridge);
  }
  // A test ends only once the notices it set off are sent, so no sender
  // runs on into the next test or into the program's exit.
  ~Fixture() {
    // Drops the fixture's own copy of the callback first. While ports still held it, the promise
    // could not be fulfilled, and the wait below would run its full 60 seconds and fail.
    ports.task.exchange = nullptr;
    EXPECT_EQ(exchanges_gone.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "a save notice was still being sent";
  }
  // Everything in the source's folder but the vault's own.
  std::size_t files() {
    // Counts folders as well as files, so anything left behind shows up. The source alone gives 1,
    // and the source with one saved copy gives 2.
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(docs))
      if (entry.path().filename() != ".ostrel") ++n;
    return n;
  }
  // The files a save made beside the source.
  std::vector<fs::path> copies(const std::string& source) {
    std::vector<fs::path> found;
    // Looks at regular files only, which already leaves out the vault's .ostrel folder, and skips
    // the source by its file name.
    for (const auto& entry : fs::directory_iterator(docs))
      if (entry.is_regular_file() && entry.path().filename() != source)
        found.push_back(entry.path());
    return found;
  }

  // Registers the folder as a vault and opens `name` in it as a task source.
  core::Result<ReaderPdfSelection> open_in_vault(const std::string& name) {
    // The steps depend on each other: registering the folder yields recent_id, which the id lookup
    // needs, and both are needed to read the version. Each failure is returned as text, which the
    // constructor prints.
    fs::create_directories(dir / "home");
    vaults = knowledge::OpenVaults::create(dir / "data", dir / "home");
    auto entry = vaults->register_vault(docs);
    if (!entry) return core::fail(std::string(entry.error().code_text()));
    recent_id = entry->recent_id;
    const std::string stable_id = OSTREL_TRY(stable_id_of(name));
    const std::string version =
        OSTREL_TRY(knowledge::context_tabra_version(*vaults, recent_id, stable_id));
    // The version is a JSON array of two strings, and open_vault_tabra takes them as separate
    // arguments. Text of another shape is returned as the error itself, so it shows in the failure
    // message.
    const auto pair = core::parse_json(version);
    if (!pair || !pair->is_array() || pair->size() != 2) return core::fail(version);
    return bridge->open_vault_tabra(vaults, recent_id, stable_id, (*pair)[0].get<std::string>(),
                                    (*pair)[1].get<std::string>());
  }
  // Asks the vault's store for the document at a path relative to the vault root and returns its
  // stable id. It needs vaults and recent_id, so it works only after the folder has been
  // registered.
  core::Result<std::string> stable_id_of(const std::string& rel_path) {
    auto observed = vaults->with_store(
        recent_id, [&](kb::DocumentStore& store) -> kb::StoreResult<std::string> {
          const std::array<std::string, 1> paths{rel_path};
          const auto refs = OSTREL_TRY(store.observe_paths(paths));
          // An empty answer is turned into NotFound, because front() on an empty list is
          // undefined.
          if (refs.empty())
            return core::fail(kb::StoreError::make(kb::StoreErrorCode::NotFound, ""));
          return refs.front().stable_id;
        });
    if (!observed) return core::fail(std::string(observed.error().code_text()));
    return *observed;
  }
};

// A reviewed draft of `output`: one suggestion that turns its third
// character into "c".
Json reviewed_draft(const std::string& output) {
  // For "# banana\n" the character at offset 2 is 'b', so the draft reads "# canana\n". One
  // character replaces one, so the anchor covers 2 to 3 on both sides. The output must have at
  // least three characters, and the third must not already be 'c', or the anchor would mark no
  // change.
  std::string edited = output;
  edited[2] = 'c';
  return {{"version", 1},
          {"mode", "suggest"},
          {"baseline", output},
          {"draft", edited},
          {"baseHash", core::content_hash(output)},
          {"revisionAnchors",
           {{{"id", "s1"},
             {"baseFrom", 2},
             {"baseTo", 3},
             {"from", 2},
             {"to", 3},
             {"createdAt", "2026-12-17T10:00:00.000Z"}}}}};
}

TEST(TabraSave, SavesVerifiedCopyTellsTheHostAndRecovers) {
  Fixture f;
  // Before the first save the operation has no receipt. That is a normal answer, "not_started",
  // and not an error.
  auto status = tabra_save_status(f.ports, "main", f.args.job_id, 3, f.args.operation_id);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["status"], "not_started");

  auto saved = tabra_save(f.ports, f.args);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["status"], "committed");
  EXPECT_EQ(f.files(), 2u);
  ASSERT_TRUE(f.host->wait_notices(1));

  // A retry of the same operation writes nothing new.
  auto again = tabra_save(f.ports, f.args);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["operationId"], f.args.operation_id);
  EXPECT_EQ(f.files(), 2u);

  status = tabra_save_status(f.ports, "main", f.args.job_id, 3, f.args.operation_id);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["status"], "committed");
  // The last argument is optional: "opened" is accepted here and {} in other tests, while "closed"
  // is refused in RecoveryRefusesReceiptsOfOtherJobs.
  auto queried = tabra_query_save(f.ports, "main", f.args.job_id, f.args.operation_id, "opened");
  ASSERT_TRUE(queried) << queried.error();
  EXPECT_EQ((*queried)["status"], "committed");
}

// A Markdown copy saved into a vault with its reviewed draft is written
// once, put in place by the vault's store, so the vault's open index finds
// it at once with no watcher running; the draft becomes the copy's first
// draft in the vault, and the receipt is committed; the recovery queries
// afterwards find it settled and a retry writes nothing.
TEST(TabraSave, AVaultMarkdownCopyWithItsReviewedDraftCommitsOnceAndSettles) {
  Fixture f("Note.md", "# apricot\n", "# banana\n", "rewrite", Place::Vault);
  ASSERT_TRUE(f.vaults);
  // The candidate's bytes stay "# banana\n"; only the attached draft carries the suggested edit.
  // The saved file must hold the baseline, and the edit must live in the draft.
  f.host->candidate["markdownDraft"] = reviewed_draft("# banana\n");
  // Returns the relative paths that match a query. A search that fails is recorded as a test
  // failure, so its empty list cannot be mistaken for "no match".
  const auto found = [&](const std::string& query) {
    auto answer =
        retrieval::knowledge_search(*f.vaults, {f.recent_id, query, std::nullopt, std::nullopt});
    std::vector<std::string> paths;
    if (!answer || !*answer) {
      ADD_FAILURE() << "search " << query;
      return paths;
    }
    for (const auto& d : (*answer)->documents) paths.push_back(d.rel_path);
    return paths;
  };
  // The source says "apricot", so nothing matches yet. This proves that the later hit comes from
  // the saved copy.
  EXPECT_TRUE(found("banana").empty());
  auto saved = tabra_save(f.ports, f.args);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["status"], "committed");
  const auto made = f.copies("Note.md");
  ASSERT_EQ(made.size(), 1u);
  // Opened in binary mode so that line endings are compared exactly as written.
  std::ifstream in(made[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "# banana\n");
  EXPECT_EQ(found("banana"), std::vector<std::string>{made[0].filename().string()});

  const auto copy_id = f.stable_id_of(made[0].filename().string());
  ASSERT_TRUE(copy_id) << copy_id.error();
  const auto draft = knowledge::tabra_revision_draft(*f.vaults, f.recent_id, *copy_id);
  ASSERT_TRUE(draft) << draft.error();
  ASSERT_TRUE(*draft);
  EXPECT_EQ((*draft)->state.draft, "# canana\n");
  EXPECT_EQ((*draft)->state.baseline, "# banana\n");
  // The copy has two identities: a stable id in the reader store, found by path, and one in the
  // vault. markdown_owner must lead from the first to the second, and to the right vault.
  const auto local = f.bridge->store().resolve_pdf(made[0]);
  ASSERT_TRUE(local);
  const auto owner = f.bridge->store().markdown_owner(local->stable_id);
  ASSERT_TRUE(owner && *owner);
  EXPECT_EQ((*owner)->vault_recent_id, f.recent_id);
  EXPECT_EQ((*owner)->vault_stable_id, *copy_id);

  // Asking twice shows that a query does not disturb the settled receipt for the next one.
  for (int round = 0; round < 2; ++round) {
    auto status = tabra_save_status(f.ports, "main", f.args.job_id, 3, f.args.operation_id);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["status"], "committed");
    auto queried = tabra_query_save(f.ports, "main", f.args.job_id, f.args.operation_id, {});
    ASSERT_TRUE(queried) << queried.error();
    EXPECT_EQ((*queried)["status"], "committed");
  }
  auto again = tabra_save(f.ports, f.args);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["status"], "committed");
  EXPECT_EQ(f.copies("Note.md").size(), 1u);
}

// A published copy is checked against the bytes staged for it, never
// against the digest of the draft's own text: as staged it commits, in a
// vault or beside a reader file; a copy changed after its link does not
// take the draft, and its receipt stays unsettled.
TEST(TabraSave, APublishedMarkdownCopyIsComparedWithTheBytesStagedForIt) {
  struct Case {
    const char* name;
    Place place;
    bool tamper;
    std::string expected;
  } cases[] = {
      {"reader, as staged", Place::Reader, false, "ok"},
      {"vault, as staged", Place::Vault, false, "ok"},
      {"reader, changed after the link", Place::Reader, true, "derived_digest_mismatch"},
      {"vault, changed after the link", Place::Vault, true, "derived_digest_mismatch"},
  };
  for (const auto& c : cases) {
    Fixture f("Note.md", "# a\n", "# b\n", "rewrite", c.place);
    f.host->candidate["markdownDraft"] = reviewed_draft("# b\n");
    // Overwrites the copy at the moment it has been linked into place but the save has not yet
    // finished. The hook is also given other checkpoints, so it acts on derived_linked alone. "#
    // z\n" has the same four bytes in length as "# b\n", so a size check would not notice the
    // change.
    if (c.tamper)
      f.bridge->set_checkpoint([&f](ReaderCheckpoint point) {
        if (point != ReaderCheckpoint::derived_linked) return;
        for (const auto& copy : f.copies("Note.md"))
          if (copy.extension() == ".md") std::ofstream(copy, std::ios::binary) << "# z\n";
      });
    EXPECT_EQ(code_of(tabra_save(f.ports, f.args)), c.expected) << c.name;
    // The hook refers to this round's fixture, so it is removed before that goes away. It also
    // must not run during the recovery query below.
    f.bridge->set_checkpoint(nullptr);
    auto status = tabra_save_status(f.ports, "main", f.args.job_id, 3, f.args.operation_id);
    // Recovery compares the file again and gives the same error instead of reporting the altered
    // copy as committed.
    if (c.tamper) {
      EXPECT_EQ(code_of(status), "derived_digest_mismatch") << c.name;
      continue;
    }
    ASSERT_TRUE(status) << c.name << ": " << status.error();
    EXPECT_EQ((*status)["status"], "committed") << c.name;
    const auto made = f.copies("Note.md");
    ASSERT_EQ(made.size(), 1u) << c.name;
    const auto local = f.bridge->store().resolve_pdf(made[0]);
    ASSERT_TRUE(local) << c.name;
    // Beside a reader file the draft is kept in the reader store under the copy's id. For a vault
    // it goes to the vault, which the test above checks.
    if (c.place == Place::Reader) {
      const auto revision = f.bridge->store().read_markdown_revision(local->stable_id);
      ASSERT_TRUE(revision && *revision) << c.name;
      EXPECT_EQ((*revision)->draft.value["draft"], "# c\n") << c.name;
    }
  }
}

TEST(TabraSave, ARunningSaveIsReportedNotQueued) {
  Fixture f;
  // Takes the fence for this job id, as a running save would. held has to stay in scope to the
  // end, so that each call below meets a taken fence.
  auto lock = tabra_job_fence(f.args.job_id);
  ASSERT_TRUE(lock);
  auto held = (*lock)->try_take();
  ASSERT_TRUE(held);
  EXPECT_EQ(code_of(tabra_save(f.ports, f.args)), "tabra_save_in_progress");
  auto status = tabra_save_status(f.ports, "main", f.args.job_id, 3, f.args.operation_id);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"], "active");
  // While the save runs, this query answers with a JSON null, whereas tabra_save_status says
  // "active". Neither call is an error.
  auto queried = tabra_query_save(f.ports, "main", f.args.job_id, f.args.operation_id, {});
  ASSERT_TRUE(queried);
  EXPECT_TRUE(queried->is_null());
  EXPECT_EQ(f.files(), 1u);
}

TEST(TabraSave, CandidateMustMatchEverything) {
  struct Case {
    const char* name;
    std::string file;
    // Runs on a finished fixture whose values all agree, so the one thing it changes causes the
    // refusal. For example, setting bytes[0] to 0x41 turns '#' into 'A', and the bytes no longer
    // match outputDigest; 256 does not fit in a byte at all.
    std::function<void(Fixture&)> change;
    std::string expected;
  } cases[] = {
      {"persist with proofread", "Note.md", [](Fixture& f) { f.args.persist_revision = true; },
       "scope_denied"},
      {"review 0", "Note.md", [](Fixture& f) { f.args.review_revision = 0; }, "unauthorized"},
      {"report about other bytes (docx)", "Report.docx",
       [](Fixture& f) {
         // The digest is well formed but belongs to other bytes, so the refusal comes from the
         // comparison and not from the form.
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
    // The Word cases use "PK", the first bytes of a zip archive, and 40 letters: 'z' in the
    // output, 'a' in the source. The two digests therefore differ, as in a real edit.
    const std::string out =
        c.file.ends_with(".md") ? "# b\n" : std::string("PK") + std::string(40, 'z');
    Fixture f(c.file, c.file.ends_with(".md") ? "# a\n" : std::string("PK") + std::string(40, 'a'),
              out);
    c.change(f);
    EXPECT_EQ(code_of(tabra_save(f.ports, f.args)), c.expected) << c.name;
    // A refused candidate must leave the source alone in the folder, with no copy or leftover
    // beside it.
    EXPECT_EQ(f.files(), 1u) << c.name;
  }
}

TEST(TabraSave, RecoveryRefusesReceiptsOfOtherJobs) {
  Fixture f;
  ASSERT_TRUE(tabra_save(f.ports, f.args));
  ASSERT_TRUE(f.host->wait_notices(1));
  EXPECT_EQ(code_of(tabra_query_save(f.ports, "main", f.args.job_id, f.args.operation_id,
                                     std::string("closed"))),
            "unauthorized");
  // Keeps the matching job, so that the second half changes the phase alone.
  Json job = f.host->job;
  // The stored receipt now names a different source digest than the job does. Both recovery calls
  // must refuse it even though the job and operation ids still match.
  f.host->job["sourceDigest"] = "sha256:" + std::string(64, 'f');
  EXPECT_EQ(code_of(tabra_query_save(f.ports, "main", f.args.job_id, f.args.operation_id, {})),
            "scope_denied");
  EXPECT_EQ(code_of(tabra_save_status(f.ports, "main", f.args.job_id, 3, f.args.operation_id)),
            "scope_denied");
  f.host->job = job;
  // The identities match again, but a job that is no longer "verified" has no review to recover
  // against.
  f.host->job["phase"] = "running";
  EXPECT_EQ(code_of(tabra_save_status(f.ports, "main", f.args.job_id, 3, f.args.operation_id)),
            "stale_review");
}

// The program may exit while a notice is still being sent. The sender is
// held in the host exchange until the exit has torn the statics down, then
// finishes; the child must still end cleanly.
TEST(TabraSaveDeathTest, ANoticeStillSendingAtExitEndsCleanly) {
  // The threadsafe style starts the test program afresh for the child instead of going on from a
  // fork, which matters because the body starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Armed before the notice set exists.
        static auto& hold = core::testing::ExitHold::arm(3);
        {
          TaskPorts ports;
          ports.exchange = [share = hold.share()](const std::string&, const Json&) -> Result<Json> {
            // Blocks the sender here until the program's exit has passed the destruction of
            // statics, so the rest of the notice runs as late as possible.
            hold.park();
            return Json::object();
          };
          for (const char* operation : {"o", "p", "q"}) {
            // Each round sends a notice for its own operation id. The three notices match the 3
            // given to arm, which is the number of senders to hold.
            reader::DerivedDocxReceipt receipt;
            receipt.operation_id = operation;
            receipt.status = "committed";
            receipt.output_stable_id = "out";
            notify_tabra_save_result(ports, "j", std::move(receipt));
          }
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(TabraSave, PendingReceiptIsNeverClassified) {
  // classify works on plain JSON, so no fixture is needed. The pairs to compare are named
  // differently: review.revision with reviewRevision, review.candidateDigest with planDigest, and
  // verified.outputDigest with outputDigest.
  Json job = {{"jobId", "j"},
              {"sourceStableId", "s"},
              {"sourceDigest", "d"},
              {"review", {{"revision", 1}, {"generation", 2}, {"candidateDigest", "p"}}},
              {"verified", {{"outputDigest", "o"}}}};
  Json receipt = {{"jobId", "j"},         {"sourceStableId", "s"}, {"sourceDigest", "d"},
                  {"reviewRevision", 1},  {"generation", 2},       {"planDigest", "p"},
                  {"outputDigest", "o"},  {"operationId", "op"},   {"status", "pending"},
                  {"outputStableId", "x"}};
  // Every identity agrees here, yet "pending" does not say whether the copy was made, so the
  // result stays unknown. Changing the status alone to "committed" makes the same receipt
  // acceptable.
  EXPECT_EQ(code_of(save_recovery::classify(job, "op", receipt)), "derived_result_unknown");
  receipt["status"] = "committed";
  EXPECT_EQ(code_of(save_recovery::classify(job, "op", receipt)), "ok");
  // The operation asked for must be the receipt's own: "other" is refused although the job still
  // matches. Below, "q" against the job's "p" does the same for the plan digest.
  EXPECT_EQ(code_of(save_recovery::classify(job, "other", receipt)), "scope_denied");
  receipt["planDigest"] = "q";
  EXPECT_EQ(code_of(save_recovery::classify(job, "op", receipt)), "scope_denied");
}

}  // namespace
}  // namespace ostrel::desktop::tasks
