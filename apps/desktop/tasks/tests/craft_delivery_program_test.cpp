// A craft made by the runtime folder's content runtime (its cover drawn
// there, without a native renderer) is delivered through the real program
// (craft_save_delivery), lands in the craft library vault as its bundle,
// and opens again from the library: the entry page is read through the
// vault and its cover through the page's preview assets, byte for byte what
// was delivered. The same delivery again maps to the same folder.
#include <gtest/gtest.h>

#include <fstream>

#include "apps/desktop/tests/live_driver.hpp"
#include "apps/desktop/tests/runtime_test_support.hpp"
#include "apps/desktop/tests/support/agent_fixture.hpp"
#include "apps/desktop/tests/support/runtime_fixture.hpp"

namespace ostrel::desktop {
namespace {

using core::Json;
namespace fs = std::filesystem;

// Turns a JSON array of numbers into bytes for comparison. An empty or null array gives an empty
// vector, so callers check for success first, lest two empty results compare equal.
std::vector<std::uint8_t> bytes_of(const Json& array) {
  std::vector<std::uint8_t> out;
  for (const auto& b : array) out.push_back(b.get<std::uint8_t>());
  return out;
}

// Each step supplies the next: the rendered command gives relPath and recentId, listing the folder
// gives the page's stableId, and reading the page gives the version needed to ask for its cover.
TEST(CraftDelivery, ARenderedCraftIsDeliveredAndOpensAgainFromTheLibrary) {
  extension::testing::TempDir dir;
  testing::make_install_tree(dir.path());
  extension::testing::make_bundle(dir.path() / "lib" / "ostrel");
  const fs::path runtime = dir.path() / "lib" / "ostrel" / "resources" / "runtime";
  agent::testing::make_runtime(dir.path() / "lib" / "ostrel");
  const fs::path content = dir.path() / "content.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before node reads it.
  std::ofstream(content)
      << R"({"title":"冬天的酸面包：三个办法","subtitle":"Sourdough in winter",)"
         R"("sections":[{"heading":"温度","body":"水温 35 °C。"}],"tags":["烘焙"]})";
  // The final argument "2" is what the "-r2" folder suffix expected below goes back to.
  const auto rendered = testing::run_node(
      {(runtime / "craft-content-runtime.mjs").string(),
       (runtime / "craft-xiaohongshu" / "resources" / "magazine-note.json").string(),
       content.string(), "artifact-sourdough", "2"});
  ASSERT_TRUE(rendered.status.success()) << rendered.err;
  // With exceptions off, bad output parses to a discarded value, which the next assertion reports
  // together with the text.
  const Json command = Json::parse(rendered.out, nullptr, false);
  ASSERT_TRUE(command.is_object()) << rendered.out.substr(0, 200);
  // Later checks take the page from the last place in the list, so its position is fixed here.
  ASSERT_EQ(command["files"].back()["name"], "index.html");

  // HOME and the data directory lie in the temporary folder, which keeps the delivery out of the
  // real user's library.
  testing::LiveDriver driver(
      {{"PATH", "/usr/bin:/bin"},
       {"HOME", (dir.path() / "home").string()},
       {"OSTREL_APP_DATA_DIR", (dir.path() / "data").string()}},
      testing::LiveOptions{.program = (dir.path() / "bin" / "ostrel-desktop").string(),
                           .stderr_mode = core::Stdio::null,
                           .bound = std::chrono::seconds(120)});
  int id = 0;
  // The counter gives each call its own id on the one running program.
  auto call = [&](const std::string& name, const Json& args) {
    return driver.call(++id, name, args, nullptr, "main");
  };
  const Json saved = call("craft_save_delivery", {{"command", command}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump().substr(0, 400);
  const std::string rel = saved["ok"]["relPath"];
  const std::string recent = saved["ok"]["recentId"];
  EXPECT_FALSE(saved["ok"].value("readerId", "").empty());
  // Keeps what precedes the first slash: "name-r2/index.html" gives "name-r2". The part between
  // title and suffix is left unchecked.
  const std::string folder = rel.substr(0, rel.find('/'));
  EXPECT_TRUE(folder.starts_with("冬天的酸面包：三个办法-")) << folder;
  EXPECT_TRUE(folder.ends_with("-r2")) << folder;

  // The library is a vault of its own among the recent ones.
  const Json vaults = call("knowledge_list_recent_vaults", Json::object());
  bool listed = false;
  // A failed call yields an empty array here, so it shows up as not listed, with the reply
  // printed.
  for (const auto& v : vaults.value("ok", Json::array()))
    listed = listed || v.value("recentId", "") == recent;
  EXPECT_TRUE(listed) << vaults.dump().substr(0, 400);
  const Json members = call("knowledge_vault_list", {{"recentId", recent}, {"subPath", folder}});
  ASSERT_TRUE(members.contains("ok")) << members.dump().substr(0, 400);
  std::set<std::string> names;
  std::string entry_id;
  for (const auto& m : members["ok"]) {
    names.insert(m.value("name", ""));
    // Only the entry page's id is kept, and a row without an objectRef is passed over.
    if (m.value("name", "") == "index.html" && m.contains("objectRef"))
      entry_id = m["objectRef"].value("stableId", "");
  }
  // Comparing whole sets ignores the listing order but fails on a missing member as well as on an
  // extra one.
  EXPECT_EQ(names, (std::set<std::string>{"README.md", "cover.png", "data.json", "index.html"}));
  ASSERT_FALSE(entry_id.empty()) << members.dump().substr(0, 400);
  const Json page = call("knowledge_vault_read", {{"recentId", recent}, {"stableId", entry_id}});
  ASSERT_TRUE(page.contains("ok")) << page.dump().substr(0, 400);
  const std::vector<std::uint8_t> delivered_page = bytes_of(command["files"].back()["bytes"]);
  // The delivered bytes are copied into a string unchanged, so the Chinese text must come back as
  // the same UTF-8.
  EXPECT_EQ(page["ok"].value("text", ""),
            std::string(delivered_page.begin(), delivered_page.end()));
  // The version comes from the page just read, so the cover is requested for that very revision of
  // it.
  const std::string version =
      page["ok"].value("objectRef", Json::object()).value("revisionHint", "");
  const Json cover = call("knowledge_read_preview_asset", {{"recentId", recent},
                                                           {"stableId", entry_id},
                                                           {"sourceVersion", version},
                                                           {"relativeLocator", "cover.png"}});
  ASSERT_TRUE(cover.contains("ok")) << cover.dump().substr(0, 400);
  EXPECT_EQ(cover["ok"]["mime"], "image/png");
  // The second file of the command is taken as the cover that was delivered.
  EXPECT_EQ(bytes_of(cover["ok"]["bytes"]), bytes_of(command["files"][1]["bytes"]));

  // The identical command must yield the whole relPath again, not just a folder with the same
  // title.
  const Json again = call("craft_save_delivery", {{"command", command}});
  ASSERT_TRUE(again.contains("ok")) << again.dump().substr(0, 400);
  EXPECT_EQ(again["ok"]["relPath"], rel);
  EXPECT_TRUE(driver.finish());
}

}  // namespace
}  // namespace ostrel::desktop
