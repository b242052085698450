#include "apps/desktop/agent/host_launch.hpp"

#include <thread>

#include "apps/desktop/shell/startup_timings.hpp"
#include "platform/webview/application.hpp"

namespace ostrel::desktop::agent {
namespace {

namespace wv = ostrel::webview;

core::Status<> finish_launch(const wv::AppHandle& app,
                             const std::shared_ptr<StartupTimings>& timings,
                             const HostLaunch& steps, Result<std::shared_ptr<Bridge>> bridge) {
  if (!bridge) {
    if (steps.failed) steps.failed(app, bridge.error());
    app->state().withdraw<Bridge>(bridge.error());
    return core::fail(bridge.error());
  }
  if (timings) {
    timings->mark("agent_process_spawned");
    timings->release();
  }
  if (steps.launched) steps.launched(app, *bridge);
  app->state().manage(*bridge);
  if (steps.started) steps.started(*bridge);
  return {};
}

}  // namespace

core::Status<> start_host_launch(const wv::AppHandle& app,
                                 const std::shared_ptr<StartupTimings>& timings, HostLaunch steps,
                                 bool background) {
  if (timings) timings->hold();
  app->state().expect<Bridge>();
  if (steps.announce) steps.announce(app);
  if (!background) return finish_launch(app, timings, steps, steps.launch());
  // The launch itself needs no application; the thread holds it only
  // weakly, so it keeps no ended application alive.
  std::weak_ptr<wv::Application> weak = app;
  std::thread([weak, timings, steps = std::move(steps)] {
    auto bridge = steps.launch();
    auto held = weak.lock();
    if (!held) return;
    if (auto launched = finish_launch(held, timings, steps, std::move(bridge)); !launched)
      held->abandon_startup(launched.error());
  }).detach();
  return {};
}

}  // namespace ostrel::desktop::agent
