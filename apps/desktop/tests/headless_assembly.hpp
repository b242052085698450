#pragma once
// The assembled application on the headless backend, for tests.
#include <gtest/gtest.h>

#include "apps/desktop/application_assembly.hpp"
#include "platform/webview/headless/headless_app.hpp"

namespace ostrel::desktop {

inline std::shared_ptr<webview::HeadlessApp> build_headless(AssemblyOptions options = {}) {
  // Setup needs a home directory; one that does not exist keeps tests off
  // the real one.
  if (options.home_dir.empty()) options.home_dir = "/nonexistent-home";
  auto assembly = assemble_application(options);
  EXPECT_TRUE(assembly);
  auto app = webview::HeadlessApp::build(std::move(assembly->spec));
  EXPECT_TRUE(app) << app.error();
  return *app;
}

}  // namespace ostrel::desktop
