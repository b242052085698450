// The reader in the real program and a real window: PDFs made by LibreOffice
// opened from the command line, a second launch and the session bus, each
// rendered by the page (the screen is kept as PNG) and read back with the
// file's exact bytes; the reading position comes back on the next open.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apps/desktop/gui/tests/driven_program.hpp"
#include "apps/desktop/gui/tests/made_pdf.hpp"

namespace {

using namespace ostrel::desktop::testing;
using ostrel::core::Json;
namespace fs = std::filesystem;

bool run(const std::string& program, const std::vector<std::string>& args,
         const fs::path& cwd = {}) {
  return run_program(program, args, cwd);
}

// A PDF of `pages` pages made by LibreOffice from plain text.
fs::path make_pdf(const fs::path& dir, const std::string& stem, int pages) {
  std::vector<std::string> texts;
  for (int i = 1; i <= pages; ++i) texts.push_back("Page " + std::to_string(i) + " of " + stem);
  return make_pdf_of(dir, stem, texts);
}

TEST(ReaderWindow, OpensRendersAndRemembersFilesFromEveryLauncher) {
  ProgramFolders folders;
  const fs::path root = folders.data().parent_path();
  // The build lays the runtime files out beside the program, as an install does.
  const fs::path program = OSTREL_DESKTOP_EXE;
  const fs::path docs = root / "docs";
  fs::create_directories(docs);
  const fs::path cold = make_pdf(docs, "cold", 3);
  const fs::path warm = make_pdf(docs, "warm", 2);
  const fs::path chinese = make_pdf(docs, "中文报告", 1);
  ASSERT_TRUE(fs::exists(cold) && fs::exists(warm) && fs::exists(chinese));

  const fs::path driver_dir = root / "driver";
  DrivenProgram running;
  ASSERT_TRUE(running.start(driver_dir, {cold.string()}));
  XSession x;
  PageDriver page(driver_dir);

  // First launch: the command line's file is shown on its first page.
  page.wait("#reader[data-rendered-page='1']");
  EXPECT_EQ(page.text("#reader-title"), "cold");
  EXPECT_EQ(page.text("#reader-page"), "1 / 3");
  EXPECT_EQ(page.ok({{"action", "attr"}, {"selector", "#reader"}, {"name", "data-byte-digest"}}),
            Json(digest_of(cold)));
  EXPECT_TRUE(screenshot(page, x, "reader-01-cold"));
  page.click("#reader-next");
  page.wait("#reader[data-rendered-page='2']");

  // Second launch, relative to its own working directory.
  EXPECT_TRUE(run(program.string(), {"warm.pdf"}, docs));
  page.wait("#reader-title", "warm");
  page.wait("#reader[data-rendered-page='1']");
  EXPECT_EQ(page.ok({{"action", "attr"}, {"selector", "#reader"}, {"name", "data-byte-digest"}}),
            Json(digest_of(warm)));

  // The system hands over a file by URL: a Chinese name, written with the
  // localhost authority.
  std::string url = "file://localhost";
  for (unsigned char c : chinese.string()) {
    static const char* hex = "0123456789ABCDEF";
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      url.push_back(static_cast<char>(c));
    } else {
      url += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  EXPECT_TRUE(run("gdbus", {"call", "--session", "--dest", "com.ostrel.desktop", "--object-path",
                            "/com/ostrel/desktop", "--method", "org.freedesktop.Application.Open",
                            "['" + url + "']", "{}"}));
  page.wait("#reader-title", "中文报告");
  page.wait("#reader[data-rendered-page='1']");
  EXPECT_EQ(page.ok({{"action", "attr"}, {"selector", "#reader"}, {"name", "data-byte-digest"}}),
            Json(digest_of(chinese)));
  EXPECT_TRUE(screenshot(page, x, "reader-02-chinese"));

  // A file dragged from another window and dropped on the program's: the
  // window's own drop target learns the path, the page asks to open it.
  const fs::path dropped = make_pdf(docs, "dropped", 1);
  ostrel::core::Command source;
  source.program = OSTREL_DRAG_SOURCE_EXE;
  source.args = {dropped.string()};
  source.stdout_mode = ostrel::core::Stdio::null;
  auto dragger = ostrel::core::Child::spawn(source);
  ASSERT_TRUE(dragger.has_value());
  EXPECT_TRUE(run("xdotool", {"search", "--sync", "--name", "drag-source"}));
  // Press on the source (placed at the screen's corner, above the program's
  // window), move over the program's window in steps, release there.
  EXPECT_TRUE(run(
      "xdotool",
      {"mousemove", "40",        "40",    "mousedown", "1",         "sleep", "0.3",     "mousemove",
       "80",        "80",        "sleep", "0.3",       "mousemove", "400",   "300",     "sleep",
       "0.3",       "mousemove", "700",   "420",       "sleep",     "0.5",   "mouseup", "1"}));
  page.wait("#reader-title", "dropped");
  page.wait("#reader[data-rendered-page='1']");
  EXPECT_EQ(page.ok({{"action", "attr"}, {"selector", "#reader"}, {"name", "data-byte-digest"}}),
            Json(digest_of(dropped)));
  EXPECT_TRUE(screenshot(page, x, "reader-03-dropped"));
  (void)dragger->kill();
  (void)dragger->wait();

  // The first file again: back on the page where reading stopped.
  EXPECT_TRUE(run(program.string(), {cold.string()}));
  page.wait("#reader-title", "cold");
  page.wait("#reader[data-rendered-page='2']");
  EXPECT_EQ(page.text("#reader-page"), "2 / 3");
  EXPECT_TRUE(screenshot(page, x, "reader-04-resumed"));

  page.finish();
  running.stop();
}

}  // namespace
