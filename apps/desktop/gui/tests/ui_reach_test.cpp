// Screens that reach the rest of the core, in the real program and a real
// window: a PDF and a Word document found by a word inside them once the
// page has extracted their text in the background; a search of several
// words, and one narrowed by a property; interrupted cross-vault moves,
// left by an earlier run, finished and cancelled from the window. Each runs
// beside a Home vault of 10,000 notes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/desktop/gui/tests/driven_program.hpp"
#include "apps/desktop/gui/tests/notes_vault.hpp"
#include "apps/desktop/tests/live_driver.hpp"

namespace {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;

class UiReach : public NotesVaultTest {
 protected:
  fs::path work() const { return folders_.data().parent_path() / "work"; }
  // LibreOffice converting `source` into `out` with `filter`.
  void convert(const fs::path& source, const std::string& filter, const fs::path& out) {
    fs::create_directories(work() / "office-home");
    ostrel::core::Command c;
    c.program = "/usr/bin/soffice";
    c.args = {"--headless", "--convert-to", filter, "--outdir", out.string(), source.string()};
    c.environment = std::vector<ostrel::core::EnvironmentVariable>{
        {"HOME", (work() / "office-home").string()}, {"PATH", "/usr/bin:/bin"}};
    EXPECT_EQ(run_to_end(c).code.value_or(-1), 0) << source;
  }
};

TEST_F(UiReach, APdfAndAWordDocumentAreFoundByAWordInsideThem) {
  const fs::path src = work() / "src";
  fs::create_directories(src);
  write_file(src / "report.html",
             "<html><body><p>Quarterly overview</p><table><tr><td>alpha</td>"
             "<td>budgetline zeta</td></tr></table></body></html>");
  write_file(src / "manual.html",
             "<html><body><p>Introduction</p><p style=\"page-break-before: always\">"
             "Second page mentions turbine upkeep</p></body></html>");
  convert(src / "report.html", "docx:MS Word 2007 XML", src);
  convert(src / "manual.html", "pdf:writer_pdf_Export", src);
  ASSERT_TRUE(fs::exists(src / "report.docx") && fs::exists(src / "manual.pdf"));

  PageDriver page(driver_dir_, {.wait_ms = 60000});
  open_home(page);
  // Files that arrive in the open vault are read in the background.
  fs::copy_file(src / "report.docx", vault() / "report.docx");
  fs::copy_file(src / "manual.pdf", vault() / "manual.pdf");
  page.wait("#index-status", "索引已更新");
  EXPECT_TRUE(screenshot(page, x_, "reach-index-status", 1440, 900));

  search_for(page, "turbine");
  page.wait("#search-results .result[data-path=\"manual.pdf\"]");
  EXPECT_EQ(page.count("#search-results .result[data-path=\"report.docx\"]"), 0);
  search_for(page, "budgetline");
  page.wait("#search-results .result[data-path=\"report.docx\"]");
  EXPECT_TRUE(screenshot(page, x_, "reach-office-search", 1440, 900));
  fit_window(x_, page, program_.pid(), 800, 600);
  EXPECT_TRUE(screenshot(page, x_, "reach-office-search-small", 800, 600));
  page.finish();
}

TEST_F(UiReach, ASearchIsNarrowedByAProperty) {
  PageDriver page(driver_dir_, {.wait_ms = 60000});
  open_home(page);
  write_file(vault() / "读书笔记.md", "---\nstatus: active\ntags: [读书]\n---\n关于航海的笔记\n");
  write_file(vault() / "旧笔记.md", "---\nstatus: archived\n---\n也是关于航海的笔记\n");
  write_file(vault() / "草稿.md", "关于航海的草稿笔记\n");
  wait_for_row(page, "草稿.md");

  search_for(page, "航海");
  page.wait("#search-results .result[data-path=\"旧笔记.md\"]");
  EXPECT_EQ(page.count("#search-results .result"), 3);
  // Two words, in another order than the note's: the note that holds both.
  search_for(page, "草稿 航海");
  page.wait("#search-results .results-summary", "1 篇");
  EXPECT_EQ(page.count("#search-results .result[data-path=\"草稿.md\"]"), 1);
  search_for(page, "航海");
  page.wait("#search-results .results-summary", "3 篇");

  real_click(page, "#property-filter-toggle");
  page.wait("#property-filter-key option[value=\"status\"]");
  page.ok({{"action", "choose"}, {"selector", "#property-filter-key"}, {"value", "status"}});
  page.wait("#search-results .results-summary", "2 篇");
  EXPECT_EQ(page.count("#search-results .result[data-path=\"草稿.md\"]"), 0);
  real_click(page, "#property-filter-value");
  type_into(page, "#property-filter-value", "active");
  page.wait("#search-results .results-summary", "1 篇");
  EXPECT_EQ(page.count("#search-results .result[data-path=\"读书笔记.md\"]"), 1);
  EXPECT_TRUE(screenshot(page, x_, "reach-property-filter", 1440, 900));
  fit_window(x_, page, program_.pid(), 800, 600);
  EXPECT_TRUE(screenshot(page, x_, "reach-property-filter-small", 800, 600));

  // No search text: the notes that hold the property, listed by themselves.
  search_for(page, "");
  page.wait("#search-results .result[data-path=\"读书笔记.md\"]");
  EXPECT_EQ(page.count("#search-results .result"), 1);
  page.finish();
}

// A move from vault A to vault B and one from C to D, prepared by an
// earlier run that ended before committing (a vault takes one move at a
// time); the next window finishes the first when A opens and cancels the
// second from the vault list.
class UiReachMoves : public UiReach {
 protected:
  void prepare() override {
    for (const fs::path& v : {a, b, c, d}) fs::create_directories(v);
    write_file(a / "trip.md", "# 旅行\n去海边。\n");
    write_file(c / "plan.md", "# 计划\n明年再说。\n");
    {
      LiveDriver earlier({{"OSTREL_APP_DATA_DIR", folders_.data().string()},
                          {"HOME", folders_.home().string()},
                          {"PATH", "/usr/bin:/bin"}});
      ASSERT_TRUE(earlier.running());
      std::int64_t id = 1;
      auto pick = [&](const fs::path& folder) {
        earlier.send_line(Json{{"dialogAnswer", {folder.string()}}});
        const Json picked = earlier.call(id++, "knowledge_pick_vault", Json::object());
        EXPECT_TRUE(picked.contains("ok")) << picked.dump();
        return picked.contains("ok") ? picked["ok"]["recentId"].get<std::string>() : std::string();
      };
      // The one note of `from` prepared for a move into `to`.
      auto prepare_move = [&](const std::string& from, const std::string& to,
                              const std::string& op) {
        const Json listed = earlier.call(id++, "knowledge_vault_list", {{"recentId", from}});
        ASSERT_TRUE(listed.contains("ok") && listed["ok"].size() == 1u) << listed.dump();
        const std::string stable = listed["ok"][0]["objectRef"]["stableId"];
        const Json read =
            earlier.call(id++, "knowledge_vault_read", {{"recentId", from}, {"stableId", stable}});
        ASSERT_TRUE(read.contains("ok")) << read.dump();
        const Json prepared = earlier.call(id++, "knowledge_cross_vault_move",
                                           {{"command",
                                             {{"action", "prepare"},
                                              {"request",
                                               {{"operationId", op},
                                                {"stableId", stable},
                                                {"sourceRecentId", from},
                                                {"targetRecentId", to},
                                                {"destinationPath", ""},
                                                {"newName", nullptr},
                                                {"expectedSourceHash", read["ok"]["hash"]}}},
                                              {"plan",
                                               {{"sourceText", read["ok"]["text"]},
                                                {"referenceEdits", Json::array()},
                                                {"managedAttachments", Json::array()},
                                                {"checkedVaultIds", {from, to}},
                                                {"unavailableVaultIds", Json::array()}}}}}});
        ASSERT_TRUE(prepared.contains("ok")) << prepared.dump();
      };
      recent_a = pick(a);
      const std::string recent_b = pick(b);
      recent_c = pick(c);
      const std::string recent_d = pick(d);
      prepare_move(recent_a, recent_b, op_trip);
      prepare_move(recent_c, recent_d, op_plan);
      const Json pending = earlier.call(id++, "knowledge_pending_vault_moves", Json::object());
      ASSERT_EQ(pending["ok"].size(), 2u) << pending.dump();
    }
  }
  const fs::path a = work() / "vault-a";
  const fs::path b = work() / "vault-b";
  const fs::path c = work() / "vault-c";
  const fs::path d = work() / "vault-d";
  const std::string op_trip = "00000000-0000-4000-8000-000000000001";
  const std::string op_plan = "00000000-0000-4000-8000-000000000002";
  std::string recent_a;
  std::string recent_c;
};

TEST_F(UiReachMoves, InterruptedMovesAreFinishedAndCancelledAfterARestart) {
  PageDriver page(driver_dir_, {.wait_ms = 60000});
  open_home(page);
  // Opening vault A shows the move that fences it, and only that one.
  real_click(page, "#vault-switch");
  page.wait("#vaults .vault-item[data-recent-id=\"" + recent_a + "\"]");
  real_click(page, "#vaults .vault-item[data-recent-id=\"" + recent_a + "\"] .vault-open");
  page.wait("#pending-moves .pending-move[data-operation-id=\"" + op_trip + "\"]", "trip");
  EXPECT_EQ(page.count("#pending-moves .pending-move"), 1);
  EXPECT_TRUE(screenshot(page, x_, "reach-pending-moves", 1440, 900));
  real_click(page,
             "#pending-moves .pending-move[data-operation-id=\"" + op_trip + "\"] .move-finish");
  page.wait("#pending-moves-empty");
  page.wait(".toast-text", "移动已完成");
  EXPECT_EQ(read_file(b / "trip.md"), "# 旅行\n去海边。\n");
  EXPECT_FALSE(fs::exists(a / "trip.md"));
  // Vault A is no longer fenced: its index no longer says it is paused.
  EXPECT_TRUE(eventually([&] {
    return page.count("#index-status[hidden]") == 1 ||
           page.text("#index-status").find("索引暂停") == std::string::npos;
  })) << page.text("#index-status");
  real_click(page, "#pending-moves .dialog-buttons .btn");

  // The other one, from the vault list: cancelled, the note stays in C.
  real_click(page, "#vault-switch");
  real_click(page, "#vaults .dialog-buttons [data-value=\"moves\"]");
  page.wait("#pending-moves .pending-move[data-operation-id=\"" + op_plan + "\"]", "plan");
  fit_window(x_, page, program_.pid(), 800, 600);
  EXPECT_TRUE(screenshot(page, x_, "reach-pending-moves-small", 800, 600));
  real_click(page,
             "#pending-moves .pending-move[data-operation-id=\"" + op_plan + "\"] .move-cancel");
  page.wait("#pending-moves-empty");
  EXPECT_EQ(read_file(c / "plan.md"), "# 计划\n明年再说。\n");
  EXPECT_FALSE(fs::exists(d / "plan.md"));
  real_click(page, "#pending-moves .dialog-buttons .btn");

  // Vault C, no longer fenced, is checked again from the list.
  real_click(page, "#vault-switch");
  page.wait("#vaults .vault-item", "vault-c");
  const std::string row_c = "#vaults .vault-item[data-recent-id=\"" + recent_c + "\"]";
  real_click(page, row_c + " .vault-reconcile");
  page.wait(".toast-text", "已重新检查“vault-c”中的文件");
  EXPECT_EQ(page.count(".toast-error"), 0) << page.text(".toast-text");
  page.finish();
}

}  // namespace
