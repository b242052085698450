// The craft library in the real program and a real window: a craft made by
// the runtime folder's content runtime and delivered through the program
// (craft_save_delivery) is listed in the 智能体 workspace's 作品库 in the next run,
// and choosing it opens its entry page in the reader again (its cover, read
// from the bundle beside it, in the screenshot).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apps/desktop/gui/tests/driven_program.hpp"
#include "apps/desktop/tests/live_driver.hpp"

namespace {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;
namespace core = ostrel::core;

// The delivery command the content runtime makes of one template and content.
Json rendered_craft(const fs::path& work) {
  const fs::path runtime = fs::path(OSTREL_DESKTOP_EXE).parent_path().parent_path() / "lib" /
                           "ostrel" / "resources" / "runtime";
  const fs::path content = work / "content.json";
  write_file(content,
             R"({"title":"冬天的酸面包：三个办法","subtitle":"Sourdough in winter",)"
             R"("sections":[{"heading":"温度","body":"水温 35 °C，面团放在烤箱里开着灯。"},)"
             R"({"heading":"时间","body":"发酵时间拉长到十二小时。"}],"tags":["烘焙"]})");
  core::Command command;
  command.program = (runtime / "node").string();
  command.args = {(runtime / "craft-content-runtime.mjs").string(),
                  (runtime / "craft-xiaohongshu" / "resources" / "magazine-note.json").string(),
                  content.string(), "artifact-sourdough", "1"};
  command.stdin_mode = core::Stdio::pipe;
  command.stdout_mode = core::Stdio::pipe;
  command.stderr_mode = core::Stdio::pipe;
  auto child = core::Child::spawn(command);
  if (!child) return Json();
  auto output = child->communicate({}, 64u << 20);
  if (!output || !output->status.success()) return Json();
  return Json::parse(output->out, nullptr, false);
}

TEST(CraftLibraryWindow, ADeliveredCraftIsListedAndOpensAgainInTheReader) {
  ProgramFolders folders;
  const fs::path root = folders.data().parent_path();
  const Json command = rendered_craft(root);
  ASSERT_TRUE(command.is_object() && command.contains("files"));
  fs::path entry;
  {
    LiveDriver delivery({{"PATH", "/usr/bin:/bin"},
                         {"HOME", folders.home().string()},
                         {"OSTREL_APP_DATA_DIR", folders.data().string()}},
                        LiveOptions{.stderr_mode = core::Stdio::null});
    const Json saved =
        delivery.call(1, "craft_save_delivery", {{"command", command}}, nullptr, "main");
    ASSERT_TRUE(saved.contains("ok")) << saved.dump().substr(0, 400);
    entry =
        folders.home() / "Documents" / "Craft 作品库" / saved["ok"]["relPath"].get<std::string>();
    EXPECT_TRUE(delivery.finish());
  }

  const fs::path driver_dir = root / "driver";
  DrivenProgram running;
  ASSERT_TRUE(running.start(driver_dir));
  XSession x;
  ASSERT_NE(x.display(), nullptr);
  PageDriver page(driver_dir);
  confirm_home(page);
  page.wait("#knowledge-columns:not([hidden])");
  fit_window(x, page, running.pid(), 1280, 800);
  page.click(".nav-item[data-workspace='agent']");
  page.click("[data-workspace='agent'] .agent-crafts-open");
  const std::string item = ".craft-library-item";
  page.wait(item + " .craft-library-title", "冬天的酸面包");
  EXPECT_EQ(page.count(item), 1);
  EXPECT_NE(page.text(item + " .craft-library-meta").find("第 1 版"), std::string::npos);
  EXPECT_TRUE(screenshot(page, x, "craft-library-1280x800"));

  page.click(item + " .craft-library-open");
  page.wait("#reader[data-kind='html'][data-rendered-page]");
  // The page shown is the delivered entry page, byte for byte.
  ASSERT_TRUE(fs::is_regular_file(entry)) << entry;
  EXPECT_EQ(page.attr("#reader", "data-byte-digest"), Json(digest_of(entry)));
  EXPECT_TRUE(screenshot(page, x, "craft-library-opened-1280x800"));
  page.finish();
}

}  // namespace
