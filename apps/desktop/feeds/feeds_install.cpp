/*
 * Wires the feed owner into the desktop application in two stages. The commands are registered at
 * once, while the bridge is built in a start hook, because its ports need the application handle.
 * Each port locks a weak reference when called and so copes with an application that is already
 * gone.
 */
#include "apps/desktop/feeds/feeds_install.hpp"

#include "apps/desktop/extension/runtime_bridge.hpp"
#include "apps/desktop/feeds/feed_bridge.hpp"
#include "apps/desktop/feeds/feed_rpc.hpp"
#include "apps/desktop/knowledge/knowledge_vault_bridge.hpp"
#include "platform/webview/application.hpp"

namespace ostrel::desktop::feeds {

namespace wv = ostrel::webview;

core::Status<> install_feeds(Installation& installation) {
  OSTREL_TRY_VOID(
      register_feed_commands(installation.commands, installation.options.test_commands));
  // Reached only when registration succeeded. The data directory is captured by value, so the hook
  // does not depend on the installation's options staying alive.
  installation.start.push_back(
      [data_dir = installation.options.app_data_dir](const wv::AppHandle& app) -> core::Status<> {
        // The bridge holds the application weakly: the application's state
        // holds the bridge.
        std::weak_ptr<wv::Application> weak = app;
        FeedApp ports;
        ports.emit = [weak](std::string_view event, const core::OrderedJson& payload) {
          // Without an application the event is dropped, and the result of a delivery is ignored.
          if (auto held = weak.lock()) (void)held->emit(event, payload);
        };
        ports.vaults = [weak]() -> std::shared_ptr<knowledge::OpenVaults> {
          auto held = weak.lock();
          // Null means that there is no application or no vault bridge; callers must check for it.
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
        // The state takes the bridge over; the ports are moved in, so they must be complete by
        // this point.
        app->state().manage(FeedBridge::create(data_dir, std::move(ports)));
        return {};
      });
  return {};
}

}  // namespace ostrel::desktop::feeds
