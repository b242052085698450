// Reader documents lent to agent runs: what an acquisition checks, that a
// lease is one per (generation, run, document), what a release frees and
// bars, and the limits and budget of the commit.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/reader/reader_neighbours.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "contexts/reader/markdown_revision.hpp"
#include "contexts/reader/tests/reader_test_support.hpp"
#include "platform/core/digest.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
using reader::testing::TempDir;
using reader::testing::write_file;
using std::chrono::steady_clock;

std::string code_of(const auto& result) { return result ? std::string("ok") : result.error(); }

// The two run ids differ in their first digit alone.
constexpr const char* kRun = "3b3f1c2e-6a1d-4c8e-9f00-0a1b2c3d4e5f";
constexpr const char* kOtherRun = "4b3f1c2e-6a1d-4c8e-9f00-0a1b2c3d4e5f";

// Puts n as eight hex digits into the first group of a UUID, so distinct numbers give distinct
// valid run ids: 99 becomes 00000063-6a1d-4c8e-9f00-0a1b2c3d4e5f. The buffer holds those 36
// characters and the terminating NUL.
std::string run_number(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-6a1d-4c8e-9f00-0a1b2c3d4e5f", n);
  return text;
}

// A bridge over a store in its own temporary directory, already activated under "d1". The
// directory is declared before the bridge, so the bridge is destroyed first.
struct Reader {
  TempDir dir;
  std::shared_ptr<ReaderBridge> bridge;

  Reader() {
    fs::create_directories(dir / "data");
    auto store = reader::KnowledgeReaderStore::open(dir / "data", reader_store_neighbours());
    EXPECT_TRUE(store) << (store ? "" : store.error().code);
    bridge = std::make_shared<ReaderBridge>(*store);
    bridge->set_activation("d1");
  }

  // A file known to the reader store: its stable id.
  std::string known(const std::string& name, std::string_view text) {
    write_file(dir / name, text);
    auto selection = bridge->register_pdf_path(dir / name, "d1");
    EXPECT_TRUE(selection) << (selection ? "" : selection.error());
    const std::string stable_id = selection->stable_id;
    // Registering was needed just to obtain the stable id, which stays usable without the session.
    // Freeing the session here means that the session counts in the tests below start from zero.
    EXPECT_TRUE(bridge->release_viewport_source(selection->session_id));
    return stable_id;
  }
};

TEST(ReaderAgentSources, AnAcquisitionChecksTheRequestAndTheDocument) {
  Reader r;
  const std::string note = r.known("note.md", "# Note\n");
  const std::string paper = r.known("paper.pdf", "%PDF-1.4\n%%EOF\n");
  const std::string revision = *r.bridge->context_revision(note);
  // With no draft saved yet, the revision ends in "none"; saving one further down is what changes
  // it.
  EXPECT_TRUE(revision.ends_with(":revision:none"));
  struct Case {
    const char* name;
    std::string run;
    std::string document;
    std::string expected_revision;
    const char* code;
  };
  // A run id or revision of the wrong form is a protocol error, while a well-formed revision that
  // does not match the document is stale. substr(7) cuts off "sha256:" so that only the
  // algorithm's name is wrong. The PDF is passed with its own current revision, which leaves its
  // format as the reason for the refusal.
  const std::vector<Case> cases = {
      {"run not a UUID", "run-1", note, revision, "protocol_error"},
      {"revision of another form", kRun, note, "md5:" + revision.substr(7), "protocol_error"},
      {"bare prefix", kRun, note, "sha25", "protocol_error"},
      {"another revision", kRun, note, "sha256:" + std::string(64, '0'), "source_stale"},
      {"a PDF", kRun, paper, *r.bridge->context_revision(paper), "reader_format_unsupported"},
      {"unknown document", kRun, "6b3f1c2e-6a1d-4c8e-9f00-0a1b2c3d4e5f", revision,
       "reader_identity_missing"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(code_of(r.bridge->acquire_agent_source("g1", c.run, c.document, c.expected_revision)),
              c.code)
        << c.name;
  // A refused acquisition must not leave a session behind.
  EXPECT_EQ(r.bridge->session_count(), 0u);

  // The simple form of a run id is a UUID too.
  auto lent =
      r.bridge->acquire_agent_source("g1", "3b3f1c2e6a1d4c8e9f000a1b2c3d4e5f", note, revision);
  ASSERT_TRUE(lent) << lent.error();
  // What an acquisition returns is a session id, accepted by the same bridge calls that serve the
  // viewer's sessions.
  EXPECT_TRUE(r.bridge->context_identity(note, *lent));
  auto snapshot = r.bridge->tabra_source_snapshot(*lent);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->document_id, note);
  EXPECT_EQ(std::string(snapshot->bytes.begin(), snapshot->bytes.end()), "# Note\n");

  // A draft saved after the acquisition moves the revision the agent holds.
  core::OrderedJson draft;
  // The draft repeats the file's text and the file itself is not touched, so the saved revision
  // alone has to make the lease stale.
  draft["version"] = 1;
  draft["mode"] = "live";
  draft["baseline"] = "# Note\n";
  draft["draft"] = "# Note\n";
  draft["baseHash"] = core::content_hash(std::string_view("# Note\n"));
  draft["revisionAnchors"] = core::OrderedJson::array();
  auto saved =
      r.bridge->store().write_markdown_revision(note, reader::RevisionDraft{draft}, std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  // Both ways of reading must refuse, or an agent could go on working from a revision that is no
  // longer current.
  EXPECT_EQ(code_of(r.bridge->tabra_source_snapshot(*lent)), "source_stale");
  EXPECT_EQ(code_of(r.bridge->read_session_bytes(*lent)), "source_stale");
}

TEST(ReaderAgentSources, OneLeasePerRunAndDocumentAndAReleasedRunIsBarred) {
  Reader r;
  const std::string note = r.known("note.md", "# Note\n");
  const std::string draft = r.known("draft.md", "draft\n");
  const std::string revision = *r.bridge->context_revision(note);
  auto first = r.bridge->acquire_agent_source("g1", kRun, note, revision);
  ASSERT_TRUE(first) << first.error();
  // Asking again with the same generation, run and document is not an error and gives back the
  // session already lent.
  EXPECT_EQ(code_of(r.bridge->acquire_agent_source("g1", kRun, note, revision)), "ok");
  EXPECT_EQ(*r.bridge->acquire_agent_source("g1", kRun, note, revision), *first);
  auto other_run = r.bridge->acquire_agent_source("g1", kOtherRun, note, revision);
  auto other_generation = r.bridge->acquire_agent_source("g2", kRun, note, revision);
  auto second_document =
      r.bridge->acquire_agent_source("g1", kRun, draft, *r.bridge->context_revision(draft));
  ASSERT_TRUE(other_run && other_generation && second_document);
  EXPECT_NE(*other_run, *first);
  // Four sessions: the first, the other run's, the other generation's and the second document's.
  // The two repeated acquisitions added none.
  EXPECT_EQ(r.bridge->session_count(), 4u);

  // A lease whose session went away is stale, not silently lent again.
  ASSERT_TRUE(r.bridge->release_viewport_source(*other_run));
  EXPECT_EQ(code_of(r.bridge->acquire_agent_source("g1", kOtherRun, note, revision)),
            "source_stale");

  // The run's release frees its sessions and bars it; others keep theirs.
  ASSERT_TRUE(r.bridge->release_agent_sources("g1", std::string(kRun)));
  EXPECT_EQ(code_of(r.bridge->session_snapshot(*first)), "reader_session_missing");
  EXPECT_EQ(code_of(r.bridge->session_snapshot(*second_document)), "reader_session_missing");
  EXPECT_TRUE(r.bridge->session_snapshot(*other_generation));
  EXPECT_EQ(code_of(r.bridge->acquire_agent_source("g1", kRun, note, revision)),
            "source_unavailable");
  // This adds a second session to "g2", so the release below has two to free.
  EXPECT_TRUE(r.bridge->acquire_agent_source("g2", kOtherRun, note, revision));

  // The end of a generation releases all of it and nothing of another.
  ASSERT_TRUE(r.bridge->release_agent_sources("g2", std::nullopt));
  EXPECT_EQ(code_of(r.bridge->session_snapshot(*other_generation)), "reader_session_missing");
  // Every session made in this test is now accounted for: one ended directly, two with the run and
  // two with "g2".
  EXPECT_EQ(r.bridge->session_count(), 0u);
  // The bar on the run in "g1" outlasts the end of "g2".
  EXPECT_EQ(code_of(r.bridge->acquire_agent_source("g1", kRun, note, revision)),
            "source_unavailable");
}

TEST(ReaderAgentSources, TheCommitKeepsItsLimitsBudgetAndActivation) {
  Reader r;
  const std::string note = r.known("note.md", "# Note\n");
  const std::string revision = *r.bridge->context_revision(note);
  // Each run number makes a lease of its own, so the loop fills the table exactly. Run 99 serves
  // as the one too many, which holds while kAgentLeaseLimit is no more than 99.
  for (int i = 0; i < static_cast<int>(kAgentLeaseLimit); ++i)
    ASSERT_TRUE(r.bridge->acquire_agent_source("g1", run_number(i), note, revision)) << i;
  EXPECT_EQ(code_of(r.bridge->acquire_agent_source("g1", run_number(99), note, revision)),
            "reader_session_limit");
  // Leases are not viewer sessions: the viewer still opens files.
  write_file(r.dir / "open.md", "x\n");
  EXPECT_TRUE(r.bridge->register_pdf_path(r.dir / "open.md", "d1"));
  // Releasing a single run gives back one place, and run 99 can take it: being refused for the
  // limit did not bar it.
  ASSERT_TRUE(r.bridge->release_agent_sources("g1", run_number(0)));
  EXPECT_TRUE(r.bridge->acquire_agent_source("g1", run_number(99), note, revision));
  ASSERT_TRUE(r.bridge->release_agent_sources("g1", std::nullopt));

  // Takes a copy of a valid session and then releases its lease. With the copy the commit can be
  // called directly, with a start time of the test's choosing, instead of waiting for a slow
  // acquisition.
  PdfSession session =
      *r.bridge->session_snapshot(*r.bridge->acquire_agent_source("g3", kRun, note, revision));
  ASSERT_TRUE(r.bridge->release_agent_sources("g3", std::nullopt));
  const auto now = steady_clock::now();
  // The last argument is the moment from which the budget counts. Work begun 23 seconds ago comes
  // too late and work begun 20 seconds ago still passes, so the budget ends between the two. The
  // late attempt leaves no bar, as the same run in "g4" is accepted right after it.
  EXPECT_EQ(code_of(r.bridge->commit_agent_source("g4", kRun, session, std::nullopt,
                                                  now - std::chrono::seconds(23))),
            "source_unavailable");
  EXPECT_TRUE(r.bridge->commit_agent_source("g4", kRun, session, std::nullopt,
                                            now - std::chrono::seconds(20)));
  // A session made under an activation that has since changed is retired.
  r.bridge->set_activation("d2");
  // The start time is recent here, so the budget cannot be the reason; the copied session was made
  // under "d1".
  EXPECT_EQ(code_of(r.bridge->commit_agent_source("g5", kRun, session, std::nullopt, now)),
            "reader_generation_retired");
  // Having no activation at all retires the session just as a different one does.
  r.bridge->set_activation(std::nullopt);
  EXPECT_EQ(code_of(r.bridge->commit_agent_source("g5", kRun, session, std::nullopt, now)),
            "reader_generation_retired");
}

// Acquisitions of many runs race the release of runs, the end of the
// generation and edits of the document; afterwards nothing of the ended
// generation is left and every answer was a lease or a named refusal.
TEST(ReaderAgentSources, AcquisitionsRaceReleasesTheGenerationsEndAndEdits) {
  Reader r;
  const std::string note = r.known("note.md", "# Note\n");
  std::atomic<bool> stop{false};
  std::atomic<int> lent{0};
  // The refusals a race may rightly cause. Any other code, such as a protocol error, fails the
  // test.
  const std::set<std::string> named = {"source_unavailable", "source_stale", "reader_session_limit",
                                       "reader_file_changed", "reader_identity_conflict"};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&, w] {
      // Each worker has its own range of runs: worker 3 uses 300 to 339. From i = 40 on it returns
      // to its first twenty, which by then may be lent, released or barred.
      for (int i = 0; i < 60; ++i) {
        auto revision = r.bridge->context_revision(note);
        // The editor may be rewriting the file at this moment, so a failure here is passed over.
        if (!revision) continue;
        auto got =
            r.bridge->acquire_agent_source("g1", run_number(w * 100 + i % 40), note, *revision);
        if (got) {
          // The snapshot's result is not checked, since the lease may be released or go stale
          // before the call.
          lent.fetch_add(1);
          (void)r.bridge->tabra_source_snapshot(*got);
        } else {
          EXPECT_TRUE(named.contains(got.error())) << got.error();
        }
      }
    });
  std::thread releaser([&] {
    // The numbers 0 to 399 cover the runs of all four workers. The whole generation is ended too,
    // in the first round and in every fiftieth after it.
    for (int i = 0; !stop.load(); ++i) {
      (void)r.bridge->release_agent_sources("g1", run_number(i % 400));
      if (i % 50 == 0) (void)r.bridge->release_agent_sources("g1", std::nullopt);
    }
  });
  std::thread editor([&] {
    // The first write, i = 0, changes the text and the last, i = 19, restores it. Stopping after
    // twenty lets the document settle while the workers go on.
    for (int i = 0; !stop.load() && i < 20; ++i)
      write_file(r.dir / "note.md", i % 2 ? "# Note\n" : "# Note!\n");
  });
  // The workers are joined before the stop flag is set, so releases go on for as long as anything
  // is being acquired.
  for (auto& worker : workers) worker.join();
  stop = true;
  releaser.join();
  editor.join();
  // Without a single lease the checks below would pass while proving nothing.
  EXPECT_GT(lent.load(), 0);
  // All threads have ended, so nothing can be lent after this last release.
  ASSERT_TRUE(r.bridge->release_agent_sources("g1", std::nullopt));
  EXPECT_EQ(r.bridge->session_count(), 0u);
}

}  // namespace
}  // namespace ostrel::desktop
