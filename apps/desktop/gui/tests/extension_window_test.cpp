// Settings › 扩展 in the real program and a real window, with the real
// extension runtime host and native host: a local skill chosen in the GTK
// file dialog is previewed, added, listed and switched off; a user MCP
// server (a small Node stdio server of the fixtures) is added, started in
// its sandbox and its tools listed. Each screen is kept as a screenshot.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apps/desktop/gui/tests/driven_program.hpp"

namespace {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;

class ExtensionWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path scratch = folders_.data().parent_path();
    fs::create_directories(scratch / "skills");
    write_file(scratch / "skills" / "proofread.md",
               "---\nname: 校对助手\ndescription: 检查错别字和标点。\n---\n\n# 校对\n");
    skill_ = fs::canonical(scratch / "skills" / "proofread.md").string();
    driver_dir_ = scratch / "driver";
    ASSERT_TRUE(program_.start(driver_dir_));
  }
  void TearDown() override { program_.stop(); }
  // Waits longer than the driver's usual step: a server's first start.
  static std::string wait_long(PageDriver& page, const std::string& selector,
                               const std::string& text) {
    Json r =
        page.ok({{"action", "wait"}, {"selector", selector}, {"text", text}, {"timeoutMs", 60000}});
    return r.is_string() ? r.get<std::string>() : std::string();
  }
  fs::path runtime_data() const { return folders_.data() / "vesko-v1"; }

  ProgramFolders folders_;
  fs::path driver_dir_;
  std::string skill_;
  DrivenProgram program_;
};

TEST_F(ExtensionWindow, LocalSkillFromTheFileDialogAndAUserMcpServerWithItsTools) {
  PageDriver page(driver_dir_);
  XSession x;
  ASSERT_NE(x.display(), nullptr);
  confirm_home(page);
  page.click(".nav-item[data-workspace=\"settings\"]");
  page.click(".settings-tab[data-section=\"extensions\"]");
  page.wait(".ext-local .muted", "还没有本地技能或插件");
  page.wait(".mcp-servers .muted", "还没有 MCP 服务器");

  // The file dialog, answered with real keys: the skill's path typed and accepted.
  const Window dialog = window_opened_by(page, x, program_.pid(), ".ext-pick-file");
  ASSERT_NE(dialog, 0u) << "no file dialog";
  page.settle();
  type_location(dialog, skill_);
  EXPECT_TRUE(screenshot(page, x, "extensions-skill-dialog"));
  accept_file_dialog(x, dialog);
  page.wait(".ext-status", "已读取“校对助手”");
  page.click(".ext-status .ext-commit");
  page.wait(".ext-local .ext-local-item .ext-title", "校对助手");
  EXPECT_NE(page.text(".ext-status").find("已添加"), std::string::npos);
  EXPECT_TRUE(screenshot(page, x, "extensions-skill-added"));
  // Installed as a copy in the runtime's own folder.
  auto inventory = read_json(runtime_data() / "user-packages-v1" / "inventory.json");
  ASSERT_TRUE(inventory);
  ASSERT_EQ((*inventory)["packages"].size(), 1u);
  const std::string id = (*inventory)["packages"][0]["packageId"];
  EXPECT_EQ(read_file(runtime_data() / "user-packages-v1" / "packages" / id / "SKILL.md"),
            read_file(skill_));

  page.click(".ext-local-item .ext-switch input");
  page.wait(".ext-local-item .ext-state", "已停用");
  inventory = read_json(runtime_data() / "user-packages-v1" / "inventory.json");
  ASSERT_TRUE(inventory);
  EXPECT_EQ((*inventory)["packages"][0]["enabled"], false);

  // Uninstalled by the button the help centre names.
  page.wait(".ext-local-item .ext-local-remove", "卸载");
  page.click(".ext-local-item .ext-local-remove");
  page.wait(".ext-status", "已卸载“校对助手”");
  page.wait(".ext-local .muted", "还没有本地技能或插件");
  inventory = read_json(runtime_data() / "user-packages-v1" / "inventory.json");
  ASSERT_TRUE(inventory);
  EXPECT_EQ((*inventory)["packages"].size(), 0u);

  // A user MCP server: a bare program name and a file argument, started in
  // its sandbox; its tools listed, then it is saved and started again.
  const std::string server =
      (fs::path(OSTREL_SOURCE_DIR) / "hosts/user-mcp/tests/probe-server.mjs").string();
  page.fill(".mcp-name", "探针");
  page.fill(".mcp-command", "node");
  page.fill(".mcp-args", server);
  page.click(".mcp-add");
  wait_long(page, ".ext-status", "已添加“探针”");
  EXPECT_EQ(page.count(".mcp-tools .mcp-tool"), 6);
  EXPECT_NE(page.text(".mcp-tools").find("connect"), std::string::npos);
  page.wait(".mcp-servers .mcp-server .ext-state", "6 个工具");
  EXPECT_TRUE(screenshot(page, x, "extensions-mcp-server"));
  page.click(".mcp-servers .mcp-server .mcp-start");
  wait_long(page, ".ext-status", "可以使用");
  auto servers = read_json(runtime_data() / "user-mcp-v1" / "servers.json");
  ASSERT_TRUE(servers);
  ASSERT_EQ((*servers)["servers"].size(), 1u);
  EXPECT_EQ((*servers)["servers"][0]["definition"]["command"], "/usr/bin/node");
  EXPECT_EQ((*servers)["servers"][0]["definition"]["args"], Json::array({server}));

  // A whole command line in the command field is refused, with a next step.
  page.fill(".mcp-name", "整行");
  page.fill(".mcp-command", "node server.js && rm -rf ~");
  page.fill(".mcp-args", "");
  page.click(".mcp-add");
  page.wait(".ext-status[data-kind=\"error\"]", "完整路径");
  EXPECT_TRUE(screenshot(page, x, "extensions-mcp-refused"));
  page.finish();
}

}  // namespace
