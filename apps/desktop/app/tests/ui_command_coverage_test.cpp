// Every command of the product table is a row of the UI's command table
// (ui/app/commands.ts) that a screen calls, or is named below with the window
// that calls it instead. A name called from the UI and still listed here fails
// too, so the list only shrinks; a row no screen calls fails, and so does a
// command's name spelled outside the table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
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

const fs::path& ui_root() {
  static const fs::path root = fs::path(OSTREL_SOURCE_DIR) / "ui";
  return root;
}

const fs::path& table_path() {
  static const fs::path path = ui_root() / "app" / "commands.ts";
  return path;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ui_source(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.ends_with(".test.ts")) return false;
  return name.ends_with(".ts") || name.ends_with(".html") || name.ends_with(".mjs") ||
         name.ends_with(".js");
}

// The UI's sources (tests, built output, dependencies and the command table
// left out) as one text.
std::string ui_text() {
  const fs::path& root = ui_root();
  std::string all;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == "node_modules" || name == "dist" || name == "bench")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || !ui_source(it->path())) continue;
    if (fs::equivalent(it->path(), table_path())) continue;
    all += read_text(it->path());
    all += '\n';
  }
  return all;
}

// The names of the table's rows: each row is a line "  name: row<…>(),"
// (or "routed<") inside "export const commands = table({" … "});".
std::set<std::string> table_rows(const std::string& table) {
  std::set<std::string> rows;
  const std::string open = "export const commands = table({\n";
  const std::size_t begin = table.find(open);
  if (begin == std::string::npos) return rows;
  const std::size_t end = table.find("\n});", begin);
  std::istringstream lines(table.substr(begin + open.size(), end - begin - open.size()));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(": ");
    if (!line.starts_with("  ") || colon == std::string::npos) continue;
    const std::string rest = line.substr(colon + 2);
    if (!rest.starts_with("row<") && !rest.starts_with("routed<")) continue;
    rows.insert(line.substr(2, colon - 2));
  }
  return rows;
}

// A screen calls a row as commands.name(args) or commands.name<Reply>(args).
bool called(const std::string& text, std::string_view name) {
  const std::string use = "commands." + std::string(name);
  for (std::size_t at = text.find(use); at != std::string::npos; at = text.find(use, at + 1)) {
    const char next = at + use.size() < text.size() ? text[at + use.size()] : '\0';
    if (next == '(' || next == '<') return true;
  }
  return false;
}

bool spelled(const std::string& text, std::string_view name) {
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
  const std::set<std::string> rows = table_rows(read_text(table_path()));
  ASSERT_FALSE(rows.empty()) << "no rows read from " << table_path();
  std::string missing;
  std::string stale;
  std::string spelled_out;
  for (const auto name : names) {
    // Rows of the test build only (OSTREL_TEST_COMMANDS=1).
    if (name.starts_with("test_")) continue;
    const bool listed = uncalled().contains(name);
    const bool in_ui = rows.contains(std::string(name)) && called(text, name);
    if (!in_ui && !listed) missing += "  " + std::string(name) + "\n";
    if (in_ui && listed) stale += "  " + std::string(name) + "\n";
    if (spelled(text, name)) spelled_out += "  " + std::string(name) + "\n";
  }
  std::string unknown;
  for (const auto& [name, owner] : uncalled()) {
    if (assembly->table->find(name) == nullptr) unknown += "  " + std::string(name) + "\n";
  }
  std::string unused;
  for (const auto& row : rows) {
    if (!row.starts_with("test_") && assembly->table->find(row) == nullptr) {
      unknown += "  " + row + "\n";
    }
    if (!called(text, row)) unused += "  " + row + "\n";
  }
  EXPECT_TRUE(missing.empty()) << "commands no screen calls:\n" << missing;
  EXPECT_TRUE(stale.empty()) << "called from the UI now; drop them from the list:\n" << stale;
  EXPECT_TRUE(unknown.empty()) << "listed but not in the command table:\n" << unknown;
  EXPECT_TRUE(unused.empty()) << "rows of ui/app/commands.ts no screen calls:\n" << unused;
  EXPECT_TRUE(spelled_out.empty()) << "names spelled outside ui/app/commands.ts; call the row:\n"
                                   << spelled_out;
}

}  // namespace
}  // namespace ostrel::desktop
