#include "apps/desktop/app/feeds_wiring.hpp"

#include <filesystem>

#include "apps/desktop/extension/runtime_bridge.hpp"
#include "apps/desktop/feeds/feed_bridge.hpp"
#include "apps/desktop/feeds/feed_rpc.hpp"
#include "apps/desktop/knowledge/knowledge_vault_bridge.hpp"
#include "apps/desktop/shell/test_stop.hpp"
#include "platform/webview/application.hpp"

namespace ostrel::desktop::feeds {

namespace wv = ostrel::webview;

namespace {

// Test switch (only with OSTREL_TEST_COMMANDS=1): a file "test-capture-stop"
// in <app data>/feed naming a step, "before-publish" or "after-publish",
// stops the next capture that reaches that step (test_stop.hpp); the windows
// get "test-feed-capture-stopped", and a capture released after the bound
// fails with "test_feed_capture_stopped".
constexpr std::string_view kCaptureStopFile = "test-capture-stop";

std::function<core::Status<>(std::string_view)> capture_stop(std::filesystem::path file,
                                                             std::weak_ptr<wv::Application> weak) {
  return [stop = test_stop(std::move(file), std::move(weak), "test-feed-capture-stopped")](
             std::string_view step) -> core::Status<> {
    if (!stop(step)) return {};
    return core::fail(std::string("test_feed_capture_stopped"));
  };
}

}  // namespace

core::Status<> install_feeds(Installation& installation) {
  OSTREL_TRY_VOID(
      register_feed_commands(installation.commands, installation.options.test_commands));
  installation.start.push_back([data_dir = installation.options.app_data_dir,
                                test_commands = installation.options.test_commands](
                                   const wv::AppHandle& app) -> core::Status<> {
    // The bridge holds the application weakly: the application's state
    // holds the bridge.
    std::weak_ptr<wv::Application> weak = app;
    FeedApp ports;
    ports.emit = [weak](std::string_view event, const core::OrderedJson& payload) {
      if (auto held = weak.lock()) (void)held->emit(event, payload);
    };
    ports.vaults = [weak]() -> std::shared_ptr<KnowledgeCapturePort> {
      auto held = weak.lock();
      return held ? held->state().try_get<knowledge::KnowledgeVaultBridge>() : nullptr;
    };
    ports.open_url = [weak](const std::string& url) -> core::Status<> {
      auto held = weak.lock();
      if (!held) return core::fail(std::string(kFeedOpenUnavailable));
      return held->opener().open_url(url);
    };
    // The extension runtime is looked up per call: it is set up after
    // this bridge and may be replaced while the program runs.
    ports.extract = [weak](const std::string& verb, Json input) -> JsonResult {
      auto held = weak.lock();
      auto runtime = held ? held->state().try_get<extension::VeskoBridge>() : nullptr;
      if (!runtime) return core::fail(std::string(kExtractorUnavailable));
      return runtime->feed_extract(verb, std::move(input));
    };
    if (test_commands)
      ports.capture_step = capture_stop(data_dir / "feed" / kCaptureStopFile, weak);
    auto bridge = FeedBridge::create(data_dir, std::move(ports));
    app->state().manage(bridge);
    // The agent's context owner reads feed articles under their port.
    app->state().manage(std::static_pointer_cast<FeedContext>(bridge));
    return {};
  });
  return {};
}

}  // namespace ostrel::desktop::feeds
