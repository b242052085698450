// The default application over a registry of our own making (the system's
// answers as a table), and then over the real GIO registry of a temporary
// XDG environment, checked against gio mime, xdg-mime and
// desktop-file-validate.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "apps/desktop/reader/default_handler.hpp"
#include "apps/desktop/tests/program_runner.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "contexts/reader/tests/reader_test_support.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
namespace dh = reader::default_handler;
using reader::testing::make_pdf;
using reader::testing::TempDir;
using reader::testing::write_file;

// Answers from plain tables that a test may change between calls. The mutex covers the default
// table and the held change, because make_own_default can be waiting on another thread while the
// test goes on; the remaining fields are to be changed only when no call is running.
class TableRegistry final : public DefaultAppRegistry {
 public:
  std::map<std::string, std::string> guesses;  // file name → certain type
  std::set<std::string> known;
  std::optional<std::string> own = std::string(kOwnDesktopEntry);
  std::map<std::string, std::string> defaults;  // type → application
  bool refuse = false;
  bool hold = false;  // make_own_default waits until released
  int changes = 0;

  std::optional<std::string> certain_type_of_name(std::string_view name) override {
    auto it = guesses.find(std::string(name));
    if (it == guesses.end()) return std::nullopt;
    return it->second;
  }
  bool knows_type(std::string_view type) override { return known.contains(std::string(type)); }
  std::optional<std::string> own_application() override { return own; }
  std::optional<std::string> default_application(std::string_view type) override {
    std::lock_guard lock(mutex);
    auto it = defaults.find(std::string(type));
    if (it == defaults.end()) return std::nullopt;
    return it->second;
  }
  core::Status<> make_own_default(std::string_view type) override {
    std::unique_lock lock(mutex);
    // The wait gives up the mutex, so default_application still answers while a change is held
    // back. The condition is tested again after each wake-up, which makes a spurious one harmless.
    released.wait(lock, [&] { return !hold; });
    // Refused requests are counted as well, so the count shows how often the registry was asked,
    // not how often the default changed.
    ++changes;
    if (refuse) return core::fail(std::string("refused"));
    defaults[std::string(type)] = *own;
    return {};
  }
  void release() {
    {
      // The flag falls under the mutex; otherwise a waiter could test it, miss the notification
      // and then sleep for good.
      std::lock_guard lock(mutex);
      hold = false;
    }
    released.notify_all();
  }
  std::mutex mutex;
  std::condition_variable released;
};

// The starting point of the tests: PDF is known and belongs to another viewer, while the two
// Markdown extensions are given different types, so that "md" has no single answer.
std::shared_ptr<TableRegistry> pdf_world() {
  auto registry = std::make_shared<TableRegistry>();
  registry->guesses = {{"file.pdf", "application/pdf"},
                       {"file.md", "text/markdown"},
                       {"file.markdown", "text/plain"}};
  registry->known = {"application/pdf", "text/markdown"};
  registry->defaults = {{"application/pdf", "org.other.Viewer.desktop"}};
  return registry;
}

TEST(DefaultHandler, StatusFollowsTheRegistryAndTheCatalogue) {
  auto registry = pdf_world();
  DefaultHandler handler(registry);
  // Gives either the JSON text or the error code, so that one form of expectation serves both
  // outcomes.
  auto json = [&](std::string_view key) {
    auto status = handler.status(key);
    return status ? status->to_json().dump() : status.error();
  };
  EXPECT_EQ(json("pdf"), R"({"platform":"linux","canSet":true,"defaultStatus":"other"})");
  // One extension the system takes for another type: not ours to set.
  EXPECT_EQ(json("md"), R"({"platform":"linux","canSet":false,"defaultStatus":"unknown"})");
  // Types the catalogue has no identifier for, and keys it does not have.
  EXPECT_EQ(json("ts"), R"({"platform":"linux","canSet":false,"defaultStatus":"unknown"})");
  // Keys are matched with their case: "pdf" is in the catalogue, "PDF" is not.
  EXPECT_EQ(json("PDF"), "default_handler_type_unsupported");
  // With no default application at all the status is unknown, and the type cannot be set even
  // though the program is installed.
  registry->defaults.clear();
  EXPECT_EQ(json("pdf"), R"({"platform":"linux","canSet":false,"defaultStatus":"unknown"})");
  registry->defaults["application/pdf"] = std::string(kOwnDesktopEntry);
  EXPECT_EQ(json("pdf"), R"({"platform":"linux","canSet":true,"defaultStatus":"self"})");
  // Not installed: nothing to become the default.
  registry->own.reset();
  EXPECT_EQ(json("pdf"), R"({"platform":"linux","canSet":false,"defaultStatus":"unknown"})");
}

TEST(DefaultHandler, SettingIsOneChangeAtATimeAndOutlivesItsWait) {
  auto registry = pdf_world();
  // The wait is short because the first change below is held back on purpose and has to outlast
  // it.
  DefaultHandler handler(registry, std::chrono::milliseconds(200));
  EXPECT_EQ(handler.set("ts").error(), "default_handler_unavailable");

  // This has to be set before the change is requested, or the change could finish within its wait.
  registry->hold = true;
  EXPECT_EQ(handler.set("pdf").error(), "default_handler_pending");  // its wait ran out
  EXPECT_TRUE(handler.setting());
  // The second request gets the same code for another reason: the first is still running, and a
  // second one is not started beside it.
  EXPECT_EQ(handler.set("pdf").error(), "default_handler_pending");  // still in flight
  registry->release();
  // A bounded count of yields runs out on a loaded machine; a deadline does not.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (handler.setting() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_FALSE(handler.setting()) << "the late completion never came";
  // The late completion cleared the flag and did the change.
  auto now = handler.status("pdf");
  // The status comes from the registry's table, so "self" proves that the change whose wait had
  // run out was still carried out.
  ASSERT_TRUE(now);
  EXPECT_EQ(now->default_status, "self");
  // The count is taken before the repeated request, because the held change has already raised it.
  const int changes = registry->changes;
  EXPECT_EQ(handler.set("pdf")->default_status, "self");
  EXPECT_EQ(registry->changes, changes) << "already the default: nothing asked";

  registry->defaults["application/pdf"] = "org.other.Viewer.desktop";
  registry->refuse = true;
  EXPECT_EQ(handler.set("pdf").error(), "default_handler_declined");
  // A declined change must clear the flag as well, or each later request would be answered as
  // pending; the accepted one below relies on it.
  EXPECT_FALSE(handler.setting());
  registry->refuse = false;
  EXPECT_EQ(handler.set("pdf")->to_json().dump(),
            R"({"platform":"linux","canSet":true,"defaultStatus":"self"})");
}

// Gives each test its own store and its own directory of files. The store is declared last, so it
// is released before the directories are destroyed.
class Prompts : public ::testing::Test {
 protected:
  void SetUp() override { store = reader::testing::open_store(data.path()); }
  // Takes one file through the whole course of an open: it is queued, resolved, recorded in the
  // history and completed. The prompt depends on such finished opens, so the tests build them
  // through the store's own calls. The intent id is returned because prepare and the history refer
  // to it.
  std::string open_through_intent(const std::string& name) {
    // The name goes into the content too, so that files with different names also differ in their
    // bytes.
    write_file(files / name, make_pdf(name));
    auto items = store->enqueue_open_paths({files / name}, "open-with-cold").value();
    const auto record = store->resolve_pdf(files / name).value();
    reader::ReadingHistoryCommand c;
    c.stable_id = record.stable_id;
    c.intent_item_id = items[0].intent_item_id;
    EXPECT_TRUE(store->save_history(c));
    EXPECT_TRUE(store->complete_intent(items[0].intent_item_id));
    return items[0].intent_item_id;
  }
  TempDir data;
  TempDir files;
  std::shared_ptr<reader::KnowledgeReaderStore> store;
};

// Follows one offer through its life: none after the first open, the same prompt for a repeated
// request, acknowledgement, and silence after a "never" decision.
TEST_F(Prompts, ALeasePerIntentShownOnceAndNeverOnceTheDefault) {
  auto registry = pdf_world();
  DefaultHandler handler(registry);
  const auto first = open_through_intent("one.pdf");
  EXPECT_FALSE(handler.prepare(*store, first).value()) << "one open is not enough";
  const auto second = open_through_intent("two.pdf");
  auto offer = handler.prepare(*store, second).value();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->type_key, "pdf");
  // Asking again for the same intent must not make a second prompt, so the ids have to be equal.
  EXPECT_EQ(handler.prepare(*store, second).value()->prompt_id, offer->prompt_id);
  // A well-formed id that belongs to no offer must not be acknowledged.
  EXPECT_FALSE(handler.acknowledge(*store, "6ba7b810-9dad-41d1-80b4-00c04fd430c8").value());

  // Once the program is the default there is nothing to ask.
  registry->defaults["application/pdf"] = std::string(kOwnDesktopEntry);
  EXPECT_FALSE(handler.acknowledge(*store, offer->prompt_id).value());
  registry->defaults["application/pdf"] = "org.other.Viewer.desktop";
  // The attempt refused just above must not have used up the offer: the same prompt id works once
  // another program is the default again.
  EXPECT_TRUE(handler.acknowledge(*store, offer->prompt_id).value());
  EXPECT_TRUE(handler.acknowledge(*store, offer->prompt_id).value()) << "the same showing";

  // Another intent's offer replaces the lease.
  const auto third = open_through_intent("three.pdf");
  (void)third;
  EXPECT_TRUE(handler.decide(*store, "pdf", dh::PromptDecision::never));
  EXPECT_EQ(handler.decide(*store, "PDF", dh::PromptDecision::never).error(),
            "default_handler_type_unsupported");
  EXPECT_FALSE(handler.prepare(*store, third).value()) << "never means never";
}

// ---- the system registry in a temporary XDG environment ----

// Runs a tool with the test's environment; its standard output.
std::string tool_output(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // The tools must see only the environment of the test; with the caller's own they would read,
  // and the program could change, the real defaults.
  auto result = testing::run_program(argv, "", env);
  // A failed run leaves its mark in the text, such as "exit 2", so an expectation of empty output
  // cannot pass by accident when a tool fails silently.
  return result.out + (result.status == 0 ? "" : "exit " + std::to_string(result.status));
}

// Looks in fixed places and not on the PATH. An empty result means that the tool is absent, which
// the test below uses to skip itself.
std::string first_path(const char* name) {
  for (const char* dir : {"/usr/bin", "/bin"}) {
    fs::path path = fs::path(dir) / name;
    if (fs::exists(path)) return path.string();
  }
  return {};
}

// Starts with another viewer as the default, lets the built program take over, and then has
// independent tools confirm it, so that agreement does not rest on the program's own replies.
TEST(DefaultHandlerSystem, GioXdgMimeAndTheCommandsAgree) {
  for (const char* tool : {"gio", "xdg-mime", "desktop-file-validate"})
    if (first_path(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  TempDir root;
  const fs::path data = root / "data";
  const fs::path config = root / "config";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  fs::create_directories(root / "home");
  // The installed entry, naming the built program where an installed one
  // names it on the PATH.
  std::string entry = reader::testing::read_file(fs::path(OSTREL_DESKTOP_TEST_FIXTURES) / ".." /
                                                 ".." / "dist" / "com.ostrel.desktop.desktop");
  // The space at the end belongs to the match, so a longer program name that merely begins the
  // same way is not replaced.
  const std::string exec = "Exec=ostrel-desktop ";
  // The check has to stop the test here, since replace throws when it is given the position of a
  // text that was not found.
  ASSERT_NE(entry.find(exec), std::string::npos);
  entry.replace(entry.find(exec), exec.size(), "Exec=" + std::string(OSTREL_DESKTOP_EXE) + " ");
  write_file(data / "applications" / "com.ostrel.desktop.desktop", entry);
  write_file(data / "applications" / "org.other.Viewer.desktop",
             "[Desktop Entry]\nType=Application\nName=Viewer\nExec=true %f\n"
             "MimeType=application/pdf;\n");
  // Without this entry there would be no certain default to begin with, and the first status could
  // not be "other".
  write_file(config / "mimeapps.list",
             "[Default Applications]\napplication/pdf=org.other.Viewer.desktop\n");
  // Home, data, configuration and the program's own data all lie in the temporary directory. Only
  // /usr/share comes from the system, because the shared type database is needed from there.
  const std::vector<std::string> env = {"HOME=" + (root / "home").string(),
                                        "XDG_DATA_HOME=" + data.string(),
                                        "XDG_CONFIG_HOME=" + config.string(),
                                        "XDG_DATA_DIRS=/usr/share",
                                        "OSTREL_APP_DATA_DIR=" + (root / "app").string(),
                                        "XDG_CURRENT_DESKTOP=X-Generic"};
  // Runs the program anew for each command, so whatever a later command sees has been written to
  // disk and was not remembered by a running process.
  auto command = [&](const std::string& name, const core::Json& args) {
    const std::string line =
        core::Json{{"id", "1"}, {"command", name}, {"args", args}, {"window", "main"}}.dump() +
        "\n";
    auto result = testing::run_program({OSTREL_DESKTOP_EXE, "--headless"}, line, env);
    // Output lines that do not answer this request are passed over; the id tells them apart.
    for (auto& reply : testing::parse_lines(result.out))
      if (reply.contains("id") && reply["id"] == "1") return reply;
    // Without a reply the error output is returned in its place, so that it is at hand when a
    // command gave no answer.
    return core::Json{{"missing", result.err}};
  };

  // The comparison is made on text, so the order of the keys counts. In these replies they come
  // alphabetically, whereas to_json in the tests above puts the platform first.
  EXPECT_EQ(command("reader_default_handler_status", {{"typeKey", "pdf"}})["ok"].dump(),
            R"({"canSet":true,"defaultStatus":"other","platform":"linux"})");
  EXPECT_NE(tool_output({first_path("gio"), "mime", "application/pdf"}, env)
                .find("org.other.Viewer.desktop"),
            std::string::npos);

  EXPECT_EQ(command("reader_default_handler_set", {{"typeKey", "pdf"}})["ok"].dump(),
            R"({"canSet":true,"defaultStatus":"self","platform":"linux"})");
  EXPECT_EQ(tool_output({first_path("xdg-mime"), "query", "default", "application/pdf"}, env),
            "com.ostrel.desktop.desktop\n");
  // The colon before the name picks out the line that states the default; the bare name also
  // appears in the list of registered applications and would prove nothing.
  const std::string gio = tool_output({first_path("gio"), "mime", "application/pdf"}, env);
  EXPECT_NE(gio.find(": com.ostrel.desktop.desktop"), std::string::npos) << gio;
  // This status comes from a new process, which shows that the change outlived the one that made
  // it.
  EXPECT_EQ(command("reader_default_handler_status", {{"typeKey", "pdf"}})["ok"].dump(),
            R"({"canSet":true,"defaultStatus":"self","platform":"linux"})");
  // The entry that became the default is a valid one.
  EXPECT_EQ(tool_output({first_path("desktop-file-validate"),
                         (data / "applications" / "com.ostrel.desktop.desktop").string()},
                        env),
            "");
  // A type the system is not certain of, and another window.
  EXPECT_EQ(command("reader_default_handler_status", {{"typeKey", "ts"}})["ok"]["defaultStatus"],
            "unknown");
}

}  // namespace
}  // namespace ostrel::desktop
