// The table-layout and editor-catalog commands through the real program:
// `ostrel-desktop --headless`, one invocation per line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "apps/desktop/tests/program_folders.hpp"
#include "apps/desktop/tests/program_runner.hpp"

namespace ostrel::desktop::testing {
namespace {

namespace fs = std::filesystem;

// Fills a small vault with one file for each behaviour the catalog has to show, before the test
// picks it.
class EditorCommands : public VaultFolders {
 protected:
  EditorCommands() : VaultFolders("editor") {}
  void SetUp() override {
    VaultFolders::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so it has to be checked here
    // before files are written under a root that may not be ready.
    if (HasFatalFailure()) return;
    fs::create_directories(root_ / "vault/sub");
    // The first tag is plain text and the second stands in a code span; the catalog below must
    // list only the first. The lines between the dashes are the frontmatter it must return.
    std::ofstream(root_ / "vault/note.md") << "---\ntitle: T\n---\n| a |\n#tag `#code`\n";
    std::ofstream(root_ / "vault/sub/B.md") << "#other";
    std::ofstream(root_ / "vault/paper.pdf") << "%PDF-1.4";
  }

  // Holds one JSON file for each document, named by its stableId, so a layout does not hang on the
  // document's path.
  fs::path layout_dir() { return root_ / "vault/.ostrel/editor/table-layout/by-id"; }
};

// Goes from reading a document, to refused layout requests, to a saved layout and its read-back,
// and last to the catalog. The stableId from the first read is used throughout.
TEST_F(EditorCommands, LayoutsAndCatalogEndToEnd) {
  const std::string rid = pick_vault(root_ / "vault");
  auto read = run_together(
      {call("read", "knowledge_editor_read_path", {{"recentId", rid}, {"relPath", "note.md"}}),
       call("gone", "knowledge_editor_read_path", {{"recentId", rid}, {"relPath", "nope.md"}})});
  ASSERT_TRUE(read["read"].contains("ok")) << read["read"].dump();
  const std::string id = read["read"]["ok"]["objectRef"]["stableId"];
  EXPECT_EQ(read["read"]["ok"]["relPath"], "note.md");
  EXPECT_EQ(store_error(read["gone"])["code"], "not-found");

  // Written with whole numbers, b before a, and a null member on purpose, so that the read-back
  // below can show what the store makes of them.
  const Json snapshot = {{"version", 1},
                         {"tables",
                          {{{"tableKey", "t1"},
                            {"columnWidths", {{"b", 100}, {"a", 200}}},
                            {"columnWraps", nullptr},
                            {"rowHeights", Json::object()}}}}};
  // A full request for reading a layout, but one without its snapshot when sent to the write
  // command, as "other-missing" does.
  const Json args = {{"recentId", rid}, {"stableId", id}};
  auto layouts = run_together({
      call("none", "knowledge_vault_read_table_layout", args),
      R"({"addWebview":"other"})",
      call("other", "knowledge_vault_write_table_layout",
           {{"recentId", rid}, {"stableId", id}, {"snapshot", snapshot}}, "other"),
      call("other-missing", "knowledge_vault_write_table_layout", args, "other"),
      call("extra", "knowledge_vault_write_table_layout",
           {{"recentId", rid},
            {"stableId", id},
            {"snapshot", {{"version", 1}, {"tables", Json::array()}, {"notePath", "x"}}}}),
      call("mode", "knowledge_vault_write_table_layout",
           {{"recentId", rid},
            {"stableId", id},
            {"snapshot",
             {{"version", 1},
              {"tables",
               {{{"tableKey", "t"},
                 {"columnWidths", Json::object()},
                 {"columnOverflowModes", {{"a", "clip"}}}}}}}}}),
      call("v2", "knowledge_vault_write_table_layout",
           {{"recentId", rid},
            {"stableId", id},
            {"snapshot", {{"version", 2}, {"tables", Json::array()}}}}),
      call("bad-id", "knowledge_vault_read_table_layout", {{"recentId", rid}, {"stableId", "x"}}),
      call("no-vault", "knowledge_vault_read_table_layout",
           {{"recentId", "nope"}, {"stableId", id}}),
  });
  // A document with no saved layout reads as null, not as an error.
  EXPECT_EQ(layouts["none"]["ok"], Json());
  EXPECT_TRUE(layouts["none"].contains("ok"));
  EXPECT_EQ(layouts["other"]["error"], "unauthorized");
  // The other window gets a different answer when the snapshot is missing, so the arguments are
  // read before the window is checked.
  EXPECT_NE(layouts["other-missing"]["error"], "unauthorized");
  // An unknown member in the snapshot is refused, unlike in the create record, where unknown
  // members are passed over.
  EXPECT_NE(layouts["extra"]["error"].get<std::string>().find("invalid args `snapshot`"),
            std::string::npos);
  EXPECT_NE(layouts["mode"]["error"].get<std::string>().find("invalid args `snapshot`"),
            std::string::npos);
  // Version 2 has the right shape and passes as an argument; the store is what turns it down, with
  // a code of its own.
  EXPECT_EQ(store_error(layouts["v2"]),
            Json({{"code", "config-corrupt"}, {"message", "invalid editor table layout"}}));
  EXPECT_EQ(store_error(layouts["bad-id"]),
            Json({{"code", "not-found"}, {"message", "unknown document identity"}}));
  EXPECT_EQ(store_error(layouts["no-vault"])["code"], "vault-not-found");
  // Neither the read nor the refused writes may leave so much as the directory behind.
  EXPECT_FALSE(fs::exists(layout_dir()));

  // Async commands of one run may finish in any order: read back in a run of its own.
  auto written =
      run_together({call("write", "knowledge_vault_write_table_layout",
                         {{"recentId", rid}, {"stableId", id}, {"snapshot", snapshot}})});
  EXPECT_TRUE(written["write"].contains("ok")) << written["write"].dump();
  EXPECT_EQ(written["write"]["ok"], Json());
  // The widths come back as 200.0 and 100.0, sorted by key, and the null columnWraps is gone. The
  // text is compared because Json equality would take 200 and 200.0 as the same.
  const Json back =
      run_together({call("back", "knowledge_vault_read_table_layout", args)})["back"]["ok"];
  EXPECT_EQ(
      back.dump(),
      R"({"tables":[{"columnWidths":{"a":200.0,"b":100.0},"rowHeights":{},"tableKey":"t1"}],"version":1})");
  EXPECT_TRUE(fs::exists(layout_dir() / (id + ".json")));

  auto catalog = run_together({
      call("plain", "knowledge_editor_catalog", {{"recentId", rid}}),
      call("nulls", "knowledge_editor_catalog",
           {{"recentId", rid}, {"mdOnly", nullptr}, {"includeReading", nullptr}}),
      call("false", "knowledge_editor_catalog",
           {{"recentId", rid}, {"mdOnly", false}, {"includeReading", false}}),
      call("reading", "knowledge_editor_catalog", {{"recentId", rid}, {"includeReading", true}}),
      call("relations", "knowledge_editor_relation_documents", {{"recentId", rid}}),
      call("targets", "knowledge_editor_observe_targets",
           {{"recentId", rid}, {"paths", {"paper.pdf", "missing.md", "sub/B.md"}}}),
      call("bad-target", "knowledge_editor_observe_targets",
           {{"recentId", rid}, {"paths", {"note.txt"}}}),
      R"({"addWebview":"other"})",
      call("outsider", "knowledge_editor_catalog", {{"recentId", rid}}, "other"),
  });
  const Json plain = catalog["plain"]["ok"];
  // Leaving the two options out, sending null and sending false must all mean the same.
  EXPECT_EQ(plain, catalog["nulls"]["ok"]);
  EXPECT_EQ(plain, catalog["false"]["ok"]);
  // The frontmatter comes without its dashes but with its last newline, and is null for a file
  // that has none. The PDF is not counted among the scanned documents.
  EXPECT_EQ(plain, Json::parse(R"({"documents":[
      {"relPath":"note.md","name":"note.md","frontmatter":"title: T\n","inlineTags":["tag"]},
      {"relPath":"sub/B.md","name":"B.md","frontmatter":null,"inlineTags":["other"]}],
      "scannedDocuments":2,"unreadableDocuments":0,"truncated":false})"));
  // With includeReading the PDF joins the two notes, and it takes its place by path between them
  // and not at the end.
  ASSERT_EQ(catalog["reading"]["ok"]["documents"].size(), 3u);
  EXPECT_EQ(catalog["reading"]["ok"]["documents"][1]["relPath"], "paper.pdf");
  const Json relations = catalog["relations"]["ok"];
  ASSERT_EQ(relations["documents"].size(), 2u);
  // The relation list gives the note the same identity as the first read did.
  EXPECT_EQ(relations["documents"][0]["objectRef"]["stableId"], id);
  EXPECT_EQ(relations["complete"], true);
  const Json targets = catalog["targets"]["ok"];
  // Three paths were asked for. The missing one is left out without an error, and the others keep
  // the order of the request.
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0]["relPath"], "paper.pdf");
  EXPECT_EQ(targets[1]["relPath"], "sub/B.md");
  // An unsupported kind of file fails the whole request, where a missing document was merely
  // skipped.
  EXPECT_EQ(
      store_error(catalog["bad-target"]),
      Json({{"code", "read-failed"}, {"message", "unsupported relation target or batch budget"}}));
  EXPECT_EQ(catalog["outsider"]["error"], "unauthorized");
}

}  // namespace
}  // namespace ostrel::desktop::testing
