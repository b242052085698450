// The program as a person installs and runs it: `cmake --install` of this
// build into a staging folder (DESTDIR), the installed layout, the desktop
// entry as the desktop's own tools read it, and the installed program
// started from an unrelated folder with a fresh home, reaching every part it
// runs: the Home vault, the extension runtime, the agent host and, through
// the agent host, the native host's storage. The build tree's own program is
// driven the same way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apps/desktop/tests/live_driver.hpp"
#include "apps/desktop/tests/runtime_test_support.hpp"
#include "platform/webview/backend_module.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::TempDir;

constexpr const char* kPrefix = "/opt/ostrel";
constexpr const char* kEntry = "com.ostrel.desktop.desktop";
constexpr const char* kCommandId = "5b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e01";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

core::ChildOutput run_tool(const std::string& program, const std::vector<std::string>& args,
                           std::vector<core::EnvironmentVariable> environment) {
  core::Command command;
  command.program = program;
  command.args = args;
  command.environment = std::move(environment);
  command.stderr_mode = core::Stdio::pipe;
  auto child = core::Child::spawn(command);
  EXPECT_TRUE(child) << program;
  if (!child) return {};
  auto output = child->communicate({}, 1u << 20);
  EXPECT_TRUE(output) << program;
  return output ? *output : core::ChildOutput{};
}

// The names directly in `dir`.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// This build installed under <stage><kPrefix>; the prefix as staged.
fs::path install_into(const fs::path& stage) {
  auto out = run_tool(OSTREL_CMAKE_COMMAND, {"--install", OSTREL_BINARY_DIR, "--prefix", kPrefix},
                      {{"PATH", "/usr/bin:/bin"}, {"DESTDIR", stage.string()}});
  EXPECT_TRUE(out.status.success()) << out.out << out.err;
  return stage / fs::path(kPrefix).relative_path();
}

// What one run of the program showed: the replies by name and its log.
struct Session {
  std::map<std::string, Json> replies;
  bool extension_ready = false;
  bool exited_cleanly = false;
  std::string log;
  std::string maps;  // /proc/<pid>/maps once the Home vault answered
};

// Starts `program` headless from `cwd` with a fresh home and fresh XDG
// folders under `root` (no OSTREL_APP_DATA_DIR: the data goes where a
// person's would), and asks each part for its state through the commands
// the UI uses.
Session drive(const std::string& program, const fs::path& root, const fs::path& cwd) {
  fs::create_directories(root / "home");
  fs::create_directories(cwd);
  const fs::path log = root / "stderr.log";
  std::vector<core::EnvironmentVariable> environment = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", (root / "home").string()},
      {"XDG_DATA_HOME", (root / "xdg" / "data").string()},
      {"XDG_CONFIG_HOME", (root / "xdg" / "config").string()},
      {"XDG_CACHE_HOME", (root / "xdg" / "cache").string()},
      {"XDG_STATE_HOME", (root / "xdg" / "state").string()}};
  // The shell only moves to `cwd` and sends standard error to the log.
  testing::LiveDriver driver(
      std::move(environment),
      testing::LiveOptions{
          .program = program,
          .prefix = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\" 2>>\"$0\"", log.string(),
                     cwd.string()},
          .bound = std::chrono::seconds(90)});
  Session result;
  std::vector<Json> events;
  result.replies["home"] = driver.call(1, "knowledge_resolve_home_vault", Json::object(), &events);
  result.maps = testing::read_proc(driver.pid(), "maps");
  // The extension runtime starts on the first tick of its health thread;
  // until it has started or failed, a snapshot answers "host_starting".
  int id = 100;
  testing::eventually(
      [&] {
        result.replies["snapshot"] = driver.call(
            ++id, "vesko_rpc_v1", Json{{"method", "snapshot"}, {"input", Json::object()}}, &events);
        return result.replies["snapshot"].value("error", Json()) != "host_starting";
      },
      std::chrono::seconds(60));
  for (const auto& line : events)
    result.extension_ready =
        result.extension_ready || line.value("event", Json()) == "vesko-host-ready";
  result.replies["created"] =
      driver.call(3, "agent_rpc",
                  Json{{"method", "createConversation"},
                       {"input", {{"commandId", kCommandId}, {"conversationId", "c1"}}}},
                  &events);
  result.replies["listed"] = driver.call(
      4, "agent_rpc", Json{{"method", "listConversations"}, {"input", Json::object()}}, &events);
  result.exited_cleanly = driver.finish();
  result.log = read_text(log);
  return result;
}

// Every part answered as a started one does.
void expect_every_part_started(const Session& session, const fs::path& root) {
  const Json& home = session.replies.at("home");
  ASSERT_TRUE(home.contains("ok")) << home.dump();
  EXPECT_EQ(home["ok"]["state"], "ready") << home.dump();
  EXPECT_TRUE(fs::is_directory(root / "home" / "Documents" / "Ostrel"));
  // The application data lies where the XDG rules put it.
  EXPECT_TRUE(fs::is_directory(root / "xdg" / "data" / "com.ostrel.desktop"));

  EXPECT_TRUE(session.extension_ready) << "the extension runtime never became ready";
  const Json& snapshot = session.replies.at("snapshot");
  ASSERT_TRUE(snapshot.contains("ok")) << snapshot.dump();
  EXPECT_TRUE(snapshot["ok"].contains("applications")) << snapshot.dump();

  // The agent host answers, and the conversation it stored through the
  // native host's storage comes back from it.
  const Json& created = session.replies.at("created");
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const Json& listed = session.replies.at("listed");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  bool found = false;
  for (const auto& conversation : listed["ok"]["conversations"])
    found = found || conversation.value("conversationId", "") == "c1";
  EXPECT_TRUE(found) << listed.dump();

  // A headless run maps none of the window's libraries: they come with the
  // backend module, which only a run that opens a window loads.
  ASSERT_NE(session.maps.find("/ostrel-desktop\n"), std::string::npos)
      << "the program's maps were not read";
  for (std::string_view library :
       {std::string_view("/libgtk-4.so"), std::string_view("/libwebkitgtk-6.0.so"),
        std::string_view("/libjavascriptcoregtk-6.0.so"), std::string_view("/libsoup-3.0.so"),
        webview::kGtkBackendModuleFile})
    EXPECT_EQ(session.maps.find(library), std::string::npos) << library << " is mapped";

  EXPECT_TRUE(session.exited_cleanly);
  // Everything started, so the start-up report says nothing.
  EXPECT_EQ(session.log.find("could not start"), std::string::npos) << session.log;
  EXPECT_TRUE(testing::eventually([&] { return testing::processes_with(root.string()).empty(); }))
      << "a host outlived the program";
}

TEST(Install, TheInstalledProgramRunsEveryPartFromAnUnrelatedFolder) {
  TempDir dir("ostrel-install-");
  const fs::path prefix = install_into(dir.path() / "stage");

  // Nothing is written outside the prefix.
  EXPECT_EQ(names_in(dir.path() / "stage"), (std::set<std::string>{"opt"}));
  EXPECT_EQ(names_in(dir.path() / "stage" / "opt"), (std::set<std::string>{"ostrel"}));
  EXPECT_EQ(names_in(prefix), (std::set<std::string>{"bin", "lib", "share"}));

  // The two programs in bin/; the native host there is the runtime folder's
  // own copy, which finds its workers beside itself.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(prefix / "bin" / "ostrel-desktop")));
  ASSERT_TRUE(fs::is_symlink(prefix / "bin" / "ostrel-native-host"));
  const fs::path runtime = prefix / "lib" / "ostrel" / "resources" / "runtime";
  EXPECT_EQ(fs::canonical(prefix / "bin" / "ostrel-native-host"),
            fs::canonical(runtime / "ostrel-native-host"));
  for (const char* name : {"node", "ostrel-native-host", "user-mcp-worker.mjs",
                           "edgeone-sdk-worker.mjs", "manifest.json"})
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(runtime / name))) << name;
  EXPECT_TRUE(
      fs::is_regular_file(prefix / "share/icons/hicolor/scalable/apps/com.ostrel.desktop.svg"));
  EXPECT_TRUE(fs::is_regular_file(prefix / "share/licenses/ostrel/craft-font-LICENSE"));
  EXPECT_TRUE(fs::is_regular_file(prefix / "share/licenses/ostrel/craft-serif-LICENSE"));

  // The desktop entry passes the validator and opens the files it is given.
  const fs::path entry = prefix / "share" / "applications" / kEntry;
  auto validated =
      run_tool("/usr/bin/desktop-file-validate", {entry.string()}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_TRUE(validated.status.success()) << validated.out << validated.err;
  EXPECT_NE(read_text(entry).find("\nExec=ostrel-desktop %F\n"), std::string::npos);

  // The desktop's own tools find it for the types it names: gio lists the
  // program (whose Exec it finds on PATH in the prefix) among those that
  // open PDF files, and xdg-mime makes it the default.
  const fs::path data = dir.path() / "xdg" / "data";
  fs::create_directories(data / "applications");
  fs::copy_file(entry, data / "applications" / kEntry);
  std::vector<core::EnvironmentVariable> desktop = {
      {"PATH", (prefix / "bin").string() + ":/usr/bin:/bin"},
      {"HOME", (dir.path() / "home").string()},
      {"XDG_DATA_HOME", data.string()},
      {"XDG_DATA_DIRS", "/usr/share"},
      {"XDG_CONFIG_HOME", (dir.path() / "xdg" / "config").string()}};
  auto indexed =
      run_tool("/usr/bin/update-desktop-database", {(data / "applications").string()}, desktop);
  EXPECT_TRUE(indexed.status.success()) << indexed.err;
  auto registered = run_tool("/usr/bin/gio", {"mime", "application/pdf"}, desktop);
  EXPECT_NE(registered.out.find(std::string("Registered applications:\n\t") + kEntry),
            std::string::npos)
      << registered.out << registered.err;
  auto made_default =
      run_tool("/usr/bin/xdg-mime", {"default", kEntry, "application/pdf"}, desktop);
  EXPECT_TRUE(made_default.status.success()) << made_default.err;
  auto queried = run_tool("/usr/bin/xdg-mime", {"query", "default", "application/pdf"}, desktop);
  EXPECT_EQ(queried.out, std::string(kEntry) + "\n") << queried.err;

  // A start that opens a window loads the backend module from the prefix's
  // lib/ostrel; without a display it is the module's GTK that says so.
  EXPECT_TRUE(fs::is_regular_file(prefix / "lib" / "ostrel" / webview::kGtkBackendModuleFile));
  fs::create_directories(dir.path() / "windowed");
  auto windowed = run_tool((prefix / "bin" / "ostrel-desktop").string(), {},
                           {{"PATH", "/usr/bin:/bin"},
                            {"HOME", (dir.path() / "windowed").string()},
                            {"OSTREL_APP_DATA_DIR", (dir.path() / "windowed" / "data").string()}});
  EXPECT_EQ(windowed.status.code, 1);
  EXPECT_EQ(windowed.err,
            "ostrel-desktop: desktop initialization failed: no display: GTK cannot open one (is "
            "DISPLAY or WAYLAND_DISPLAY set?)\n");

  Session first = drive((prefix / "bin" / "ostrel-desktop").string(), dir.path() / "user",
                        dir.path() / "somewhere" / "else");
  expect_every_part_started(first, dir.path() / "user");

  // A damaged runtime file stops the extension runtime alone, and the
  // start-up report names it once, with the reason.
  std::ofstream(runtime / "vesko-host.mjs", std::ios::app) << "\n// changed\n";
  Session damaged = drive((prefix / "bin" / "ostrel-desktop").string(), dir.path() / "second",
                          dir.path() / "somewhere" / "else");
  EXPECT_FALSE(damaged.extension_ready);
  EXPECT_TRUE(damaged.replies.at("listed").contains("ok")) << damaged.replies.at("listed").dump();
  const std::string line = "ostrel-desktop: extension runtime could not start: bundle_integrity\n";
  ASSERT_NE(damaged.log.find(line), std::string::npos) << damaged.log;
  EXPECT_EQ(damaged.log.find(line), damaged.log.rfind(line)) << damaged.log;
  EXPECT_EQ(damaged.log.find("could not start"), damaged.log.rfind("could not start"))
      << damaged.log;
}

TEST(Install, TheBuildTreeProgramRunsEveryPartAsTheInstalledOneDoes) {
  TempDir dir("ostrel-build-run-");
  Session session =
      drive(OSTREL_DESKTOP_EXE, dir.path() / "user", dir.path() / "somewhere" / "else");
  expect_every_part_started(session, dir.path() / "user");
}

}  // namespace
}  // namespace ostrel::desktop
