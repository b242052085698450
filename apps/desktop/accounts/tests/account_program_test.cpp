// The account commands through the real program: window refusal, tokens
// only in the keychain, and concurrent calls ending in one consistent state.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <thread>

#include "apps/desktop/accounts/account_install.hpp"
#include "apps/desktop/accounts/tests/account_fake.hpp"
#include "apps/desktop/accounts/tests/session_fixture.hpp"
#include "apps/desktop/tests/live_driver.hpp"
#include "platform/credentials/keychain.hpp"
#include "platform/webview/dispatcher.hpp"
#include "platform/webview/headless/headless_app.hpp"

namespace ostrel::desktop::accounts {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The fixture clears these keychain entries and the checks read them, so both names have to match
// the ones the program uses.
constexpr const char* kSessionService = "com.ostrel.desktop.account-session-v2";
constexpr const char* kPasswordService = "com.ostrel.desktop.remembered-password-v1";

// Starts the real program as a child with its own data and home directories and talks to it in
// lines of JSON. The keychain entries are not private to a test: they have fixed names, so they
// are removed before and after, and two tests using them at once would disturb each other.
class AccountProgram : public ::testing::Test {
 protected:
  AccountProgram() : fake_(testing::AccountFake::instance()) {
    root_ = std::filesystem::temp_directory_path() /
            ("ostrel-account-program-" + core::random_hex(6).value());
    std::filesystem::create_directories(root_ / "data");
    std::filesystem::create_directories(root_ / "home");
    (void)credentials::Keychain::system(kSessionService).remove(kSessionHandle);
    (void)credentials::Keychain::system(kPasswordService).remove(kSavedPasswordHandle);
    // Cleared before the program starts, so requests sent during its start would be seen by a test
    // that expects none.
    fake_.overrides(json::array());
    std::vector<core::EnvironmentVariable> env = {
        {"OSTREL_APP_DATA_DIR", (root_ / "data").string()},
        {"HOME", (root_ / "home").string()},
        {"PATH", "/usr/bin:/bin"},
        {"OSTREL_TEST_CONNECT_TO", fake_.connect_to()},
        {"OSTREL_TEST_CA_FILE", fake_.ca_file()}};
    // The system keychain is reached over the session bus, so the child needs these two. They are
    // passed on if set, since getenv returns null otherwise.
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
      if (const char* value = std::getenv(name)) env.push_back({name, value});
    // Started last, once the directories, the empty keychain entries and the fake's rules are in
    // place.
    driver_.emplace(std::move(env));
  }
  ~AccountProgram() override {
    // The program has to end first; while running it could write to the keychain or the
    // directories again after they were cleared.
    driver_.reset();
    (void)credentials::Keychain::system(kSessionService).remove(kSessionHandle);
    (void)credentials::Keychain::system(kPasswordService).remove(kSavedPasswordHandle);
    std::filesystem::remove_all(root_);
  }

  // Writes one JSON object on one line and does not wait for the reply, so a test can have several
  // commands in flight. The id is what matches a reply to its command.
  void send(int id, const std::string& command, const json& args,
            const std::string& window = "main") {
    driver_->send(
        json{{"id", id}, {"command", command}, {"args", args}, {"window", window}}.dump() + "\n");
  }
  // The replies to `ids`, keeping the events that came meanwhile.
  std::map<int, json> collect(std::vector<int> ids) {
    std::map<int, json> out;
    // Counts distinct reply ids but does not check that they are the ones asked for. A reply left
    // over from an earlier send() would take up a place, so callers must have read those before.
    while (out.size() < ids.size()) {
      json line = driver_->next_line(std::chrono::seconds(60));
      // A null line ends the wait early and the map comes back incomplete. Callers check its size
      // or look for their id.
      if (line.is_null()) break;
      if (line.contains("event")) {
        events_.push_back(line);
      } else if (line.contains("id") && line["id"].is_number_integer()) {
        out[line["id"].get<int>()] = line;
      }
    }
    return out;
  }
  // Reads until `count` session-context announcements have come, keeping
  // replies that come meanwhile in `replies`; whether they all came.
  bool announcements(int count, std::map<int, json>& replies) {
    int seen = 0;
    while (seen < count) {
      json line = driver_->next_line(std::chrono::seconds(60));
      if (line.is_null()) return false;
      if (line.contains("event")) {
        // Just this event moves the count, but other events are kept in events_ as well. The 60
        // seconds apply to each line, not to the whole wait.
        if (line["event"] == "ostrel-account-access-context") ++seen;
        events_.push_back(line);
      } else if (line.contains("id") && line["id"].is_number_integer()) {
        replies[line["id"].get<int>()] = line;
      }
    }
    return true;
  }
  // The replies to `ids` not in `replies` yet, added to it.
  void collect_rest(const std::vector<int>& ids, std::map<int, json>& replies) {
    // Replies already read along with the announcements will not come again, so collect() must be
    // asked for the missing ones alone. With none missing it returns at once.
    std::vector<int> pending;
    for (int id : ids)
      if (!replies.contains(id)) pending.push_back(id);
    for (auto& [id, reply] : collect(pending)) replies[id] = reply;
  }
  json call(const std::string& command, const json& args, const std::string& window = "main") {
    // These ids count up from 1. Tests that call send() themselves use 100 and above, so the two
    // ranges stay apart.
    const int id = next_id_++;
    send(id, command, args, window);
    auto replies = collect({id});
    return replies.contains(id) ? replies[id] : json();
  }
  json auth(const std::string& operation, const json& params) {
    return call("account_native_auth", {{"request", {{"operation", operation}, {"params", params}}},
                                        {"expectedEnvironment", "production"}});
  }
  // Reads the keychain with a separate tool, not through the program, so it shows what was really
  // stored. An absent entry gives nullopt.
  std::optional<json> stored_session() const {
    auto text = testing::secret_tool_lookup(kSessionService, kSessionHandle);
    if (!text) return std::nullopt;
    return json::parse(*text);
  }
  // The fake lives as long as the test process, so a fixed address could already be registered by
  // an earlier test.
  std::string new_email() { return "p-" + core::random_hex(6).value() + "@example.test"; }

  testing::AccountFake& fake_;
  std::filesystem::path root_;
  std::optional<desktop::testing::LiveDriver> driver_;
  // Events gather here over the whole test, in order of arrival, whichever helper read them.
  std::vector<json> events_;
  int next_id_ = 1;
};

// The hidden windows that render document content exist only in the GUI,
// so the refusal is checked on the installed command rows themselves.
TEST(AccountCommands, EveryCommandRefusesWindowsOtherThanMain) {
  AssemblyOptions options;
  webview::AppSpec spec;
  webview::CommandTable table;
  // There is no thread pool here. None is needed, because each call below is refused.
  Installation installation{options, spec, table, nullptr, {}};
  ASSERT_TRUE(install_accounts(installation));
  // The arguments are well formed, so a refusal cannot be blamed on them.
  const std::pair<const char*, json> commands[] = {
      {"account_runtime_enabled", {{"expectedEnvironment", "production"}}},
      {"account_auth_sign_in", json::object()},
      {"account_auth_sign_out", json::object()},
      {"account_auth_open_profile", json::object()},
      {"account_auth_cancel_sign_in", json::object()},
      {"account_api",
       {{"request", {{"operation", "me"}, {"params", json::object()}}},
        {"expectedEnvironment", "production"}}},
      {"account_native_auth",
       {{"request", {{"operation", "self"}}}, {"expectedEnvironment", "production"}}},
      {"account_avatar_pick", json::object()},
  };
  // A command added to the installation but not to this table makes the test fail here, so a new
  // command cannot skip the window check unnoticed.
  EXPECT_EQ(table.size(), std::size(commands));
  for (const auto& [name, args] : commands) {
    const auto* row = table.find(name);
    ASSERT_NE(row, nullptr) << name;
    // "Main" differs from the accepted label in case alone, which shows that labels are compared
    // exactly.
    for (const char* label : {"reader-conversion", "viewer", "Main"}) {
      webview::Invocation invocation;
      invocation.command = name;
      invocation.payload = webview::JsonPayload{args.dump()};
      invocation.caller = webview::WebviewInfo{label, label};
      // Shared with the resolver's callback, so the promise stays alive for as long as the
      // callback can still be called.
      auto reply = std::make_shared<std::promise<webview::InvokeReply>>();
      auto answer = reply->get_future();
      invocation.resolver =
          webview::Resolver([reply](webview::InvokeReply r) { reply->set_value(std::move(r)); });
      // Runs the installed row directly, without a dispatcher, so the refusal comes from the row
      // itself.
      webview::run_command(*row, invocation);
      ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << name;
      auto got = answer.get();
      ASSERT_FALSE(got) << name;
      EXPECT_EQ(got.error(), "unauthorized") << name << " from " << label;
    }
  }
}

// Sixteen account commands that each wait for the session lock, behind a
// slow service, on an application whose pool has two threads in all.
TEST(AccountCommands, WaitingCommandsLeaveThePoolToOrdinaryOnes) {
  auto& fake = testing::AccountFake::instance();
  (void)credentials::Keychain::system(kSessionService).remove(kSessionHandle);
  fake.overrides(json::array());
  auto pool = webview::make_thread_pool(1, 2);
  AssemblyOptions options;
  webview::AppSpec spec;
  auto table = std::make_shared<webview::CommandTable>();
  Installation installation{options, spec, *table, pool, {}};
  ASSERT_TRUE(install_accounts(installation));
  // An ordinary async command on the same pool. It touches no account state, so it can be slow
  // only for want of a free thread.
  ASSERT_TRUE(
      table->add(webview::command("ordinary_answer", webview::CommandMode::async, webview::params(),
                                  [] { return webview::reply_json("here"); })));
  spec.windows.push_back(webview::WindowConfig{.label = "main"});
  spec.invoke = webview::Dispatcher(table, pool).handler();
  auto built = webview::HeadlessApp::build(std::move(spec));
  ASSERT_TRUE(built);
  auto app = *built;
  auto native_auth = [](const std::string& operation, const json& params) {
    return json{{"request", {{"operation", operation}, {"params", params}}},
                {"expectedEnvironment", "production"}}
        .dump();
  };
  const std::string address = "w-" + core::random_hex(6).value() + "@example.test";
  // Registers before the holds are installed, so the sixteen commands find a session in place and
  // get as far as the service.
  ASSERT_TRUE(app->invoke_wait(
      "main", "account_native_auth",
      native_auth("register", {{"email", address}, {"password", "pw"}, {"code", "123456"}})));

  // Account requests wait at the service until the ordinary command has
  // answered.
  fake.overrides(json::array({{{"path", "/v1/me"}, {"hold", "waiting"}},
                              {{"path", "/v1/auth/self"}, {"hold", "waiting"}}}));
  constexpr int kWaiting = 16;
  std::mutex mutex;
  std::vector<std::string> replies(kWaiting);
  // Counts the answers to each command, since an answer that came twice would otherwise just
  // overwrite the first.
  std::vector<int> deliveries(kWaiting, 0);
  int answered = 0;
  std::promise<void> all_answered;
  for (int i = 0; i < kWaiting; ++i) {
    // Even numbers go through account_api and odd ones through account_native_auth, eight each, so
    // both entry points compete for the same lock.
    const bool proxied = i % 2 == 0;
    app->invoke(
        "main", proxied ? "account_api" : "account_native_auth",
        webview::JsonPayload{proxied ? json{{"request", json::array({"me", json::object()})},
                                            {"expectedEnvironment", "production"}}
                                           .dump()
                                     : native_auth("self", json::object())},
        [&, i](webview::InvokeReply reply) {
          // Callbacks can run on pool threads, so the counters and both vectors are touched under
          // the mutex.
          std::lock_guard hold(mutex);
          replies[i] =
              reply ? core::dump_compact(std::get<core::OrderedJson>(*reply)).value_or("<invalid>")
                    : "error: " + reply.error();
          ++deliveries[i];
          // The count reaches sixteen once, so the promise is set once; a second set_value would
          // throw.
          if (++answered == kWaiting) all_answered.set_value();
        });
  }
  auto ordinary = app->invoke("main", "ordinary_answer", webview::JsonPayload{"{}"});
  // The status is stored and asserted after the release. Returning from the test here would leave
  // held commands whose callbacks refer to locals that no longer exist.
  const auto ordinary_status = ordinary.wait_for(60s);
  {
    // Were the waiters parked on threads, both would be taken until nearly
    // every account command had ended.
    std::lock_guard hold(mutex);
    EXPECT_LE(answered, 4);
  }
  fake.release("waiting");
  ASSERT_EQ(ordinary_status, std::future_status::ready);
  EXPECT_TRUE(ordinary.get());
  ASSERT_EQ(all_answered.get_future().wait_for(60s), std::future_status::ready);
  // The last callback sets the promise while it still holds the mutex. Taking the mutex here waits
  // until it has left, so the vectors can be read and later destroyed.
  std::lock_guard hold(mutex);
  for (int i = 0; i < kWaiting; ++i) {
    EXPECT_EQ(deliveries[i], 1) << i;
    // Both operations return the account, so the address in the text shows a real answer and not
    // an "error: " entry.
    EXPECT_NE(replies[i].find(address), std::string::npos) << i << ": " << replies[i];
  }
  // The log was cleared when the holds were installed, so sixteen requests means one per command,
  // with no repeats and no refreshes.
  EXPECT_EQ(fake.requests().size(), static_cast<std::size_t>(kWaiting));
  (void)credentials::Keychain::system(kSessionService).remove(kSessionHandle);
}

TEST_F(AccountProgram, SessionCommandsAnswerTheMainWindow) {
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(call("account_runtime_enabled", {{"expectedEnvironment", "production"}})["ok"], true);
  // Leaving the environment out is answered with false, not with an argument error.
  EXPECT_EQ(call("account_runtime_enabled", json::object())["ok"], false);
  // The environment "x" matches nothing, yet the answer is the hint to use the native form. A
  // value of the wrong type, as in the next call, fails earlier, when the arguments are read.
  EXPECT_EQ(call("account_auth_sign_in", {{"expectedEnvironment", "x"}})["error"],
            "native_sign_in_form_required");
  EXPECT_TRUE(call("account_auth_sign_in", {{"expectedEnvironment", 5}})["error"]
                  .get<std::string>()
                  .starts_with("invalid args"));
  EXPECT_EQ(call("account_auth_open_profile", json::object())["error"],
            "native_account_center_required");
  EXPECT_EQ(call("account_auth_cancel_sign_in", json::object())["ok"], false);
  // Sign-out with nothing stored: announced, nothing sent, null.
  EXPECT_TRUE(call("account_auth_sign_out", json::object())["ok"].is_null());
  EXPECT_TRUE(fake_.requests().empty());
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back()["event"], "ostrel-account-access-context");
  // Each test has a program of its own, so the revision can be compared with a fixed number.
  EXPECT_EQ(events_.back()["payload"], (json{{"revision", 1}}));
}

TEST_F(AccountProgram, TokensAndPasswordLiveOnlyInTheKeychain) {
  const std::string address = new_email();
  // Random, so a match in the file search below cannot be a coincidence.
  const std::string password = "pw-" + core::random_hex(8).value();
  auto registered = auth("register", {{"email", address},
                                      {"password", password},
                                      {"code", "123456"},
                                      {"remember_session", true},
                                      {"remember_password", true}});
  ASSERT_TRUE(registered.contains("ok")) << registered.dump();
  auto record = stored_session();
  ASSERT_TRUE(record);
  const std::string access = (*record)["tokens"]["access_token"];
  const std::string refresh = (*record)["tokens"]["refresh_token"];
  auto remembered = testing::secret_tool_lookup(kPasswordService, kSavedPasswordHandle);
  ASSERT_TRUE(remembered);
  EXPECT_EQ(json::parse(*remembered)["password"], password);
  // The reply to the window must not contain the access token, although the keychain record just
  // read does.
  EXPECT_EQ(registered.dump().find(access), std::string::npos);

  EXPECT_EQ(call("account_api", {{"request", json::array({"me", json::object()})},
                                 {"expectedEnvironment", "production"}})["ok"]["email"],
            address);
  // A refresh writes the new pair to the keychain too.
  fake_.overrides(json::array(
      {{{"id", "x"}, {"path", "/v1/me"}, {"once", true}, {"response", {{"status", 401}}}}}));
  EXPECT_EQ(call("account_api", {{"request", json::array({"me", json::object()})},
                                 {"expectedEnvironment", "production"}})["ok"]["email"],
            address);
  const std::string renewed = (*stored_session())["tokens"]["access_token"];
  EXPECT_NE(renewed, access);

  driver_->close_input();  // let the program end and flush everything it writes
  (void)driver_->child().wait();
  std::size_t files = 0;
  // root_ holds both the data and the home directory, so the search covers everything the program
  // wrote under either one.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The token from before the refresh is included, since a file written earlier could still hold
    // it. Files are compared as raw bytes, whatever their format.
    for (const std::string& secret : {access, refresh, renewed, password})
      EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
  }
  EXPECT_GT(files, 0u);  // the program did write its own files there
}

TEST_F(AccountProgram, TwoSignInsAtOnceLeaveOneSession) {
  const std::string address = new_email();
  ASSERT_TRUE(auth("register", {{"email", address}, {"password", "pw"}, {"code", "123456"}})
                  .contains("ok"));
  // Both have started (each announces its start) before the first one's
  // request is answered.
  fake_.overrides(json::array({{{"path", "/v1/auth/login"}, {"hold", "two"}}}));
  const json args = {
      {"request",
       {{"operation", "login"},
        {"params", {{"email", address}, {"password", "pw"}, {"remember_session", true}}}}},
      {"expectedEnvironment", "production"}};
  // Both are sent without waiting for a reply, so the program handles them side by side.
  send(100, "account_native_auth", args);
  send(101, "account_native_auth", args);
  std::map<int, json> replies;
  EXPECT_TRUE(announcements(2, replies));
  fake_.release("two");
  collect_rest({100, 101}, replies);
  ASSERT_EQ(replies.size(), 2u);
  // Which of the two wins is not fixed, as the program may take them up in either order. The test
  // demands one winner and one that reports being overtaken.
  const int won = replies[100].contains("ok") ? 100 : 101;
  const int lost = won == 100 ? 101 : 100;
  EXPECT_TRUE(replies[won].contains("ok")) << replies[won].dump();
  EXPECT_EQ(replies[lost]["error"], "ACCOUNT_SESSION_CONTEXT_CHANGED") << replies[lost].dump();
  auto record = stored_session();
  ASSERT_TRUE(record);
  // Also empties the request log, so the single request counted below is the one made by the next
  // call.
  fake_.overrides(json::array());
  EXPECT_EQ(call("account_api", {{"request", json::array({"me", json::object()})},
                                 {"expectedEnvironment", "production"}})["ok"]["email"],
            address);
  auto me = fake_.requests();
  ASSERT_EQ(me.size(), 1u);
  // The token the program uses and the one in the keychain are the same, so the losing sign-in
  // left nothing of its own in either place.
  EXPECT_EQ(testing::AccountFake::header_of(me[0], "authorization"),
            "Bearer " + (*record)["tokens"]["access_token"].get<std::string>());
}

TEST_F(AccountProgram, ManyConcurrentSignInsAndRefreshesEndInOneState) {
  const std::string address = new_email();
  ASSERT_TRUE(
      auth("register",
           {{"email", address}, {"password", "pw"}, {"code", "123456"}, {"remember_session", true}})
          .contains("ok"));
  // The first call's token is refused, so it refreshes; requests, the
  // refresh and the sign-ins are all slow.
  fake_.overrides(
      json::array({{{"path", "/v1/me"}, {"once", true}, {"response", {{"status", 401}}}},
                   {{"path", "/v1/me"}, {"delayMs", 300}},
                   {{"path", "/v1/auth/refresh"}, {"delayMs", 300}},
                   {{"path", "/v1/auth/login"}, {"hold", "many"}}}));
  const json login = {
      {"request", {{"operation", "login"}, {"params", {{"email", address}, {"password", "pw"}}}}},
      {"expectedEnvironment", "production"}};
  const json me = {{"request", json::array({"me", json::object()})},
                   {"expectedEnvironment", "production"}};
  std::vector<int> ids;
  for (int i = 0; i < 16; ++i) {
    ids.push_back(300 + i);
    // Every fourth command is a sign-in: ids 300, 304, 308 and 312. The other twelve read the
    // account.
    send(300 + i, i % 4 == 0 ? "account_native_auth" : "account_api", i % 4 == 0 ? login : me);
  }
  // Has nothing to do with accounts, and must be answered in the middle of all this contention.
  send(399, "quick_command_configuration_read", json::object());
  ids.push_back(399);
  // Every sign-in has started (each announces its start) before the first
  // one's request is answered.
  std::map<int, json> rest;
  // Four announcements, one for each sign-in. The login requests stay held until all four have
  // come.
  EXPECT_TRUE(announcements(4, rest));
  fake_.release("many");
  collect_rest(ids, rest);
  // Sixteen account commands and the ordinary one. A lost reply would leave the map short.
  ASSERT_EQ(rest.size(), 17u);
  EXPECT_TRUE(rest[399].contains("ok")) << rest[399].dump();
  rest.erase(399);
  // One consistent end: the sign-in that started last wins, every other one
  // was overtaken, and no request reports on a session it did not start in.
  int signed_in = 0;
  for (const auto& [id, reply] : rest) {
    if ((id - 300) % 4 == 0) {
      if (reply.contains("ok")) {
        ++signed_in;
      } else {
        EXPECT_EQ(reply["error"], "ACCOUNT_SESSION_CONTEXT_CHANGED") << id << ": " << reply.dump();
      }
    } else if (reply.contains("ok")) {
      EXPECT_EQ(reply["ok"]["email"], address) << id;
    } else {
      // A read can be overtaken by a sign-in, or run after the old session has ended and before
      // the next one is in place. Both are proper outcomes, so neither counts as a failure.
      EXPECT_TRUE(reply["error"] == "ACCOUNT_SESSION_CONTEXT_CHANGED" ||
                  reply["error"] == "session_required")
          << id << ": " << reply.dump();
    }
  }
  // Exactly one: two would mean that an overtaken sign-in still reported success, none that the
  // last one was lost.
  EXPECT_EQ(signed_in, 1);
  fake_.overrides(json::array());
  // After the holds and delays are lifted, the program must have a working session for the same
  // account.
  EXPECT_EQ(call("account_api", me)["ok"]["email"], address);
}

TEST_F(AccountProgram, SignOutDuringARefreshEndsSignedOut) {
  const std::string address = new_email();
  ASSERT_TRUE(
      auth("register",
           {{"email", address}, {"password", "pw"}, {"code", "123456"}, {"remember_session", true}})
          .contains("ok"));
  // The first /v1/me is refused, which starts a refresh, and that refresh is held. This fixes the
  // moment at which the sign-out arrives.
  fake_.overrides(
      json::array({{{"path", "/v1/me"}, {"once", true}, {"response", {{"status", 401}}}},
                   {{"path", "/v1/auth/refresh"}, {"hold", "refresh"}}}));
  send(200, "account_api",
       {{"request", json::array({"me", json::object()})}, {"expectedEnvironment", "production"}});
  // The sign-out comes while the refresh is in flight, and the refresh is
  // answered once the sign-out has announced the new session context.
  ASSERT_TRUE(fake_.wait_request("/v1/auth/refresh"));
  send(201, "account_auth_sign_out", json::object());
  std::map<int, json> replies;
  EXPECT_TRUE(announcements(1, replies)) << "the sign-out never announced itself";
  fake_.release("refresh");
  collect_rest({200, 201}, replies);
  ASSERT_EQ(replies.size(), 2u);
  // The renewed tokens belong to a session that has ended meanwhile, so the read reports the
  // change instead of carrying on with them.
  EXPECT_EQ(replies[200]["error"], "ACCOUNT_SESSION_CONTEXT_CHANGED") << replies[200].dump();
  // The refresh rotated the old pair at the service, so the remote logout
  // with it may go unconfirmed; locally the session is gone either way.
  EXPECT_TRUE(replies[201]["ok"].is_null() ||
              replies[201]["error"] == "sign_out_remote_unconfirmed")
      << replies[201].dump();
  // The refresh was answered after the sign-out began. Were its result saved regardless, a session
  // would be stored here again.
  EXPECT_FALSE(stored_session());
  // The stored record is not the whole state: this shows that the running program holds no session
  // either.
  EXPECT_EQ(call("account_api", {{"request", json::array({"me", json::object()})},
                                 {"expectedEnvironment", "production"}})["error"],
            "session_required");
  // The log still covers everything since the holds were installed, including the call just above.
  // With one /v1/me in all, that call was answered without asking the service.
  std::size_t me = 0, refresh = 0;
  for (const auto& r : fake_.requests()) {
    if (r["url"] == "/v1/me") ++me;
    if (r["url"] == "/v1/auth/refresh") ++refresh;
  }
  EXPECT_EQ(me, 1u);  // no retry after the change
  EXPECT_EQ(refresh, 1u);
}

}  // namespace
}  // namespace ostrel::desktop::accounts
