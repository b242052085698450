// Every command of the product table is called from the web UI's sources,
// or is named below with the window that calls it instead. A name called
// from the UI and still listed here fails too, so the list only shrinks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "apps/desktop/app/application_assembly.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;

// Commands the main page does not call yet, with who calls or will call them.
const std::map<std::string_view, std::string_view>& uncalled() {
  static const std::map<std::string_view, std::string_view> list = {};
  return list;
}

bool ui_source(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.ends_with(".test.ts")) return false;
  return name.ends_with(".ts") || name.ends_with(".html") || name.ends_with(".mjs") ||
         name.ends_with(".js");
}

// The UI's sources (tests, built output and dependencies left out) as one text.
std::string ui_text() {
  const fs::path root = fs::path(OSTREL_SOURCE_DIR) / "ui";
  std::string all;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == "node_modules" || name == "dist" || name == "bench")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || !ui_source(it->path())) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    all += text.str();
    all += '\n';
  }
  return all;
}

bool called(const std::string& text, std::string_view name) {
  for (const char quote : {'"', '\'', '`'}) {
    std::string quoted;
    quoted += quote;
    quoted += name;
    quoted += quote;
    if (text.find(quoted) != std::string::npos) return true;
  }
  return false;
}

TEST(UiCommandCoverage, EveryCommandIsCalledFromTheUiOrNamedWithItsCaller) {
  auto assembly = assemble_application({});
  ASSERT_TRUE(assembly);
  const auto names = assembly->table->names();
  ASSERT_FALSE(names.empty());
  const std::string text = ui_text();
  ASSERT_FALSE(text.empty());
  std::string missing;
  std::string stale;
  for (const auto name : names) {
    // Rows of the test build only (OSTREL_TEST_COMMANDS=1).
    if (name.starts_with("test_")) continue;
    const bool listed = uncalled().contains(name);
    const bool in_ui = called(text, name);
    if (!in_ui && !listed) missing += "  " + std::string(name) + "\n";
    if (in_ui && listed) stale += "  " + std::string(name) + "\n";
  }
  std::string unknown;
  for (const auto& [name, owner] : uncalled()) {
    if (assembly->table->find(name) == nullptr) unknown += "  " + std::string(name) + "\n";
  }
  EXPECT_TRUE(missing.empty()) << "commands no screen calls:\n" << missing;
  EXPECT_TRUE(stale.empty()) << "called from the UI now; drop them from the list:\n" << stale;
  EXPECT_TRUE(unknown.empty()) << "listed but not in the command table:\n" << unknown;
}

}  // namespace
}  // namespace ostrel::desktop
