/*
 * Tests saving a derived copy of a document next to its source through
 * knowledge_save_derived_docx, with a real reader store and ledger in a temporary directory. Save
 * registers a source file and fills in a matching request; Runtime supplies the permit ports and
 * counts their use. A test then alters the request, the source or the runtime, runs the save, and
 * compares the reply with the files that appeared beside the source. Request checks come before
 * the permit, and once the output is in place a failed release no longer changes the outcome.
 */
#include "apps/desktop/tasks/derived_docx_save.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/reader/reader_neighbours.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "contexts/reader/tests/reader_test_support.hpp"
#include "platform/core/digest.hpp"

namespace ostrel::desktop::tasks {
namespace {

namespace fs = std::filesystem;
using reader::testing::TempDir;
using reader::testing::write_file;

std::string code_of(const auto& result) { return result ? std::string("ok") : result.error(); }

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Lists what a save left behind: regular files directly in the folder, apart from the source.
// Paths are compared as text, so source must be spelled with the same folder prefix as dir.
std::vector<fs::path> outputs(const fs::path& dir, const fs::path& source) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file() && entry.path() != source) found.push_back(entry.path());
  return found;
}

// Stands in for the runtime that grants permits. The lambdas point back at this object, so it must
// outlive the ports made from it.
struct Runtime {
  int acquired = 0;
  int released = 0;
  bool grant = true;
  bool release_ok = true;
  DerivedSavePorts ports() {
    DerivedSavePorts p;
    p.authorize_tabra = []() -> core::Status<> { return {}; };
    p.acquire_permit = [this](const std::string&) -> core::Result<std::string> {
      // A refused permit is not counted, so acquired holds just the permits that really have to be
      // given back.
      if (!grant) return core::fail(std::string("host_unavailable"));
      ++acquired;
      return std::string("permit-1");
    };
    p.release_permit = [this](const std::string&) -> core::Status<> {
      ++released;
      if (!release_ok) return core::fail(std::string("outcome_unknown"));
      return {};
    };
    return p;
  }
};

// Member order matters: sources is computed from dir, and dir, declared first, is destroyed last,
// after the bridge and ledger that work inside it.
struct Save {
  TempDir dir;
  fs::path sources = dir / "docs";
  std::shared_ptr<ReaderBridge> bridge;
  std::shared_ptr<ReaderOutputLedger> ledger;
  fs::path source;
  DerivedSaveRequest request;

  Save(std::string_view name, const std::string& source_bytes, const std::string& candidate) {
    fs::create_directories(dir / "data");
    fs::create_directories(sources);
    auto store = reader::KnowledgeReaderStore::open(dir / "data", reader_store_neighbours());
    // EXPECT is used here because GoogleTest's ASSERT macros return from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(store) << (store ? "" : store.error().code);
    bridge = std::make_shared<ReaderBridge>(*store);
    ledger = ReaderBridge::output_ledger(bridge);
    // The activation is set before the source is registered, and both calls use the same id, "d1".
    bridge->set_activation("d1");
    source = sources / std::string(name);
    write_file(source, source_bytes);
    auto selection = bridge->register_pdf_path(source, "d1");
    EXPECT_TRUE(selection) << (selection ? "" : selection.error());
    request.window = "main";
    request.session_id = selection->session_id;
    request.operation_id = random_uuid_v4();
    // Both digests are taken from the exact bytes passed in, so a request is consistent until a
    // test changes one side.
    request.source_digest = core::content_hash(source_bytes);
    request.bytes.assign(candidate.begin(), candidate.end());
    request.output_digest = core::content_hash(candidate);
    request.lineage = {random_uuid_v4(), "sha256:" + std::string(64, 'a'), 1, 1};
    // The hint, like source_digest, describes the source as it is now. A test that edits the file
    // afterwards therefore sends a request about the old revision.
    request.source_hint = bridge->tabra_source_snapshot(selection->session_id)->revision_hint;
    request.fence = "e:1:t";
  }
};

TEST(DerivedDocxSave, SavesOnceBesideTheSourceAndRepeatsTheReceipt) {
  Save s("Note.md", "# a\n", "# b\n");
  Runtime runtime;
  auto first = knowledge_save_derived_docx(s.bridge, *s.ledger, runtime.ports(), s.request);
  ASSERT_TRUE(first) << first.error();
  // The result wraps a receipt that may be absent, so success alone is not enough before it is
  // read.
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->status, "committed");
  EXPECT_TRUE((*first)->output_stable_id);
  auto made = outputs(s.sources, s.source);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].extension(), ".md");
  EXPECT_EQ(read_all(made[0]), "# b\n");
  EXPECT_EQ(runtime.released, runtime.acquired);

  // The same operation, and another operation of the same job review, come
  // back with the first receipt and write nothing.
  auto again = knowledge_save_derived_docx(s.bridge, *s.ledger, runtime.ports(), s.request);
  ASSERT_TRUE(again && *again) << code_of(again);
  EXPECT_EQ((*again)->operation_id, s.request.operation_id);
  // Only the operation id is new; lineage and digests stay the same. The earlier save must
  // therefore be recognised by more than its operation id, or a second copy would appear.
  s.request.operation_id = random_uuid_v4();
  auto other = knowledge_save_derived_docx(s.bridge, *s.ledger, runtime.ports(), s.request);
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(*other);
  EXPECT_EQ((*other)->status, "committed");
  EXPECT_EQ(outputs(s.sources, s.source).size(), 1u);
}

// A permit the runtime did not take back after the output was linked is a
// committed save, not an aborted one.
TEST(DerivedDocxSave, FailedReleaseAfterTheCommitStaysCommitted) {
  Save s("Note.md", "# a\n", "# b\n");
  Runtime runtime;
  runtime.release_ok = false;
  auto saved = knowledge_save_derived_docx(s.bridge, *s.ledger, runtime.ports(), s.request);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(*saved);
  EXPECT_EQ((*saved)->status, "committed");
  EXPECT_EQ(outputs(s.sources, s.source).size(), 1u);
  // One attempt is made to release the permit, without a retry after the failure.
  EXPECT_EQ(runtime.released, 1);
}

TEST(DerivedDocxSave, NoPermitOrChangedSourceAbortsWithoutAFile) {
  // The first pass refuses the permit and leaves the source alone; the second grants it but edits
  // the source.
  for (bool edit : {false, true}) {
    Save s("Note.md", "# a\n", "# b\n");
    Runtime runtime;
    runtime.grant = edit;
    // "# z\n" has the same four-byte length as "# a\n", so a check of the file size alone would
    // not notice the edit.
    if (edit) write_file(s.source, "# z\n");
    auto saved = knowledge_save_derived_docx(s.bridge, *s.ledger, runtime.ports(), s.request);
    // The port's own "host_unavailable" does not reach the caller, who gets the save's code for a
    // missing capability instead.
    EXPECT_EQ(code_of(saved), edit ? "reader_file_changed" : "tabra_capability_unavailable");
    EXPECT_TRUE(outputs(s.sources, s.source).empty());
    auto row = s.bridge->store().derived_row(s.request.operation_id);
    ASSERT_TRUE(row);
    // An aborted save may leave no row at all or one with a final status, but not a pending row,
    // which would look like a save still under way.
    EXPECT_TRUE(!*row || (*row)->status != "pending");
  }
}

TEST(DerivedDocxSave, RequestChecksComeFirst) {
  Save s("Note.md", "# a\n", "# b\n");
  Runtime runtime;
  struct Case {
    const char* name;
    std::function<void(DerivedSaveRequest&)> change;
    std::string expected;
  } cases[] = {
      {"window", [](auto& r) { r.window = "other"; }, "derived_request_invalid"},
      {"session", [](auto& r) { r.session_id.pop_back(); }, "derived_request_invalid"},
      {"operation", [](auto& r) { r.operation_id = "x"; }, "derived_request_invalid"},
      {"digest form", [](auto& r) { r.source_digest = "sha256:AB"; }, "derived_request_invalid"},
      {"bytes", [](auto& r) { r.bytes.push_back('x'); }, "derived_digest_mismatch"},
  };
  // Each case alters its own copy of the valid request, so one change cannot hide behind another.
  // A badly formed digest makes the request invalid, while well-formed digests with one extra byte
  // of content give a mismatch.
  for (const auto& c : cases) {
    DerivedSaveRequest request = s.request;
    c.change(request);
    EXPECT_EQ(code_of(knowledge_save_derived_docx(s.bridge, *s.ledger, runtime.ports(), request)),
              c.expected)
        << c.name;
  }
  EXPECT_TRUE(outputs(s.sources, s.source).empty());
  // No permit was requested, so these refusals have nothing to release.
  EXPECT_EQ(runtime.acquired, 0);
}

// A Word copy made by pandoc passes the ZIP test once published.
TEST(DerivedDocxSave, PublishedWordCopyIsAnIntactPackage) {
  // The shell returns nonzero when either tool is absent, and the test is then skipped instead of
  // failing on that machine.
  if (std::system("command -v pandoc >/dev/null 2>&1 && command -v unzip >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "pandoc or unzip missing";
  TempDir work;
  const auto make = [&](std::string_view name, std::string_view text) {
    const fs::path md = work / (std::string(name) + ".md");
    write_file(md, text);
    const fs::path out = work / (std::string(name) + ".docx");
    const std::string cmd = "pandoc -o '" + out.string() + "' '" + md.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_all(out);
  };
  // C++ does not fix the order in which these two arguments are evaluated. The different names
  // keep their files apart, so either order works.
  Save s("Report.docx", make("source", "# Report\n\nBody.\n"),
         make("candidate", "# Report\n\nBody, proofread.\n"));
  Runtime runtime;
  s.request.label = reader::CopyLabel::CleanCopy;
  auto saved = knowledge_save_derived_docx(s.bridge, *s.ledger, runtime.ports(), s.request);
  ASSERT_TRUE(saved && *saved) << code_of(saved);
  auto made = outputs(s.sources, s.source);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].extension(), ".docx");
  const std::string test = "unzip -tq '" + made[0].string() + "' >/dev/null";
  // unzip -t reads each archive member and checks its CRC, so exit status 0 means the published
  // package was not cut short or altered.
  EXPECT_EQ(std::system(test.c_str()), 0);
}

}  // namespace
}  // namespace ostrel::desktop::tasks
