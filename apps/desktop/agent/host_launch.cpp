#include "apps/desktop/agent/host_launch.hpp"

#include "apps/desktop/shell/startup_timings.hpp"
#include "platform/webview/application.hpp"
#include "platform/webview/executor.hpp"

namespace ostrel::desktop::agent {
namespace {

namespace wv = ostrel::webview;

// The host was spawned: the timings held for the launch are written.
void mark_spawned(const std::shared_ptr<StartupTimings>& timings) {
  if (!timings) return;
  timings->mark("agent_process_spawned");
  timings->release();
}

core::Status<> finish_launch(const wv::AppHandle& app,
                             const std::shared_ptr<StartupTimings>& timings,
                             const HostLaunch& steps, Result<std::shared_ptr<Bridge>> bridge) {
  if (!bridge) {
    if (steps.failed) steps.failed(app, bridge.error());
    app->state().withdraw<Bridge>(bridge.error());
    return core::fail(bridge.error());
  }
  mark_spawned(timings);
  if (steps.launched) steps.launched(app, *bridge);
  app->state().manage(*bridge);
  if (steps.started) steps.started(*bridge);
  return {};
}

}  // namespace

core::Status<> start_host_launch(const wv::AppHandle& app,
                                 const std::shared_ptr<StartupTimings>& timings, HostLaunch steps,
                                 wv::Executor& executor) {
  if (timings) timings->hold();
  app->state().expect<Bridge>();
  if (steps.announce) steps.announce(app);
  // The launch itself needs no application; the task holds it only weakly,
  // so it keeps no ended application alive. It may still hold the last
  // share while it finishes, and end the application on the executor's
  // thread, which the program's end waits for.
  std::weak_ptr<wv::Application> weak = app;
  auto launch = [weak, timings, steps] {
    auto bridge = steps.launch();
    auto held = weak.lock();
    if (!held) {
      // The program ended during the launch: its host goes with this
      // task, but a start whose launch succeeded keeps its timings.
      if (bridge) mark_spawned(timings);
      return;
    }
    if (auto launched = finish_launch(held, timings, steps, std::move(bridge)); !launched)
      held->abandon_startup(launched.error());
  };
  // The launch waits for start-up's deferred work (a command that needs the
  // host starts it then). An executor already shutting down: the program is
  // ending; the launch runs on the releasing thread rather than be lost.
  app->deferred_start()->defer([&executor, launch] {
    if (!executor.post(launch)) launch();
  });
  return {};
}

}  // namespace ostrel::desktop::agent
