// The agent, model, account and extension screens in the real program and
// a real window, with the real agent host and native host, a Secret Service
// (gnome-keyring in the test's private session), the loopback model
// provider of the agent tests and the loopback account service of the
// account tests. A key typed into the model settings ends in the keyring
// and nowhere else; the right panel streams an answer quoting the open
// note; a folder access waits for the confirmation click, a granted folder
// is listed and the folder beside it refused; sign-in ends signed in and a
// cancelled sign-in leaves no session; the document-task panel saves a
// rewrite as a copy and finds that save again after a restart. Each screen
// is kept as a screenshot. The account page's browser sign-in and account
// centre send the person to the page's own form and profile, with no
// browser opened; a file dragged from the tree into the panel's input is
// uploaded and read by the model, and it and a picked PDF open again from
// their chips; a vault folder the agent was refused is offered, approved
// from the panel and then listed. The agent's questions are answered in the
// panel, by an option or a typed text, the run going on with the answer;
// a question of a stopped run can no longer be answered, and the answers
// are there again after a restart; a question still waiting is shown in a
// view opened later and after the page loads again, and answered there, as
// is a confirmation; an answer streaming when the page loads again is
// shown whole once done, and a long one's 5,000 frames so far are drawn
// at once (the figures printed).
// Files dragged from another program onto the panel's input are attached,
// while a drop elsewhere opens the reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Before the X11 headers, whose macros (Status) would rename its types.
#include "apps/desktop/gui/tests/node_service.hpp"
#include "platform/core/sqlite.hpp"
// clang-format off
#include "apps/desktop/gui/tests/default_app.hpp"
#include "apps/desktop/gui/tests/driven_program.hpp"
#include "apps/desktop/gui/tests/made_pdf.hpp"
#include "apps/desktop/gui/tests/node_service.hpp"
// clang-format on

namespace {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;

constexpr const char* kSecret = "sk-ui-window-secret-5e2a9c71d0";
constexpr const char* kQuote = "潮汐在黎明时分打开，记得带上蓝色账本。";
constexpr const char* kAttachedQuote = "第七号灯塔的钥匙藏在铜罐底下。";
constexpr const char* kDraggedQuote = "退潮时北面的礁石会露出三块。";
constexpr const char* kOutsideQuote = "港口的旧灯在第三个码头的尽头。";
constexpr const char* kAccountHost = "accounts.ostrel.com";
constexpr const char* kSessionService = "com.ostrel.desktop.account-session-v2";
constexpr const char* kSessionHandle = "c5c164af-ec1d-4d6b-85d8-4450487b47bb";
constexpr const char* kPasswordService = "com.ostrel.desktop.remembered-password-v1";
constexpr const char* kPasswordHandle = "4fa52185-8a0a-469c-9a63-081d89dbd62e";

std::optional<std::string> secret_lookup(const std::string& service, const std::string& account) {
  ostrel::core::Command command;
  command.program = "/usr/bin/secret-tool";
  command.args = {"lookup", "service", service, "account", account};
  command.stderr_mode = ostrel::core::Stdio::null;
  auto child = ostrel::core::Child::spawn(command);
  if (!child) return std::nullopt;
  auto out = child->communicate({}, 1 << 16);
  if (!out || !out->status.success()) return std::nullopt;
  return out->out;
}

class AgentWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
    const fs::path scratch = folders_.data().parent_path();
    provider_.emplace(model_provider_script(), scratch / "provider", "api.openai.com");
    accounts_.emplace(
        fs::path(OSTREL_SOURCE_DIR) / "apps/desktop/accounts/tests/account_service_fake.mjs",
        scratch / "accounts", kAccountHost);
    plan(Json::array());
    // Both stand-ins are trusted through one bundle of their certificates.
    const fs::path bundle = scratch / "ca-bundle.pem";
    write_file(bundle,
               read_file(provider_->dir() / "cert.pem") + read_file(accounts_->dir() / "ca.pem"));
    const std::string connect =
        "api.openai.com:443:127.0.0.1:" + std::to_string(provider_->port()) + "," + kAccountHost +
        ":443:127.0.0.1:" + std::to_string(accounts_->port());
    ::setenv("OSTREL_TEST_CONNECT_TO", connect.c_str(), 1);
    ::setenv("OSTREL_TEST_CA_FILE", bundle.c_str(), 1);

    write_file_at(vault() / "简报.md", std::string("# 简报\n\n") + kQuote + "\n");
    write_file_at(vault() / "潮汐表.md", std::string("# 潮汐表\n\n") + kDraggedQuote + "\n");
    write_file_at(scratch / "folders" / "granted" / "plan.txt", "granted");
    write_file_at(scratch / "folders" / "beside" / "secret.txt", "not for the agent");
    write_file_at(scratch / "folders" / "picked" / "notes.txt", "picked");
    granted_ = fs::canonical(scratch / "folders" / "granted").string();
    beside_ = fs::canonical(scratch / "folders" / "beside").string();
    picked_ = fs::canonical(scratch / "folders" / "picked").string();
    write_file_at(scratch / "attach" / "voyage-log.md",
                  std::string("# 航行日志\n\n") + kAttachedQuote + "\n");
    attached_ = fs::canonical(scratch / "attach" / "voyage-log.md").string();
    // A folder granted before, offered again from the recent list.
    write_file_at(folders_.data() / "recent-agent-directories.json",
                  Json::array({{{"path", granted_},
                                {"name", "granted"},
                                {"lastUsedAt", 1700000000000},
                                {"mode", "read"}}})
                      .dump());

    driver_dir_ = scratch / "driver";
    // Whatever the program hands the system to open (a browser page) is logged.
    default_app_.emplace(scratch / "xdg-data", scratch / "default-app");
    ASSERT_TRUE(program_.start(driver_dir_));
  }
  void TearDown() override {
    clear_routes();
    program_.stop();
  }
  static void write_file_at(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    write_file(p, text);
  }
  fs::path vault() const { return folders_.home() / "Documents" / "Ostrel"; }
  // The model's tool calls for the next turn.
  void plan(const Json& first) const {
    write_file(provider_->dir() / "plan.json", Json{{"first", first}}.dump());
  }
  void shoot(PageDriver& page, XSession& x, const std::string& name) {
    EXPECT_TRUE(screenshot(page, x, name)) << name;
  }
  void maximise(XSession& x, PageDriver& page) {
    const Window main = main_window(x, program_.pid());
    ASSERT_NE(main, 0u);
    const std::string id = std::to_string(main);
    xdo({"windowmove", id, "0", "0"});
    xdo({"windowsize", id, "1280", "800"});
    EXPECT_TRUE(eventually([&] {
      Json r = page.ok({{"action", "rect"}, {"selector", "body"}});
      return r.is_object() && r["innerWidth"].get<double>() > 1200;
    }));
  }
  std::string html(PageDriver& page) {
    Json r = page.ok({{"action", "prop"}, {"selector", "html"}, {"name", "outerHTML"}});
    return r.is_string() ? r.get<std::string>() : std::string();
  }
  // The handle the credential stage keeps the key under.
  std::string staged_handle() {
    auto db =
        ostrel::core::Database::open((folders_.data() / "credential-stages.sqlite3").string());
    if (!db) return {};
    auto select = db->prepare("SELECT handle FROM stages");
    if (!select || !select->step().value_or(false)) return {};
    return select->column_text(0);
  }
  // Settings › 模型: the OpenAI key typed and saved, its model the default.
  void add_model(PageDriver& page) {
    page.click(".nav-item[data-workspace=\"settings\"]");
    page.wait(".settings-tab[data-section=\"models\"].current");
    page.ok({{"action", "choose"}, {"selector", ".models-kind"}, {"value", "openai"}});
    page.fill(".models-key", kSecret);
    page.click(".models-save");
    page.wait(".models-profile.default", "gpt-4o-mini");
  }
  // Clicks `button` and answers the file picker it opens with `path`, typed
  // with real keys.
  void pick_file(PageDriver& page, XSession& x, const std::string& button,
                 const std::string& path) {
    const Window picker = window_opened_by(page, x, program_.pid(), button);
    ASSERT_NE(picker, 0u) << "no file picker";
    page.settle();
    answer_file_dialog(x, picker, path);
  }
  // A drag with the real pointer from `from` to `to`, each stage once the
  // page has seen the one before: the drag begun (the row marked), then the
  // pointer moved along the way until it is over the target (marked
  // "drop-here"), then the release.
  static void drag_into(PageDriver& page, const std::string& from, const std::string& to) {
    page.ok({{"action", "reveal"}, {"selector", to}});
    const auto [fx, fy] = middle_of(page, from);
    const auto [tx, ty] = middle_of(page, to);
    xdo({"mousemove", std::to_string(fx), std::to_string(fy), "mousedown", "1"});
    int step = 0;
    EXPECT_TRUE(eventually([&] {
      ++step;
      xdo({"mousemove", std::to_string(fx + 3 * step), std::to_string(fy + 2 * step)});
      return page.count(from + ".dragging") == 1;
    })) << "the page saw no drag begin";
    constexpr int kSteps = 40;
    step = 0;
    EXPECT_TRUE(eventually([&] {
      const int at = std::min(++step, kSteps);
      xdo({"mousemove", std::to_string(fx + (tx - fx) * at / kSteps + step % 2),
           std::to_string(fy + (ty - fy) * at / kSteps)});
      return page.count(to + ".drop-here") == 1;
    })) << "the page saw no drag over "
        << to;
    xdo({"mouseup", "1"});
  }
  // A drag of `files` from another program, as a file manager's: a small
  // window of its own offers them at the screen's corner, above the
  // program's; the pointer presses there and carries them in steps over the
  // drop zone `zone` until the page shows the drag over it, then, when `to`
  // is given, on to `to` until the zone no longer shows it, and releases.
  // The source lives until the returned handle goes, since the drop reads
  // from it.
  struct OutsideDrag {
    std::optional<ostrel::core::Child> source;
    ~OutsideDrag() {
      if (!source) return;
      (void)source->kill();
      (void)source->wait();
    }
  };
  static std::unique_ptr<OutsideDrag> drop_from_outside(PageDriver& page, XSession& x,
                                                        const std::vector<fs::path>& files,
                                                        const std::string& zone,
                                                        const std::string& to = {}) {
    auto drag = std::make_unique<OutsideDrag>();
    ostrel::core::Command command;
    command.program = OSTREL_DRAG_SOURCE_EXE;
    for (const auto& f : files) command.args.push_back(f.string());
    command.stdout_mode = ostrel::core::Stdio::null;
    auto child = ostrel::core::Child::spawn(command);
    EXPECT_TRUE(child.has_value()) << "no drag source";
    if (!child) return drag;
    const pid_t pid = child->pid();
    drag->source.emplace(std::move(*child));
    EXPECT_TRUE(eventually([&] {
      auto windows = x.windows_of(pid);
      return !windows.empty() && x.viewable(windows.front());
    })) << "the drag source never showed";
    page.ok({{"action", "reveal"}, {"selector", zone}});
    constexpr int kFrom = 40;
    xdo({"mousemove", std::to_string(kFrom), std::to_string(kFrom), "mousedown", "1"});
    // From (fx, fy) towards (tx, ty) until `arrived`, there moving on the spot.
    const auto carry = [&](int fx, int fy, int tx, int ty, const auto& arrived) {
      constexpr int kSteps = 40;
      int step = 0;
      return eventually([&] {
        const int at = std::min(++step, kSteps);
        xdo({"mousemove", std::to_string(fx + (tx - fx) * at / kSteps + step % 2),
             std::to_string(fy + (ty - fy) * at / kSteps)});
        return at == kSteps && arrived();
      });
    };
    const auto [zx, zy] = middle_of(page, zone);
    const std::string shown = zone + ".drop-here";
    EXPECT_TRUE(carry(kFrom, kFrom, zx, zy, [&] { return page.count(shown) == 1; }))
        << "the page saw no drag over " << zone;
    if (!to.empty()) {
      const auto [tx, ty] = middle_of(page, to);
      EXPECT_TRUE(carry(zx, zy, tx, ty, [&] { return page.count(shown) == 0; }))
          << "the page saw no drag leave " << zone;
    }
    xdo({"mouseup", "1"});
    return drag;
  }
  // A real click on `selector` once it is scrolled into the window.
  static void point_at(PageDriver& page, const std::string& selector) {
    page.ok({{"action", "reveal"}, {"selector", selector}});
    real_click(page, selector);
  }
  // `text` typed with real keys into the answer box `box`, as a person
  // types it: the keys all taken before the next click.
  static void answer_typed(PageDriver& page, const std::string& box, const std::string& text) {
    point_at(page, box);
    type_into(page, box, text);
    EXPECT_TRUE(eventually([&] {
      return page.ok({{"action", "prop"}, {"selector", box}, {"name", "value"}}) == Json(text);
    })) << text;
  }
  // The page loaded again, then the agent workspace's conversation `item` opened.
  static void reload_and_open(PageDriver& page, const std::string& item) {
    page.reload();
    page.wait("#tree .row[data-path=\"简报.md\"]");
    page.click(".nav-item[data-workspace=\"agent\"]");
    page.click(item);
  }
  // The candidate id a context chip carries in `attribute`.
  static std::optional<std::string> chip_id(PageDriver& page, const std::string& chip,
                                            const char* attribute) {
    Json id = page.ok({{"action", "attr"}, {"selector", chip}, {"name", attribute}});
    if (!id.is_string()) return std::nullopt;
    return id.get<std::string>();
  }
  // 简报.md open in the editor, and the right panel on its agent tab.
  static void open_note_with_agent_panel(PageDriver& page) {
    page.click(".nav-item[data-workspace=\"knowledge\"]");
    page.click("#tree .row[data-path=\"简报.md\"]");
    page.wait("#editor .cm-content", "潮汐");
    page.click(".panel-tab[data-panel=\"agent\"]");
  }
  // The home vault confirmed, a model added and 简报.md open beside the
  // right panel's agent tab, its model ready.
  void start_with_agent_panel(PageDriver& page, XSession& x) {
    confirm_home(page);
    page.wait("#tree .row[data-path=\"简报.md\"]");
    maximise(x, page);
    add_model(page);
    open_note_with_agent_panel(page);
    page.wait(".agent-conv-panel .agent-model option", "gpt-4o-mini");
  }
  // The attached file picked through the panel's button; its chip's source id.
  std::optional<std::string> attach_file(PageDriver& page, XSession& x) {
    pick_file(page, x, ".agent-conv-panel .agent-attach", attached_);
    page.wait(".agent-conv-panel .agent-chip.attachment", "voyage-log.md");
    return chip_id(page, ".agent-conv-panel .agent-chip.attachment", "data-source");
  }
  // The model's next turn reads `candidate`; `question` is sent from the panel.
  void ask_reading(PageDriver& page, const std::string& candidate,
                   const std::string& question) const {
    plan(Json::array({{{"name", "context_read"}, {"arguments", {{"candidateId", candidate}}}}}));
    page.fill(".agent-conv-panel .agent-input", question);
    page.click(".agent-conv-panel .agent-send");
  }
  // The next answers of the provider: no tool calls, this text, after a delay.
  void answer_with(const std::string& text, int delay_ms = 0) const {
    write_file(provider_->dir() / "plan.json",
               Json{{"first", Json::array()}, {"answer", text}, {"delayMs", delay_ms}}.dump());
  }
  bool provider_asked(const std::string& text) {
    return read_file(provider_->dir() / "requests.jsonl").find(text) != std::string::npos;
  }
  bool account_requested(const std::string& path) {
    return read_file(accounts_->dir() / "requests.jsonl").find("\"url\":\"" + path) !=
           std::string::npos;
  }

  ProgramFolders folders_;
  std::optional<RecordingDefaultApp> default_app_;
  std::optional<NodeService> provider_;
  std::optional<NodeService> accounts_;
  fs::path driver_dir_;
  std::string granted_;
  std::string beside_;
  std::string picked_;
  std::string attached_;
  DrivenProgram program_;
};

TEST_F(AgentWindow, ModelsAgentPanelWorkspaceAccountsAndExtensions) {
  PageDriver page(driver_dir_);
  XSession x;
  ASSERT_NE(x.display(), nullptr);
  confirm_home(page);
  page.wait("#tree .row[data-path=\"简报.md\"]");
  maximise(x, page);

  // Settings › 模型: the key is typed once, staged into the keyring, and
  // only its preview comes back.
  page.click(".nav-item[data-workspace=\"settings\"]");
  page.wait(".settings-tab[data-section=\"models\"].current");
  page.wait(".models-services", "还没有模型服务");
  page.ok({{"action", "choose"}, {"selector", ".models-kind"}, {"value", "openai"}});
  page.fill(".models-key", kSecret);
  page.click(".models-save");
  const std::string preview =
      page.wait(".models-service[data-service=\"openai\"] .models-preview", "sk-");
  EXPECT_NE(preview.find("71d0"), std::string::npos) << preview;
  EXPECT_EQ(preview.find(kSecret), std::string::npos);
  page.wait(".models-profile.default", "gpt-4o-mini");
  EXPECT_EQ(page.ok({{"action", "prop"}, {"selector", ".models-key"}, {"name", "value"}}), "");
  EXPECT_EQ(html(page).find(kSecret), std::string::npos) << "the key stays in the page";
  const std::string handle = staged_handle();
  ASSERT_FALSE(handle.empty());
  EXPECT_EQ(secret_lookup("com.ostrel.runvale.credentials.v1", handle), kSecret);
  EXPECT_TRUE(files_holding(folders_.data(), kSecret).empty());
  EXPECT_TRUE(files_holding(folders_.home(), kSecret).empty());
  // The probe answers with a sentence: a refusal with a next step while the
  // service lists no models, a pass with its models listed once it does.
  page.click(".models-service[data-service=\"openai\"] .models-probe");
  const std::string refused = page.wait(".models-status[data-kind=\"error\"]", "连接失败");
  EXPECT_NE(refused.find("请"), std::string::npos) << refused;
  write_file(provider_->dir() / "models.json",
             Json{{"object", "list"},
                  {"data", Json::array({{{"id", "gpt-4o-mini"}, {"object", "model"}},
                                        {{"id", "gpt-4o"}, {"object", "model"}}})}}
                 .dump());
  page.click(".models-service[data-service=\"openai\"] .models-probe");
  const std::string passed = page.wait(".models-status[data-kind=\"info\"]", "连接正常");
  EXPECT_NE(passed.find("找到 2 个模型"), std::string::npos) << passed;
  page.wait(".models-service[data-service=\"openai\"] .models-found-item[data-model=\"gpt-4o\"]");
  shoot(page, x, "agent-settings-models");

  // The right panel's agent tab: the open note is the context, and the
  // answer streams in quoting it.
  open_note_with_agent_panel(page);
  page.wait(".agent-conv-panel .agent-chip[data-kind=\"document\"]", "简报.md");
  const auto candidate =
      chip_id(page, ".agent-conv-panel .agent-chip[data-kind=\"document\"]", "data-candidate");
  ASSERT_TRUE(candidate);
  page.wait(".agent-conv-panel .agent-model option", "gpt-4o-mini");
  ask_reading(page, *candidate, "我的简报写了什么？");
  const std::string answer =
      page.wait(".agent-conv-panel .agent-msg.assistant:not(.streaming)", kQuote);
  EXPECT_NE(answer.find("简报.md says"), std::string::npos) << answer;
  page.wait(".agent-conv-panel .agent-tool[data-tool=\"context_read\"]");
  shoot(page, x, "agent-panel-answer");
  // A selection drawn in the editor with the real pointer and keys becomes
  // context when the button is clicked with the real pointer.
  real_click(page, "#editor .cm-line:nth-child(3)");
  wait_for_focus(page, "#editor .cm-content");
  xdo({"key", "--clearmodifiers", "Home", "shift+End"});
  page.settle();
  real_click(page, ".agent-conv-panel .agent-add-selection");
  const std::string chosen =
      page.wait(".agent-conv-panel .agent-chip[data-kind=\"selection\"]", "选区");
  EXPECT_NE(chosen.find("简报.md"), std::string::npos) << chosen;
  EXPECT_EQ(page.text(".agent-conv-panel .agent-status").find("没有选中"), std::string::npos);
  const auto picked =
      chip_id(page, ".agent-conv-panel .agent-chip[data-kind=\"selection\"]", "data-candidate");
  ASSERT_TRUE(picked);
  ask_reading(page, *picked, "选中的这句话说了什么？");
  EXPECT_TRUE(eventually([&] { return page.count(".agent-conv-panel .agent-msg.assistant") == 2; },
                         std::chrono::seconds(60)));
  const std::string answers = page.text(".agent-conv-panel .agent-msg.assistant");
  EXPECT_NE(answers.find(kQuote, answers.find(kQuote) + 1), std::string::npos) << answers;
  shoot(page, x, "agent-panel-selection");

  // A file attached through the picker (real keys) is read by the model.
  const auto source = attach_file(page, x);
  ASSERT_TRUE(source);
  ask_reading(page, *source, "附件里写了什么？");
  const std::string read_back =
      page.wait(".agent-conv-panel .agent-msg.assistant:not(.streaming)", kAttachedQuote);
  EXPECT_NE(read_back.find("voyage-log.md says"), std::string::npos) << read_back;
  shoot(page, x, "agent-panel-attachment");

  // A note dragged from the tree into the input with the real pointer is
  // uploaded in chunks and read by the model; its chip opens the note again.
  drag_into(page, "#tree .row[data-path=\"潮汐表.md\"]", ".agent-conv-panel .agent-compose");
  page.wait(".agent-conv-panel .agent-status", "已附加“潮汐表.md”");
  const std::string dropped_chip =
      ".agent-conv-panel .agent-chips > .agent-chip.attachment:last-child";
  EXPECT_NE(page.text(dropped_chip).find("潮汐表.md"), std::string::npos);
  const auto dropped = chip_id(page, dropped_chip, "data-source");
  ASSERT_TRUE(dropped);
  ask_reading(page, *dropped, "拖进来的文件写了什么？");
  const std::string dropped_read =
      page.wait(".agent-conv-panel .agent-msg.assistant:not(.streaming)", kDraggedQuote);
  EXPECT_NE(dropped_read.find("潮汐表.md says"), std::string::npos) << dropped_read;
  shoot(page, x, "agent-panel-dropped-attachment");
  point_at(page, dropped_chip + " .agent-chip-open");
  EXPECT_TRUE(eventually([&] {
    return page.editor_text().find(kDraggedQuote) != std::string::npos;
  })) << "the dragged note's chip opens the note";

  // With a folder granted from the recent list, the agent lists a folder
  // of the vault it was not granted: the panel offers that vault, the
  // approval grants its root, and the retried request lists it.
  open_note_with_agent_panel(page);
  page.click(".agent-conv-panel .agent-recent-box summary");
  page.click(".agent-conv-panel .agent-recent-item[data-path=\"" + granted_ +
             "\"] .agent-recent-grant");
  page.wait(".agent-conv-panel .agent-grant[data-path=\"" + granted_ + "\"]");
  const std::string vault_root = fs::canonical(vault()).string();
  plan(Json::array({{{"name", "directory_list"}, {"arguments", {{"path", vault_root}}}}}));
  page.fill(".agent-conv-panel .agent-input", "知识库里有哪些文件？");
  page.click(".agent-conv-panel .agent-send");
  const std::string offer = page.wait(".agent-conv-panel .agent-vault-offer", "还没有授权");
  EXPECT_NE(offer.find(vault_root), std::string::npos) << offer;
  EXPECT_EQ(page.count(".agent-conv-panel .agent-grant"), 1);
  page.ok({{"action", "reveal"}, {"selector", ".agent-conv-panel .agent-vault-offer"}});
  shoot(page, x, "agent-panel-vault-offer");
  page.wait(".agent-conv-panel .agent-retry");
  point_at(page, ".agent-conv-panel .agent-vault-approve");
  page.wait(".agent-conv-panel .agent-grant[data-path=\"" + vault_root + "\"] .agent-grant-mode",
            "读写");
  page.wait(".agent-conv-panel .agent-status", "已授权知识库");
  EXPECT_TRUE(eventually([&] { return page.count(".agent-conv-panel .agent-vault-offer") == 0; }));
  point_at(page, ".agent-conv-panel .agent-retry");
  const std::string vault_listed =
      page.wait(".agent-conv-panel .agent-msg.assistant:not(.streaming)", vault_root + " holds:");
  EXPECT_NE(vault_listed.find("潮汐表.md"), std::string::npos) << vault_listed;
  EXPECT_EQ(vault_listed.find("scope_denied"), std::string::npos) << vault_listed;
  shoot(page, x, "agent-panel-vault-granted");

  // A picked PDF is staged with its text; its chip opens the original in the reader.
  fs::create_directories(folders_.home() / "charts");
  const fs::path chart =
      make_pdf_of(folders_.home() / "charts", "lighthouse-chart", {"Seventh lighthouse chart"});
  pick_file(page, x, ".agent-conv-panel .agent-attach", fs::canonical(chart).string());
  const std::string pdf_chip = ".agent-conv-panel .agent-chips > .agent-chip.attachment:last-child";
  page.wait(pdf_chip, "lighthouse-chart.pdf");
  point_at(page, pdf_chip + " .agent-chip-open");
  page.wait("#reader-title", "lighthouse-chart");
  EXPECT_EQ(page.ok({{"action", "attr"}, {"selector", "#reader"}, {"name", "data-byte-digest"}}),
            Json(digest_of(chart)));
  shoot(page, x, "agent-pdf-original-in-reader");

  // The 智能体 workspace: a folder from the recent list is granted, every
  // folder access waits for a click, and the folder beside it is refused.
  page.click(".nav-item[data-workspace=\"agent\"]");
  page.click(".agent-ws .agent-new");
  page.wait(".agent-ws .agent-list-item.current");
  page.ok({{"action", "choose"}, {"selector", ".agent-ws .agent-permission"}, {"value", "ask"}});
  // The folder dialog, answered with real keys: the folder's path typed and accepted.
  const Window dialog = window_opened_by(page, x, program_.pid(), ".agent-ws .agent-grant-folder");
  ASSERT_NE(dialog, 0u) << "no folder dialog";
  page.settle();
  type_location(dialog, picked_ + "/");
  shoot(page, x, "agent-folder-dialog");
  accept_file_dialog(x, dialog);
  page.wait(".agent-ws .agent-grant[data-path=\"" + picked_ + "\"]");
  page.click(".agent-ws .agent-recent-box summary");
  page.click(".agent-ws .agent-recent-item[data-path=\"" + granted_ + "\"] .agent-recent-grant");
  page.wait(".agent-ws .agent-grant[data-path=\"" + granted_ + "\"]");
  EXPECT_EQ(page.count(".agent-ws .agent-grant"), 2);
  plan(Json::array({{{"name", "directory_list"}, {"arguments", {{"path", beside_}}}},
                    {{"name", "directory_list"}, {"arguments", {{"path", granted_}}}}}));
  // Sent with Ctrl+Enter, and the next message typed on at once: its keys
  // stay in the box while the first is sent.
  answer_typed(page, ".agent-ws .agent-input", "这两个文件夹里有什么？");
  xdo({"key", "ctrl+Return"});
  type_keys("and then");
  EXPECT_TRUE(eventually([&] {
    return page.ok(
               {{"action", "prop"}, {"selector", ".agent-ws .agent-input"}, {"name", "value"}}) ==
           Json("and then");
  }));
  // The folder beside the grants is refused before anyone is asked; the
  // granted one waits for the click.
  EXPECT_NE(page.wait(".agent-ws .agent-tool.failed", "访问的范围").find("列出文件夹"),
            std::string::npos);
  EXPECT_NE(page.wait(".agent-ws .agent-effect", granted_).find("列出文件夹"), std::string::npos);
  EXPECT_EQ(
      page.ok(
          {{"action", "attr"}, {"selector", ".agent-ws .agent-conv"}, {"name", "data-running"}}),
      "awaiting_approval");
  EXPECT_EQ(page.count(".agent-ws .agent-effect"), 1);
  shoot(page, x, "agent-workspace-confirmation");
  page.click(".agent-ws .agent-effect .agent-allow");
  const std::string listed =
      page.wait(".agent-ws .agent-msg.assistant:not(.streaming)", "plan.txt");
  EXPECT_NE(listed.find("refused: scope_denied"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("secret.txt"), std::string::npos) << listed;
  shoot(page, x, "agent-workspace-answer");
  // A run waiting for a confirmation stops at once when asked to.
  plan(Json::array({{{"name", "directory_list"}, {"arguments", {{"path", picked_}}}}}));
  page.fill(".agent-ws .agent-input", "再看看另一个文件夹。");
  page.click(".agent-ws .agent-send");
  page.wait(".agent-ws .agent-effect", picked_);
  page.click(".agent-ws .agent-cancel");
  page.wait(".agent-ws .agent-run-cancelled", "已停止");
  EXPECT_EQ(page.count(".agent-ws .agent-effect"), 0);
  EXPECT_EQ(page.count(".agent-ws .agent-msg.assistant"), 1) << "no answer for the stopped run";
  // "/" offers the quick commands, "@" the vault's documents as context.
  page.fill(".agent-ws .agent-input", "/总");
  page.click(".agent-ws .agent-quick-item[data-id=\"preset-summary\"]");
  EXPECT_NE(page.ok({{"action", "prop"}, {"selector", ".agent-ws .agent-input"}, {"name", "value"}})
                .get<std::string>()
                .find("总结"),
            std::string::npos);
  page.fill(".agent-ws .agent-input", "请看 @简报");
  page.wait(".agent-ws .agent-quick-item", "简报.md");
  page.click(".agent-ws .agent-quick-item");
  page.wait(".agent-ws .agent-chip[data-kind=\"document\"]", "简报.md");
  EXPECT_EQ(
      page.ok({{"action", "prop"}, {"selector", ".agent-ws .agent-input"}, {"name", "value"}}),
      "请看 ");
  // Forgetting a recent folder keeps its grant.
  page.click(".agent-ws .agent-recent-item[data-path=\"" + granted_ + "\"] .agent-recent-forget");
  EXPECT_TRUE(eventually([&] {
    return page.count(".agent-ws .agent-recent-item[data-path=\"" + granted_ + "\"]") == 0;
  }));
  EXPECT_EQ(page.count(".agent-ws .agent-grant"), 2);

  // Accounts: register and end signed in with the session in the keyring;
  // sign out; a sign-in cancelled mid-flow leaves no session behind.
  page.click(".nav-item[data-workspace=\"account\"]");
  page.wait(".account-ws[data-state=\"signed-out\"]");
  shoot(page, x, "account-sign-in");
  // 在浏览器中登录: signing in is this page's form; no browser is opened.
  point_at(page, ".account-browser");
  const std::string to_form =
      page.wait(".account-ws[data-state=\"signed-out\"] .account-error:not([hidden])", "请");
  EXPECT_NE(to_form.find("填写邮箱和密码"), std::string::npos) << to_form;
  EXPECT_EQ(to_form.find("native_"), std::string::npos) << to_form;
  wait_for_focus(page, ".account-email");
  EXPECT_TRUE(default_app_->opened().empty()) << default_app_->opened().front();
  shoot(page, x, "account-browser-sign-in");
  page.click(".account-tab[data-mode=\"register\"]");
  page.fill(".account-email", "ui@example.test");
  page.fill(".account-password", "pw-ui-1");
  page.fill(".account-code", "123456");
  page.click(".account-submit");
  page.wait(".account-ws[data-state=\"signed-in\"] .account-email-shown", "ui@example.test");
  EXPECT_TRUE(secret_lookup(kSessionService, kSessionHandle).has_value());
  EXPECT_TRUE(files_holding(folders_.data(), "oat_").empty());
  shoot(page, x, "account-signed-in");
  // 账号中心: the profile is this page; no browser is opened.
  point_at(page, ".account-center");
  const std::string to_profile = page.wait(".account-profile .account-message", "请");
  EXPECT_NE(to_profile.find("个人资料"), std::string::npos) << to_profile;
  EXPECT_EQ(to_profile.find("native_"), std::string::npos) << to_profile;
  wait_for_focus(page, ".account-name");
  EXPECT_TRUE(default_app_->opened().empty()) << default_app_->opened().front();
  shoot(page, x, "account-center");
  // The profile read again from the service on request.
  auto profile_reads = [&] {
    const std::string log = read_file(accounts_->dir() / "requests.jsonl");
    std::size_t n = 0;
    for (auto at = log.find("\"url\":\"/v1/me"); at != std::string::npos;
         at = log.find("\"url\":\"/v1/me", at + 1))
      ++n;
    return n;
  };
  const std::size_t reads_before = profile_reads();
  page.click(".account-refresh");
  EXPECT_TRUE(eventually([&] { return profile_reads() > reads_before; }))
      << "刷新资料 asked the service nothing";
  page.wait(".account-ws[data-state=\"signed-in\"] .account-email-shown", "ui@example.test");
  page.click(".account-sign-out");
  page.wait(".account-ws[data-state=\"signed-out\"]");
  EXPECT_FALSE(secret_lookup(kSessionService, kSessionHandle).has_value());

  // A refused sign-in says so and keeps the typed address for the next try.
  page.click(".account-tab[data-mode=\"login\"]");
  page.fill(".account-email", "ui@example.test");
  page.fill(".account-password", "not-the-password");
  page.click(".account-submit");
  page.wait(".account-ws[data-state=\"signed-out\"] .account-error:not([hidden])");
  EXPECT_EQ(page.ok({{"action", "prop"}, {"selector", ".account-email"}, {"name", "value"}}),
            "ui@example.test");
  EXPECT_FALSE(secret_lookup(kSessionService, kSessionHandle).has_value());

  // Slow enough that the shot and the cancel come first however loaded the
  // machine: the answer must not win the race the test sets up.
  write_file(
      accounts_->dir() / "overrides.json",
      Json::array({{{"id", "slow"}, {"path", "/v1/auth/login"}, {"delayMs", 30000}}}).dump());
  page.click(".account-tab[data-mode=\"login\"]");
  page.fill(".account-email", "ui@example.test");
  page.fill(".account-password", "pw-ui-1");
  page.click(".account-submit");
  page.wait(".account-ws[data-state=\"signing-in\"] .account-cancel");
  shoot(page, x, "account-signing-in");
  page.click(".account-cancel");
  page.wait(".account-ws[data-state=\"signed-out\"] .account-submit");
  // The service answered the login after the cancel; the session it gave is ended.
  EXPECT_TRUE(
      eventually([&] { return account_requested("/v1/auth/logout"); }, std::chrono::seconds(120)));
  EXPECT_TRUE(eventually([&] { return !secret_lookup(kSessionService, kSessionHandle); }));
  EXPECT_EQ(page.count(".account-ws[data-state=\"signed-out\"]"), 1);

  // A password saved at sign-in is offered again for that address.
  write_file(accounts_->dir() / "overrides.json", "[]");
  page.fill(".account-email", "ui@example.test");
  page.fill(".account-password", "pw-ui-1");
  page.click(".account-remember-password");
  page.click(".account-submit");
  page.wait(".account-ws[data-state=\"signed-in\"]");
  EXPECT_TRUE(secret_lookup(kPasswordService, kPasswordHandle).has_value());
  page.click(".account-sign-out");
  page.wait(".account-ws[data-state=\"signed-out\"]");
  page.ok({{"action", "choose"}, {"selector", ".account-email"}, {"value", "ui@example.test"}});
  page.wait(".account-saved:not([hidden])", "保存的密码");
  shoot(page, x, "account-saved-password");
  page.click(".account-use-saved");
  page.wait(".account-ws[data-state=\"signed-in\"] .account-email-shown", "ui@example.test");
  page.click(".account-sign-out");
  page.wait(".account-ws[data-state=\"signed-out\"]");
  page.ok({{"action", "choose"}, {"selector", ".account-email"}, {"value", "ui@example.test"}});
  page.click(".account-forget-saved");
  EXPECT_TRUE(eventually([&] { return !secret_lookup(kPasswordService, kPasswordHandle); }));

  // Extensions and quick commands.
  page.click(".nav-item[data-workspace=\"settings\"]");
  page.click(".settings-tab[data-section=\"extensions\"]");
  page.wait(".ext-item[data-extension=\"ostrel.note.surface.note\"] .ext-state", "已停用");
  page.click(".ext-item[data-extension=\"ostrel.note.surface.note\"] .ext-switch input");
  page.wait(".ext-item[data-extension=\"ostrel.note.surface.note\"] .ext-state", "运行中");
  EXPECT_NE(page.text(".ext-status").find("已启用"), std::string::npos);
  shoot(page, x, "settings-extensions");
  page.click(".settings-tab[data-section=\"quick-commands\"]");
  page.wait(".quick-list .quick-item", "总结");
  page.fill(".quick-title", "改写");
  page.fill(".quick-prompt", "请改写上下文中的内容，让它更简洁。");
  page.click(".quick-add");
  page.wait(".quick-list .quick-item", "改写");
  shoot(page, x, "settings-quick-commands");
  auto stored = read_json(folders_.data() / "quick-commands-v2.json");
  ASSERT_TRUE(stored);
  EXPECT_NE((*stored).dump().find("改写"), std::string::npos);

  // Settings › 发布: the publishing connector as its owner keeps it, then
  // connected with a key that the page does not keep.
  page.click(".settings-tab[data-section=\"publishing\"]");
  page.wait(".connector-state", "还没有连接");
  page.fill(".connector-key", "edgeone-window-secret-3b7d");
  page.click(".connector-connect");
  page.wait(".connector-state", "已连接（全球），还没有绑定站点项目");
  EXPECT_EQ(page.ok({{"action", "prop"}, {"selector", ".connector-key"}, {"name", "value"}}), "");
  EXPECT_EQ(html(page).find("edgeone-window-secret-3b7d"), std::string::npos);
  shoot(page, x, "settings-publishing");
  page.finish();
}

// The panel's 编辑 and 创作 modes and the withdrawal of an attachment, on
// the open note: an edit streams its progress, can be cancelled, comes back
// as changes kept one by one and written into the note, or is saved as a
// copy beside it; a new note is drafted, refused under a name already
// taken, and created under another; a removed attachment is no longer
// readable by the agent host.
TEST_F(AgentWindow, PanelEditAndCreateModesAndAttachmentRemoval) {
  PageDriver page(driver_dir_);
  XSession x;
  ASSERT_NE(x.display(), nullptr);
  start_with_agent_panel(page, x);
  const std::string panel = ".agent-conv-panel ";
  const fs::path note = vault() / "简报.md";
  const std::string original = read_file(note);

  // 编辑, cancelled while the model is still writing: the note stays as it was.
  page.ok({{"action", "choose"}, {"selector", panel + ".agent-mode"}, {"value", "edit"}});
  page.wait(panel + ".agent-edit-target", "简报.md");
  answer_with("不会用到的结果。\n", 20000);
  page.click(panel + ".agent-edit-start");
  page.wait(panel + ".agent-edit-cancel:not([hidden])");
  EXPECT_TRUE(
      eventually([&] { return provider_asked("Revise the document"); }, std::chrono::seconds(60)));
  page.wait(panel + ".agent-edit-progress", "正在修改");
  shoot(page, x, "agent-panel-edit-progress");
  page.click(panel + ".agent-edit-cancel");
  page.wait(panel + ".agent-edit-status", "已取消");
  EXPECT_EQ(page.count(panel + ".agent-edit-hunk"), 0);
  EXPECT_EQ(read_file(note), original);

  // 编辑 to the end: the request reaches the model, the result comes back as
  // two changes, and only the one kept ticked is written into the note.
  const std::string reworked = std::string("# 晨间简报\n\n潮汐在黎明打开，带上蓝色账本。\n");
  answer_with(reworked);
  page.fill(panel + ".agent-edit-request", "把句子改得更短");
  page.click(panel + ".agent-edit-start");
  page.wait(panel + ".agent-edit-hunk[data-hunk=\"1\"]", "带上蓝色账本");
  EXPECT_EQ(page.count(panel + ".agent-edit-hunk"), 2);
  EXPECT_TRUE(provider_asked("把句子改得更短"));
  EXPECT_NE(page.text(panel + ".agent-edit-hunk[data-hunk=\"0\"] .agent-edit-ins").find("晨间简报"),
            std::string::npos);
  page.click(panel + ".agent-edit-hunk[data-hunk=\"0\"] .agent-edit-keep");
  page.wait(panel + ".agent-edit-count", "已选 1 处");
  shoot(page, x, "agent-panel-edit-review");
  page.click(panel + ".agent-edit-apply");
  const std::string written = page.wait(panel + ".agent-edit-status", "已把 1 处修改写入");
  EXPECT_NE(written.find("保留在版本记录中"), std::string::npos) << written;
  const std::string applied = "# 简报\n\n潮汐在黎明打开，带上蓝色账本。\n";
  EXPECT_EQ(read_file(note), applied);
  EXPECT_TRUE(eventually([&] { return page.editor_text() == applied; }));
  shoot(page, x, "agent-panel-edit-applied");

  // 保存结果: the whole result becomes a copy beside the note, which stays.
  answer_with("# 简报\n\n一份改过的副本。\n");
  page.click(panel + ".agent-edit-start");
  page.wait(panel + ".agent-edit-hunk");
  page.click(panel + ".agent-edit-save-result");
  const std::string saved = page.wait(panel + ".agent-edit-save .task-save-where", "已保存为");
  EXPECT_NE(saved.find("修订副本"), std::string::npos) << saved;
  EXPECT_TRUE(eventually([&] { return fs::exists(vault() / "简报（修订副本）.md"); }));
  EXPECT_EQ(read_file(vault() / "简报（修订副本）.md"), "# 简报\n\n一份改过的副本。\n");
  EXPECT_EQ(read_file(note), applied);
  shoot(page, x, "agent-panel-edit-saved");
  // The note changed by another program meanwhile is not overwritten: the
  // change is refused with a next step.
  const std::string outside("# 简报\n\n另一个程序写下的一句。\n");
  write_file(note, outside);
  page.click(panel + ".agent-edit-apply");
  const std::string conflict =
      page.wait(panel + ".agent-edit-status[data-kind=\"error\"]", "没有覆盖");
  EXPECT_NE(conflict.find("请"), std::string::npos) << conflict;
  EXPECT_EQ(read_file(note), outside);
  EXPECT_TRUE(eventually([&] { return page.editor_text() == outside; }));
  page.click(panel + ".agent-edit-discard");
  page.wait(panel + ".agent-edit-status", "已放弃");

  // An attachment removed from the chips is withdrawn from the agent host:
  // the model's read of it is refused.
  page.ok({{"action", "choose"}, {"selector", panel + ".agent-mode"}, {"value", "chat"}});
  const auto source = attach_file(page, x);
  ASSERT_TRUE(source);
  page.click(panel + ".agent-chip.attachment .agent-chip-remove");
  page.wait(panel + ".agent-status", "已移除附件");
  EXPECT_EQ(page.count(panel + ".agent-chip.attachment"), 0);
  ask_reading(page, *source, "附件里写了什么？");
  const std::string withdrawn =
      page.wait(panel + ".agent-msg.assistant:not(.streaming)", "refused");
  EXPECT_NE(withdrawn.find("refused: not_found"), std::string::npos) << withdrawn;
  EXPECT_EQ(withdrawn.find(kAttachedQuote), std::string::npos) << withdrawn;
  shoot(page, x, "agent-panel-attachment-removed");

  // 创作: the draft streams in; a name already taken is refused with a
  // next step, another one creates the note beside the open one.
  page.ok({{"action", "choose"}, {"selector", panel + ".agent-mode"}, {"value", "create"}});
  const std::string draft = "# 简报\n\n- 带上蓝色账本\n- 黎明前到码头\n";
  answer_with(draft);
  page.fill(panel + ".agent-create-request", "根据当前笔记写一份出发清单");
  page.click(panel + ".agent-create-start");
  page.wait(panel + ".agent-create-confirm:not([hidden]) .agent-create-save");
  EXPECT_TRUE(provider_asked("根据当前笔记写一份出发清单"));
  EXPECT_EQ(
      page.ok({{"action", "prop"}, {"selector", panel + ".agent-create-draft"}, {"name", "value"}}),
      draft);
  EXPECT_EQ(
      page.ok({{"action", "prop"}, {"selector", panel + ".agent-create-name"}, {"name", "value"}}),
      "简报.md");
  shoot(page, x, "agent-panel-create-draft");
  page.click(panel + ".agent-create-save");
  const std::string taken = page.wait(panel + ".agent-create-status[data-kind=\"error\"]", "同名");
  EXPECT_NE(taken.find("请换一个名称"), std::string::npos) << taken;
  EXPECT_EQ(read_file(note), outside);
  page.fill(panel + ".agent-create-name", "出发清单");
  page.click(panel + ".agent-create-save");
  page.wait(panel + ".agent-create-saved:not([hidden])", "出发清单.md");
  EXPECT_EQ(read_file(vault() / "出发清单.md"), draft);
  page.wait("#tree .row[data-path=\"出发清单.md\"]");
  shoot(page, x, "agent-panel-create-saved");
  page.click(panel + ".agent-create-open");
  EXPECT_TRUE(eventually([&] { return page.editor_text() == draft; }));
  page.finish();
}

// The document-task panel of the open note, driven with the real pointer: a
// rewrite streams its progress, shows its change, is taken and saved as a
// copy beside the note, which stays as it was; the result goes to the craft
// library; a conversion export is offered; the copy reworked again is saved
// in place as a revision. Each save shows the check its result passed. The
// program stopped after these saves finds the first again on its next start
// and settles it through the save queries (committed, or the agent host's
// answer as a sentence).
TEST_F(AgentWindow, TaskPanelSavesCopyRevisionCraftAndFindsTheSaveAfterRestart) {
  std::string operation;
  const fs::path note = vault() / "简报.md";
  const fs::path copy = vault() / "简报（修订副本）.md";
  const std::string original = read_file(note);
  const std::string reworked = "# 晨间简报\n\n潮汐在黎明打开，带上蓝色账本。\n";
  const std::string revised = "# 晨间简报\n\n黎明开潮，带蓝色账本。\n";
  const std::string panel = ".task-panel ";
  {
    PageDriver page(driver_dir_);
    XSession x;
    ASSERT_NE(x.display(), nullptr);
    confirm_home(page);
    page.wait("#tree .row[data-path=\"简报.md\"]");
    fit_window(x, page, program_.pid(), 1440, 900);
    add_model(page);
    page.click(".nav-item[data-workspace=\"knowledge\"]");
    page.click("#tree .row[data-path=\"简报.md\"]");
    page.wait("#editor .cm-content", "潮汐");
    page.click(".panel-tab[data-panel=\"tasks\"]");
    page.wait(panel + ".task-target", "简报.md");

    // The model holds its answer back a while, so the running task shows.
    answer_with(reworked, 3000);
    page.fill(panel + ".task-request", "把句子改得更短");
    // The button is enabled once the panel has its document; a press before
    // that is lost.
    page.wait(panel + ".task-start:not([disabled])");
    real_click(page, panel + ".task-start");
    page.wait(".task-panel[data-phase=\"running\"] .task-progress-line", "正在处理");
    EXPECT_TRUE(
        eventually([&] { return provider_asked("把句子改得更短"); }, std::chrono::seconds(60)));
    xdo({"mousemove", "1500", "1000"});
    EXPECT_TRUE(screenshot(page, x, "task-panel-1440x900-running", 1440, 900));
    page.wait(panel + ".task-hunk", "带上蓝色账本");
    EXPECT_NE(page.text(panel + ".task-log"), "");
    EXPECT_EQ(read_file(note), original);
    xdo({"mousemove", "1500", "1000"});
    EXPECT_TRUE(screenshot(page, x, "task-panel-1440x900-review", 1440, 900));

    real_click(page, panel + ".task-choose");
    page.wait(".task-panel[data-phase=\"accepted\"]");
    real_click(page, panel + ".task-save-copy");
    const std::string saved = page.wait(panel + ".task-status", "已另存为");
    EXPECT_NE(saved.find("简报（修订副本）.md"), std::string::npos) << saved;
    // The check the saved result passed, as the panel shows it.
    const std::string checked = page.wait(panel + ".task-verdict", "结构检查");
    EXPECT_NE(checked.find("通过"), std::string::npos) << checked;
    EXPECT_TRUE(eventually([&] { return fs::exists(copy); }));
    EXPECT_EQ(read_file(copy), reworked);
    EXPECT_EQ(read_file(note), original);
    page.wait("#tree .row[data-path=\"简报（修订副本）.md\"]");
    xdo({"mousemove", "1500", "1000"});
    EXPECT_TRUE(screenshot(page, x, "task-panel-1440x900-saved", 1440, 900));

    // The result kept as a craft in the craft library.
    real_click(page, panel + ".task-craft");
    const std::string crafted = page.wait(panel + ".task-status", "已存入作品库");
    EXPECT_NE(crafted.find(".html"), std::string::npos) << crafted;

    // A conversion export: the save dialog, when the agent host converts, is
    // closed without choosing; otherwise the host's refusal is a sentence.
    // The hidden verifier window may come and go meanwhile: the dialog is
    // a new window that shows.
    const auto before = x.windows_of(program_.pid());
    // A toast in the corner would take the click meant for the button,
    // which sits below the verdict: the panel is scrolled down to it.
    while (page.count(".toast .toast-close") > 0) page.click(".toast .toast-close");
    page.ok({{"action", "scroll"}, {"selector", "#panel-body"}, {"value", "100000"}});
    real_click(page, panel + ".task-export");
    Window dialog = 0;
    EXPECT_TRUE(eventually([&] {
      for (const Window w : x.windows_of(program_.pid()))
        if (std::find(before.begin(), before.end(), w) == before.end() && x.viewable(w) &&
            !x.override_redirect(w))
          dialog = w;
      return dialog != 0 || page.count(panel + ".task-export[data-state=\"done\"]") == 1;
    }));
    if (dialog != 0) {
      EXPECT_TRUE(dismiss_dialog(x, dialog)) << "the export dialog stays";
      page.wait(panel + ".task-status", "已取消导出");
    } else {
      const std::string refused = page.text(panel + ".task-status");
      EXPECT_NE(refused.find("请"), std::string::npos) << refused;
    }

    Json id = page.attr(panel + ".task-pending-row", "data-operation");
    ASSERT_TRUE(id.is_string());
    operation = id.get<std::string>();
    // The page keeps its record in its storage, which reaches the disk a
    // moment later: the program is stopped once it is there.
    const char* web_data = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(web_data, nullptr);
    EXPECT_TRUE(eventually([&] { return !files_holding(web_data, operation).empty(); },
                           std::chrono::seconds(60)));

    // The generated copy reworked again and saved as a revision: written in
    // place, into the copy only.
    page.click("#tree .row[data-path=\"简报（修订副本）.md\"]");
    page.wait("#editor .cm-content", "晨间简报");
    page.wait(panel + ".task-target", "简报（修订副本）.md");
    answer_with(revised);
    page.wait(panel + ".task-start:not([disabled])");
    real_click(page, panel + ".task-start");
    page.wait(panel + ".task-hunk", "带蓝色账本");
    real_click(page, panel + ".task-choose");
    page.wait(".task-panel[data-phase=\"accepted\"]");
    real_click(page, panel + ".task-save-revision");
    const std::string in_place = page.wait(panel + ".task-status", "新修订");
    EXPECT_NE(in_place.find("简报（修订副本）.md"), std::string::npos) << in_place;
    const std::string revision_checked = page.wait(panel + ".task-verdict", "结构检查");
    EXPECT_NE(revision_checked.find("通过"), std::string::npos) << revision_checked;
    EXPECT_TRUE(eventually([&] { return read_file(copy) == revised; }));
    EXPECT_EQ(read_file(note), original);
    xdo({"mousemove", "1500", "1000"});
    EXPECT_TRUE(screenshot(page, x, "task-panel-1440x900-revision", 1440, 900));
    // The open copy shows the revision written under it.
    EXPECT_TRUE(eventually([&] { return page.editor_text() == revised; }));
    // The change on disk is the panel's own save: no warning of it.
    const std::string after_revision = page.text(".task-panel");
    EXPECT_EQ(after_revision.find("文档已经改变"), std::string::npos) << after_revision;
    // A narrow window has room for the panel once the left column is closed.
    fit_window(x, page, program_.pid(), 800, 600);
    real_click(page, "#collapse-left");
    page.wait("#knowledge-columns[data-left=\"closed\"]");
    page.settle();
    xdo({"mousemove", "1500", "1000"});
    EXPECT_TRUE(screenshot(page, x, "task-panel-800x600-revision", 800, 600));
    real_click(page, "#toggle-left");
    page.wait("#knowledge-columns[data-left=\"open\"]");
  }
  program_.stop();

  const fs::path again = driver_dir_.parent_path() / "driver-again";
  ASSERT_TRUE(program_.start(again));
  PageDriver page(again);
  XSession x;
  page.wait("#tree .row[data-path=\"简报.md\"]");
  fit_window(x, page, program_.pid(), 1440, 900);
  page.click("#tree .row[data-path=\"简报.md\"]");
  page.wait("#editor .cm-content", "潮汐");
  // The right column as the narrow window left it: opened again.
  if (page.count("#knowledge-columns[data-right=\"closed\"]") > 0)
    real_click(page, "#toggle-right");
  page.wait("#knowledge-columns[data-right=\"open\"]");
  page.click(".panel-tab[data-panel=\"tasks\"]");
  const std::string row = panel + ".task-pending-row[data-operation=\"" + operation + "\"]";
  page.wait(row + "[data-asked=\"true\"]");
  const std::string settled = page.text(row + " .task-pending-text");
  // The copy's receipt, though the copy took a revision in place since.
  EXPECT_NE(settled.find("已另存为"), std::string::npos) << settled;
  EXPECT_EQ(page.count(row + "[data-kind=\"error\"]"), 0);
  EXPECT_EQ(read_file(copy), revised);
  EXPECT_EQ(read_file(note), original);
  xdo({"mousemove", "1500", "1000"});
  EXPECT_TRUE(screenshot(page, x, "task-panel-1440x900-after-restart", 1440, 900));
  page.settle();
  real_click(page, row + " .task-pending-dismiss");
  EXPECT_TRUE(eventually([&] { return page.count(row) == 0; }));
  page.finish();
}

TEST_F(AgentWindow, PanelAnswersTheAgentsQuestionsAndKeepsTheAnswersAfterRestart) {
  const std::string panel = ".agent-conv-panel ";
  std::string conversation;
  {
    PageDriver page(driver_dir_);
    XSession x;
    ASSERT_NE(x.display(), nullptr);
    start_with_agent_panel(page, x);

    // A question with options: one clicked with the real pointer goes to
    // the agent host, and the run goes on with it to the model.
    plan(Json::array(
        {{{"name", "ask_person"},
          {"arguments",
           {{"question", "报告要做成哪种格式？"},
            {"options", Json::array({{{"optionId", "pdf"}, {"label", "PDF 文件"}},
                                     {{"optionId", "md"}, {"label", "Markdown 笔记"}}})}}}}}));
    page.fill(panel + ".agent-input", "帮我写一份报告");
    page.click(panel + ".agent-send");
    const std::string open = panel + ".agent-inquiry.open";
    page.wait(open + " .agent-inquiry-question", "报告要做成哪种格式？");
    EXPECT_EQ(page.count(open + " .agent-inquiry-option"), 2);
    EXPECT_EQ(page.count(panel + ".agent-thinking"), 0);
    shoot(page, x, "agent-panel-question-options");
    point_at(page, open + " .agent-inquiry-option[data-option=\"md\"]");
    const std::string chose =
        page.wait(panel + ".agent-msg.assistant:not(.streaming)", "ask_person:");
    EXPECT_NE(chose.find("\"optionId\":\"md\""), std::string::npos) << chose;
    page.wait(panel + ".agent-inquiry.answered .agent-inquiry-answer", "Markdown 笔记");
    EXPECT_EQ(page.count(open), 0);

    // A question without options: the answer typed with real keys.
    plan(
        Json::array({{{"name", "ask_person"}, {"arguments", {{"question", "报告叫什么名字？"}}}}}));
    page.fill(panel + ".agent-input", "再写一份");
    page.click(panel + ".agent-send");
    page.wait(open + " .agent-inquiry-question", "报告叫什么名字？");
    answer_typed(page, open + " .agent-inquiry-text", "Tide Report");
    shoot(page, x, "agent-panel-question-text");
    point_at(page, open + " .agent-inquiry-send");
    const std::string typed =
        page.wait(panel + ".agent-msg.assistant:not(.streaming)", "Tide Report");
    EXPECT_NE(typed.find("\"action\":\"answer\""), std::string::npos) << typed;
    page.wait(panel + ".agent-inquiry.answered .agent-inquiry-answer", "Tide Report");

    // Stopped while it waits: the question can no longer be answered.
    plan(Json::array({{{"name", "ask_person"}, {"arguments", {{"question", "要发给谁？"}}}}}));
    page.fill(panel + ".agent-input", "把报告发出去");
    page.click(panel + ".agent-send");
    page.wait(open + " .agent-inquiry-question", "要发给谁？");
    point_at(page, panel + ".agent-cancel");
    const std::string closed = page.wait(panel + ".agent-inquiry.cancelled", "要发给谁？");
    EXPECT_NE(closed.find("已不能回答"), std::string::npos) << closed;
    page.wait(panel + ".agent-run-cancelled");
    EXPECT_EQ(page.count(open), 0);
    EXPECT_EQ(page.count(panel + ".agent-inquiry-text"), 0);
    shoot(page, x, "agent-panel-question-stopped");
    const Json id = page.attr(".agent-conv-panel", "data-conversation");
    ASSERT_TRUE(id.is_string());
    conversation = id.get<std::string>();
  }
  program_.stop();

  // After a restart the conversation shows each question with its answer.
  const fs::path again = driver_dir_.parent_path() / "driver-again";
  ASSERT_TRUE(program_.start(again));
  PageDriver page(again);
  XSession x;
  page.wait("#tree .row[data-path=\"简报.md\"]");
  maximise(x, page);
  page.click(".nav-item[data-workspace=\"agent\"]");
  page.click(".agent-ws .agent-list-item[data-conversation=\"" + conversation + "\"]");
  const std::string ws = ".agent-ws ";
  page.wait(ws + ".agent-inquiry.answered .agent-inquiry-answer", "Markdown 笔记");
  page.wait(ws + ".agent-inquiry.answered .agent-inquiry-answer", "Tide Report");
  page.wait(ws + ".agent-inquiry.cancelled", "要发给谁？");
  EXPECT_EQ(page.count(ws + ".agent-inquiry"), 3);
  EXPECT_EQ(page.count(ws + ".agent-inquiry.open"), 0);
  EXPECT_EQ(page.count(ws + ".agent-thinking"), 0);
  EXPECT_EQ(page.count(ws + ".agent-tool[data-tool=\"ask_person\"]"), 0);
  shoot(page, x, "agent-questions-after-restart");
  page.finish();
}

TEST_F(AgentWindow, AQuestionStillWaitingIsShownInANewViewAndAfterThePageLoadsAgain) {
  PageDriver page(driver_dir_);
  XSession x;
  ASSERT_NE(x.display(), nullptr);
  start_with_agent_panel(page, x);
  const std::string panel = ".agent-conv-panel ";
  const std::string ws = ".agent-ws ";
  plan(
      Json::array({{{"name", "ask_person"}, {"arguments", {{"question", "报告发到哪个码头？"}}}}}));
  page.fill(panel + ".agent-input", "把报告送出去");
  page.click(panel + ".agent-send");
  page.wait(panel + ".agent-inquiry.open .agent-inquiry-question", "报告发到哪个码头？");
  const Json id = page.attr(".agent-conv-panel", "data-conversation");
  ASSERT_TRUE(id.is_string());
  const std::string item =
      ".agent-ws .agent-list-item[data-conversation=\"" + id.get<std::string>() + "\"]";

  // The conversation opened in the agent workspace while the question waits.
  page.click(".nav-item[data-workspace=\"agent\"]");
  page.click(item);
  ASSERT_FALSE(
      page.wait(ws + ".agent-inquiry.open .agent-inquiry-question", "报告发到哪个码头？").empty());
  EXPECT_EQ(page.count(ws + ".agent-inquiry.open .agent-inquiry-text"), 1);

  // The page loaded again: the question is there again, still to be answered.
  reload_and_open(page, item);
  const std::string open = ws + ".agent-inquiry.open";
  ASSERT_FALSE(page.wait(open + " .agent-inquiry-question", "报告发到哪个码头？").empty());
  EXPECT_EQ(page.count(ws + ".agent-inquiry"), 1);
  EXPECT_NE(page.text(ws + ".agent-msg.user").find("把报告送出去"), std::string::npos);
  shoot(page, x, "agent-question-after-reload");

  // Answered there, with real keys: the answer reaches the model's next request.
  answer_typed(page, open + " .agent-inquiry-text", "Pier 3 please");
  point_at(page, open + " .agent-inquiry-send");
  const std::string answered =
      page.wait(ws + ".agent-msg.assistant:not(.streaming)", "Pier 3 please");
  EXPECT_NE(answered.find("\"action\":\"answer\""), std::string::npos) << answered;
  EXPECT_TRUE(provider_asked("Pier 3 please"));
  page.wait(ws + ".agent-inquiry.answered .agent-inquiry-answer", "Pier 3 please");
  EXPECT_EQ(page.count(open), 0);

  // So is a folder access waiting for its confirmation, allowed after the page loaded again.
  page.ok({{"action", "choose"}, {"selector", ws + ".agent-permission"}, {"value", "ask"}});
  page.click(ws + ".agent-recent-box summary");
  page.click(ws + ".agent-recent-item[data-path=\"" + granted_ + "\"] .agent-recent-grant");
  page.wait(ws + ".agent-grant[data-path=\"" + granted_ + "\"]");
  plan(Json::array({{{"name", "directory_list"}, {"arguments", {{"path", granted_}}}}}));
  page.fill(ws + ".agent-input", "文件夹里有什么？");
  page.click(ws + ".agent-send");
  page.wait(ws + ".agent-effect", granted_);
  reload_and_open(page, item);
  ASSERT_FALSE(page.wait(ws + ".agent-effect", granted_).empty());
  EXPECT_EQ(page.count(ws + ".agent-effect"), 1);
  point_at(page, ws + ".agent-effect .agent-allow");
  page.wait(ws + ".agent-msg.assistant:not(.streaming)", "plan.txt");
  EXPECT_EQ(page.count(ws + ".agent-effect"), 0);
  page.finish();
}

TEST_F(AgentWindow, AnAnswerStreamingWhenThePageLoadsAgainIsShownSoFarAtOnceAndWholeOnceDone) {
  PageDriver page(driver_dir_);
  XSession x;
  ASSERT_NE(x.display(), nullptr);
  start_with_agent_panel(page, x);
  // The answer's second half waits for the test's word.
  write_file(provider_->dir() / "plan.json",
             Json{{"first", Json::array()},
                  {"answer", "Tide opens at dawn; tide closes at dusk."},
                  {"holdRest", true}}
                 .dump());
  page.fill(".agent-conv-panel .agent-input", "讲讲潮汐");
  page.click(".agent-conv-panel .agent-send");
  page.wait(".agent-conv-panel .agent-msg.assistant.streaming", "Tide opens at dawn;");
  const Json id = page.attr(".agent-conv-panel", "data-conversation");
  ASSERT_TRUE(id.is_string());

  // Loaded again mid-answer, the conversation opened where it runs on.
  reload_and_open(
      page, ".agent-ws .agent-list-item[data-conversation=\"" + id.get<std::string>() + "\"]");
  const std::string ws = ".agent-ws ";
  page.wait(ws + ".agent-msg.user", "讲讲潮汐");
  page.wait(ws + ".agent-run.state-running");
  // The answer so far is there at once, while the rest still waits.
  const std::string so_far =
      page.wait(ws + ".agent-msg.assistant.streaming", "Tide opens at dawn;");
  EXPECT_EQ(so_far.find("dusk"), std::string::npos) << so_far;
  EXPECT_EQ(page.count(ws + ".agent-msg.assistant"), 1);
  shoot(page, x, "agent-answer-so-far-after-reload");
  write_file(provider_->dir() / "release", "");
  page.wait(ws + ".agent-msg.assistant:not(.streaming)", "tide closes at dusk.");
  EXPECT_TRUE(eventually([&] {
    return page.text(ws + ".agent-msg.assistant") == "Tide opens at dawn; tide closes at dusk.";
  })) << page.text(ws + ".agent-msg.assistant");
  EXPECT_EQ(page.count(ws + ".agent-msg.assistant"), 1);
  page.finish();
}

TEST_F(AgentWindow, ALongAnswerToldAgainWhenThePageLoadsAgainIsDrawnOnceAFrameAndShownWhole) {
  PageDriver page(driver_dir_);
  XSession x;
  ASSERT_NE(x.display(), nullptr);
  start_with_agent_panel(page, x);
  // 5,000 frames so far, then a second half that waits for the test's word.
  constexpr int kFrames = 5000;
  std::string so_far;
  std::string rest;
  for (int i = 0; i < kFrames; ++i) {
    char part[16];
    std::snprintf(part, sizeof part, "w%04d ", i);
    so_far += part;
    part[0] = 'c';
    rest += part;
  }
  write_file(provider_->dir() / "plan.json", Json{{"first", Json::array()},
                                                  {"answer", so_far + rest},
                                                  {"pieces", kFrames},
                                                  {"holdRest", true}}
                                                 .dump());
  page.fill(".agent-conv-panel .agent-input", "讲讲潮汐");
  page.click(".agent-conv-panel .agent-send");
  page.wait(".agent-conv-panel .agent-msg.assistant.streaming", "w4999 ");
  const Json id = page.attr(".agent-conv-panel", "data-conversation");
  ASSERT_TRUE(id.is_string());

  // Loaded again mid-answer: the conversation opened, its frames told again.
  page.reload();
  page.wait("#tree .row[data-path=\"简报.md\"]");
  page.click(".nav-item[data-workspace=\"agent\"]");
  const std::string ws = ".agent-ws ";
  const Json caught = page.ok(
      {{"action", "catch-up-timed"},
       {"selector", ws + ".agent-list-item[data-conversation=\"" + id.get<std::string>() + "\"]"},
       {"target", ws + ".agent-msg.assistant.streaming"},
       {"text", "w4999 "},
       {"value", ".agent-ws .agent-run"}});
  ASSERT_TRUE(caught.is_object()) << caught.dump();
  std::printf("catch-up of %d frames: %.0f ms to the painted frame, %d draws, %d frames\n", kFrames,
              caught["ms"].get<double>(), caught["draws"].get<int>(), caught["frames"].get<int>());
  // Drawn at most once a painted frame (or, when none comes, once a 100 ms
  // wait for one), not once a frame told.
  const int draws = caught["draws"].get<int>();
  EXPECT_GE(draws, 1);
  EXPECT_LE(draws,
            caught["frames"].get<int>() + static_cast<int>(caught["ms"].get<double>() / 100) + 2);
  EXPECT_EQ(page.text(ws + ".agent-msg.assistant"), so_far);
  EXPECT_EQ(page.count(ws + ".agent-msg.assistant"), 1);
  write_file(provider_->dir() / "release", "");
  page.wait(ws + ".agent-msg.assistant:not(.streaming)", "c4999 ");
  EXPECT_TRUE(eventually([&] { return page.text(ws + ".agent-msg.assistant") == so_far + rest; }));
  EXPECT_EQ(page.count(ws + ".agent-msg.assistant"), 1);
  page.finish();
}

TEST_F(AgentWindow, FilesDroppedFromAnotherProgramOnThePanelInputAreAttached) {
  PageDriver page(driver_dir_);
  XSession x;
  ASSERT_NE(x.display(), nullptr);
  start_with_agent_panel(page, x);
  const std::string panel = ".agent-conv-panel ";
  const std::string compose = panel + ".agent-compose";
  const fs::path downloads = folders_.home() / "Downloads";
  const fs::path notes = downloads / "harbour-notes.md";
  write_file_at(notes, std::string("# 港口\n\n") + kOutsideQuote + "\n");

  // Dropped on the input: attached, read by the model, and its chip opens
  // the original in the reader; the drop itself opened nothing.
  {
    auto drag = drop_from_outside(page, x, {notes}, compose);
    page.wait(panel + ".agent-status", "已附加“harbour-notes.md”");
  }
  EXPECT_EQ(page.count(compose + ".drop-here"), 0);
  const std::string chip = panel + ".agent-chips > .agent-chip.attachment:last-child";
  EXPECT_NE(page.text(chip).find("harbour-notes.md"), std::string::npos);
  EXPECT_NE(page.text("#editor .cm-content").find("潮汐"), std::string::npos)
      << "the note stays open";
  EXPECT_EQ(page.text("#reader-title").find("harbour-notes"), std::string::npos);
  const auto source = chip_id(page, chip, "data-source");
  ASSERT_TRUE(source);
  ask_reading(page, *source, "拖进来的文件写了什么？");
  const std::string read = page.wait(panel + ".agent-msg.assistant:not(.streaming)", kOutsideQuote);
  EXPECT_NE(read.find("harbour-notes.md says"), std::string::npos) << read;
  shoot(page, x, "agent-panel-outside-drop");

  // Past the attachment limit: refused with the panel's own sentence.
  const fs::path large = downloads / "large-log.txt";
  write_file_at(large, std::string(9 * 1024 * 1024, 'a'));
  {
    auto drag = drop_from_outside(page, x, {large}, compose);
    page.wait(panel + ".agent-status[data-kind=\"error\"]", "超过 8 MB");
  }
  EXPECT_EQ(page.count(panel + ".agent-chip.attachment"), 1);

  // Carried over the input and on to the note, a file goes to the reader as before.
  const fs::path chart = make_pdf_of(downloads, "tide-chart", {"Tide chart"});
  {
    auto drag = drop_from_outside(page, x, {chart}, compose, "#editor .cm-content");
    page.wait("#reader-title", "tide-chart");
  }
  EXPECT_EQ(page.ok({{"action", "attr"}, {"selector", "#reader"}, {"name", "data-byte-digest"}}),
            Json(digest_of(chart)));
  EXPECT_EQ(page.count(panel + ".agent-chip.attachment"), 1);

  // The dropped file's chip opens its original in the reader.
  page.click(".nav-item[data-workspace=\"knowledge\"]");
  point_at(page, chip + " .agent-chip-open");
  page.wait("#reader-title", "harbour-notes");
  page.finish();
}

}  // namespace
