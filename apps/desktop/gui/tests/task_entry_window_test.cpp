// The reader's way to document tasks, in the real program and a real
// window: a PDF opened from the command line gets a "文档任务" button in the
// reader's bar, whose panel works on that document; a task that the desktop
// or the agent host cannot run on it ends in a sentence with a next step,
// never a bare code or a wait without end.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apps/desktop/gui/tests/driven_program.hpp"

namespace {

using namespace ostrel::desktop::testing;
namespace fs = std::filesystem;

// One empty page; the reader's PDF engine rebuilds the cross-reference
// table a hand-written file gets wrong.
constexpr const char* kOnePagePdf =
    "%PDF-1.4\n"
    "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
    "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
    "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] >> endobj\n"
    "trailer << /Root 1 0 R /Size 4 >>\n"
    "%%EOF\n";

TEST(TaskEntryWindow, ReaderDocumentOpensTheTaskPanel) {
  ProgramFolders folders;
  const fs::path root = folders.data().parent_path();
  const fs::path pdf = root / "docs" / "report.pdf";
  fs::create_directories(pdf.parent_path());
  write_file(pdf, kOnePagePdf);

  const fs::path driver_dir = root / "driver";
  DrivenProgram running;
  ASSERT_TRUE(running.start(driver_dir, {pdf.string()}));
  XSession x;
  ASSERT_NE(x.display(), nullptr);
  PageDriver page(driver_dir);
  page.wait("#reader[data-rendered-page='1']");
  fit_window(x, page, running.pid(), 1440, 900);

  const std::string drawer = "#reader .reader-tasks ";
  EXPECT_EQ(page.count(drawer + ".task-panel"), 0);
  page.click("#reader .reader-tasks-open");
  page.wait(drawer + ".task-target", "report");
  page.click(drawer + ".task-start");
  const std::string said = page.wait(drawer + ".task-status[data-kind=\"error\"]");
  EXPECT_NE(said.find("请"), std::string::npos) << said;
  EXPECT_EQ(said.find('_'), std::string::npos) << said;
  EXPECT_TRUE(screenshot(page, x, "task-reader-1440x900", 1440, 900));

  // Closing the document takes its task panel with it.
  page.click("#reader-close");
  EXPECT_TRUE(eventually([&] { return page.count(".reader-tasks") == 0; }));
  page.finish();
}

}  // namespace
