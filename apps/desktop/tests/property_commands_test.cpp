// The content-property commands through the real program:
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

// Sends the property commands to the real program in a series of separate runs over one root
// folder, so what a later run sees was stored on disk by an earlier one. The manifest revision and
// source hash from the first read are what the patches must present; the test uses them once with
// success and then again when they are stale.
class PropertyCommands : public VaultFolders {
 protected:
  PropertyCommands() : VaultFolders("property") {}
};

TEST_F(PropertyCommands, ReadPatchListAndRefusals) {
  // Written before the vault is picked, so the note is already there when the program first lists
  // the folder.
  std::ofstream(root_ / "vault/note.md") << "---\ntitle: T\n---\nbody\n";
  const std::string rid = pick_vault(root_ / "vault");
  auto listed = run_together({call("list", "knowledge_vault_list", {{"recentId", rid}})});
  // The vault holds a single note, so the first row is the one wanted.
  const std::string id = listed["list"]["ok"][0]["objectRef"]["stableId"];

  // The control line adds a second window named verifier, from which two of the reads are sent.
  // The commands of one run are concurrent, which does no harm here because they only read.
  auto first = run_together(
      {call("read", "knowledge_vault_properties_read", {{"recentId", rid}, {"stableId", id}}),
       R"({"addWebview":"verifier"})",
       call("other", "knowledge_vault_properties_read", {{"recentId", rid}, {"stableId", id}},
            "verifier"),
       call("other-local", "knowledge_local_properties_retained", Json::object(), "verifier"),
       call("local", "knowledge_local_properties_retained")});
  const Json& snap = first["read"]["ok"];
  EXPECT_EQ(snap["schemaVersion"], 1);
  EXPECT_EQ(snap["manifestRevision"], 0);
  EXPECT_EQ(snap["markdown"], "---\ntitle: T\n---\nbody\n");
  EXPECT_EQ(snap["format"], "md");
  EXPECT_EQ(snap["fields"].size(), 34u);
  EXPECT_EQ(snap["profiles"].size(), 8u);
  EXPECT_EQ(snap["scope"], "vault");
  EXPECT_EQ(first["other"]["error"], "unauthorized");
  EXPECT_EQ(first["other-local"]["error"], "unauthorized");
  EXPECT_EQ(first["local"]["ok"], Json({{"schemaVersion", 1},
                                        {"manifestRevision", 0},
                                        {"scope", "local-files"},
                                        {"customDefinitions", Json::array()},
                                        {"typeProfileOverrides", Json::object()},
                                        {"documents", Json::object()}}));

  // Reused unchanged for the stale patch below, so only the state it meets differs.
  const Json set = {{"action", "setValue"}, {"key", "tags"}, {"value", {"a", "b"}}};
  // Both commands carry revision 0 and run concurrently, yet the outcome does not depend on their
  // order: the second is refused for its action name, which differs from the valid one only in the
  // case of its first letter.
  auto patched = run_together({call("patch", "knowledge_vault_properties_patch",
                                    {{"recentId", rid},
                                     {"stableId", id},
                                     {"expectedRevision", snap["manifestRevision"]},
                                     {"expectedSource", snap["sourceHash"]},
                                     {"action", set}}),
                               call("bad-action", "knowledge_vault_properties_patch",
                                    {{"recentId", rid},
                                     {"stableId", id},
                                     {"expectedRevision", 0},
                                     {"expectedSource", snap["sourceHash"]},
                                     {"action", {{"action", "SetValue"}}}})});
  const Json& after = patched["patch"]["ok"];
  EXPECT_EQ(after["manifestRevision"], 1);
  EXPECT_EQ(after["document"]["overrides"], Json::array({"tags"}));
  // Only the tags line is new, added after title inside the front matter; the body keeps its
  // bytes.
  EXPECT_EQ(read_file(root_ / "vault/note.md"), "---\ntitle: T\ntags: [\"a\",\"b\"]\n---\nbody\n");
  EXPECT_NE(patched["bad-action"]["error"].get<std::string>().find("invalid args `action`"),
            std::string::npos);

  // Revision 0 and the old hash are both out of date, since the patch raised the revision to 1 and
  // rewrote the note. The list may run before or after the refused patch and must show revision 1
  // either way.
  auto stale = run_together({call("stale", "knowledge_vault_properties_patch",
                                  {{"recentId", rid},
                                   {"stableId", id},
                                   {"expectedRevision", 0},
                                   {"expectedSource", snap["sourceHash"]},
                                   {"action", set}}),
                             call("list", "knowledge_vault_properties_list", {{"recentId", rid}})});
  EXPECT_EQ(store_error(stale["stale"]),
            Json({{"code", "config-corrupt"},
                  {"message", "PROPERTY_CONFLICT: 文档或属性已变化；请重新加载后比较"}}));
  ASSERT_EQ(stale["list"]["ok"].size(), 1u);
  EXPECT_EQ(stale["list"]["ok"][0]["stableId"], id);
  EXPECT_EQ(stale["list"]["ok"][0]["manifestRevision"], 1);
}

}  // namespace
}  // namespace ostrel::desktop::testing
