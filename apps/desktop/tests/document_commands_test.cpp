// The document-tree, trash and navigation-order commands through the real
// program: `ostrel-desktop --headless`, one invocation per line.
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

// Gives the tests below their own named set of folders through VaultFolders. Each test that needs
// a real vault picks it first, and the recentId it gets back goes into the commands that follow.
class StructureCommands : public VaultFolders {
 protected:
  StructureCommands() : VaultFolders("structure") {}
};

// Follows one document and its folder through every structural change. The work is split into two
// batches because the stableId made by the first has to be written into the commands of the
// second.
TEST_F(StructureCommands, CreateRenameMoveDuplicateAndRemoveThroughTheProgram) {
  const std::string rid = pick_vault(vault());
  // The folder must be made before the document that goes inside it. The array form gives the
  // fields by position: recentId, relPath, text, exclusive, then three optional ones, here null.
  // Leaving out even one of those nulls, as "six" does, is refused, while the object form may omit
  // them altogether.
  auto made = run_each({
      call("folder", "knowledge_vault_create_folder",
           {{"command", {{"recentId", rid}, {"parentPath", nullptr}, {"name", "docs"}}}}),
      call(
          "create", "knowledge_vault_create",
          {{"command", Json::array({rid, "docs/a.md", "alpha", true, nullptr, nullptr, nullptr})}}),
      call("six", "knowledge_vault_create",
           {{"command", Json::array({rid, "docs/b.md", "beta", true, nullptr, nullptr})}}),
      call("managed", "knowledge_vault_create",
           {{"command",
             {{"recentId", rid}, {"relPath", "t.XLSX"}, {"text", "x"}, {"exclusive", false}}}}),
      call("no-exclusive", "knowledge_vault_create",
           {{"command", {{"recentId", rid}, {"relPath", "c.md"}, {"text", "x"}}}}),
  });
  EXPECT_EQ(made["folder"]["ok"], Json({{"outcome", "created"}, {"relPath", "docs"}}));
  // Stops here on a failed create, since the id read next feeds nearly the whole second batch.
  ASSERT_TRUE(made["create"].contains("ok")) << made["create"].dump();
  const std::string id = made["create"]["ok"]["objectRef"]["stableId"];
  EXPECT_NE(made["six"]["error"].get<std::string>().find("invalid length 6"), std::string::npos);
  // The upper-case extension in t.XLSX still counts as a managed file, and such a file may not be
  // created with exclusive false.
  EXPECT_EQ(store_error(made["managed"]),
            Json({{"code", "permission-denied"},
                  {"message", "managed files require exclusive creation"}}));
  EXPECT_NE(made["no-exclusive"]["error"].get<std::string>().find("missing field `exclusive`"),
            std::string::npos);
  // The refusal has to come before anything is written, so no file may be left behind.
  EXPECT_FALSE(fs::exists(vault() / "t.XLSX"));

  // The order matters, as each step works on the paths left by the last. The document goes from
  // docs/a.md to docs/b.md, to notes/b.md when its folder is renamed, then to b.md at the top of
  // the vault. Both copies are made next, and then the original document and the copied folder are
  // removed. The notes folder itself stays.
  auto changed = run_each({
      call("rename", "knowledge_vault_rename",
           {{"command",
             {{"stableId", id}, {"recentId", rid}, {"relPath", "docs"}, {"newName", "b.md"}}}}),
      call("rename-folder", "knowledge_vault_rename",
           {{"command",
             {{"stableId", nullptr},
              {"recentId", rid},
              {"relPath", "docs"},
              {"newName", "notes"}}}}),
      call("neither", "knowledge_vault_rename",
           {{"command", {{"recentId", rid}, {"newName", "x"}}}}),
      call("array", "knowledge_vault_move", {{"command", Json::array({id, rid, nullptr})}}),
      call("move", "knowledge_vault_move", {{"command", {{"stableId", id}}}}),
      call("taken", "knowledge_vault_move",
           {{"command", {{"recentId", rid}, {"relPath", "notes"}, {"destinationPath", ""}}}}),
      call("dup", "knowledge_vault_duplicate", {{"command", {{"stableId", id}}}}),
      call("dup-folder", "knowledge_vault_duplicate",
           {{"command", {{"recentId", rid}, {"relPath", "notes"}}}}),
      call("remove", "knowledge_vault_remove",
           {{"command", {{"stableId", id}, {"recentId", rid}}}}),
      call("remove-folder", "knowledge_vault_remove",
           {{"command", {{"recentId", rid}, {"relPath", "notes（副本）"}}}}),
      R"({"addWebview":"verifier"})",
      call("other", "knowledge_vault_remove", {{"command", {{"stableId", id}}}}, "verifier"),
  });
  // The request carries both the stableId and the path of the docs folder. The identity wins: the
  // document is renamed inside docs, and the folder keeps its name until the next command.
  EXPECT_EQ(changed["rename"]["ok"]["relPath"], "docs/b.md");
  EXPECT_EQ(changed["rename"]["ok"]["objectRef"]["stableId"], id);
  // With a null stableId the same command takes relPath as its target and renames the folder. A
  // folder has no identity of its own, hence the null objectRef.
  EXPECT_EQ(changed["rename-folder"]["ok"], Json({{"outcome", "renamed"},
                                                  {"objectRef", nullptr},
                                                  {"previousRelPath", "docs"},
                                                  {"relPath", "notes"}}));
  EXPECT_EQ(changed["neither"]["error"],
            "invalid args `command` for command `knowledge_vault_rename`: data did not match any "
            "variant of untagged enum VaultRenameCommand");
  // The create commands take a record as an array, but this one does not, even with plausible
  // values in it. Only the type name is looked for in the message.
  EXPECT_NE(changed["array"]["error"].get<std::string>().find("VaultMoveCommand"),
            std::string::npos);
  // The id still finds the document after its folder was renamed under it. With no destinationPath
  // given, the move ends at the top of the vault.
  EXPECT_EQ(changed["move"]["ok"]["relPath"], "b.md");
  // The notes folder already stands where it is told to go. That is reported as a taken target,
  // not as a move that changed nothing, and the path names the entry in the way.
  EXPECT_EQ(
      store_error(changed["taken"]),
      Json({{"code", "target-exists"}, {"message", "target already exists"}, {"path", "notes"}}));
  // The copy mark goes before the extension of a document, but at the end of a folder name.
  EXPECT_EQ(changed["dup"]["ok"]["relPath"], "b（副本）.md");
  // A copy is a document in its own right, so it must not share the identity of its source;
  // otherwise a later command by stableId could not tell the two apart.
  EXPECT_NE(changed["dup"]["ok"]["objectRef"]["stableId"], id);
  EXPECT_EQ(changed["dup-folder"]["ok"]["relPath"], "notes（副本）");
  EXPECT_EQ(changed["remove"]["ok"]["outcome"], "trashed");
  EXPECT_EQ(changed["remove-folder"]["ok"]["objectRef"], nullptr);
  // By now the document is already in the trash, yet the reply speaks only of the window that
  // asked.
  EXPECT_EQ(changed["other"]["error"], "unauthorized");
  EXPECT_FALSE(fs::exists(vault() / "b.md"));
  // The copy keeps its text after the source is removed.
  EXPECT_EQ(read_file(vault() / "b（副本）.md"), "alpha");
}

// The record refusals word for word: each field in declaration order, the
// array form's length before its elements, unknown members passed over.
TEST_F(StructureCommands, CommandRecordsAreRefusedInDeclarationOrder) {
  // One malformed or acceptable record and the reply it should draw. Create and create-folder name
  // the exact field fault, while rename, move, duplicate and remove try several shapes and give
  // one general message when none fits, whichever field was wrong.
  struct Case {
    const char* id;
    const char* command;
    Json record;
    const char* error;  // after the "invalid args" prefix; "" when the record was accepted
  };
  const Json none = nullptr;
  // Several records carry two faults to show which is reported. "short-bad" has 2 elements, the
  // second of a wrong type, and the length is named. "array-bad" has all 7, so the check gets as
  // far as "yes" in the fourth place. In "missing-first" the absent recentId hides the bad text,
  // while in "bad-before-missing" the bad relPath comes ahead of the absent text. In
  // "declared-order" exclusive is named, not sourceRevision, though both are wrong.
  const std::vector<Case> cases = {
      {"float", "knowledge_vault_create", 3.5,
       "invalid type: floating-point number, expected struct VaultCreateCommand"},
      {"text", "knowledge_vault_create", "x",
       "invalid type: string, expected struct VaultCreateCommand"},
      {"null", "knowledge_vault_create", none,
       "invalid type: null, expected struct VaultCreateCommand"},
      {"long", "knowledge_vault_create",
       Json::array({"r", "a.md", "t", true, none, none, none, "x"}),
       "invalid length 8, expected struct VaultCreateCommand with 7 elements"},
      {"short-bad", "knowledge_vault_create", Json::array({"r", 1}),
       "invalid length 2, expected struct VaultCreateCommand with 7 elements"},
      {"array-bad", "knowledge_vault_create",
       Json::array({"r", "a.md", "t", "yes", none, none, none}),
       "invalid type: string, expected a boolean"},
      {"missing-first", "knowledge_vault_create", {{"text", 1}}, "missing field `recentId`"},
      {"bad-before-missing",
       "knowledge_vault_create",
       {{"recentId", "r"}, {"relPath", Json::array()}},
       "invalid type: array, expected a string"},
      {"declared-order",
       "knowledge_vault_create",
       {{"exclusive", 1.5},
        {"recentId", "r"},
        {"relPath", "p"},
        {"text", "t"},
        {"sourceRevision", Json::object()}},
       "invalid type: floating-point number, expected a boolean"},
      {"optional-bad",
       "knowledge_vault_create",
       {{"recentId", "r"},
        {"relPath", "p"},
        {"text", "t"},
        {"exclusive", true},
        {"sourceRevision", Json::object()}},
       "invalid type: object, expected a string"},
      {"unknown-passed",
       "knowledge_vault_create",
       {{"recentId", "r"},
        {"relPath", "p"},
        {"text", "t"},
        {"exclusive", true},
        {"objectType", 7},
        {"aaa", 1}},
       "invalid type: integer, expected a string"},
      {"accepted",
       "knowledge_vault_create",
       {{"recentId", "no-such-vault"},
        {"relPath", "p.md"},
        {"text", "t"},
        {"exclusive", true},
        {"initialStableId", none},
        {"zzz", 1}},
       ""},
      {"folder-short", "knowledge_vault_create_folder", Json::array({"r", none}),
       "invalid length 2, expected struct VaultCreateFolderCommand with 3 elements"},
      {"folder-missing",
       "knowledge_vault_create_folder",
       {{"name", 5}},
       "missing field `recentId`"},
      {"folder-parent",
       "knowledge_vault_create_folder",
       {{"recentId", "r"}, {"parentPath", 3}},
       "invalid type: integer, expected a string"},
      {"folder-name",
       "knowledge_vault_create_folder",
       {{"recentId", "r"}, {"name", none}},
       "invalid type: null, expected a string"},
      {"folder-accepted", "knowledge_vault_create_folder",
       Json::array({"no-such-vault", none, "n"}), ""},
      {"rename-array", "knowledge_vault_rename", Json::array({"s", "r", "x"}),
       "data did not match any variant of untagged enum VaultRenameCommand"},
      {"rename-name",
       "knowledge_vault_rename",
       {{"stableId", "s"}, {"newName", 3}},
       "data did not match any variant of untagged enum VaultRenameCommand"},
      {"move-recent",
       "knowledge_vault_move",
       {{"stableId", "s"}, {"recentId", 5}},
       "data did not match any variant of untagged enum VaultMoveCommand"},
      {"duplicate-text", "knowledge_vault_duplicate", "s",
       "data did not match any variant of untagged enum VaultDuplicateCommand"},
      {"remove-folder-shape",
       "knowledge_vault_remove",
       {{"stableId", none}, {"recentId", "no-such-vault"}, {"relPath", "x"}},
       ""},
      {"remove-folder",
       "knowledge_vault_remove",
       {{"recentId", "no-such-vault"}, {"relPath", "x"}},
       ""},
  };
  std::vector<std::string> lines;
  // The id is also the key under which the reply is looked up below, so a new case needs an id no
  // other case uses.
  for (const auto& c : cases) lines.push_back(call(c.id, c.command, {{"command", c.record}}));
  // The cases do not build on each other, so they can all go in one run, whatever order the
  // replies come in.
  auto replies = run_together(lines);
  for (const auto& c : cases) {
    const Json& reply = replies[c.id];
    // Even an accepted record must end in an error, because no vault is picked in this test and
    // the accepted cases name one that does not exist.
    ASSERT_TRUE(reply.contains("error")) << c.id << ": " << reply.dump();
    const std::string prefix =
        "invalid args `command` for command `" + std::string(c.command) + "`: ";
    // For an accepted record it is enough that the failure is not about the arguments: the record
    // was read and the command failed later. The other cases must match the whole message.
    if (*c.error == '\0') {
      EXPECT_FALSE(reply["error"].get<std::string>().starts_with("invalid args")) << c.id;
    } else {
      EXPECT_EQ(reply["error"], prefix + c.error) << c.id;
    }
  }
  // A null identity reads as the folder shape.
  EXPECT_EQ(replies["remove-folder-shape"]["error"], replies["remove-folder"]["error"]);
}

// Three batches, each needing ids from the one before: the stableId comes from the create, and the
// trash ids come from the removals.
TEST_F(StructureCommands, TrashCommandsListPreviewRestorePurgeAndReconcile) {
  const std::string rid = pick_vault(vault());
  fs::create_directories(vault() / "full");
  // The folder needs something in it, or the purge without force further down would have no reason
  // to refuse. The temporary stream closes at the end of the statement, so the file is complete
  // before the program runs.
  std::ofstream(vault() / "full/x.md") << "x";
  auto made = run_each(
      {call("create", "knowledge_vault_create",
            {{"command",
              {{"recentId", rid}, {"relPath", "n.md"}, {"text", "hi"}, {"exclusive", true}}}}),
       call("empty", "knowledge_vault_list_trash", {{"recentId", rid}})});
  // A vault with nothing removed lists an empty array, not null or an error.
  EXPECT_EQ(made["empty"]["ok"], Json::array());
  const std::string id = made["create"]["ok"]["objectRef"]["stableId"];
  // The document is removed by its identity alone, the folder by vault and path, as it has no
  // identity to go by.
  auto removed = run_each({call("doc", "knowledge_vault_remove", {{"command", {{"stableId", id}}}}),
                           call("folder", "knowledge_vault_remove",
                                {{"command", {{"recentId", rid}, {"relPath", "full"}}}})});
  // From here on an entry is addressed by its trashId, not by the path it used to have.
  const std::string doc = removed["doc"]["ok"]["trashId"];
  const std::string folder = removed["folder"]["ok"]["trashId"];
  // The order carries the test. The list has to see both entries before one is restored and the
  // other purged, the refused purges must leave the folder for the forced one, and the read works
  // only once the document is back.
  auto trash = run_each({
      call("list", "knowledge_vault_list_trash", {{"recentId", rid}}),
      call("preview", "knowledge_vault_read_trash", {{"recentId", rid}, {"trashId", doc}}),
      call("escape", "knowledge_vault_purge",
           {{"recentId", rid}, {"trashId", ".."}, {"force", true}}),
      call("no-force", "knowledge_vault_purge", {{"recentId", rid}, {"trashId", folder}}),
      call("not-empty", "knowledge_vault_purge",
           {{"recentId", rid}, {"trashId", folder}, {"force", false}}),
      call("restore", "knowledge_vault_restore", {{"recentId", rid}, {"trashId", doc}}),
      call("again", "knowledge_vault_restore", {{"recentId", rid}, {"trashId", doc}}),
      call("purge", "knowledge_vault_purge",
           {{"recentId", rid}, {"trashId", folder}, {"force", true}}),
      call("reconcile", "knowledge_vault_reconcile", {{"recentId", rid}}),
      call("read", "knowledge_vault_read", {{"stableId", id}, {"recentId", rid}}),
      R"({"addWebview":"verifier"})",
      call("other", "knowledge_vault_list_trash", {{"recentId", rid}}, "verifier"),
  });
  ASSERT_EQ(trash["list"]["ok"].size(), 2u);
  // Pins the number of members in a listed entry, so a field added or dropped shows up here.
  EXPECT_EQ(trash["list"]["ok"][0].size(), 5u);
  // The preview gives the content as byte values: 104 and 105 are "h" and "i".
  EXPECT_EQ(trash["preview"]["ok"]["bytes"], Json::array({104, 105}));
  // A trashId is looked up as an entry, not followed as a path, so ".." gets the answer for an
  // unknown entry even with force set.
  EXPECT_EQ(store_error(trash["escape"])["message"], "the trash entry is not there");
  // Force has no default. Leaving it out is an error that names the field, unlike sending false,
  // which reaches the folder and is refused for its content.
  EXPECT_NE(trash["no-force"]["error"].get<std::string>().find("force"), std::string::npos);
  // The path in the error is where the folder stood in the vault, not its trashId.
  EXPECT_EQ(store_error(trash["not-empty"]),
            Json({{"code", "not-empty"},
                  {"message",
                   "permanently deleting a non-empty directory requires explicit confirmation"},
                  {"path", "full"}}));
  EXPECT_EQ(trash["restore"]["ok"], Json({{"outcome", "restored"}, {"relPath", "n.md"}}));
  // The first restore used up the entry, so the same trashId cannot serve twice.
  EXPECT_EQ(store_error(trash["again"])["message"], "the trash entry cannot be put back");
  EXPECT_EQ(trash["purge"]["ok"], Json({{"outcome", "purged"}, {"trashId", folder}}));
  // Both counts are zero because the restore and the purge left nothing over for it to clear.
  EXPECT_EQ(trash["reconcile"]["ok"],
            Json({{"outcome", "reconciled"}, {"removedTemps", 0}, {"removedEntries", 0}}));
  // The stableId from the create still opens the document after its trip through the trash.
  EXPECT_EQ(trash["read"]["ok"]["text"], "hi");
  EXPECT_EQ(trash["other"]["error"], "unauthorized");
  EXPECT_TRUE(fs::exists(vault() / ".ostrel/objectref-registry.json"));
}

// A write must name the revision it was based on. The first batch obtains a current revision, and
// the second tries an outdated one beside the current one.
TEST_F(StructureCommands, NavigationOrderCommandsCheckTheRevision) {
  const std::string rid = pick_vault(vault());
  // The names in a written order must exist in the folder, so both files are made before the first
  // write.
  std::ofstream(vault() / "a.md") << "a";
  std::ofstream(vault() / "b.md") << "b";
  auto first = run_each({call("read", "knowledge_vault_read_navigation_order", {{"recentId", rid}}),
                         call("write", "knowledge_vault_write_navigation_order",
                              {{"recentId", rid},
                               {"folder", ""},
                               {"children", {"b.md", "a.md"}},
                               {"expectedRevision", ""}})});
  EXPECT_EQ(first["read"]["ok"],
            Json({{"version", 1}, {"revision", ""}, {"folders", Json::object()}}));
  const std::string revision = first["write"]["ok"]["revision"];
  EXPECT_EQ(revision.size(), 36u);
  // "stale" repeats the revision from before the first write. "gone" and "missing" send the
  // current one, so that only their own fault can be what refuses them.
  auto next = run_each({
      call("stale", "knowledge_vault_write_navigation_order",
           {{"recentId", rid}, {"folder", ""}, {"children", {"a.md"}}, {"expectedRevision", ""}}),
      call("gone", "knowledge_vault_write_navigation_order",
           {{"recentId", rid},
            {"folder", ""},
            {"children", {"zzz.md"}},
            {"expectedRevision", revision}}),
      call("missing", "knowledge_vault_write_navigation_order",
           {{"recentId", rid}, {"folder", ""}, {"expectedRevision", revision}}),
      call("read", "knowledge_vault_read_navigation_order", {{"recentId", rid}}),
      R"({"addWebview":"verifier"})",
      call("other", "knowledge_vault_read_navigation_order", {{"recentId", rid}}, "verifier"),
  });
  EXPECT_EQ(store_error(next["stale"])["message"], "排序已被其他窗口修改，请刷新后重试。");
  // The revision is right here, but zzz.md is not in the folder, so the message speaks of a
  // changed directory and not of another window.
  EXPECT_EQ(store_error(next["gone"])["message"], "目录已变化，请刷新后重新排序。");
  EXPECT_NE(next["missing"]["error"].get<std::string>().find("children"), std::string::npos);
  // The order from the first write still stands, so none of the refused writes altered it.
  EXPECT_EQ(next["read"]["ok"]["folders"], Json({{"", {"b.md", "a.md"}}}));
  EXPECT_EQ(next["other"]["error"], "unauthorized");
}

}  // namespace
}  // namespace ostrel::desktop::testing
