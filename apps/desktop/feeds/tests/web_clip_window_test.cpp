// The web clipper and the document graph in the real program and a real
// window. A page on loopback (a saved article with two images) is clipped
// by its address from "剪藏网页": the preview shows the article, and the
// clip lands in the open vault as one note with its two attachments. A note
// with five links and three backlinks shows all eight in the right panel's
// graph and in the graph view, where a click centres another note and the
// open button opens it. The screens are kept as PNG files in the build
// tree.
#include <gtest/gtest.h>

#include <fstream>

#include "apps/desktop/gui/tests/gui_program.hpp"
#include "apps/desktop/gui/tests/page_driver.hpp"
#include "apps/desktop/gui/tests/x_windows.hpp"
#include "apps/desktop/tests/program_install.hpp"
#include "apps/desktop/tests/support/agent_fixture.hpp"
#include "apps/desktop/tests/support/feeds_support.hpp"
#include "apps/desktop/tests/support/runtime_fixture.hpp"
#include "platform/core/base64.hpp"

namespace ostrel::desktop::feeds {
namespace {

namespace fs = std::filesystem;
using core::Json;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::size_t files_under(const fs::path& dir, const std::string& extension) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    n += it->is_regular_file() && it->path().extension() == extension;
  return n;
}

TEST(WebClipWindow, APageClippedByItsAddressAndANotesGraphShowAllTheyShould) {
  extension::testing::TempDir dir;
  desktop::testing::make_program_install(dir.path());
  testing::FeedServer server;
  ASSERT_TRUE(server.listening());
  const fs::path pages =
      fs::path(OSTREL_SOURCE_DIR) / "hosts" / "extension-runtime" / "tests" / "pages";
  fs::create_directories(server.www() / "almanac");
  fs::copy_file(pages / "tide-report.html", server.www() / "almanac" / "spring-tides.html");
  const auto png = core::base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNgAAAAAgABSK+kcQAAAABJRU5ErkJggg="
      "=");
  ASSERT_TRUE(png);
  for (const char* name : {"low-water.png", "high-water.png"})
    write(server.www() / "images" / "tide" / name, std::string(png->begin(), png->end()));
  const fs::path data = dir.path() / "data";
  const fs::path vault = dir.path() / "home" / "Documents" / "Ostrel";
  const fs::path driver = dir.path() / "driver";
  fs::create_directories(driver);

  auto program = core::Child::spawn(desktop::testing::installed_driven_command(
      dir.path(), data, driver,
      {{"OSTREL_TEST_CONNECT_TO", "feeds.example:80:127.0.0.1:" + std::to_string(server.port)}}));
  ASSERT_TRUE(program) << program.error().message();
  desktop::testing::PageDriver page(
      driver, {.wait_ms = 60000, .click_ms = 30000, .stop_after_failure = true});
  desktop::testing::XSession x;
  ASSERT_NE(x.display(), nullptr);
  desktop::testing::confirm_home(page);
  page.wait(".vault-name", "Ostrel");

  // Clipping by address.
  page.click("#open-web-clip");
  page.fill("#web-clip-url", "http://feeds.example/almanac/spring-tides.html");
  page.click("#web-clip-fetch");
  page.wait("#web-clip-preview .web-clip-title", "Spring tides reach the old quay");
  page.wait("#web-clip-preview .web-clip-images", "2/2");
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "web-clip-01-preview"));
  page.click("#web-clip .btn-primary");
  page.wait(".toast-info", "已剪藏到");
  EXPECT_EQ(files_under(vault / "Inbox" / "Feed", ".md"), 1u);
  EXPECT_EQ(files_under(vault / "attachments", ".png"), 2u);
  page.click(".toast-info .toast-action");
  page.wait(".doc-header", "Inbox/Feed");
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "web-clip-02-note"));

  // Read on the feed screen from the captures made, the clip shows its two
  // images from the store's copies (the frame loads nothing from outside).
  page.click("#open-feeds");
  page.click("#feed-open-captures");
  page.click(".fd-capture-row[data-status=\"completed\"] .fd-capture-open");
  page.wait("#feed-article[data-images=\"2\"] iframe[title=\"Spring tides reach the old quay\"]");
  const Json srcdoc = page.attr("#feed-article iframe", "srcdoc");
  ASSERT_TRUE(srcdoc.is_string());
  const std::string doc = srcdoc.get<std::string>();
  std::size_t shown = 0;
  for (auto at = doc.find("src=\"data:image/png;base64,"); at != std::string::npos;
       at = doc.find("src=\"data:image/png;base64,", at + 1))
    ++shown;
  EXPECT_EQ(shown, 2u);
  EXPECT_EQ(doc.find("src=\"http"), std::string::npos);
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "web-clip-03-in-feeds"));
  page.click("#feed-close");

  // A note with five links (one to a note that does not exist yet) and
  // three notes that link to it.
  write(vault / "枢纽.md", "# 枢纽\n[[甲]] [[乙|第二]] [[专题/丙]] [丁](资料/丁.md) [[还没写]]\n");
  for (const char* name : {"甲", "乙"}) write(vault / (std::string(name) + ".md"), "# x\n");
  write(vault / "专题" / "丙.md", "# 丙\n[[远处]]\n");
  write(vault / "资料" / "丁.md", "# 丁\n");
  write(vault / "远处.md", "# 远处\n");
  write(vault / "回链一.md", "见 [[枢纽]]\n");
  write(vault / "回链二.md", "见 [枢纽](枢纽.md)\n");
  write(vault / "回链三.md", "见 [[枢纽#开头]]\n");
  page.wait("#tree .row[data-path=\"枢纽.md\"]");
  page.click("#tree .row[data-path=\"枢纽.md\"]");
  page.wait(".doc-header", "枢纽");
  page.click(".panel-tab[data-panel=\"graph\"]");
  page.wait("#graph-mini .graph-node[data-path=\"回链三.md\"]");
  EXPECT_EQ(page.count(".graph-links .graph-item"), 5);
  EXPECT_EQ(page.count(".graph-backlinks .graph-item"), 3);
  EXPECT_EQ(page.count("#graph-mini .graph-node"), 9);
  EXPECT_EQ(page.count("#graph-mini .graph-missing"), 1);
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "graph-01-panel"));

  page.click("#open-graph-view");
  page.wait("#graph-stage[data-nodes=\"9\"] .graph-focus", "枢纽");
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "graph-02-view"));
  // A step further, then centred on another note.
  page.click("#graph-view .graph-depth[data-depth=\"2\"]");
  page.wait("#graph-stage .graph-far[data-path=\"远处.md\"]");
  page.click("#graph-stage .graph-node[data-path=\"专题/丙.md\"]");
  page.wait("#graph-stage[data-focus=\"专题/丙.md\"] .graph-focus", "丙");
  EXPECT_TRUE(desktop::testing::screenshot(page, x, "graph-03-walked"));
  page.click("#graph-open");
  page.wait(".doc-header", "丙");

  page.finish();
  (void)program->kill();
  (void)program->wait();
}

}  // namespace
}  // namespace ostrel::desktop::feeds
