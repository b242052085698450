// Task results through the whole program with the real agent host, native
// host and extension runtime host on the headless backend: a conversion
// export of a note becomes a DOCX and an HTML file that LibreOffice and a
// reader take; with a Secret Service and the loopback provider, a Markdown
// task's result is saved as a copy beside its note and found again by its
// save query, a revision of that copy is written into it in place, and a
// Word task's result goes to the visual verifier, whose hidden window here
// has no page to answer, so the save is refused as unverified rather than
// written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "apps/desktop/tests/runtime_test_support.hpp"
#include "apps/desktop/tests/support/task_program_support.hpp"
#include "platform/core/child_process.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::tasks {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The text LibreOffice reads out of a document, or nothing when it cannot.
std::string office_text(const fs::path& document, const fs::path& work) {
  core::Command command;
  command.program = "soffice";
  command.search_path = true;
  command.args = {"-env:UserInstallation=file://" + (work / "office-profile").string(),
                  "--headless",
                  "--convert-to",
                  "txt:Text",
                  "--outdir",
                  work.string(),
                  document.string()};
  command.stdout_mode = core::Stdio::null;
  command.stderr_mode = core::Stdio::null;
  auto child = core::Child::spawn(command);
  if (!child) return {};
  auto status = child->wait();
  if (!status) return {};
  std::string text = read_all(work / (document.stem().string() + ".txt"));
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::erase(text, '\r');
  while (text.ends_with('\n')) text.pop_back();
  return text;
}

bool has_office() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"})
    if (fs::exists(fs::path(dir) / "soffice")) return true;
  return false;
}

TEST(TaskProgram, AConversionExportOfANoteIsAWordFileAndAnHtmlPage) {
  desktop::testing::TempDir dir;
  Program program(environment_for(dir.path()));
  ASSERT_TRUE(program.event_seen("vesko-host-ready"));
  // The agent host answers once its handshake is done.
  ASSERT_TRUE(desktop::testing::eventually([&] {
    return program.call("tabra_templates", Json{{"action", "list"}}).contains("ok");
  }));
  const Json source{{"name", "潮汐.md"},
                    {"text", "# 潮汐表\n\nThe harbour opens at dawn.\n\n- blue ledger\n"}};

  program.send(Json{{"dialogAnswer", {(dir.path() / "out" / "tide.docx").string()}}});
  fs::create_directories(dir.path() / "out");
  const Json docx =
      ok(program.call("conversion_export", Json{{"source", source}, {"target", "docx"}}));
  ASSERT_EQ(docx.value("status", ""), "saved") << docx.dump();
  const fs::path written = docx["path"].get<std::string>();
  EXPECT_EQ(written, dir.path() / "out" / "tide.docx");
  EXPECT_EQ(docx["bytes"], fs::file_size(written));
  EXPECT_EQ(read_all(written).substr(0, 2), "PK");
  if (has_office()) {
    EXPECT_EQ(office_text(written, dir.path() / "out"),
              "潮汐表\nThe harbour opens at dawn.\nblue ledger");
  }

  program.send(Json{{"dialogAnswer", {(dir.path() / "out" / "tide.html").string()}}});
  const Json html =
      ok(program.call("conversion_export", Json{{"source", source}, {"target", "html"}}));
  ASSERT_EQ(html.value("status", ""), "saved") << html.dump();
  const std::string page = read_all(dir.path() / "out" / "tide.html");
  EXPECT_NE(page.find("<h1>潮汐表</h1>"), std::string::npos) << page;
  EXPECT_NE(page.find("<li>blue ledger</li>"), std::string::npos) << page;

  // A source the host cannot read is refused before any dialog opens.
  const Json refused = program.call(
      "conversion_export",
      Json{{"source", {{"format", "docx"}, {"base64", "bm90IGEgcGFja2FnZQ=="}}}, {"target", "md"}});
  EXPECT_EQ(error_of(refused), "invalid_format_target:CONVERSION_UNSUPPORTED_FORMAT");
  EXPECT_TRUE(program.finish());
}

constexpr const char* kCommandId = "5b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e21";
constexpr const char* kServiceConfigId = "6b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e22";
constexpr const char* kCredentialRef = "7b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e23";

// The vault's file `rel` opened as a task source: its session id.
std::string open_vault_file(Program& program, const std::string& recent_id, const fs::path& vault,
                            const std::string& rel) {
  const Json rows = ok(program.call("knowledge_vault_list", Json{{"recentId", recent_id}}));
  for (const auto& row : rows) {
    if (row.value("relPath", "") != rel) continue;
    const Json opened = ok(program.call("knowledge_vault_open_tabra",
                                        Json{{"recentId", recent_id},
                                             {"stableId", row["objectRef"]["stableId"]},
                                             {"sourceVersion", row["revisionHint"]},
                                             {"contentDigest", digest_of(vault / rel)}}));
    return opened.value("sessionId", "");
  }
  ADD_FAILURE() << "no " << rel << " in the vault";
  return {};
}

// The task's first job once it ended: its final event.
Json job_end(Program& program, const std::string& task_id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Json events;
  while (std::chrono::steady_clock::now() < deadline) {
    events = ok(program.call("tabra_events", Json{{"taskId", task_id}, {"afterSequence", 0}}));
    for (const auto& event : events["events"]) {
      const std::string kind = event.value("kind", "");
      if (kind == "job.completed" || kind == "job.failed" || kind == "job.cancelled") return event;
    }
  }
  ADD_FAILURE() << "the job did not end: " << events.dump().substr(0, 2000);
  return Json();
}

Json begin_revision(Program& program, const std::string& session, const char* request_id) {
  return ok(program.call("tabra_begin", Json{{"sessionId", session},
                                             {"kind", "revision"},
                                             {"assignments", Json::array({"写得更清楚"})},
                                             {"requestId", request_id}}));
}

// Named for the keyring run's filter: it needs the session bus's keyring.
TEST(AgentKeyring, AMarkdownTaskIsSavedAsACopyRevisedInPlaceAndAWordTaskWaitsForTheVerifier) {
  if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  (void)network::testing::HttpsFake::instance();
  store_secret(kCredentialRef, "sk-task-secret-9c2e");
  desktop::testing::TempDir dir;
  const auto vault = dir.path() / "vault";
  write_text(vault / "note.md", "# Note\n\nteh text\n");
  write_docx(vault / "report.docx", {"Report", "teh body"});
  const auto settings = keyring_settings();
  ASSERT_FALSE(settings.empty()) << "the keyring session or the provider is missing";
  Program program(environment_for(dir.path(), settings));
  activate_reader(program);
  configure_model(program, kCredentialRef, kServiceConfigId, kCommandId);
  program.send(Json{{"dialogAnswer", {vault.string()}}});
  const std::string recent_id =
      ok(program.call("knowledge_pick_vault", Json::object()))["recentId"];

  // The Markdown note: revised, staged with its changes, saved as a copy.
  const std::string note = open_vault_file(program, recent_id, vault, "note.md");
  stream_answer({"# Note\n\n", "the text\n"}, 10);
  const Json task = begin_revision(program, note, "3b3f1c2e-6a1d-4c8e-9f00-0a1b2c3d4e61");
  ASSERT_EQ(job_end(program, task["taskId"]).value("kind", ""), "job.completed");
  const Json staged =
      ok(program.call("tabra_stage", Json{{"sessionId", note}, {"jobId", task["jobId"]}}));
  EXPECT_EQ(staged["changes"]["removed"], 1);
  EXPECT_EQ(staged["changes"]["added"], 1);
  const std::string operation = "4b3f1c2e-6a1d-4c8e-9f00-0a1b2c3d4e62";
  const Json saved = program.call("tabra_save", Json{{"sessionId", note},
                                                     {"jobId", task["jobId"]},
                                                     {"reviewRevision", 1},
                                                     {"operationId", operation}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump().substr(0, 600);
  EXPECT_EQ(saved["ok"].value("status", ""), "committed") << saved.dump();
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(vault))
    if (entry.path().extension() == ".md" && entry.path().filename() != "note.md")
      copies.push_back(entry.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_all(copies.front()), "# Note\n\nthe text\n");
  EXPECT_EQ(read_all(vault / "note.md"), "# Note\n\nteh text\n");
  const Json queried = ok(
      program.call("tabra_query_save", Json{{"jobId", task["jobId"]}, {"operationId", operation}}));
  EXPECT_EQ(queried.value("status", ""), "committed");

  // The copy revised again: the new revision goes into the copy in place.
  const std::string copy = open_vault_file(program, recent_id, vault, copies.front().filename());
  stream_answer({"# Note\n\n", "The text.\n"}, 10);
  const Json again = begin_revision(program, copy, "3b3f1c2e-6a1d-4c8e-9f00-0a1b2c3d4e65");
  ASSERT_EQ(job_end(program, again["taskId"]).value("kind", ""), "job.completed");
  const Json persisted = program.call(
      "tabra_persist_revision", Json{{"sessionId", copy},
                                     {"jobId", again["jobId"]},
                                     {"reviewRevision", 1},
                                     {"operationId", "4b3f1c2e-6a1d-4c8e-9f00-0a1b2c3d4e66"}});
  ASSERT_TRUE(persisted.contains("ok")) << persisted.dump().substr(0, 600);
  EXPECT_EQ(persisted["ok"].value("disposition", ""), "in-place") << persisted.dump();
  EXPECT_EQ(read_all(copies.front()), "# Note\n\nThe text.\n");
  EXPECT_EQ(read_all(vault / "note.md"), "# Note\n\nteh text\n");

  // The Word report: its paragraphs reach the model, and its result asks
  // the verifier, which no page answers here.
  const std::string report = open_vault_file(program, recent_id, vault, "report.docx");
  stream_answer({"# Report\n\n", "The body, clearer.\n"}, 10);
  const Json word = begin_revision(program, report, "3b3f1c2e-6a1d-4c8e-9f00-0a1b2c3d4e63");
  ASSERT_EQ(job_end(program, word["taskId"]).value("kind", ""), "job.completed");
  const Json read = ok(program.call("tabra_read", Json{{"jobId", word["jobId"]}}));
  EXPECT_EQ(read.value("format", ""), "docx");
  EXPECT_EQ(read.value("text", ""), "# Report\n\nThe body, clearer.\n");
  const Json unverified =
      program.call("tabra_save", Json{{"sessionId", report},
                                      {"jobId", word["jobId"]},
                                      {"reviewRevision", 1},
                                      {"operationId", "4b3f1c2e-6a1d-4c8e-9f00-0a1b2c3d4e64"}});
  EXPECT_EQ(error_of(unverified), "tabra_verification_failed") << unverified.dump();
  const Json after = ok(program.call("tabra_read", Json{{"jobId", word["jobId"]}}));
  EXPECT_EQ(after["visualReport"].value("status", ""), "fail");
  EXPECT_EQ(after["visualReport"].value("verifier", ""), "ostrel-docx-render-v1");
  EXPECT_EQ(after["visualReport"].value("reason", ""), "visual_verification_timeout");
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(vault))
    if (entry.is_regular_file()) ++files;
  EXPECT_EQ(files, 3u) << "only the note, its copy and the report";
  EXPECT_TRUE(program.finish());
}

}  // namespace
}  // namespace ostrel::desktop::tasks
