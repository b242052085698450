// The agent's reach beyond vault notes in the real program and a real
// window, with the real agent host and native host, gnome-keyring as the
// Secret Service, the loopback model provider (which also answers as the
// web-search service and serves a feed). The web-search key typed
// into 设置 › 联网搜索 ends in the keyring and nowhere else, passes its
// check, and the model's search is answered by the service with that key;
// switched off the search is refused, and removed its key leaves the
// keyring. A dataset table and a feed item, handed to the agent from their
// own workspaces or named after "@", are read by the model's tool calls. A
// message's folder is shown in the file manager. A note's revision saved
// as a copy carries the task's change as its review draft, shown as a
// draft in the versions panel, and a proofread begun after it is saved too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Before the X11 headers, whose macros (Status) would rename its types.
#include "apps/desktop/gui/tests/node_service.hpp"
#include "apps/desktop/tests/keychain_listing.hpp"
// clang-format off
#include "apps/desktop/gui/tests/driven_program.hpp"
#include "apps/desktop/gui/tests/file_manager.hpp"
// clang-format on

namespace {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;

constexpr const char* kModelSecret = "sk-ui-sources-model-4f1c";
constexpr const char* kSearchSecret = "tvly-ui-sources-search-7e2b";
constexpr const char* kNewSearchSecret = "tvly-ui-sources-renewed-91fa";
constexpr const char* kKeychain = "com.ostrel.runvale.credentials.v1";
constexpr const char* kOriginal = "# 简报\n\n出发前检查账本。\n";
constexpr const char* kFeed =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel>"
    "<title>Morning News</title><link>https://example.org/</link><description>d</description>"
    "<item><guid>n-1</guid><title>First light</title><link>https://example.org/1</link>"
    "<pubDate>Mon, 14 Dec 2026 08:00:00 GMT</pubDate>"
    "<description>The sun rose over the harbour at six.</description></item>"
    "<item><guid>n-2</guid><title>Second tide</title><link>https://example.org/2</link>"
    "<pubDate>Mon, 14 Dec 2026 09:00:00 GMT</pubDate>"
    "<description>Boats returned before noon.</description></item></channel></rss>";

class AgentSourcesWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
    scratch_ = folders_.data().parent_path();
    provider_.emplace(
        model_provider_script(), scratch_ / "provider",
        std::vector<std::string>{"api.openai.com", "api.tavily.com", "feeds.example"});
    plan(Json::array());
    fs::create_directories(provider_->dir() / "feeds");
    write_file(provider_->dir() / "feeds" / "news.xml", kFeed);
    route_hosts(*provider_, {"api.openai.com", "api.tavily.com", "feeds.example"});
    fs::create_directories(vault());
    write_file(vault() / "简报.md", kOriginal);
    ASSERT_TRUE(program_.start(scratch_ / "driver"));
    ASSERT_NO_FATAL_FAILURE(start_with_model());
  }
  void TearDown() override {
    clear_routes();
    program_.stop();
  }
  fs::path vault() const { return folders_.home() / "Documents" / "Ostrel"; }
  // The model's tool calls for the next turn.
  void plan(const Json& first) const {
    write_file(provider_->dir() / "plan.json", Json{{"first", first}}.dump());
  }
  void answer_with(const std::string& text) const {
    write_file(provider_->dir() / "plan.json",
               Json{{"first", Json::array()}, {"answer", text}, {"delayMs", 0}}.dump());
  }
  // The requests the provider answered on `path`, as recorded.
  std::vector<Json> requests_to(const std::string& path) const {
    std::vector<Json> out;
    std::istringstream lines(read_file(provider_->dir() / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      auto record = ostrel::core::parse_json(line);
      if (record && record->value("path", "") == path) out.push_back(*record);
    }
    return out;
  }
  // Whether the last turn offered the model the web-search tool.
  bool offers_search() const {
    const auto turns = requests_to("/v1/chat/completions");
    if (turns.empty()) return false;
    auto body = ostrel::core::parse_json(turns.back()["body"].get<std::string>());
    if (!body) return false;
    for (const auto& tool : (*body).value("tools", Json::array()))
      if (tool["function"]["name"] == "web_search") return true;
    return false;
  }
  // The home vault confirmed and the OpenAI key saved, its model the default.
  void start_with_model() {
    page_.emplace(scratch_ / "driver");
    ASSERT_NE(x_.display(), nullptr);
    confirm_home(*page_);
    page_->wait("#tree .row[data-path=\"简报.md\"]");
    add_openai_model(*page_, kModelSecret);
  }
  // `question` sent from the agent workspace; the answer's text once it holds
  // `expected` and has stopped streaming (a part of it can hold `expected`).
  std::string ask(PageDriver& page, const std::string& question, const std::string& expected) {
    page.fill(kConversation + ".agent-input", question);
    page.click(kConversation + ".agent-send");
    return page.wait(kConversation + ".agent-msg.assistant:not(.streaming)", expected);
  }
  // The candidate id a context chip of the agent workspace carries.
  static std::string chip_candidate(PageDriver& page, const std::string& chip) {
    Json id = page.ok({{"action", "attr"}, {"selector", chip}, {"name", "data-candidate"}});
    return id.is_string() ? id.get<std::string>() : std::string();
  }

  static inline const std::string kConversation = ".ws[data-workspace=\"agent\"] .agent-conv ";
  ProgramFolders folders_;
  fs::path scratch_;
  std::optional<NodeService> provider_;
  DrivenProgram program_;
  XSession x_;
  std::optional<PageDriver> page_;
};

TEST_F(AgentSourcesWindow, WebSearchIsSetUpInSettingsAndAnsweredByTheSearchService) {
  PageDriver& page = *page_;

  // Settings › 联网搜索: the key typed once, staged into the keyring, only its
  // preview shown back.
  page.click(".settings-tab[data-section=\"web-search\"]");
  page.wait(".search-service-none", "还没有设置");
  page.fill(".search-service-key", kSearchSecret);
  page.click(".search-service-save");
  const std::string preview = page.wait(".search-service-preview", "密钥");
  EXPECT_NE(preview.find("7e2b"), std::string::npos) << preview;
  EXPECT_EQ(preview.find(kSearchSecret), std::string::npos) << preview;
  EXPECT_EQ(page.ok({{"action", "prop"}, {"selector", ".search-service-key"}, {"name", "value"}}),
            "");
  Json whole = page.ok({{"action", "prop"}, {"selector", "html"}, {"name", "outerHTML"}});
  ASSERT_TRUE(whole.is_string());
  EXPECT_EQ(whole.get<std::string>().find(kSearchSecret), std::string::npos);
  EXPECT_TRUE(keychain_holds(kKeychain, kSearchSecret));
  EXPECT_TRUE(files_holding(folders_.data(), kSearchSecret).empty());
  EXPECT_TRUE(files_holding(folders_.home(), kSearchSecret).empty());
  // The check reaches the service with the key and passes.
  page.click(".search-service-probe");
  page.wait(".search-service-status[data-kind=\"info\"]", "连接正常");
  ASSERT_EQ(requests_to("/search").size(), 1u);
  EXPECT_EQ(requests_to("/search")[0]["authorization"], std::string("Bearer ") + kSearchSecret);
  EXPECT_TRUE(screenshot(page, x_, "agent-settings-web-search"));

  // Another key replaces it: the old one leaves the keyring.
  page.fill(".search-service-key", kNewSearchSecret);
  page.click(".search-service-save");
  page.wait(".search-service-preview", "91fa");
  EXPECT_TRUE(keychain_holds(kKeychain, kNewSearchSecret));
  EXPECT_TRUE(eventually([&] { return !keychain_holds(kKeychain, kSearchSecret); }));

  // The model's search goes out through the native host with the key.
  page.click(".nav-item[data-workspace=\"agent\"]");
  page.wait(kConversation + ".agent-model option", "gpt-4o-mini");
  plan(Json::array({{{"name", "web_search"}, {"arguments", {{"query", "harbour  hours"}}}}}));
  const std::string found = ask(page, "港口几点开门？", "found:");
  EXPECT_NE(found.find("search \"harbour hours\" found: First about harbour hours, Second about "
                       "harbour hours"),
            std::string::npos)
      << found;
  const auto searches = requests_to("/search");
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[1]["authorization"], std::string("Bearer ") + kNewSearchSecret);
  auto body = ostrel::core::parse_json(searches[1]["body"].get<std::string>());
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["query"], "harbour hours");
  EXPECT_EQ((*body)["max_results"], 5);

  // The folder the conversation was given, shown from its message in the
  // file manager on the session bus.
  {
    RecordingFileManager file_manager(scratch_ / "shown.txt");
    page.click(kConversation + ".agent-grant-vault");
    page.wait(kConversation + ".agent-status", "已授权当前知识库");
    page.click(kConversation + ".agent-msg.assistant .agent-reveal");
    const std::string root = fs::canonical(vault()).string();
    EXPECT_TRUE(eventually([&] { return file_manager.shown().find(root) != std::string::npos; }))
        << file_manager.shown();
  }

  // Switched off, the model is offered no search and the service is not asked.
  EXPECT_TRUE(offers_search());
  page.click(".nav-item[data-workspace=\"settings\"]");
  page.click(".settings-tab[data-section=\"web-search\"]");
  page.click(".search-service-enabled");
  page.wait(".search-service-row[data-enabled=\"false\"]");
  page.click(".nav-item[data-workspace=\"agent\"]");
  answer_with("今天不查网页。");
  ask(page, "潮汐表呢？", "今天不查网页。");
  EXPECT_FALSE(offers_search());
  EXPECT_EQ(requests_to("/search").size(), 2u);

  // Removed after the confirmation, its key leaves the keyring.
  page.click(".nav-item[data-workspace=\"settings\"]");
  page.click(".settings-tab[data-section=\"web-search\"]");
  page.click(".search-service-delete");
  page.click(".dialog .btn-danger");
  page.wait(".search-service-none", "还没有设置");
  EXPECT_TRUE(eventually([&] { return !keychain_holds(kKeychain, kNewSearchSecret); }));
  EXPECT_TRUE(keychain_holds(kKeychain, kModelSecret));
  page.finish();
}

TEST_F(AgentSourcesWindow, ADatasetTableAndAFeedItemAreReadByTheModelsToolCalls) {
  PageDriver& page = *page_;

  // A dataset with a table of three records, asked about from its workspace.
  page.click(".nav-item[data-workspace=\"knowledge\"]");
  page.click("#open-datasets");
  page.wait("#datasets #dataset-first-use");
  page.click("#dataset-new");
  page.fill("#dataset-new-name", "台账");
  page.click("#dataset-new-dialog .btn-primary");
  page.wait("#dataset-objects .ds-tab.active", "表格");
  for (int i = 1; i <= 3; ++i) {
    page.click("#dataset-add-record");
    page.wait("#datasets[data-records=\"" + std::to_string(i) + "\"]");
  }
  page.click("#dataset-ask-agent");
  const std::string table_chip = kConversation + ".agent-chip[data-kind=\"table\"]";
  page.wait(table_chip, "台账 · 表格");
  const std::string table = chip_candidate(page, table_chip);
  ASSERT_FALSE(table.empty());
  plan(Json::array({{{"name", "context_enumerate"}, {"arguments", {{"candidateId", table}}}},
                    {{"name", "context_aggregate"},
                     {"arguments", {{"candidateId", table}, {"operation", "count"}}}}}));
  const std::string counted = ask(page, "台账里有几条记录？", "Listed");
  EXPECT_NE(counted.find("Listed 3 records in 1 pages."), std::string::npos) << counted;
  EXPECT_NE(counted.find("count is 3 over 3 rows"), std::string::npos) << counted;
  // One of its records, named after "@".
  real_click(page, kConversation + ".agent-input");
  page.ok(
      {{"action", "insert-text"}, {"selector", kConversation + ".agent-input"}, {"value", "@2"}});
  page.wait(kConversation + ".agent-quick-item", "表格 · 记录 2");
  page.click(kConversation + ".agent-quick-item[data-id^=\"worktable:\"]");
  const std::string record_chip = kConversation + ".agent-chip[data-kind=\"record\"]";
  page.wait(record_chip, "记录 2");
  plan(Json::array({{{"name", "context_read"},
                     {"arguments", {{"candidateId", chip_candidate(page, record_chip)}}}}}));
  const std::string record = ask(page, "第二条记录呢？", "says");
  EXPECT_EQ(record.find("refused"), std::string::npos) << record;
  EXPECT_TRUE(screenshot(page, x_, "agent-dataset-context"));

  // A feed's items: the one open handed over from the feed workspace, the
  // other named after "@" in a new conversation.
  page.click(".nav-item[data-workspace=\"knowledge\"]");
  page.click("#open-feeds");
  page.fill("#feed-url", "https://feeds.example/feeds/news.xml");
  page.click("#feed-subscribe");
  page.wait("#feeds[data-signals=\"2\"] .fd-signal", "Second tide");
  page.click(".fd-signal[data-signal-id] .fd-signal-title");
  page.wait("#feed-article iframe.feed-article-frame");
  const Json opened =
      page.ok({{"action", "attr"}, {"selector", "#feed-article"}, {"name", "data-signal-id"}});
  ASSERT_TRUE(opened.is_string());
  page.click("#feed-ask-agent");
  const std::string feed_chip = kConversation + ".agent-chip[data-kind=\"document\"]";
  page.wait(feed_chip);
  const std::string item = chip_candidate(page, feed_chip);
  ASSERT_FALSE(item.empty());
  plan(Json::array({{{"name", "context_read"}, {"arguments", {{"candidateId", item}}}}}));
  const std::string read = ask(page, "这条说了什么？", "Source: https://example.org/");
  EXPECT_NE(read.find("says"), std::string::npos) << read;

  page.click(".ws[data-workspace=\"agent\"] .agent-new");
  page.wait(kConversation + ".agent-messages:empty");
  real_click(page, kConversation + ".agent-input");
  page.ok({{"action", "insert-text"},
           {"selector", kConversation + ".agent-input"},
           {"value", "@Second"}});
  page.wait(kConversation + ".agent-quick-item", "Second tide");
  page.click(kConversation + ".agent-quick-item[data-id^=\"feed:\"]");
  page.wait(feed_chip, "Second tide");
  plan(Json::array({{{"name", "context_read"},
                     {"arguments", {{"candidateId", chip_candidate(page, feed_chip)}}}}}));
  const std::string second = ask(page, "第二条呢？", "says");
  EXPECT_NE(second.find("Boats returned before noon."), std::string::npos) << second;
  page.finish();
}

TEST_F(AgentSourcesWindow, AReaderFileIsHandedToTheAgentFromTheReader) {
  fs::create_directories(scratch_ / "docs");
  const fs::path pdf = make_pdf_of(scratch_ / "docs", "航行报告", {"第七号灯塔在北岸"});
  ASSERT_TRUE(fs::exists(pdf));
  // Opened from the command line, as a file manager opens it.
  page_.reset();
  program_.stop();
  const fs::path driver = scratch_ / "driver-pdf";
  ASSERT_TRUE(program_.start(driver, {pdf.string()}));
  PageDriver page(driver);
  page.wait("#reader[data-rendered-page='1']");
  page.click("#reader-ask-agent");
  const std::string chip = kConversation + ".agent-chip[data-kind=\"document\"]";
  page.wait(chip, "航行报告");
  page.wait(kConversation + ".agent-model option", "gpt-4o-mini");
  plan(Json::array(
      {{{"name", "context_read"}, {"arguments", {{"candidateId", chip_candidate(page, chip)}}}}}));
  const std::string read = ask(page, "这份报告写了什么？", "第七号灯塔在北岸");
  EXPECT_NE(read.find("says"), std::string::npos) << read;
  page.finish();
}

TEST_F(AgentSourcesWindow, ANotesCopyCarriesItsReviewDraftAndAProofreadFollowsIt) {
  PageDriver& page = *page_;
  const std::string panel = ".task-panel ";
  const std::string revised = "# 简报\n\n出发前检查账本和灯。\n";
  const std::string proofread = "# 简报\n\n出发前，检查账本。\n";
  const auto open_tasks = [&](const std::string& rel_path) {
    page.click(".nav-item[data-workspace=\"knowledge\"]");
    page.click("#tree .row[data-path=\"" + rel_path + "\"]");
    page.wait("#editor .cm-content", "出发前");
    page.click(".panel-tab[data-panel=\"tasks\"]");
    page.wait(panel + ".task-target", rel_path);
  };
  const auto run_and_save = [&](const std::string& kind, const std::string& answer) {
    answer_with(answer);
    page.ok({{"action", "choose"}, {"selector", panel + ".task-kind"}, {"value", kind}});
    page.click(panel + ".task-start");
    page.wait(".task-panel[data-phase=\"review\"]");
    page.click(panel + ".task-choose");
    page.wait(".task-panel[data-phase=\"accepted\"]");
    page.click(panel + ".task-save-copy");
    return page.wait(panel + ".task-status", "已另存为");
  };

  // A proofread before any task of the note says what to do first.
  open_tasks("简报.md");
  page.ok({{"action", "choose"}, {"selector", panel + ".task-kind"}, {"value", "proofread"}});
  page.click(panel + ".task-start");
  page.wait(panel + ".task-status[data-kind=\"error\"]", "先完成一次改写");

  // The revision saved as a copy beside the note.
  const std::string copy_name = "简报（修订副本）.md";
  const std::string saved = run_and_save("revision", revised);
  EXPECT_NE(saved.find(copy_name), std::string::npos) << saved;
  ASSERT_TRUE(eventually([&] { return fs::exists(vault() / copy_name); }));
  EXPECT_EQ(read_file(vault() / copy_name), revised);

  // The proofread begun after it, as its retry, saved as a copy too.
  const std::string checked = run_and_save("proofread", proofread);
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(vault()))
    if (entry.is_regular_file() && read_file(entry.path()) == proofread)
      copies.push_back(entry.path());
  ASSERT_EQ(copies.size(), 1u) << checked;
  EXPECT_NE(checked.find(copies[0].filename().string()), std::string::npos) << checked;
  const auto prompts = requests_to("/v1/chat/completions");
  ASSERT_FALSE(prompts.empty());
  EXPECT_NE(prompts.back()["body"].get<std::string>().find("Proofread the document"),
            std::string::npos);
  EXPECT_EQ(read_file(vault() / "简报.md"), kOriginal);

  // The revision's copy carries the task's change over the note as its
  // review draft, in the vault's revision store.
  const fs::path drafts = vault() / ".ostrel" / "editor" / "revisions" / "by-id";
  std::optional<Json> draft;
  for (const auto& entry : fs::directory_iterator(drafts)) {
    auto parsed = ostrel::core::parse_json(read_file(entry.path()));
    if (parsed && parsed->value("baseline", "") == revised) draft = *parsed;
  }
  ASSERT_TRUE(draft) << "no review draft for " << copy_name;
  EXPECT_EQ((*draft)["draft"], revised);
  EXPECT_EQ((*draft)["reviewedBaseline"], kOriginal);
  EXPECT_EQ((*draft)["mode"], "suggest");
  ASSERT_EQ((*draft)["revisionAnchors"].size(), 1u);

  // The copy shows it as a draft in its versions panel, against the note's text.
  page.click(".nav-item[data-workspace=\"knowledge\"]");
  page.click("#tree .row[data-path=\"" + copy_name + "\"]");
  page.wait("#editor .cm-content", "检查账本和灯");
  page.click(".panel-tab[data-panel=\"versions\"]");
  page.wait(".version-draft[data-kind=\"task-draft\"]", "任务修改草稿");
  page.click(".version-draft[data-kind=\"task-draft\"]");
  page.wait("#version-preview", "原文");
  EXPECT_TRUE(screenshot(page, x_, "agent-task-copy-draft"));
  page.finish();
}

}  // namespace
