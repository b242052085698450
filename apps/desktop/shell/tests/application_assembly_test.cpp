/*
 * Assembles the desktop application without a display and checks its main window, data directory,
 * second-launch handling, navigation guard and command table. Some tests drive a built headless
 * application, while others take the result of assemble_application directly, to alter its spec
 * before the build or to look up rows in its table.
 */
#include "apps/desktop/shell/application_assembly.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/tests/headless_assembly.hpp"

namespace ostrel::desktop {
namespace {

namespace wv = ostrel::webview;

HeadlessAssembly build(AssemblyOptions options = {}) { return build_headless(std::move(options)); }

TEST(ApplicationAssembly, OpensMainAndManagesTheDataDirectory) {
  auto app = build({.home_dir = "/nonexistent-home"});
  auto main = app->webview("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->kind, wv::WebviewKind::webview_window);
  EXPECT_EQ(app->current_url("main"), "ostrel://localhost/index.html");
  auto dir = app->state().try_get<AppDataDir>();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->path.filename().string().starts_with("ostrel-headless-"));
  EXPECT_TRUE(std::filesystem::is_directory(dir->path));
  EXPECT_EQ(app->spec().identifier, "com.ostrel.desktop");
}

TEST(ApplicationAssembly, SecondLaunchBringsMainForwardInOrder) {
  auto app = build();
  app->second_launch({"ostrel-desktop"}, std::string("/home/u"));
  auto requests = app->window_requests();
  // Asserted before the indexing below, which would otherwise read past the end if fewer requests
  // were made.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].request, wv::WindowRequest::show);
  EXPECT_EQ(requests[1].request, wv::WindowRequest::unminimize);
  EXPECT_EQ(requests[2].request, wv::WindowRequest::set_focus);
  for (const auto& r : requests) EXPECT_EQ(r.label, "main");
}

TEST(ApplicationAssembly, GuardsNavigationAndRefusesSetupWithoutMain) {
  auto app = build();
  // The upper-case scheme shows that changing letter case does not get a file URL past the guard.
  EXPECT_FALSE(app->navigate("main", "FILE:///etc/hosts"));
  EXPECT_FALSE(app->navigate("main", "https://example.com/"));
  EXPECT_TRUE(app->navigate("main", "ostrel://localhost/index.html"));

  auto assembly = assemble_application({});
  ASSERT_TRUE(assembly);
  // The windows must go before the build, because setup runs during it; setup's error is then what
  // build returns.
  assembly->spec.windows.clear();
  auto without_main = wv::HeadlessApp::build(std::move(assembly->spec));
  ASSERT_FALSE(without_main);
  EXPECT_EQ(without_main.error(), "main window unavailable");
}

TEST(ApplicationAssembly, TheProductTableHasNoTestRows) {
  auto product = assemble_application({});
  ASSERT_TRUE(product);
  EXPECT_EQ(product->table->find("test_echo_sync"), nullptr);
  auto with_tests = assemble_application({.test_commands = true});
  ASSERT_TRUE(with_tests);
  // Finding the same name with the option on proves that the lookup above came back null because
  // the row was absent, not because the name was wrong.
  EXPECT_NE(with_tests->table->find("test_echo_sync"), nullptr);
}

}  // namespace
}  // namespace ostrel::desktop
