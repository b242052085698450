// The agent's conversations managed in the real program and a real window,
// with the real agent host and native host, a Secret Service for the
// model's key and the loopback model provider of the agent tests. A
// conversation is renamed, its answer rated, and another deleted after the
// confirmation: the deleted one's messages are gone from the native host's
// database (read with Python's sqlite3) and stay gone after a restart,
// while the name and the rating are kept; the list moves a conversation
// written to in place, without being asked. The right panel follows a model
// configured in the settings at once, translates a selection drawn in the
// editor with the real pointer and keys, shows what the next message will
// carry and what a message was sent with, and compacts a long conversation,
// whose later prompts then carry the summary instead of its earlier
// messages. A word picked in a PDF in the reader is explained beside it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// clang-format off
#include "apps/desktop/gui/tests/driven_program.hpp"
#include "apps/desktop/gui/tests/made_pdf.hpp"
#include "apps/desktop/gui/tests/node_service.hpp"
// clang-format on

namespace {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;

constexpr const char* kListSecret = "sk-conversations-window-7f3a1c";
constexpr const char* kBriefQuote = "潮汐在黎明时分打开，记得带上蓝色账本。";

class AgentConversations : public WindowTest {
 protected:
  AgentConversations() : WindowTest(false) {}
  void SetUp() override {
    if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    provider_.emplace(model_provider_script(), scratch() / "provider", "api.openai.com");
    answer_with("好的。");
    route_hosts(*provider_, {"api.openai.com"});
    fs::create_directories(vault());
    write_file(vault() / "简报.md", std::string("# 简报\n\n") + kBriefQuote + "\n");
    ASSERT_TRUE(program_.start(driver_dir_));
  }
  void TearDown() override {
    clear_routes();
    WindowTest::TearDown();
  }
  // The provider's next answers: this text.
  void answer_with(const std::string& text) const {
    write_file(provider_->dir() / "plan.json",
               Json{{"first", Json::array()}, {"answer", text}}.dump());
  }
  // The request bodies the provider got, one a line.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    const std::string log = read_file(provider_->dir() / "requests.jsonl");
    for (std::size_t at = 0; at < log.size();) {
      const std::size_t end = log.find('\n', at);
      out.push_back(log.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end == std::string::npos ? log.size() : end + 1;
    }
    return out;
  }
  void shoot(PageDriver& page, const std::string& name) {
    EXPECT_TRUE(screenshot(page, x_, name)) << name;
  }
  // The first start: the Home vault confirmed, its note listed.
  void open(PageDriver& page) {
    confirm_home(page);
    page.wait("#tree .row[data-path=\"简报.md\"]");
    fit_window(x_, page, program_.pid(), 1280, 800);
  }
  // Settings › 模型: the OpenAI key typed and saved, its model the default.
  static void add_model(PageDriver& page) {
    page.click(".nav-item[data-workspace=\"settings\"]");
    page.wait(".settings-tab[data-section=\"models\"].current");
    page.ok({{"action", "choose"}, {"selector", ".models-kind"}, {"value", "openai"}});
    page.fill(".models-key", kListSecret);
    page.click(".models-save");
    page.wait(".models-profile.default", "gpt-4o-mini");
  }
  // `text` sent from the view under `scope`, answered with `answer`.
  void ask(PageDriver& page, const std::string& scope, const std::string& text,
           const std::string& answer) const {
    answer_with(answer);
    const int before = page.count(scope + ".agent-msg.assistant");
    page.fill(scope + ".agent-input", text);
    page.click(scope + ".agent-send");
    EXPECT_TRUE(eventually([&] { return page.count(scope + ".agent-msg.assistant") == before + 1; },
                           std::chrono::seconds(60)))
        << text;
    page.wait(scope + ".agent-msg.assistant:not(.streaming)", answer);
  }
  // The native host's database, asked with Python's sqlite3: for the
  // conversation `id`, its row (title) and its messages (role, text, rating).
  Json stored(const std::string& id) const {
    const fs::path db = folders_.data() / "agent-host" / "v2" / "runvale.sqlite3";
    ostrel::core::Command command;
    command.program = "/usr/bin/python3";
    command.args = {
        "-c",
        "import json, sqlite3, sys\n"
        "db = sqlite3.connect(sys.argv[1])\n"
        "c = db.execute('SELECT title FROM conversations WHERE id = ?', (sys.argv[2],))"
        ".fetchall()\n"
        "m = db.execute('SELECT role, text, rating FROM messages WHERE conversation_id = "
        "? ORDER BY seq', (sys.argv[2],)).fetchall()\n"
        "x = db.execute('SELECT COUNT(*) FROM message_contexts WHERE conversation_id = "
        "?', (sys.argv[2],)).fetchone()[0]\n"
        "print(json.dumps({'conversations': c, 'messages': m, 'contexts': x}))\n",
        db.string(), id};
    auto child = ostrel::core::Child::spawn(command);
    if (!child) return nullptr;
    auto out = child->communicate({}, 1 << 20);
    if (!out || !out->status.success()) return nullptr;
    return Json::parse(out->out, nullptr, false);
  }
  static std::string attribute(PageDriver& page, const std::string& selector, const char* name) {
    Json v = page.attr(selector, name);
    return v.is_string() ? v.get<std::string>() : std::string();
  }

  std::optional<NodeService> provider_;
};

TEST_F(AgentConversations, RenamedRatedAndDeletedForGoodWhileTheListFollows) {
  const std::string ws = ".agent-ws ";
  const std::string list = ws + ".agent-list ";
  std::string kept;
  std::string deleted;
  {
    PageDriver page(driver_dir_);
    open(page);
    add_model(page);
    page.click(".nav-item[data-workspace=\"agent\"]");
    page.wait(ws + ".agent-model option", "gpt-4o-mini");

    // Two conversations, the second the newer one at the list's top.
    page.click(ws + ".agent-new");
    page.wait(list + ".agent-list-item.current");
    ask(page, ws, "第一段对话的问题", "第一段对话的回答");
    kept = attribute(page, ws + ".agent-conv", "data-conversation");
    page.click(ws + ".agent-new");
    EXPECT_TRUE(eventually(
        [&] { return attribute(page, ws + ".agent-conv", "data-conversation") != kept; }));
    ask(page, ws, "要删掉的那段对话里的私事", "关于私事的回答");
    deleted = attribute(page, ws + ".agent-conv", "data-conversation");
    ASSERT_FALSE(kept.empty());
    ASSERT_FALSE(deleted.empty());
    EXPECT_TRUE(eventually([&] {
      return attribute(page, list + ".agent-list-item:first-child", "data-conversation") == deleted;
    }));

    // Written to again, the first conversation moves to the top by itself.
    page.click(list + ".agent-list-item[data-conversation=\"" + kept + "\"]");
    page.wait(ws + ".agent-msg.assistant:not(.streaming)", "第一段对话的回答");
    ask(page, ws, "第一段对话的第二个问题", "第二个回答");
    EXPECT_TRUE(eventually([&] {
      return attribute(page, list + ".agent-list-item:first-child", "data-conversation") == kept;
    })) << "the list did not follow the conversation written to";

    // The first answer rated, then renamed through the dialog.
    real_click(page, ws + ".agent-rating .agent-rate-up");
    page.wait(ws + ".agent-rating[data-rating=\"up\"]");
    EXPECT_EQ(page.count(ws + ".agent-rating[data-rating=\"up\"]"), 1);
    page.wait(ws + ".agent-status", "已记下你的评价");
    page.click(list + ".agent-list-item[data-conversation=\"" + kept + "\"] .agent-list-rename");
    page.wait(".dialog .text-input");
    page.fill(".dialog .text-input", "潮汐对话");
    page.click(".dialog .btn-primary");
    page.wait(list + ".agent-list-item[data-conversation=\"" + kept + "\"] .agent-list-title",
              "潮汐对话");
    shoot(page, "agent-conversations-renamed-rated");

    // Deleted after the confirmation: gone from the list and from storage.
    page.click(list + ".agent-list-item[data-conversation=\"" + deleted + "\"] .agent-list-delete");
    const std::string asked = page.wait(".dialog", "不能恢复");
    EXPECT_NE(asked.find("删除对话"), std::string::npos) << asked;
    shoot(page, "agent-conversations-delete-confirmation");
    page.click(".dialog .btn-danger");
    EXPECT_TRUE(eventually([&] {
      return page.count(list + ".agent-list-item[data-conversation=\"" + deleted + "\"]") == 0;
    }));
    page.wait(ws + ".agent-list-status", "已删除");
    const Json gone = stored(deleted);
    ASSERT_TRUE(gone.is_object()) << "the database could not be read";
    EXPECT_TRUE(gone["conversations"].empty()) << gone.dump();
    EXPECT_TRUE(gone["messages"].empty()) << gone.dump();
    EXPECT_EQ(gone["contexts"], 0) << gone.dump();
    page.finish();
  }
  program_.stop();

  const Json left = stored(deleted);
  ASSERT_TRUE(left.is_object());
  EXPECT_TRUE(left["conversations"].empty()) << left.dump();
  EXPECT_TRUE(left["messages"].empty()) << left.dump();
  const Json still = stored(kept);
  ASSERT_TRUE(still.is_object());
  EXPECT_EQ(still["conversations"], Json::array({Json::array({"潮汐对话"})})) << still.dump();
  ASSERT_EQ(still["messages"].size(), 4u) << still.dump();
  EXPECT_EQ(still["messages"][1], Json::array({"assistant", "第一段对话的回答", "up"}));
  EXPECT_EQ(still["messages"][3][2], nullptr);

  // After a restart the list and the conversation are as they were left.
  const fs::path again = driver_dir_.parent_path() / "driver-again";
  ASSERT_TRUE(program_.start(again));
  PageDriver page(again);
  page.wait("#tree .row[data-path=\"简报.md\"]");
  fit_window(x_, page, program_.pid(), 1280, 800);
  page.click(".nav-item[data-workspace=\"agent\"]");
  page.wait(list + ".agent-list-item[data-conversation=\"" + kept + "\"]", "潮汐对话");
  EXPECT_EQ(page.count(list + ".agent-list-item[data-conversation=\"" + deleted + "\"]"), 0);
  page.fill(ws + ".agent-search", "潮汐");
  EXPECT_TRUE(eventually([&] { return page.count(list + ".agent-list-item") == 1; }));
  page.fill(ws + ".agent-search", "没有这个名字");
  page.wait(ws + ".agent-list-status", "没有标题含");
  page.fill(ws + ".agent-search", "");
  page.click(list + ".agent-list-item[data-conversation=\"" + kept + "\"]");
  page.wait(ws + ".agent-rating[data-rating=\"up\"]", "有用");
  // Pressed again, the rating is taken back.
  real_click(page, ws + ".agent-rating .agent-rate-up");
  EXPECT_TRUE(
      eventually([&] { return page.count(ws + ".agent-rating[data-rating=\"up\"]") == 0; }));
  EXPECT_TRUE(eventually([&] {
    const Json now = stored(kept);
    return now.is_object() && now["messages"].size() == 4 && now["messages"][1][2].is_null();
  }));
  shoot(page, "agent-conversations-after-restart");
  page.finish();
  program_.stop();
  // Nor are its words left in the database's free pages (Debian's SQLite
  // deletes securely) or its log.
  for (const auto& f :
       files_holding(folders_.data() / "agent-host" / "v2", "要删掉的那段对话里的私事")) {
    if (f.filename().string().starts_with("runvale.sqlite3"))
      ADD_FAILURE() << "the deleted conversation's words are still in " << f;
  }
}

TEST_F(AgentConversations, PanelFollowsTheSettingsTranslatesASelectionAndCompacts) {
  const std::string panel = ".agent-conv-panel ";
  PageDriver page(driver_dir_);
  open(page);

  // No model yet: the panel says so; once one is saved in the settings it
  // lists it at once, with no other note opened.
  page.click("#tree .row[data-path=\"简报.md\"]");
  page.wait("#editor .cm-content", "潮汐");
  page.click(".panel-tab[data-panel=\"agent\"]");
  page.wait(panel + ".agent-model option", "未配置模型");
  add_model(page);
  page.click(".nav-item[data-workspace=\"knowledge\"]");
  page.wait(panel + ".agent-model option", "gpt-4o-mini");
  EXPECT_EQ(page.count(panel + ".agent-model option[value=\"\"]"), 0);
  EXPECT_EQ(page.text(panel + ".agent-status").find("还没有可用的模型"), std::string::npos);
  shoot(page, "agent-panel-follows-settings");

  // A line selected with the real pointer and keys, translated from the
  // panel's button: the answer streams into its card.
  answer_with("The tide opens at dawn; bring the blue ledger.");
  real_click(page, "#editor .cm-line:nth-child(3)");
  wait_for_focus(page, "#editor .cm-content");
  xdo({"key", "--clearmodifiers", "Home", "shift+End"});
  page.settle();
  real_click(page, panel + ".agent-translate-selection");
  const std::string card = panel + ".agent-selection-turn[data-kind=\"translate\"]";
  page.wait(card + " .agent-selection-answer", "bring the blue ledger");
  page.wait(card + "[data-state=\"completed\"]");
  EXPECT_NE(page.text(card + " .agent-selection-quote").find(kBriefQuote), std::string::npos);
  bool translated = false;
  for (const auto& r : requests()) {
    if (r.find("Translate the text") != std::string::npos &&
        r.find("into English") != std::string::npos && r.find(kBriefQuote) != std::string::npos)
      translated = true;
  }
  EXPECT_TRUE(translated) << "no translation request held the selection";
  shoot(page, "agent-panel-selection-translated");
  real_click(page, card + " .agent-selection-close");
  EXPECT_TRUE(eventually([&] { return page.count(card) == 0; }));

  // The tray lists the open note with its length; its text is shown on request.
  ask(page, panel, "第一问：简报写了什么", "第一答");
  page.click(panel + ".agent-tray > summary");
  const std::string source = panel + ".agent-tray-source[data-candidate]";
  page.wait(source + " .agent-tray-title", "简报.md");
  page.wait(source + " .agent-tray-size", "字");
  page.click(source + " .agent-tray-show");
  page.wait(panel + ".agent-tray-preview", kBriefQuote);
  // What the message was sent with, read back.
  page.click(panel + ".agent-msg-context .agent-msg-context-item");
  page.wait(panel + ".agent-status", "发送时带上了“简报.md”");
  ask(page, panel, "第二问：还有什么", "第二答");
  ask(page, panel, "第三问：最后一件", "第三答");

  // Compacted: the earlier messages summarised by the model, the summary
  // carried by the next prompt in their place.
  answer_with("总结：简报提到黎明的潮汐和蓝色账本。");
  page.wait(panel + ".agent-compact:not([hidden])");
  shoot(page, "agent-panel-context-tray");
  page.click(panel + ".agent-compact");
  page.wait(panel + ".agent-tray-compaction-state", "已由模型总结");
  page.click(panel + ".agent-tray-compaction-summary > summary");
  page.wait(panel + ".agent-tray-compaction-summary", "蓝色账本");
  EXPECT_EQ(page.count(panel + ".agent-thinking"), 0) << "the compaction was taken for a run";
  shoot(page, "agent-panel-compacted");
  const std::size_t before = requests().size();
  ask(page, panel, "第四问：接着说", "第四答");
  const auto after = requests();
  ASSERT_GT(after.size(), before);
  const std::string& prompt = after.back();
  EXPECT_NE(prompt.find("Summary of the earlier part of this conversation"), std::string::npos);
  EXPECT_NE(prompt.find("蓝色账本"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("第一问"), std::string::npos) << "a summarised message was sent again";
  EXPECT_NE(prompt.find("第四问"), std::string::npos);

  // Another model made the default in the settings: the panel's next run
  // goes to it, its draft changed to that model.
  write_file(provider_->dir() / "models.json",
             Json{{"object", "list"},
                  {"data", Json::array({{{"id", "gpt-4o-mini"}, {"object", "model"}},
                                        {{"id", "gpt-4o"}, {"object", "model"}}})}}
                 .dump());
  page.click(".nav-item[data-workspace=\"settings\"]");
  page.click(".models-service[data-service=\"openai\"] .models-probe");
  page.click(
      ".models-service[data-service=\"openai\"] .models-found-item[data-model=\"gpt-4o\"] button");
  EXPECT_TRUE(eventually([&] {
    return page.count(".models-profile") == 2 &&
           page.text(".models-profile.default").find("mini") == std::string::npos;
  }));
  page.click(".nav-item[data-workspace=\"knowledge\"]");
  EXPECT_TRUE(eventually([&] {
    return page.text(panel + ".agent-model option:checked").find("mini") == std::string::npos;
  })) << page.text(panel + ".agent-model option:checked");
  ask(page, panel, "第五问：换个模型", "第五答");
  // The model's id, quoted within the logged body.
  const std::string switched = requests().back();
  EXPECT_NE(switched.find("\\\"gpt-4o\\\""), std::string::npos) << switched.substr(0, 400);
  EXPECT_NE(page.text(panel + ".agent-run-target"), "");
  page.finish();
}

TEST_F(AgentConversations, AWordPickedInTheReaderIsExplained) {
  PageDriver page(driver_dir_);
  open(page);
  add_model(page);
  const fs::path made = make_pdf_of(scratch(), "harbour", {"Tides turn at dawn", "Second page"});
  fs::copy_file(made, vault() / "harbour.pdf");
  page.click(".nav-item[data-workspace=\"knowledge\"]");
  real_click(page, "#tree .row[data-path=\"harbour.pdf\"]");
  page.wait("#reader[data-rendered-page='1'] .textLayer span");
  // A word chosen by a real double click on the page's text.
  ASSERT_NO_FATAL_FAILURE(double_click_first_word(page));
  page.wait("#reader-selection:not([hidden]) .reader-selection-quote", "Tides");
  answer_with("潮汐：海水定时涨落。");
  real_click(page, "#reader-explain");
  const std::string card = "#reader-agent .agent-selection-turn[data-kind=\"explain\"]";
  page.wait(card + " .agent-selection-answer", "海水定时涨落");
  EXPECT_NE(page.text(card + " .agent-selection-head").find("harbour"), std::string::npos);
  bool explained = false;
  for (const auto& r : requests()) {
    if (r.find("Explain the text") != std::string::npos &&
        r.find("Answer in 简体中文") != std::string::npos && r.find("Tides") != std::string::npos)
      explained = true;
  }
  EXPECT_TRUE(explained) << "no explanation request held the word";
  shoot(page, "agent-reader-word-explained");
  // The explanation is a conversation of its own in the 智能体 workspace.
  page.click(".nav-item[data-workspace=\"agent\"]");
  page.wait(".agent-ws .agent-list-item .agent-list-time", "解释");
  page.finish();
}

}  // namespace
