// The agent panel's input in the real program and a real window, with the
// real agent host, a Secret Service for the model's key and the loopback
// model provider of the agent tests, on a vault of 10,000 notes: "@" typed
// with real keys lists the vault's notes, files and 随手记 records and adds
// the one picked as context; a request stopped half way is sent again with
// 重试 and answered.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

// clang-format off
#include "apps/desktop/gui/tests/driven_program.hpp"
#include "apps/desktop/gui/tests/node_service.hpp"
#include "apps/desktop/gui/tests/notes_vault.hpp"
// clang-format on

namespace {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;

// ASCII: xdotool types the words key by key.
constexpr const char* kCapture = "outline the weekly report";
constexpr const char* kQuestion = "summarize the week so far";

class AgentMention : public NotesVaultTest {
 protected:
  void SetUp() override {
    if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
    NotesVaultTest::SetUp();
  }
  // The program starts once the model provider and the vault's files are there.
  void prepare() override {
    provider_.emplace(model_provider_script(), folders_.data().parent_path() / "provider",
                      "api.openai.com");
    answer_with("好的。");
    route_hosts(*provider_, {"api.openai.com"});
    fs::create_directories(vault() / "资料");
    fs::create_directories(vault() / "随手记");
    write_file(vault() / "周报.md", "# 周报\n\n本周完成了三件事。\n");
    write_file(vault() / "资料" / "年报.csv", "年份,收入\n2026,12\n");
    write_file(vault() / "随手记" / "2026-12-17 090000.md", std::string(kCapture) + "\n");
  }
  void TearDown() override {
    clear_routes();
    WindowTest::TearDown();
  }
  // The provider's next answers: this text, after a delay.
  void answer_with(const std::string& text, int delay_ms = 0) const {
    write_file(provider_->dir() / "plan.json",
               Json{{"first", Json::array()}, {"answer", text}, {"delayMs", delay_ms}}.dump());
  }
  // How many requests reached the provider holding `text` (one a line).
  int asked(const std::string& text) const {
    std::istringstream lines(read_file(provider_->dir() / "requests.jsonl"));
    int n = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }

  std::optional<NodeService> provider_;
};

TEST_F(AgentMention, AtListsNotesFilesAndRecordsAndRetryAsksAgain) {
  PageDriver page(driver_dir_, {.wait_ms = 60000});
  open_home(page, 1440, 900);
  wait_for_row(page, "周报.md");

  // A model: the key typed into 设置 › 模型.
  real_click(page, ".nav-item[data-workspace=\"settings\"]");
  page.wait(".settings-tab[data-section=\"models\"].current");
  page.ok({{"action", "choose"}, {"selector", ".models-kind"}, {"value", "openai"}});
  page.fill(".models-key", "sk-mention-window-test-0001");
  page.click(".models-save");
  page.wait(".models-profile.default", "gpt-4o-mini");

  real_click(page, ".nav-item[data-workspace=\"knowledge\"]");
  real_click(page, "#tree .row[data-path=\"周报.md\"]");
  page.wait("#editor .cm-content", "三件事");
  real_click(page, ".panel-tab[data-panel=\"agent\"]");
  const std::string panel = ".agent-conv-panel ";

  // "@" alone: the record first (by its text), then notes and files.
  real_click(page, panel + ".agent-input");
  type_into(page, panel + ".agent-input", "@");
  page.wait(panel + ".agent-quick-item", kCapture);
  const std::string listed = page.text(panel + ".agent-quick-item");
  EXPECT_EQ(listed.rfind(std::string("@") + kCapture + " · 随手记", 0), 0u) << listed;
  EXPECT_NE(listed.find("周报.md · 笔记"), std::string::npos) << listed;
  EXPECT_NE(listed.find("年报.csv · 文件"), std::string::npos) << listed;
  EXPECT_TRUE(screenshot(page, x_, "agent-mention-1440x900", 1440, 900));
  // Typed on, the list narrows; Enter adds the record as context.
  type_keys("outline");
  EXPECT_TRUE(eventually([&] { return page.count(panel + ".agent-quick-item") == 1; }));
  xdo({"key", "Return"});
  page.wait(panel + ".agent-chip", kCapture);
  EXPECT_EQ(page.ok({{"action", "prop"}, {"selector", panel + ".agent-input"}, {"name", "value"}}),
            "");

  // A request stopped while the model is still answering…
  answer_with("第一次的回答", 20000);
  type_keys(kQuestion);
  xdo({"key", "ctrl+Return"});
  page.wait(panel + ".agent-cancel:not([hidden])");
  EXPECT_TRUE(eventually([&] { return asked(kQuestion) == 1; }));
  real_click(page, panel + ".agent-cancel");
  page.wait(panel + ".agent-run-cancelled");
  // …is sent again by 重试, and this time answered.
  answer_with("第二次的回答");
  page.wait(panel + ".agent-retry");
  real_click(page, panel + ".agent-retry");
  page.wait(panel + ".agent-msg.assistant:not(.streaming)", "第二次的回答");
  EXPECT_EQ(asked(kQuestion), 2);
  EXPECT_EQ(page.count(panel + ".agent-retry"), 1) << "only the last request offers 重试";
  xdo({"mousemove", "1430", "890"});
  EXPECT_TRUE(screenshot(page, x_, "agent-retry-1440x900", 1440, 900));
  page.finish();
}

}  // namespace
