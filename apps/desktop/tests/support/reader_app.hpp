#pragma once
// The assembled application as the reader's command tests start it: the
// extension runtime past its start (which decides the activation once), the
// tests' own activation, "digest-1", set after it, and a second window,
// "other", beside the main one.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "apps/desktop/extension/runtime_bridge.hpp"
#include "apps/desktop/reader/reader_bridge.hpp"
#include "apps/desktop/tests/headless_assembly.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::testing {

inline void wait_for_runtime(const HeadlessAssembly& app) {
  auto runtime = app->state().try_get<extension::VeskoBridge>();
  ASSERT_TRUE(runtime);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    auto probe = runtime->call("snapshot", core::Json::object(), "probe");
    if (probe || probe.error() != "host_starting") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// `bridge` is the app's reader bridge.
inline void start_reader_app(const HeadlessAssembly& app, std::shared_ptr<ReaderBridge>& bridge) {
  bridge = app->state().try_get<ReaderBridge>();
  ASSERT_TRUE(bridge);
  wait_for_runtime(app);
  if (::testing::Test::HasFatalFailure()) return;
  bridge->set_activation("digest-1");
  app->add_webview({"other", "other", webview::WebviewKind::webview_window});
}

}  // namespace ostrel::desktop::testing
