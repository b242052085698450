#include "apps/desktop/agent/host_launch.hpp"

#include <thread>

#include "apps/desktop/shell/startup_timings.hpp"
#include "platform/webview/application.hpp"

namespace ostrel::desktop::agent {
namespace {

namespace wv = ostrel::webview;

// The launch thread, held in the program's state: when the state goes (the
// program ends) it waits for a launch still under way, which then finds no
// program and stops the host it made, so no host outlives the program. The
// thread itself may hold the last share of the program and end it; it is
// then let go, as it is about to end.
class LaunchThread {
 public:
  explicit LaunchThread(std::thread thread) : thread_(std::move(thread)) {}
  LaunchThread(const LaunchThread&) = delete;
  LaunchThread& operator=(const LaunchThread&) = delete;
  ~LaunchThread() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  std::thread thread_;
};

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
                                 const std::shared_ptr<StartupTimings>& timings, HostLaunch steps) {
  if (timings) timings->hold();
  app->state().expect<Bridge>();
  if (steps.announce) steps.announce(app);
  // The launch itself needs no application; the thread holds it only
  // weakly, so it keeps no ended application alive.
  std::weak_ptr<wv::Application> weak = app;
  std::thread thread([weak, timings, steps = std::move(steps)] {
    auto bridge = steps.launch();
    auto held = weak.lock();
    if (!held) return;
    if (auto launched = finish_launch(held, timings, steps, std::move(bridge)); !launched)
      held->abandon_startup(launched.error());
  });
  app->state().manage(std::make_shared<LaunchThread>(std::move(thread)));
  return {};
}

}  // namespace ostrel::desktop::agent
