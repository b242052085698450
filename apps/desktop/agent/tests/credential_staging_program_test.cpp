// The real program, agent host and native host inside a private keyring
// session (with_keyring.sh; elsewhere these skip): a credential staged
// through "stage_credential" reaches the keychain through the native host's
// private pipe, the agent host adopts it, and no file of the program's data
// holds the secret's bytes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "apps/desktop/tests/live_driver.hpp"
#include "apps/desktop/tests/support/agent_fixture.hpp"
#include "platform/core/sqlite.hpp"

namespace ostrel::desktop::agent {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)

// The build's program with its data and home under `root` and the session
// bus of the keyring session.
class KeyringProgram {
 public:
  explicit KeyringProgram(const std::filesystem::path& root)
      : driver_(environment(root),
                desktop::testing::LiveOptions{.stderr_mode = core::Stdio::null,
                                              .bound = std::chrono::seconds(90)}) {}

  void send(const Json& line) { driver_.send_line(line); }

  std::optional<Json> call(int id, const char* command, const Json& args,
                           const char* window = "main") {
    Json reply = driver_.call(id, command, args, nullptr, window);
    return reply.is_null() ? std::nullopt : std::optional<Json>(reply);
  }

  bool finish() { return driver_.finish(); }

 private:
  static std::vector<core::EnvironmentVariable> environment(const std::filesystem::path& root) {
    std::vector<core::EnvironmentVariable> env = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", (root / "home").string()},
        {"OSTREL_APP_DATA_DIR", (root / "data").string()}};
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
      if (const char* value = std::getenv(name)) env.push_back({name, value});
    return env;
  }

  desktop::testing::LiveDriver driver_;
};

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::optional<std::string> secret_tool_lookup(const std::string& handle) {
  core::Command command;
  command.program = "/usr/bin/secret-tool";
  command.args = {"lookup", "service", "com.ostrel.runvale.credentials.v1", "account", handle};
  command.stderr_mode = core::Stdio::null;
  auto child = core::Child::spawn(command);
  if (!child) return std::nullopt;
  auto out = child->communicate({}, 1 << 16);
  if (!out || !out->status.success()) return std::nullopt;
  return out->out;
}

TEST(KeyringStaging, AStagedCredentialReachesTheKeychainAndNoDataFile) {
  if (std::getenv("OSTREL_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs with_keyring.sh";
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "home");

  const std::string secret = "sk-e2e-staged-secret-0123456789abcdef";
  const Json target = Json::parse(
      R"({"kind":"service","target":{"kind":"create","modelServiceId":"deepseek","endpointPolicyRef":"deepseek-chat-v1","expectedAbsent":true}})");
  KeyringProgram program(dir.path());
  program.send(Json::parse(R"({"addWebview":"side"})"));
  auto refused =
      program.call(1, "stage_credential", Json{{"secret", secret}, {"input", target}}, "side");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "unauthorized");

  auto staged = program.call(2, "stage_credential", Json{{"secret", secret}, {"input", target}});
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->contains("ok")) << staged->dump();
  EXPECT_EQ((*staged)["ok"]["modelServiceId"], "deepseek");
  auto previews = program.call(3, "credential_previews", Json::object());
  ASSERT_TRUE(previews && previews->contains("ok")) << previews->dump();
  EXPECT_EQ((*previews)["ok"],
            (Json{{"deepseek", "sk-\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022cdef"}}));
  // The agent host knows the configuration under the stage's handle.
  auto listed =
      program.call(4, "agent_rpc",
                   Json{{"method", "listModelServiceConfigurations"}, {"input", Json::object()}});
  ASSERT_TRUE(listed && listed->contains("ok")) << listed->dump();
  ASSERT_EQ((*listed)["ok"]["configurations"].size(), 1U);
  EXPECT_TRUE(program.finish());

  const auto journal = dir.path() / "data" / "credential-stages.sqlite3";
  auto db = core::Database::open(journal.string());
  ASSERT_TRUE(db.has_value());
  auto select = db->prepare("SELECT stage,handle,state FROM stages");
  ASSERT_TRUE(select && select->step().value_or(false));
  const std::string handle = select->column_text(1);
  EXPECT_EQ(select->column_text(2), "adopted");
  EXPECT_EQ((*listed)["ok"]["configurations"][0]["serviceConfigId"], select->column_text(0));
  EXPECT_EQ((*staged)["ok"]["serviceConfigId"], select->column_text(0));
  EXPECT_FALSE(select->step().value_or(true));  // one stage only
  EXPECT_EQ(secret_tool_lookup(handle), secret);

  // Not one file of the data directory holds the secret, WAL files included.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path() / "data")) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(read_all(entry.path()).find(secret), std::string::npos) << entry.path();
  }
  EXPECT_GT(files, 2U);
}

}  // namespace
}  // namespace ostrel::desktop::agent
