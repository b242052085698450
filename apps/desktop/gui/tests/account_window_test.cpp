// The account screens in the real program and a real window, against the
// loopback account service of the account tests and a Secret Service
// (gnome-keyring in the test's private session): a password changed ends
// the session on this computer and the new one signs in; an address
// changed through a code to each address; a forgotten password reset, and
// one whose completion lost its connection settled after the page loaded
// again, by the operation's status and a reconcile; an administrator
// suspending a user, adding them to a group, seeing their avatar, and
// meeting a change another administrator made first. And 随手记's drafts in
// the runtime: one opened, edited and closed as it is saved, one left by a
// reload previewed and cleaned up, and a refusal shown as a sentence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Before the X11 headers, whose macros (Status) would rename its types.
#include "apps/desktop/gui/tests/node_service.hpp"
#include "platform/core/base64.hpp"
// clang-format off
#include "apps/desktop/gui/tests/driven_program.hpp"
// clang-format on

namespace account_window_test {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;

constexpr const char* kAccountHost = "accounts.ostrel.com";
constexpr const char* kSessionService = "com.ostrel.desktop.account-session-v2";
constexpr const char* kSessionHandle = "c5c164af-ec1d-4d6b-85d8-4450487b47bb";
// A 1×1 PNG, the member's avatar.
constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg"
    "==";

std::optional<std::string> run(const std::string& program, const std::vector<std::string>& args) {
  ostrel::core::Command command;
  command.program = program;
  command.args = args;
  command.stderr_mode = ostrel::core::Stdio::null;
  auto child = ostrel::core::Child::spawn(command);
  if (!child) return std::nullopt;
  auto out = child->communicate({}, 1 << 20);
  if (!out || !out->status.success()) return std::nullopt;
  return out->out;
}

bool session_in_keyring() {
  return run("/usr/bin/secret-tool",
             {"lookup", "service", kSessionService, "account", kSessionHandle})
      .has_value();
}

class AccountWindow : public WindowTest {
 protected:
  AccountWindow() : WindowTest(false) {}
  void SetUp() override {
    if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
    WindowTest::SetUp();
    const fs::path scratch = folders_.data().parent_path();
    accounts_.emplace(
        fs::path(OSTREL_SOURCE_DIR) / "apps/desktop/accounts/tests/account_service_fake.mjs",
        scratch / "accounts", kAccountHost);
    const std::string connect =
        std::string(kAccountHost) + ":443:127.0.0.1:" + std::to_string(accounts_->port());
    ::setenv("OSTREL_TEST_CONNECT_TO", connect.c_str(), 1);
    ::setenv("OSTREL_TEST_CA_FILE", (accounts_->dir() / "ca.pem").c_str(), 1);
  }
  void TearDown() override {
    clear_routes();
    WindowTest::TearDown();
  }
  void start(PageDriver& page) {
    ASSERT_TRUE(program_.start(driver_dir_));
    open_home(page);
    page.click(".nav-item[data-workspace=\"account\"]");
    page.wait(".account-ws[data-state=\"signed-out\"] .account-submit");
  }
  // A request to the service as another program makes it (another
  // administrator, the member's own session): its JSON answer.
  Json call(const std::string& method, const std::string& path, const std::string& token,
            const std::string& body = {}, const std::string& type = "application/json") {
    std::vector<std::string> args = {
        "-s",
        "--cacert",
        (accounts_->dir() / "ca.pem").string(),
        "-X",
        method,
        "https://127.0.0.1:" + std::to_string(accounts_->port()) + path,
        "-H",
        "Authorization: Bearer " + token,
        "-H",
        "Content-Type: " + type,
        "-H",
        "Idempotency-Key: 7c9e6679-7425-40de-944b-e07fc1f90ae7"};
    if (!body.empty()) {
      args.push_back("--data-binary");
      args.push_back(body);
    }
    auto out = run("/usr/bin/curl", args);
    if (!out) return Json();
    auto parsed = ostrel::core::parse_json(*out);
    return parsed ? *parsed : Json();
  }
  std::string sign_in_elsewhere(const std::string& email, const std::string& password,
                                const std::string& how = "login") {
    Json answer = call("POST", "/v1/auth/" + how, "",
                       Json{{"email", email}, {"password", password}, {"code", "123456"}}.dump());
    return answer.contains("session") ? answer["session"]["access_token"].get<std::string>()
                                      : std::string();
  }
  std::size_t requested(const std::string& path) {
    const std::string log = read_file(accounts_->dir() / "requests.jsonl");
    std::size_t n = 0;
    const std::string needle = "\"url\":\"" + path + "\"";
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  void overrides(const Json& rules) {
    write_file(accounts_->dir() / "overrides.json", rules.dump());
  }
  static void register_here(PageDriver& page, const std::string& email,
                            const std::string& password) {
    page.click(".account-tab[data-mode=\"register\"]");
    page.fill(".account-email", email);
    page.fill(".account-password", password);
    page.fill(".account-code", "123456");
    page.click(".account-submit");
    page.wait(".account-ws[data-state=\"signed-in\"] .account-email-shown", email);
  }
  static void sign_in_here(PageDriver& page, const std::string& email,
                           const std::string& password) {
    page.click(".account-tab[data-mode=\"login\"]");
    page.fill(".account-email", email);
    page.fill(".account-password", password);
    page.click(".account-submit");
    page.wait(".account-ws[data-state=\"signed-in\"] .account-email-shown", email);
  }
  static void sign_out_here(PageDriver& page) {
    page.click(".account-sign-out");
    page.wait(".account-ws[data-state=\"signed-out\"] .account-submit");
  }
  static void ask_reset(PageDriver& page, const std::string& email, const std::string& password) {
    page.click(".account-forgot");
    page.wait(".account-reset[data-stage=\"codes\"]");
    page.fill(".account-reset-email", email);
    page.click(".account-reset-send");
    page.wait(".account-reset-message", "验证码已发送");
    page.fill(".account-reset-code", "123456");
    page.fill(".account-reset-password", password);
    page.fill(".account-reset-password-again", password);
    page.click(".account-reset-submit");
  }
  void shoot(PageDriver& page, const std::string& name) {
    EXPECT_TRUE(screenshot(page, x_, name)) << name;
  }

  std::optional<NodeService> accounts_;
};

TEST_F(AccountWindow, PasswordAndAddressChangedAndForgottenPasswordsReset) {
  PageDriver page(driver_dir_);
  start(page);
  register_here(page, "flow@example.test", "pw-old-1");
  ASSERT_TRUE(session_in_keyring());

  // 修改密码: the session on this computer ends; the old password no longer
  // signs in, the new one does.
  page.fill(".account-old-password", "pw-old-1");
  page.fill(".account-new-password", "pw-new-2");
  page.fill(".account-new-password-again", "pw-new-2");
  page.click(".account-change-password");
  const std::string said =
      page.wait(".account-ws[data-state=\"signed-out\"] .account-notice", "密码已修改");
  EXPECT_NE(said.find("新密码"), std::string::npos) << said;
  EXPECT_EQ(requested("/v1/auth/password"), 1u);
  EXPECT_FALSE(session_in_keyring());
  EXPECT_EQ(page.ok({{"action", "prop"}, {"selector", ".account-email"}, {"name", "value"}}),
            "flow@example.test");
  shoot(page, "account-password-changed");
  page.fill(".account-password", "pw-old-1");
  page.click(".account-submit");
  const std::string refused =
      page.wait(".account-ws[data-state=\"signed-out\"] .account-error:not([hidden])");
  EXPECT_NE(refused.find("邮箱或密码不正确"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("invalid_"), std::string::npos) << refused;
  sign_in_here(page, "flow@example.test", "pw-new-2");

  // 修改邮箱: a code to each address, verified and completed.
  page.fill(".account-new-email", "moved@example.test");
  page.click(".account-send-old-code");
  page.wait(".account-email-message", "验证码已发送到 flow@example.test");
  page.click(".account-send-new-code");
  page.wait(".account-email-message", "验证码已发送到 moved@example.test");
  page.fill(".account-old-code", "123456");
  page.fill(".account-new-code", "123456");
  shoot(page, "account-email-change");
  page.click(".account-change-email");
  page.wait(".account-ws[data-state=\"signed-in\"] .account-email-shown", "moved@example.test");
  page.wait(".account-profile .account-message", "邮箱已改为 moved@example.test");
  EXPECT_EQ(requested("/v1/auth/email/code"), 2u);
  EXPECT_EQ(requested("/v1/auth/email/verify"), 1u);
  EXPECT_EQ(requested("/v1/auth/email/complete"), 1u);
  {
    const std::string log = read_file(accounts_->dir() / "requests.jsonl");
    // One code to the old address, one to the new; the proof never left the desktop.
    EXPECT_NE(log.find(ostrel::core::base64_encode(
                  R"({"new_email":"moved@example.test","new_target":false})")),
              std::string::npos);
    EXPECT_NE(log.find(ostrel::core::base64_encode(
                  R"({"new_email":"moved@example.test","new_target":true})")),
              std::string::npos);
  }
  EXPECT_EQ(page.count(".account-email-pending"), 0);
  sign_out_here(page);

  // 忘记密码: the code, the new password, signed in with it.
  ask_reset(page, "moved@example.test", "pw-reset-3");
  page.wait(".account-ws[data-state=\"signed-out\"] .account-notice", "密码已重设");
  EXPECT_EQ(requested("/v1/auth/password-reset/complete"), 1u);
  sign_in_here(page, "moved@example.test", "pw-reset-3");
  sign_out_here(page);

  // A reset whose completion lost its connection before the service acted:
  // the status says it is not done; the page loads again and the reset is
  // still there, finished by a reconcile with the new password typed again.
  overrides(Json::array({{{"id", "cut"},
                          {"path", "/v1/auth/password-reset/complete"},
                          {"once", true},
                          {"cut", true}}}));
  const std::size_t statuses = requested("/v1/auth/operation/status");
  ask_reset(page, "moved@example.test", "pw-cut-4");
  page.wait(".account-reset[data-stage=\"unknown\"] .account-reset-reconcile");
  const std::string unknown = page.wait(".account-reset-message", "还没有完成");
  EXPECT_NE(unknown.find("核对并完成"), std::string::npos) << unknown;
  EXPECT_GT(requested("/v1/auth/operation/status"), statuses);
  shoot(page, "account-reset-unknown");
  page.reload();
  page.click(".nav-item[data-workspace=\"account\"]");
  page.wait(".account-reset .account-reset-pending", "结果未知");
  page.wait(".account-reset[data-stage=\"unknown\"] .account-reset-reconcile");
  page.fill(".account-reset-password", "pw-cut-4");
  page.click(".account-reset-reconcile");
  page.wait(".account-ws[data-state=\"signed-out\"] .account-notice", "密码已重设");
  EXPECT_EQ(requested("/v1/auth/password-reset/reconcile"), 1u);
  sign_in_here(page, "moved@example.test", "pw-cut-4");
  sign_out_here(page);

  // A reset still completing when the program ends: its proof ended with
  // the process, so the page, started again, says so and starts afresh.
  overrides(Json::array({{{"id", "held"},
                          {"path", "/v1/auth/password-reset/complete"},
                          {"once", true},
                          {"hold", "reset"}}}));
  ask_reset(page, "moved@example.test", "pw-lost-5");
  page.wait(".account-reset[data-stage=\"completing\"]");
  EXPECT_TRUE(eventually([&] { return requested("/v1/auth/password-reset/complete") == 3u; }));
  page.finish();
  program_.stop();
  for (const auto& entry : fs::directory_iterator(driver_dir_)) fs::remove_all(entry.path());
  ASSERT_TRUE(program_.start(driver_dir_));
  PageDriver again(driver_dir_);
  again.wait(".vault-name");
  again.click(".nav-item[data-workspace=\"account\"]");
  const std::string gone =
      again.wait(".account-reset[data-stage=\"codes\"] .account-reset-message", "重新启动");
  EXPECT_EQ(gone.find("verification_required"), std::string::npos) << gone;
  // The held completion never took effect: the password is the one reconciled.
  again.click(".account-reset-back");
  sign_in_here(again, "moved@example.test", "pw-cut-4");
}

TEST_F(AccountWindow, AdministratorSuspendsAUserAddsThemToAGroupAndMeetsAConflict) {
  write_file(accounts_->dir() / "admins.json", R"(["admin@example.test"])");
  // The member registers elsewhere and sets an avatar.
  const std::string member = sign_in_elsewhere("member@example.test", "pw-m", "register");
  ASSERT_FALSE(member.empty());
  const fs::path png = accounts_->dir() / "avatar.png";
  {
    auto bytes = ostrel::core::base64_decode(kPng);
    ASSERT_TRUE(bytes);
    write_file(png, std::string(bytes->begin(), bytes->end()));
  }
  EXPECT_TRUE(
      call("PUT", "/v1/me/avatar?expected_version=1", member, "@" + png.string(), "image/png")
          .contains("version"));

  PageDriver page(driver_dir_);
  start(page);
  // Not an administrator: no administration.
  register_here(page, "plain@example.test", "pw-p");
  page.wait(".account-security-card .account-security");
  EXPECT_EQ(page.count(".account-open-admin"), 0);
  sign_out_here(page);
  register_here(page, "admin@example.test", "pw-a");
  page.click(".account-open-admin");
  page.wait(".account-admin-user[data-email=\"member@example.test\"]");

  // A group with the gray grant.
  page.click("[data-admin-tab=\"groups\"]");
  page.fill(".account-admin-new-group", "灰度测试组");
  page.click(".account-admin-grant[value=\"gray.access\"]");
  page.click(".account-admin-create-group");
  page.wait(".account-admin-group[data-group=\"灰度测试组\"]");
  EXPECT_NE(read_file(accounts_->dir() / "requests.jsonl")
                .find(ostrel::core::base64_encode(
                    R"({"display_name":"灰度测试组","grants":["gray.access"]})")),
            std::string::npos);

  // The member suspended, with their avatar shown, and added to the group.
  page.click("[data-admin-tab=\"users\"]");
  page.click(".account-admin-user[data-email=\"member@example.test\"]");
  page.wait(
      ".account-admin-user-details[data-email=\"member@example.test\"][data-status=\"active\"]");
  page.wait(".account-admin-avatar img");
  page.click(".account-admin-set-status[data-next=\"suspended\"]");
  page.wait(".account-admin-user-details[data-status=\"suspended\"]");
  page.wait(".account-admin-message", "已停用");
  EXPECT_EQ(call("POST", "/v1/auth/login", "",
                 R"({"email":"member@example.test","password":"pw-m","code":""})")["error"],
            "account_suspended");
  page.click(".account-admin-join");
  page.wait(".account-admin-user-groups .account-admin-row[data-group=\"灰度测试组\"]");
  shoot(page, "account-admin-user");
  // Only the suspended under that filter.
  page.click(".account-admin-back");
  page.ok({{"action", "choose"}, {"selector", ".account-admin-status"}, {"value", "suspended"}});
  page.wait(".account-admin-user[data-email=\"member@example.test\"][data-status=\"suspended\"]");
  EXPECT_EQ(page.count(".account-admin-user"), 1);
  EXPECT_NE(read_file(accounts_->dir() / "requests.jsonl").find("status=suspended"),
            std::string::npos);

  // Another administrator renames the group while this page shows it.
  page.click("[data-admin-tab=\"groups\"]");
  page.click(".account-admin-group[data-group=\"灰度测试组\"]");
  page.wait(".account-admin-group-details[data-version=\"2\"]");
  const std::string other = sign_in_elsewhere("admin@example.test", "pw-a");
  Json groups = call("GET", "/v1/admin/groups", other);
  ASSERT_TRUE(groups.contains("groups") && groups["groups"].size() == 1) << groups.dump();
  const std::string id = groups["groups"][0]["id"];
  EXPECT_EQ(call("PATCH", "/v1/admin/groups/" + id, other,
                 R"({"expected_version":2,"display_name":"灰度组（新）"})")["group"]["version"],
            3);
  page.fill(".account-admin-group-name", "灰度组 A");
  page.click(".account-admin-rename");
  const std::string conflict =
      page.wait(".account-admin[data-conflict=\"1\"] .account-admin-message", "别处");
  EXPECT_EQ(conflict.find("version_conflict"), std::string::npos) << conflict;
  page.wait(".account-admin-group-details[data-version=\"3\"][data-group=\"灰度组（新）\"]");
  shoot(page, "account-admin-conflict");
  page.fill(".account-admin-group-name", "灰度组 A");
  page.click(".account-admin-rename");
  page.wait(".account-admin-group-details[data-version=\"4\"][data-group=\"灰度组 A\"]");
  page.wait(".account-admin-message", "名称已保存");
  page.wait(".account-admin-members .account-admin-row[data-email=\"member@example.test\"]");
}

class QuickNoteWindow : public WindowTest {
 protected:
  fs::path drafts() const { return folders_.data() / "vesko-v1" / "quick-notes-v1"; }
  std::vector<fs::path> drafts_holding(const std::string& text) const {
    return fs::exists(drafts()) ? files_holding(drafts(), text) : std::vector<fs::path>{};
  }
  std::size_t draft_count() const {
    if (!fs::exists(drafts())) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(drafts()), fs::directory_iterator()));
  }
};

TEST_F(QuickNoteWindow, DraftsOpenedEditedClosedPreviewedAndCleanedUpThroughTheRuntime) {
  PageDriver page(driver_dir_);
  open_home(page);
  page.click(".nav-item[data-workspace=\"notes\"]");
  page.wait("#capture-input");

  // Opened at the first pause, edited, closed once saved into the vault.
  page.fill("#capture-input", "第一条想法：潮汐表");
  EXPECT_TRUE(eventually([&] { return drafts_holding("第一条想法：潮汐表").size() == 1; }));
  page.fill("#capture-input", "第一条想法：潮汐表和风向");
  EXPECT_TRUE(eventually([&] { return drafts_holding("潮汐表和风向").size() == 1; }));
  EXPECT_NE(read_file(drafts_holding("潮汐表和风向").front()).find("\"revision\":1"),
            std::string::npos);
  page.key("Enter", false);
  page.wait("#capture-list .capture-item", "第一条想法：潮汐表和风向");
  EXPECT_TRUE(eventually([&] { return draft_count() == 0; }));
  EXPECT_EQ(files_holding(vault() / "随手记", "第一条想法：潮汐表和风向").size(), 1u);

  // A draft left by a reload: listed, previewed, cleaned up.
  page.fill("#capture-input", "第二条：还没写完的草稿\n第二行");
  EXPECT_TRUE(eventually([&] { return drafts_holding("还没写完").size() == 1; }));
  page.reload();
  page.wait("#tree .row[data-path=\"随手记\"]");
  page.click(".nav-item[data-workspace=\"notes\"]");
  page.wait("#capture-drafts:not([hidden]) .capture-draft", "还没写完");
  page.click("#capture-drafts .capture-draft [data-action=\"preview\"]");
  page.wait("#capture-drafts .capture-draft-full", "第二行");
  page.wait("#capture-drafts .capture-draft-preview", "2 行");
  EXPECT_TRUE(screenshot(page, x_, "quick-notes-drafts"));
  page.click("#capture-drafts .capture-draft [data-action=\"clean\"]");
  EXPECT_TRUE(eventually([&] { return page.count("#capture-drafts .capture-draft") == 0; }));
  EXPECT_EQ(draft_count(), 0u);

  // What the runtime refuses says so: an idea past its 64 KB.
  page.fill("#capture-input", std::string(70000, 'x'));
  const std::string refused = page.wait(".capture-status", "太长");
  EXPECT_EQ(refused.find("note_"), std::string::npos) << refused;
  EXPECT_EQ(draft_count(), 0u) << "nothing is kept of a refused draft";
}

}  // namespace account_window_test
