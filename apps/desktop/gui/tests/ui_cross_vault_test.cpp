// A note moved to another vault from the tree's menu in the real window: the
// person is told first what goes along (its image) and which notes link to
// it; afterwards the note and its image are in the other vault, byte for
// byte, and the note shows its image there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apps/desktop/gui/tests/driven_program.hpp"
#include "apps/desktop/tests/live_driver.hpp"
#include "platform/core/base64.hpp"

namespace {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;

// A 1×1 PNG.
constexpr const char* kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
    "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Drives one move of a note between two vaults and checks the result both on screen and on disk.
// SetUp builds both folders on disk, then lets a short-lived LiveDriver register them and import
// the image, and only after that starts the windowed program. The ids and the image path collected
// there are what the test later uses to pick vault rows and to find the moved files.
class UiCrossVault : public WindowTest {
 protected:
  UiCrossVault() : WindowTest(false) {}
  void SetUp() override {
    WindowTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the steps below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    fs::create_directories(a_);
    fs::create_directories(b_);
    write_file(a_ / "trip.md", "# 旅行\n去海边。\n");
    // These three links are what the confirmation dialog must later count.
    for (const char* name : {"一.md", "二.md", "三.md"})
      write_file(a_ / name, std::string("见 [[trip]]。\n"));
    {
      // An earlier run registered both vaults and gave the note its image.
      LiveDriver earlier({{"OSTREL_APP_DATA_DIR", folders_.data().string()},
                          {"HOME", folders_.home().string()},
                          {"PATH", "/usr/bin:/bin"}});
      ASSERT_TRUE(earlier.running());
      // One counter serves the whole session: pick advances it through its reference capture, so
      // the later calls go on from there with fresh ids.
      std::int64_t id = 1;
      // The lambda returns a string, so a fatal ASSERT cannot be used inside it; a failed pick is
      // recorded and yields an empty id.
      auto pick = [&](const fs::path& folder) {
        const Json picked = pick_vault(earlier, folder, id++);
        EXPECT_TRUE(picked.contains("ok")) << picked.dump();
        return picked.contains("ok") ? picked["ok"]["recentId"].get<std::string>() : std::string();
      };
      recent_a_ = pick(a_);
      recent_b_ = pick(b_);
      ASSERT_FALSE(recent_b_.empty());
      const Json listed = earlier.call(id++, "knowledge_vault_list", {{"recentId", recent_a_}});
      ASSERT_TRUE(listed.contains("ok")) << listed.dump();
      for (const Json& row : listed["ok"])
        if (row["relPath"] == "trip.md") stable_ = row["objectRef"]["stableId"];
      // Still empty if no listed row had the path trip.md.
      ASSERT_FALSE(stable_.empty());
      const Json imported = earlier.call(id++, "knowledge_vault_import_image_attachments",
                                         {{"command",
                                           {{"recentId", recent_a_},
                                            {"stableId", stable_},
                                            {"attachments",
                                             {{{"fileName", "sea.png"},
                                               {"mimeType", "image/png"},
                                               {"bytesBase64", kPngBase64}}}}}}});
      ASSERT_TRUE(imported.contains("ok")) << imported.dump();
      image_ = imported["ok"]["attachments"][0]["relPath"];
    }
    // The link can be written only now, because the import reply decides the image's path.
    write_file(a_ / "trip.md", "# 旅行\n去海边。\n\n![](" + image_ + ")\n");
    ASSERT_TRUE(program_.start(driver_dir_));
  }
  // Base members are constructed before these initializers run, so folders_ is ready to use here.
  fs::path a_ = folders_.home() / "vault-a";
  fs::path b_ = folders_.home() / "vault-b";
  std::string recent_a_;
  std::string recent_b_;
  std::string stable_;
  std::string image_;
};

TEST_F(UiCrossVault, ANoteMovesWithItsImageAndSaysWhichLinksStayBehind) {
  PageDriver page(driver_dir_, {.wait_ms = 120000, .stop_after_failure = true});
  confirm_home(page);
  fit_window(x_, page, program_.pid(), 1440, 900);
  page.click("#vault-switch");
  page.click("#vaults .vault-item[data-recent-id=\"" + recent_a_ + "\"] .vault-open");
  page.wait("#tree .row[data-path=\"trip.md\"]");

  page.click("#tree .row[data-path=\"trip.md\"] .row-more");
  page.click(".menu-item[data-action=\"move\"]");
  // A second option shows that the list holds more than one vault before it is searched.
  page.wait("#move-dialog #move-vault option:nth-child(2)");
  // The target among the registered vaults (the Home vault and the help centre too).
  Json other;
  // Options count from 1, as nth-child does, and the search stops at the first one labelled
  // vault-b.
  for (int n = 1; n <= page.count("#move-vault option") && other.is_null(); ++n) {
    const std::string option = "#move-vault option:nth-child(" + std::to_string(n) + ")";
    if (page.text(option) == "vault-b") other = page.attr(option, "value");
  }
  ASSERT_TRUE(other.is_string());
  page.ok({{"action", "choose"}, {"selector", "#move-vault"}, {"value", other}});
  // The empty path is the vault's top folder; waiting for its new label keeps the click from
  // landing on the previous vault's row.
  page.wait("#move-dialog .dest-row[data-path=\"\"]", "vault-b");
  page.click("#move-dialog .dest-row[data-path=\"\"]");
  page.click("#move-dialog [data-value=\"ok\"]");
  const std::string confirm = ".dialog[aria-label=\"移到其他知识库\"]";
  page.wait(confirm, "1 个附件");
  const std::string said = page.text(confirm);
  EXPECT_NE(said.find("3 篇笔记链接到它"), std::string::npos) << said;
  EXPECT_TRUE(screenshot(page, x_, "cross-vault-confirm", 1440, 900));
  page.click(confirm + " [data-value=\"true\"]");
  // The toast marks the move as finished, so the disk is read only after it.
  page.wait(".toast", "已将“trip.md”移到“vault-b”");

  EXPECT_FALSE(fs::exists(a_ / "trip.md"));
  // The link text is unchanged, so the image must sit at the same relative path in vault-b.
  EXPECT_EQ(read_file(b_ / "trip.md"), "# 旅行\n去海边。\n\n![](" + image_ + ")\n");
  const auto png = ostrel::core::base64_decode(kPngBase64);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(read_file(b_ / image_), std::string(png->begin(), png->end()));
  // The linking notes are as their authors wrote them.
  EXPECT_EQ(read_file(a_ / "一.md"), "见 [[trip]]。\n");

  // In the other vault the note shows its image.
  page.click("#vault-switch");
  page.click("#vaults .vault-item[data-recent-id=\"" + recent_b_ + "\"] .vault-open");
  page.wait("#tree .row[data-path=\"trip.md\"]");
  page.click("#tree .row[data-path=\"trip.md\"]");
  page.wait("#doc-path .crumb.current", "trip");
  page.click("#toggle-preview");
  page.wait("#preview img[src^=\"data:image/png\"]");
  // A src alone does not prove the image decoded: naturalWidth stays 0 until it has, then becomes
  // 1 for this 1×1 PNG.
  EXPECT_TRUE(eventually([&] {
    const Json w =
        page.ok({{"action", "prop"}, {"selector", "#preview img"}, {"name", "naturalWidth"}});
    return w.is_number() && w.get<int>() == 1;
  })) << "the image is drawn from the other vault";
  EXPECT_TRUE(screenshot(page, x_, "cross-vault-moved", 1440, 900));
  page.finish();
}

}  // namespace
