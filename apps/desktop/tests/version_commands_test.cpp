// The saved-version commands through the real program: `ostrel-desktop
// --headless`, one program run per command, fresh data and home folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "apps/desktop/tests/program_folders.hpp"
#include "apps/desktop/tests/program_runner.hpp"
#include "contexts/knowledge-base/vault_fs/hash.hpp"

namespace ostrel::desktop::testing {
namespace {

namespace fs = std::filesystem;

// Fixture for a vault with one text note and one spreadsheet. Since each run is a new program,
// whatever a later command sees must have been stored on disk by an earlier one; the test itself
// carries over only the ids.
class VersionCommands : public VaultFolders {
 protected:
  VersionCommands() : VaultFolders("version") {}
  // The base class goes first because it provides the vault folder. A fatal failure there returns
  // only from its own SetUp, so it has to be checked here before the files are written.
  void SetUp() override {
    VaultFolders::SetUp();
    if (HasFatalFailure()) return;
    std::ofstream(vault() / "note.md") << "v0";
    std::ofstream(vault() / "sheet.xlsx") << "PK";
    // The first line scripts the folder dialog's answer, so the pick command selects the vault
    // without anyone at a screen.
    auto picked = run({R"({"dialogAnswer":[")" + vault().string() + R"("]})",
                       call("pick", "knowledge_pick_vault")});
    rid_ = picked.replies["pick"]["ok"]["recentId"];
    auto listed = run({call("list", "knowledge_vault_list", {{"recentId", rid_}})});
    // Nodes without an object reference have no stable id and are skipped. The count below makes
    // sure both files were found; otherwise ids_[name] would quietly insert an empty id in a later
    // test.
    for (const auto& node : listed.replies["list"]["ok"]) {
      if (node["objectRef"].is_object()) ids_[node["name"]] = node["objectRef"]["stableId"];
    }
    ASSERT_EQ(ids_.size(), 2u);
  }
  // Every run gets the same root_, which is what lets versions saved in one run be listed in the
  // next.
  testing::HeadlessRun run(const std::vector<std::string>& lines) {
    return testing::run_headless(root_, lines);
  }
  // Runs a single command in its own program and returns its reply. Use run directly when events
  // matter or several commands must share one program.
  Json one(std::string_view command, const Json& args, std::string_view window = "main") {
    auto r = run({call("x", command, args, window)});
    return r.replies["x"];
  }
  // Takes args by value and adds the note's two ids to that copy, so the caller lists only what is
  // special to the command.
  Json note(Json args) {
    args["stableId"] = ids_["note.md"];
    args["recentId"] = rid_;
    return args;
  }

  std::string rid_;
  std::map<std::string, std::string> ids_;
};

// Follows one note through its history: three saves with checkpoints, a restore of the oldest
// version, then a pin. Each step takes its hash or version id from an earlier reply.
TEST_F(VersionCommands, SaveThreeTimesRestoreTheFirstAndPinIt) {
  // The hash forms a chain: every write must name the hash of the text it replaces. It starts as
  // the hash of "v0" from SetUp and then takes each write's afterHash, so after the loop it is the
  // hash of "v3".
  std::string hash = kb::content_hash(std::string_view("v0"));
  for (const std::string text : {"v1", "v2", "v3"}) {
    auto saved = one("knowledge_vault_write", note({{"text", text}, {"beforeHash", hash}}));
    ASSERT_EQ(saved["ok"]["outcome"], "written") << saved.dump();
    hash = saved["ok"]["afterHash"];
    auto checkpoint = one("knowledge_vault_checkpoint_version",
                          note({{"expectedHash", hash}, {"source", "manual"}}));
    ASSERT_EQ(checkpoint["ok"]["source"], "manual") << checkpoint.dump();
  }
  auto listed = one("knowledge_vault_list_versions", note({}));
  const Json& versions = listed["ok"]["versions"];
  // Three checkpoints give four versions, because the original "v0" is kept as a baseline that no
  // call here asked for. The list runs newest first, so the baseline is at index 3.
  ASSERT_EQ(versions.size(), 4u) << listed.dump();
  EXPECT_EQ(listed["ok"]["warning"], nullptr);
  const std::vector<std::string> sources{versions[0]["source"], versions[1]["source"],
                                         versions[2]["source"], versions[3]["source"]};
  EXPECT_EQ(sources, (std::vector<std::string>{"manual", "manual", "manual", "baseline"}));
  const Json first = versions[3];
  EXPECT_EQ(first["hash"], kb::content_hash(std::string_view("v0")));
  EXPECT_EQ(first["byteSize"], 2);
  EXPECT_EQ(first["pinned"], false);

  // Uses run instead of one because the events are checked as well as the reply. The hash is still
  // that of "v3", the text now in the file.
  auto restored = run({call("restore", "knowledge_vault_restore_version",
                            note({{"versionId", first["versionId"]}, {"beforeHash", hash}}))});
  const Json& answer = restored.replies["restore"]["ok"];
  ASSERT_EQ(answer["write"]["outcome"], "written") << restored.replies["restore"].dump();
  EXPECT_EQ(answer["content"]["text"], "v0");
  EXPECT_EQ(answer["historyWarning"], nullptr);
  EXPECT_EQ(read_file(vault() / "note.md"), "v0");
  // The UI hears of the restore as of a changed document.
  ASSERT_EQ(restored.events.size(), 1u);
  EXPECT_EQ(restored.events[0]["event"], "vault:changed");
  EXPECT_EQ(restored.events[0]["window"], "main");
  EXPECT_EQ(restored.events[0]["payload"], Json({{"changeKind", "modified"},
                                                 {"observedHash", answer["write"]["afterHash"]},
                                                 {"recentId", rid_},
                                                 {"relPath", "note.md"}}));

  auto pinned = one("knowledge_vault_pin_version",
                    note({{"versionId", first["versionId"]}, {"pinned", true}}));
  EXPECT_EQ(pinned["ok"], nullptr) << pinned.dump();
  auto bytes = one("knowledge_vault_read_version_bytes", note({{"versionId", first["versionId"]}}));
  // 118 and 48 are the character codes of "v" and "0". The pinned flag is read by a later program
  // run, so it must have been stored.
  EXPECT_EQ(bytes["ok"]["bytes"], Json({118, 48}));
  EXPECT_EQ(bytes["ok"]["version"]["pinned"], true);
  // Taken from the listing made before the restore: the newest version then was "v3", and it must
  // still be readable.
  auto text = one("knowledge_vault_read_version", note({{"versionId", versions[0]["versionId"]}}));
  EXPECT_EQ(text["ok"]["text"], "v3");

  // The current text equalled the newest version: no "auto", one "restore".
  auto after = one("knowledge_vault_list_versions", {{"stableId", ids_["note.md"]}});
  const Json& now = after["ok"]["versions"];
  ASSERT_EQ(now.size(), 5u) << after.dump();
  EXPECT_EQ(now[0]["source"], "restore");
  EXPECT_EQ(now[0]["hash"], first["hash"]);
  // The restore put a new entry in front, so the first version moved from index 3 to 4 and kept
  // its id.
  EXPECT_EQ(now[4]["versionId"], first["versionId"]);
  EXPECT_EQ(now[4]["pinned"], true);
  // The pin belongs to a version id, not to its content: entry 0 has the same hash as the pinned
  // baseline and still is not pinned.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(now[i]["pinned"], false);
  // On disk each document has a folder named by its stable id, holding one file per version id
  // with the plain content. A pin is a separate file beside it with ".pinned" added to the name.
  const auto dir = vault() / ".ostrel/versions" / ids_["note.md"];
  EXPECT_EQ(read_file(dir / now[0]["versionId"].get<std::string>()), "v0");
  EXPECT_TRUE(fs::exists(dir / (first["versionId"].get<std::string>() + ".pinned")));
}

// Sends all the calls in one program run, each under an id that names its case. The verifier
// webview is added first because one call is made from it.
TEST_F(VersionCommands, RefusalsAndArgumentErrors) {
  const std::string id = ids_["note.md"];
  auto replies =
      run({
              R"({"addWebview":"verifier"})",
              call("other", "knowledge_vault_list_versions", note({}), "verifier"),
              call("no-pinned", "knowledge_vault_pin_version", note({{"versionId", "x"}})),
              call("text-pinned", "knowledge_vault_pin_version",
                   note({{"versionId", "x"}, {"pinned", "yes"}})),
              call("weekly", "knowledge_vault_checkpoint_version",
                   note({{"expectedHash", "h"}, {"source", "weekly"}})),
              call("stale", "knowledge_vault_checkpoint_version",
                   note({{"expectedHash", "sha256:00"}, {"source", {{"external", nullptr}}}})),
              call("tagged", "knowledge_vault_checkpoint_version",
                   note({{"expectedHash", kb::content_hash(std::string_view("v0"))},
                         {"source", {{"external", nullptr}}}})),
              call("handle", "knowledge_vault_read_version",
                   note({{"versionId", "../../note.md"}})),
              call("managed", "knowledge_vault_restore_version",
                   {{"stableId", ids_["sheet.xlsx"]}, {"versionId", "x"}, {"beforeHash", "h"}}),
              call("wrong-vault", "knowledge_vault_list_versions",
                   {{"stableId", id}, {"recentId", "rv-0000"}}),
          })
          .replies;
  // The arguments of this call are complete, so only the window it came from can be the reason.
  EXPECT_EQ(replies["other"]["error"], "unauthorized");
  EXPECT_TRUE(replies["no-pinned"]["error"].get<std::string>().find(
                  "missing required key pinned") != std::string::npos);
  // Version "x" does not exist, yet the complaint is about the argument: arguments are decoded
  // before the version is looked up. Such errors are plain text, while the store's own errors
  // carry a code and a message.
  EXPECT_TRUE(
      replies["text-pinned"]["error"].get<std::string>().starts_with("invalid args `pinned`"));
  EXPECT_TRUE(replies["weekly"]["error"].get<std::string>().starts_with("invalid args `source`"));
  EXPECT_EQ(
      store_error(replies["stale"]),
      Json({{"code", "write-failed"},
            {"message", "document changed since the saved baseline; refresh before checkpoint"}}));
  // Differs from the stale call only in naming the note's real hash. The source sent as an object
  // with a null value comes back as the plain name "external".
  EXPECT_EQ(replies["tagged"]["ok"]["source"], "external") << replies["tagged"].dump();
  EXPECT_EQ(store_error(replies["handle"]),
            Json({{"code", "config-corrupt"}, {"message", "invalid version handle"}}));
  // The version id and hash are dummies too, but the answer is about the file's kind, so that
  // check comes before either is judged.
  EXPECT_EQ(store_error(replies["managed"]),
            Json({{"code", "permission-denied"},
                  {"message", "this file requires its managed editor save authority"}}));
  // The stable id is real and only the vault id is unknown, so a given recentId must be honoured
  // and not ignored in favour of the stable id.
  EXPECT_EQ(store_error(replies["wrong-vault"])["code"], "vault-not-found");
  // Neither the refusal nor anything else in the run may leave a history folder for the
  // spreadsheet.
  EXPECT_FALSE(fs::exists(vault() / ".ostrel/versions" / ids_["sheet.xlsx"]));
}

// Takes a revision draft from absent to stored, then checks that refused calls leave the stored
// file as it was.
TEST_F(VersionCommands, RevisionDraftsThroughTheProgram) {
  // The anchor describes an insertion: it is empty at position 2 of the baseline and covers 2 to 5
  // in the draft. The end is 5 because positions count UTF-16 units: "v0" takes two, the space one
  // and the emoji two.
  const Json snapshot = {
      {"version", 1},
      {"mode", "suggest"},
      {"baseline", "v0"},
      {"draft", "v0 😀"},
      {"baseHash", kb::content_hash(std::string_view("v0"))},
      {"revisionAnchors",
       Json::array({{{"id", "a"}, {"baseFrom", 2}, {"baseTo", 2}, {"from", 2}, {"to", 5}}})}};
  const Json ids = {{"recentId", rid_}, {"stableId", ids_["note.md"]}};
  // A document without a draft is not an error; the read succeeds with null.
  auto none = one("knowledge_vault_read_revision_draft", ids);
  EXPECT_EQ(none["ok"], nullptr) << none.dump();
  Json args = ids;
  args["snapshot"] = snapshot;
  // A null token says that the writer expects no draft to exist yet, which holds for this first
  // write.
  args["expectedToken"] = nullptr;
  auto written = one("knowledge_vault_write_revision_draft", args);
  ASSERT_TRUE(written["ok"].is_object()) << written.dump();
  const std::string token = written["ok"]["token"];
  const auto file = vault() / ".ostrel/editor/revisions/by-id" / (ids_["note.md"] + ".json");
  // The token is the hash of the draft file's bytes, so any change to the file gives a different
  // token.
  EXPECT_EQ(token, kb::content_hash(read_file(file)));
  EXPECT_EQ(written["ok"]["state"], snapshot);
  auto read = one("knowledge_vault_read_revision_draft", ids);
  EXPECT_EQ(read["ok"]["token"], token);

  auto replies =
      run({
              R"({"addWebview":"verifier"})",
              call("other", "knowledge_vault_read_revision_draft", ids, "verifier"),
              call("missing", "knowledge_vault_read_revision_draft", {{"recentId", rid_}},
                   "verifier"),
              call("again", "knowledge_vault_write_revision_draft",
                   {{"recentId", rid_}, {"stableId", ids_["note.md"]}, {"snapshot", snapshot}}),
              call("bad", "knowledge_vault_write_revision_draft",
                   {{"recentId", rid_},
                    {"stableId", ids_["note.md"]},
                    {"snapshot", {{"version", 1}, {"mode", "live"}}}}),
          })
          .replies;
  EXPECT_EQ(replies["other"]["error"], "unauthorized");
  // This call also comes from the verifier window, yet it reports the missing key and not
  // "unauthorized": arguments are decoded before the window is checked.
  EXPECT_TRUE(replies["missing"]["error"].get<std::string>().find(
                  "missing required key stableId") != std::string::npos);
  // The second write sends no token although a draft now exists, so it conflicts, even with an
  // identical snapshot.
  EXPECT_EQ(store_error(replies["again"]),
            Json({{"code", "identity-conflict"},
                  {"message", "其他标签已更新修订草稿，请重新打开文档。"}}));
  EXPECT_TRUE(replies["bad"]["error"].get<std::string>().starts_with("invalid args `snapshot`"));
  // The file still hashes to the first token, so neither refused write touched it.
  EXPECT_EQ(kb::content_hash(read_file(file)), token);
}

}  // namespace
}  // namespace ostrel::desktop::testing
