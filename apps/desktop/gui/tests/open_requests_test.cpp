// The real program receives files to open three ways: on its own command
// line, from a second launch, and from the session bus (the system handing
// it files). Each becomes an open intent of the reader with its origin,
// stored in the reader database, where the test reads them.
#include <gtest/gtest.h>

#include <fstream>

#include "apps/desktop/gui/tests/gui_program.hpp"
#include "apps/desktop/tests/runtime_copy.hpp"

namespace {

using namespace ostrel::desktop::testing;

// (origin, locator) of every received intent, oldest first.
std::vector<std::pair<std::string, std::string>> intents(const fs::path& data) {
  ostrel::core::Command sqlite;
  sqlite.program = "sqlite3";
  sqlite.search_path = true;
  sqlite.args = {"-readonly", (data / "knowledge-reader.sqlite3").string(),
                 "SELECT origin || char(9) || locator FROM reader_open_intent "
                 "WHERE status='received' ORDER BY received_at, rowid"};
  sqlite.stdout_mode = ostrel::core::Stdio::pipe;
  auto child = ostrel::core::Child::spawn(sqlite);
  if (!child) return {};
  auto out = child->communicate({}, 1 << 20);
  std::vector<std::pair<std::string, std::string>> rows;
  if (!out) return rows;
  std::istringstream lines(out->out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) rows.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return rows;
}

// The program beside a runtime folder whose extension runtime fails its
// check: the reader never becomes active, so the page cannot drain (and so
// fail) the intents read back here.
fs::path program_without_reader(const fs::path& root) {
  const fs::path program = link_program(root / "bare");
  const fs::path resources = copy_runtime_folder(root / "bare" / "lib" / "ostrel");
  const fs::path host = resources / "runtime" / "vesko-host.mjs";
  fs::remove(host);
  std::ofstream(host) << "// not the host the manifest names\n";
  return program;
}

ostrel::core::Command bare_command(const fs::path& program, std::vector<std::string> args) {
  auto command = desktop_command(std::move(args));
  command.program = program.string();
  return command;
}

TEST(OpenRequests, ColdWarmAndBusOpensBecomeReaderIntentsWithTheirOrigins) {
  ProgramFolders folders;
  const fs::path program = program_without_reader(folders.data().parent_path());
  auto running = ostrel::core::Child::spawn(bare_command(
      program, {"file:///docs/My%20Cold.pdf", "file://localhost/docs/%E6%8A%A5%E5%91%8A.pdf",
                "file://fileserver/docs/remote-cold.pdf", "/docs/ignored.exe"}));
  ASSERT_TRUE(running.has_value()) << running.error().message();
  EXPECT_EQ(shell_stages(stages_after_first_frame(folders.data())),
            (std::vector<std::string>{"native_entry", "setup_enter", "distribution_resolved",
                                      "reader_store_open", "owners_prepared",
                                      "first_current_shell_frame"}));

  auto second = bare_command(program, {"warm.md"});
  second.working_directory = folders.data().string();
  // The second process hands its arguments over and ends at once.
  EXPECT_TRUE(run_to_end(second).success());

  ostrel::core::Command bus;
  bus.program = "gdbus";
  bus.search_path = true;
  bus.args = {"call", "--session", "--dest", "com.ostrel.desktop", "--object-path",
              "/com/ostrel/desktop", "--method", "org.freedesktop.Application.Open",
              // Only local files count: a host's file is not ours to open
              // and must not turn into the local /docs/remote.pdf.
              "['file:///docs/opened.pdf', 'file://localhost/docs/%E4%B8%AD%E6%96%87.pdf', "
              "'file:///docs/no-extension', 'file:///docs/tool.exe', "
              "'file://fileserver/docs/remote.pdf', 'https://example.com/docs/web.pdf', "
              "'/docs/plain.pdf']",
              "{}"};
  EXPECT_TRUE(run_to_end(bus).success());

  std::vector<std::pair<std::string, std::string>> rows;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    rows = intents(folders.data());
    if (rows.size() >= 6) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"open-with-cold", "/docs/My Cold.pdf"},
      {"open-with-cold", "/docs/报告.pdf"},
      {"open-with-warm", (folders.data() / "warm.md").string()},
      {"open-with-macos", "/docs/opened.pdf"},
      {"open-with-macos", "/docs/中文.pdf"},
      {"open-with-macos", "/docs/plain.pdf"}};
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(running->try_wait().value(), std::nullopt) << "the first instance kept running";

  // A child that already exited is fine: wait() reaps it either way.
  (void)running->kill();
  (void)running->wait();
}

}  // namespace
