// The file editors through the real program and the real extension runtime
// host: a sheet edited with patches and saved through the commit journal
// opens in LibreOffice and openpyxl with the edit; a canvas save and a
// creation round-trip; and the program or the runtime host killed at each
// durable point of a save loses no edit and applies none twice; a creation
// killed once its file appeared is finished under its operation id.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/desktop/tests/live_driver.hpp"
#include "apps/desktop/tests/runtime_test_support.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/ids.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";

// Returns the raw status of std::system, so callers may only compare it with 0 for success; other
// values are not plain exit codes.
int run(const std::string& command) { return std::system(command.c_str()); }

// A file that cannot be opened reads as an empty string, and callers see no error.
// unfinished_operations() relies on this when there is no journal yet.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each call makes a new operation id. To repeat an operation, a test has to keep the request, or
// its id, and send it again.
std::string uuid() { return core::new_uuid_v4().value(); }

// Runs the real program against a vault and data folder of its own for each case. start() launches
// it and waits for the runtime host, open() gives an editor session, and the tests send saves and
// creations over it. Results are judged from outside: by the bytes in the vault, the runtime's
// journal, the intent and outcome records, and by openpyxl and LibreOffice reading the workbook.
class FileEditorProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // LibreOffice starts slowly: the workbook is made once per build tree.
    const fs::path cache = fs::path(OSTREL_BINARY_DIR) / "file-editor-fixtures-1";
    if (!fs::exists(cache / "book.xlsx")) {
      // The process id keeps test processes that start together out of each other's staging
      // folder.
      const fs::path staging = cache.string() + "." + std::to_string(::getpid());
      fs::create_directories(staging);
      // The temporary stream is closed at the end of this statement, so the CSV is complete on
      // disk before LibreOffice reads it.
      std::ofstream(staging / "book.csv") << "city,people\nOslo,700000\nBergen,285000\n";
      ASSERT_EQ(run(soffice(staging) + " --convert-to xlsx --outdir " + staging.string() + " " +
                    (staging / "book.csv").string() + " >/dev/null 2>&1"),
                0);
      std::error_code ec;
      // The rename publishes the finished folder in one step. If another process got there first,
      // renaming onto its non-empty folder fails, and this copy is thrown away in favour of that
      // one.
      fs::rename(staging, cache, ec);
      if (ec) fs::remove_all(staging);
    }
    fixture_ = cache / "book.xlsx";
  }

  // A private profile folder keeps the run apart from the user's settings and from a LibreOffice
  // already running, which would otherwise take over the request.
  static std::string soffice(const fs::path& dir) {
    return "soffice -env:UserInstallation=file://" + (dir / "profile").string() + " --headless";
  }

  // Tests that loop over kill points call fresh_case() again for each one, so this first case
  // stays unused there.
  void SetUp() override { fresh_case("main"); }

  // A vault and data folder of their own for one case.
  void fresh_case(const std::string& name) {
    case_ = root_.path() / name;
    fs::create_directories(case_ / "home");
    fs::create_directories(vault());
    fs::copy_file(fixture_, vault() / "book.xlsx");
    std::ofstream(vault() / "board.canvas") << R"({"nodes":[],"edges":[]})";
  }

  fs::path vault() const { return case_ / "vault"; }
  fs::path data() const { return case_ / "data"; }
  fs::path runtime_data() const { return data() / "vesko-v1"; }

  // The runtime journal's operations still issued or entered.
  std::size_t unfinished_operations() const {
    auto journal = core::parse_json(read_text(runtime_data() / "file-editor-journal.json"));
    // A journal that is missing or cannot be parsed counts as having nothing open.
    if (!journal) return 0;
    std::size_t open = 0;
    for (const auto& [permit, op] : (*journal)["operations"].items()) {
      open += op["phase"] == "issued" || op["phase"] == "entered";
    }
    return open;
  }

  // Every intent record in the vault has its outcome record.
  void expect_every_intent_decided() const {
    const fs::path effects = vault() / ".ostrel/file-editor-effects";
    if (!fs::exists(effects)) return;
    for (const auto& entry : fs::recursive_directory_iterator(effects)) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with(".intent.json")) continue;
      // The suffix .intent.json is 12 characters long, so "x.intent.json" is cut to "x" and its
      // partner is "x.outcome.json" in the same folder.
      const fs::path outcome =
          entry.path().parent_path() / (name.substr(0, name.size() - 12) + ".outcome.json");
      EXPECT_TRUE(fs::exists(outcome)) << entry.path();
    }
  }

  std::vector<core::EnvironmentVariable> environment(const std::string& halt = {}) const {
    std::vector<core::EnvironmentVariable> env = {{"PATH", "/usr/bin:/bin"},
                                                  {"HOME", (case_ / "home").string()},
                                                  {"OSTREL_APP_DATA_DIR", data().string()},
                                                  {"OSTREL_TEST_COMMANDS", "1"}};
    // Without a halt step the variable is left out entirely and the program runs to its end; with
    // one, the program stops at the durable point of that name.
    if (!halt.empty()) env.push_back({"OSTREL_TEST_FILE_EDITOR_HALT", halt});
    return env;
  }

  // A program with the vault registered and the runtime up.
  struct Session {
    // Owns the running program. Ids are counted up before use, so the first call is number 1, and
    // the polling in start() uses them up like any other call.
    std::unique_ptr<testing::LiveDriver> driver;
    std::string recent_id;
    std::int64_t id = 0;
    Json call(std::string_view command, const Json& args) {
      return driver->call(++id, command, args);
    }
  };

  Session start(const std::string& halt = {}) {
    Session s;
    s.driver = std::make_unique<testing::LiveDriver>(environment(halt));
    // Sent ahead of the pick command, whose folder dialog takes this answer.
    s.driver->send_line(Json{{"dialogAnswer", {vault().string()}}});
    Json picked = s.call("knowledge_pick_vault", Json::object());
    EXPECT_TRUE(picked.contains("ok")) << picked.dump();
    s.recent_id = picked["ok"].value("recentId", "");
    // Waits only for the "host_starting" answer to go away. Any other answer ends the wait, an
    // error included, and would then show up in the calls that follow.
    testing::eventually(
        [&] {
          Json snapshot =
              s.call("vesko_rpc_v1", Json{{"method", "snapshot"}, {"input", Json::object()}});
          return snapshot.value("error", Json()) != "host_starting";
        },
        60s);
    return s;
  }

  std::string stable_id(Session& s, const std::string& rel) {
    Json listed = s.call("knowledge_vault_list", Json{{"recentId", s.recent_id}});
    for (const auto& node : listed["ok"]) {
      if (node["relPath"] == rel) return node["objectRef"]["stableId"];
    }
    ADD_FAILURE() << listed.dump();
    return {};
  }

  // Open and acknowledge: {sessionRef, contentHash}.
  Json open(Session& s, const std::string& id, const std::string& editor,
            const std::string& access = "readWrite") {
    Json opened = s.call("knowledge_file_editor_open", Json{{"input",
                                                             {{"recentId", s.recent_id},
                                                              {"stableId", id},
                                                              {"editorId", editor},
                                                              {"modelId", "model-1"},
                                                              {"access", access}}}});
    EXPECT_TRUE(opened.contains("ok")) << opened.dump();
    Json acked = s.call("knowledge_file_editor_ack",
                        Json{{"sessionRef", opened["ok"].value("sessionRef", "")}});
    // The default is deliberately not null: a successful acknowledgement is an "ok" holding null,
    // and a reply without the key must fail instead of passing for one.
    EXPECT_EQ(acked.value("ok", Json("not null")), Json()) << acked.dump();
    return opened.value("ok", Json::object());
  }

  // What openpyxl reads: the sheet names, then B2 and C3 of the first sheet.
  std::string openpyxl_report(const fs::path& file) {
    // The script prints one line, such as "book,Added 701234 edited": the sheet names in order,
    // then the two cells the edit touches.
    const fs::path probe = root_.path() / "probe.py";
    std::ofstream(probe) << "import sys, openpyxl\nwb = openpyxl.load_workbook(sys.argv[1])\n"
                            "ws = wb[wb.sheetnames[0]]\n"
                            "print(','.join(wb.sheetnames), ws['B2'].value, ws['C3'].value)\n";
    const fs::path out = root_.path() / "probe.out";
    EXPECT_EQ(run(std::string(kPython) + " " + probe.string() + " " + file.string() + " > " +
                  out.string()),
              0);
    return read_text(out);
  }

  // LibreOffice's own reading of the first sheet, as CSV.
  std::string libreoffice_csv(const fs::path& file) {
    const fs::path out = root_.path() / "lo-out";
    fs::create_directories(out);
    EXPECT_EQ(run(soffice(root_.path()) + " --convert-to csv --outdir " + out.string() + " " +
                  file.string() + " >/dev/null 2>&1"),
              0);
    // LibreOffice names its output after the input's stem, so book.xlsx becomes book.csv in the
    // output folder.
    return read_text(out / (file.stem().string() + ".csv"));
  }

  // Sheets count from 0, so index 1 puts "Added" after the original sheet. B2 replaces Oslo's
  // 700000, while C3 lies in a column the fixture does not have, so the sheet also grows wider.
  static Json edit_patches() {
    return Json::array({Json{{"op", "set_value"}, {"sheet", 0}, {"ref", "B2"}, {"value", 701234}},
                        Json{{"op", "set_string"}, {"sheet", 0}, {"ref", "C3"}, {"text", "edited"}},
                        Json{{"op", "insert_sheet"}, {"sheet", 1}, {"name", "Added"}}});
  }

  // Saves the edit unless the document holds it already, as an editor does
  // after a crash: it reads the document and saves what is missing.
  void save_edit_unless_present(Session& s) {
    const std::string id = stable_id(s, "book.xlsx");
    Json opened = open(s, id, "sheet");
    // The workbook must be either untouched or fully edited. If it equals the fixture byte for
    // byte the edit is missing and is saved under a new operation id; otherwise it is left alone,
    // and the caller's report shows whether it is complete.
    const bool original = read_text(vault() / "book.xlsx") == read_text(fixture_);
    if (original) {
      Json saved =
          s.call("knowledge_file_editor_save", Json{{"input",
                                                     {{"sessionRef", opened["sessionRef"]},
                                                      {"operationId", uuid()},
                                                      {"beforeHash", opened["contentHash"]},
                                                      {"patches", edit_patches()}}}});
      EXPECT_EQ(saved["ok"]["outcome"], "written") << saved.dump();
    }
  }

  testing::TempDir root_{"ostrel-file-editor-"};
  fs::path case_;
  // Shared by all tests and kept in the build tree, outside root_; each case works on a copy, so
  // the cached workbook is never edited.
  static fs::path fixture_;
};

fs::path FileEditorProgram::fixture_;

TEST_F(FileEditorProgram, SheetSavedThroughTheJournalOpensInLibreOfficeAndOpenpyxl) {
  auto s = start();
  const std::string id = stable_id(s, "book.xlsx");
  Json opened = open(s, id, "sheet");
  const std::string ref = opened["sessionRef"];
  // Kept in a constant so it can be sent twice with the same operation id. By the second time
  // beforeHash no longer matches the file, so the retry succeeds only if the records are asked
  // before the hash is compared.
  const Json save{{"input",
                   {{"sessionRef", ref},
                    {"operationId", uuid()},
                    {"beforeHash", opened["contentHash"]},
                    {"patches", edit_patches()}}}};
  Json saved = s.call("knowledge_file_editor_save", save);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(saved["ok"]["outcome"], "written");
  // The same request again is answered from the records: no second write.
  const std::string after = read_text(vault() / "book.xlsx");
  Json again = s.call("knowledge_file_editor_save", save);
  EXPECT_EQ(again.value("ok", Json()), saved["ok"]) << again.dump();
  EXPECT_EQ(read_text(vault() / "book.xlsx"), after);
  // A stale sheet save is answered before any journal traffic.
  Json stale = s.call("knowledge_file_editor_save", Json{{"input",
                                                          {{"sessionRef", ref},
                                                           {"operationId", uuid()},
                                                           {"beforeHash", opened["contentHash"]},
                                                           {"patches", Json::array()}}}});
  // With a new operation id the old hash does count. The conflict arrives inside "ok", as an
  // outcome the editor has to handle, not under "error".
  EXPECT_EQ(stale["ok"]["conflict"]["message"], "The file changed externally") << stale.dump();
  EXPECT_TRUE(s.call("knowledge_file_editor_close", Json{{"sessionRef", ref}}).contains("ok"));
  // The program is finished before other tools open the workbook, so they read what it left on
  // disk.
  ASSERT_TRUE(s.driver->finish());

  EXPECT_EQ(openpyxl_report(vault() / "book.xlsx"), "book,Added 701234 edited\n");
  // The edit in C3 makes the sheet three columns wide, so the rows with nothing there end in a
  // comma: "Oslo,701234,".
  EXPECT_EQ(libreoffice_csv(vault() / "book.xlsx"),
            "city,people,\nOslo,701234,\nBergen,285000,edited\n");
}

TEST_F(FileEditorProgram, CanvasSaveCreationAndReadOnlySessions) {
  auto s = start();
  const std::string id = stable_id(s, "board.canvas");
  Json opened = open(s, id, "canvas");
  const std::string canvas =
      R"({"nodes":[{"id":"n1","type":"text","x":1,"y":2,"width":30,"height":40}],"edges":[]})";
  // A canvas is sent as an array of byte values, where a sheet is sent as patches.
  const std::vector<std::uint8_t> bytes(canvas.begin(), canvas.end());
  Json saved = s.call("knowledge_file_editor_save", Json{{"input",
                                                          {{"sessionRef", opened["sessionRef"]},
                                                           {"operationId", uuid()},
                                                           {"beforeHash", opened["contentHash"]},
                                                           {"bytes", bytes}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  // The hash read here is that of the saved canvas. The two saves below send it as beforeHash, so
  // they are refused for their own reasons and not as stale.
  Json read = s.call("knowledge_file_editor_read", Json{{"sessionRef", opened["sessionRef"]}});
  EXPECT_EQ(read["ok"]["document"]["bytes"], Json(bytes));
  EXPECT_EQ(read["ok"]["contentHash"], core::content_hash(canvas));

  // A duplicate id never reaches the runtime.
  const std::string twice = R"({"nodes":[{"id":"a","type":"t","x":0,"y":0,"width":1,"height":1}],)"
                            R"("edges":[{"id":"a","fromNode":"a","toNode":"a"}]})";
  Json refused = s.call("knowledge_file_editor_save",
                        Json{{"input",
                              {{"sessionRef", opened["sessionRef"]},
                               {"operationId", uuid()},
                               {"beforeHash", read["ok"]["contentHash"]},
                               {"bytes", std::vector<std::uint8_t>(twice.begin(), twice.end())}}}});
  EXPECT_EQ(refused.value("error", Json()), "read-only-document:duplicate-id");

  // A read-only session reads but never saves.
  Json viewer = open(s, id, "canvas", "read");
  // The writable session on the same canvas is still open; the refusal belongs to this session's
  // access, not to the document.
  Json denied =
      s.call("knowledge_file_editor_save", Json{{"input",
                                                 {{"sessionRef", viewer["sessionRef"]},
                                                  {"operationId", uuid()},
                                                  {"beforeHash", read["ok"]["contentHash"]},
                                                  {"bytes", bytes}}}});
  EXPECT_EQ(denied.value("error", Json()), "knowledge_file_editor_scope_denied");

  // Creation: the empty template, once, and the repeat answered the same.
  const Json create{{"input",
                     {{"recentId", s.recent_id},
                      {"relPath", "new.canvas"},
                      {"editorId", "canvas"},
                      {"operationId", uuid()}}}};
  Json created = s.call("knowledge_file_editor_create", create);
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  // The 97 bytes are the empty template with its indentation and final newline, the same text the
  // creation test further down spells out.
  EXPECT_EQ(read_text(vault() / "new.canvas").size(), 97u);
  EXPECT_EQ(s.call("knowledge_file_editor_create", create).value("ok", Json()), created["ok"]);
  // Same path, but a new operation id: this is another creation and not a retry, so the existing
  // file blocks it.
  Json exists = s.call("knowledge_file_editor_create", Json{{"input",
                                                             {{"recentId", s.recent_id},
                                                              {"relPath", "new.canvas"},
                                                              {"editorId", "canvas"},
                                                              {"operationId", uuid()}}}});
  EXPECT_NE(exists.value("error", std::string()).find("target-exists"), std::string::npos)
      << exists.dump();
  ASSERT_TRUE(s.driver->finish());
  // Still the text of the first save, so neither refused save reached the file.
  EXPECT_EQ(read_text(vault() / "board.canvas"), canvas);
}

TEST_F(FileEditorProgram, ProgramKilledAtEachDurablePointLosesNoEditAndDoublesNone) {
  // The steps stand on both sides of the write itself, so some kills leave the old workbook and
  // others the new one. Each gets a vault and data folder of its own.
  for (const char* step :
       {"issued", "intent-recorded", "entered", "written", "outcome-recorded", "settled"}) {
    SCOPED_TRACE(step);
    fresh_case(step);
    {
      // The inner scope ends this session before the next program starts on the same vault and
      // data folder.
      auto s = start(step);
      const std::string id = stable_id(s, "book.xlsx");
      Json opened = open(s, id, "sheet");
      Json saved =
          s.call("knowledge_file_editor_save", Json{{"input",
                                                     {{"sessionRef", opened["sessionRef"]},
                                                      {"operationId", uuid()},
                                                      {"beforeHash", opened["contentHash"]},
                                                      {"patches", edit_patches()}}}});
      // A null reply means the program ended without answering. An actual answer would mean that
      // the halt step was never reached and the case tested nothing.
      EXPECT_TRUE(saved.is_null()) << "the program should have stopped: " << saved.dump();
      auto status = s.driver->child().wait();
      ASSERT_TRUE(status);
    }
    // The next run settles what the killed one left, from the vault.
    auto s = start();
    // Nothing is asked of the new program here: it has to settle the leftovers by itself, and the
    // save below waits until it has.
    EXPECT_TRUE(testing::eventually([&] { return unfinished_operations() == 0; }, 30s));
    save_edit_unless_present(s);
    ASSERT_TRUE(s.driver->finish());
    // An edit applied twice would show in the sheet list as one more inserted sheet, and a lost
    // one as the old values.
    EXPECT_EQ(openpyxl_report(vault() / "book.xlsx"), "book,Added 701234 edited\n");
    expect_every_intent_decided();
    EXPECT_EQ(unfinished_operations(), 0u);
  }
}

TEST_F(FileEditorProgram, ACreationKilledOnceItsFileAppearedIsFinishedUnderItsOperationId) {
  // The canvas a creation without content writes.
  const std::string empty_canvas =
      "{\n  \"nodes\": [],\n  \"edges\": [],\n  \"ostrel\": {\n    \"extensionVersion\": 1,\n"
      "    \"revision\": 0\n  }\n}\n";
  // One id for the whole test: the request repeated after the kill has to be recognized as the
  // same creation.
  const std::string operation = uuid();
  std::string recent_id;
  const auto create = [&](const std::string& recent) {
    return Json{{"input",
                 {{"recentId", recent},
                  {"relPath", "fresh.canvas"},
                  {"editorId", "canvas"},
                  {"operationId", operation}}}};
  };
  // What a kill between the file's appearance and its identity leaves: the
  // intent recorded, the runtime's journal entered, and the new file in
  // place with the candidate's bytes but no identity of its own.
  {
    auto s = start("entered");
    // Kept outside the scope because the session ends with it, while the repeated request must
    // name the same vault.
    recent_id = s.recent_id;
    EXPECT_TRUE(s.call("knowledge_file_editor_create", create(recent_id)).is_null())
        << "the program should have stopped";
    ASSERT_TRUE(s.driver->child().wait());
  }
  // The halt at "entered" comes before the file is written, so the test puts it in place by hand
  // to reach the state described above.
  ASSERT_FALSE(fs::exists(vault() / "fresh.canvas"));
  std::ofstream(vault() / "fresh.canvas", std::ios::binary) << empty_canvas;

  auto s = start();
  // The vault must keep its id from one run to the next, or the repeated request would differ from
  // the one that was recorded.
  ASSERT_EQ(s.recent_id, recent_id);
  // A listing meanwhile hands the file an identity of its own.
  EXPECT_FALSE(stable_id(s, "fresh.canvas").empty());
  Json again = s.call("knowledge_file_editor_create", create(recent_id));
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  // The creation's operation id becomes the file's identity and replaces the one the listing has
  // just handed out; the listing below has to agree.
  EXPECT_EQ(again["ok"]["objectRef"]["stableId"], operation);
  EXPECT_EQ(again["ok"]["relPath"], "fresh.canvas");
  EXPECT_EQ(again["ok"]["hash"], core::content_hash(empty_canvas));
  EXPECT_EQ(stable_id(s, "fresh.canvas"), operation);
  // Answered the same every time, and nothing of it stays unfinished.
  EXPECT_EQ(s.call("knowledge_file_editor_create", create(recent_id)).value("ok", Json()),
            again["ok"]);
  EXPECT_TRUE(testing::eventually([&] { return unfinished_operations() == 0; }, 30s));
  ASSERT_TRUE(s.driver->finish());
  // The file put there by hand is adopted with its bytes unchanged, not written a second time with
  // something else added.
  EXPECT_EQ(read_text(vault() / "fresh.canvas"), empty_canvas);
  expect_every_intent_decided();
}

TEST_F(FileEditorProgram, RuntimeHostKilledAtEachJournalStepLosesNoEditAndDoublesNone) {
  for (const char* method : {"file-editor.issue", "file-editor.enter", "file-editor.settle"}) {
    // Before the journal is written the new host knows nothing of the step; afterwards it finds
    // the step already recorded. The repeated call must work either way, which makes six cases in
    // all.
    for (const char* point : {"before-persist", "after-persist"}) {
      SCOPED_TRACE(std::string(method) + " " + point);
      fresh_case(std::string(method) + "-" + point);
      auto s = start();
      const std::string id = stable_id(s, "book.xlsx");
      // The session is opened before the fault file is written, so the fault can only strike
      // during the save.
      Json opened = open(s, id, "sheet");
      std::ofstream(runtime_data() / "file-editor-fault.json")
          << Json{{"method", method}, {"point", point}}.dump();
      // The bridge starts a new host once and asks it again; the journal on
      // disk makes the repeated step answer as the first would have.
      Json saved =
          s.call("knowledge_file_editor_save", Json{{"input",
                                                     {{"sessionRef", opened["sessionRef"]},
                                                      {"operationId", uuid()},
                                                      {"beforeHash", opened["contentHash"]},
                                                      {"patches", edit_patches()}}}});
      // Unlike the test that kills the program, the program lives on here, so this same call has
      // to come back with a normal result.
      EXPECT_EQ(saved["ok"]["outcome"], "written") << saved.dump();
      // The file's absence shows that the fault was picked up. Without this check, a save in which
      // no host was killed would pass as well.
      EXPECT_FALSE(fs::exists(runtime_data() / "file-editor-fault.json"));
      ASSERT_TRUE(s.driver->finish());
      EXPECT_EQ(openpyxl_report(vault() / "book.xlsx"), "book,Added 701234 edited\n");
      expect_every_intent_decided();
      // Read once, without waiting: after a save that was answered and a normal finish, nothing
      // may be left for a later run to settle.
      EXPECT_EQ(unfinished_operations(), 0u);
    }
  }
}

}  // namespace
}  // namespace ostrel::desktop
