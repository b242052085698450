// A start-up step that fails ends the program with one line on standard
// error and status 1. With a display the user also gets a message window,
// and the program waits for them to close it; headless, only the line.
#include <gtest/gtest.h>

// Ahead of x_windows.hpp: Xlib's macros break the core headers it includes.
#include "apps/desktop/tests/runtime_copy.hpp"

#include "apps/desktop/gui/tests/gui_program.hpp"
#include "apps/desktop/gui/tests/x_windows.hpp"

namespace {

using namespace ostrel::desktop::testing;
using namespace std::chrono_literals;

constexpr std::string_view kTitle = "Ostrel could not start";

// A home directory the path resolver cannot use fails setup's home step.
ostrel::core::Command failing_start(std::vector<std::string> args) {
  ::setenv("HOME", "relative-home", 1);
  auto command = desktop_command(std::move(args));
  command.stderr_mode = ostrel::core::Stdio::pipe;
  return command;
}

std::string read_err(ostrel::core::Child& child) {
  auto err = child.stderr_pipe().read_to_end(1 << 16);
  return err ? *err : std::string("<unreadable>");
}

// Runs `command` (standard error piped), which must end by itself with
// status 1, no signal, waiting for no one; its standard error.
std::string error_of_orderly_end(const ostrel::core::Command& command) {
  auto child = ostrel::core::Child::spawn(command);
  EXPECT_TRUE(child.has_value()) << (child ? std::string() : child.error().message());
  if (!child) return {};
  auto ended = child->wait_for(60s);
  if (!ended || !*ended) (void)child->kill();
  EXPECT_TRUE(ended && *ended) << "the program waited for someone";
  if (ended && *ended) {
    EXPECT_EQ((**ended).signal, std::nullopt) << "the program died of a signal";
    EXPECT_EQ((**ended).code, 1);
  }
  return read_err(*child);
}

TEST(StartUpFailure, WithADisplayTheMessageWaitsForTheUser) {
  ProgramFolders folders;
  auto child = ostrel::core::Child::spawn(failing_start({}));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  XSession x;
  ASSERT_NE(x.display(), nullptr);

  Window message = 0;
  std::vector<Window> windows;
  EXPECT_TRUE(eventually([&] {
    windows = x.windows_of(child->pid());
    for (Window w : windows)
      if (x.title_of(w) == kTitle) message = w;
    return message != 0;
  })) << "no message window appeared";
  EXPECT_EQ(windows.size(), 1u) << "only the message is left on screen";
  // The user has not answered yet: the program is still there.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(child->try_wait().value(), std::nullopt);

  // The line is on standard error already, while the message is up.
  std::string err;
  while (err.find('\n') == std::string::npos &&
         child->stderr_pipe().wait_readable(60s).value_or(false)) {
    std::uint8_t buffer[512];
    auto got = child->stderr_pipe().read_some(buffer);
    if (!got || *got == 0) break;
    err.append(reinterpret_cast<const char*>(buffer), *got);
  }
  EXPECT_TRUE(err.ends_with('\n')) << err;

  if (message) x.request_close(message);
  auto ended = child->wait_for(60s);
  if (!ended || !*ended) (void)child->kill();
  ASSERT_TRUE(ended && *ended) << "the program did not end once the message was closed";
  EXPECT_EQ((**ended).code, 1);
  EXPECT_EQ(err + read_err(*child),
            "ostrel-desktop: desktop initialization failed: cannot resolve the home directory\n");
}

// The program linked into a tree of its own, without the runtime folder the
// agent host is launched from: the launch fails with "bundle_unavailable"
// after the window is up and the page loads.
TEST(StartUpFailure, AnAgentHostThatCannotLaunchEndsStartUpBehindTheWindow) {
  ProgramFolders folders;
  const fs::path tree = folders.data().parent_path() / "tree";
  auto command = desktop_command();
  command.program = link_program(tree).string();
  command.stderr_mode = ostrel::core::Stdio::pipe;
  auto child = ostrel::core::Child::spawn(command);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  XSession x;
  ASSERT_NE(x.display(), nullptr);

  Window message = 0;
  std::vector<Window> windows;
  EXPECT_TRUE(eventually([&] {
    windows = x.windows_of(child->pid());
    message = 0;
    for (Window w : windows)
      if (x.title_of(w) == kTitle) message = w;
    return message != 0 && windows.size() == 1;
  })) << "the main window did not give way to the message";
  if (message) x.request_close(message);
  auto ended = child->wait_for(60s);
  if (!ended || !*ended) (void)child->kill();
  ASSERT_TRUE(ended && *ended) << "the program did not end once the message was closed";
  EXPECT_EQ((**ended).code, 1);
  // The extension runtime reports its own trouble on standard error too.
  const std::string err = "\n" + read_err(*child);
  EXPECT_NE(err.find("\nostrel-desktop: desktop initialization failed: bundle_unavailable\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(folders.data() / "startup-timings.json"))
      << "a start-up whose agent host never launched wrote its timings";
}

// The window's backend is a module beside the program: without it, or with
// a file there that is no loadable module, a windowed start ends with the
// line naming the file and why, before it touches anything (nothing left to
// show a window with).
TEST(StartUpFailure, ABackendModuleThatCannotLoadIsTheLineAndAnOrderlyEnd) {
  struct Case {
    const char* name;
    const char* module_text;  // nullptr: no module file
    const char* reason;
  };
  const Case cases[] = {
      {"missing", nullptr, "cannot open shared object file"},
      {"not a module", "not a shared object\n", "file too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramFolders folders;
    const fs::path tree = folders.data().parent_path() / "tree";
    auto command = desktop_command();
    command.program = link_program(tree, false).string();
    command.stderr_mode = ostrel::core::Stdio::pipe;
    const fs::path module = tree / "lib" / "ostrel" / ostrel::webview::kGtkBackendModuleFile;
    if (c.module_text) {
      fs::create_directories(module.parent_path());
      std::ofstream(module) << c.module_text;
    }
    const std::string err = error_of_orderly_end(command);
    EXPECT_TRUE(err.starts_with(
        "ostrel-desktop: cannot load the graphical backend: " + module.string() + ": "))
        << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    EXPECT_FALSE(fs::exists(folders.data() / "startup-timings.json"));
  }
}

// No display at all: the line, then an orderly end with status 1 (no
// message window can be shown, and nothing crashes trying).
TEST(StartUpFailure, WithoutADisplayItIsTheLineAndAnOrderlyEnd) {
  ProgramFolders folders;
  auto command = desktop_command();
  command.stderr_mode = ostrel::core::Stdio::pipe;
  command.stdin_mode = ostrel::core::Stdio::null;
  command.environment.emplace();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = text.substr(0, equals);
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY") continue;
    command.environment->push_back({name, text.substr(equals + 1)});
  }
  EXPECT_EQ(error_of_orderly_end(command),
            "ostrel-desktop: desktop initialization failed: no display: GTK cannot open one (is "
            "DISPLAY or WAYLAND_DISPLAY set?)\n");
}

TEST(StartUpFailure, HeadlessItIsOnlyTheLine) {
  ProgramFolders folders;
  auto command = failing_start({"--headless"});
  command.stdin_mode = ostrel::core::Stdio::null;
  auto child = ostrel::core::Child::spawn(command);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto ended = child->wait_for(60s);
  ASSERT_TRUE(ended && *ended) << "headless start-up failure must not wait for anyone";
  EXPECT_EQ((**ended).code, 1);
  EXPECT_EQ(read_err(*child),
            "ostrel-desktop: start-up failed: cannot resolve the home directory\n");
  // A start that cannot go on opens no vault registry ahead of its steps.
  EXPECT_FALSE(fs::exists(folders.data() / "knowledge-vault-registry.sqlite3"));
}

}  // namespace
