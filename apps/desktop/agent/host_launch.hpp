#pragma once
// The agent host's launch at start-up. The setup step queues it with
// start-up's deferred work, which runs it in the background (the bundle
// check reads and digests every runtime file, node included) while the page
// loads and draws its first frame, or, headless, once the first command is
// answered. The `Bridge`, and what is made from it, are announced as managed
// state before the launch starts: a command that needs them waits for the
// launch (and releases the deferred work) instead of being refused for
// asking early. A launch that fails withdraws them with its error and ends start-up
// with it (Application::abandon_startup), and the start-up timings stay held
// until the launch has succeeded, so a failed launch leaves no timings file.
// The launch runs on the program's executor, whose shutdown at the program's
// end waits for it: a launch still under way then finds no program and
// stops the host it made, and a launch that holds the program's last share
// when the program lets go ends it there, never beside the process's exit.
#include <functional>
#include <memory>

#include "apps/desktop/agent/bridge.hpp"
#include "platform/webview/executor.hpp"
#include "platform/webview/ipc.hpp"

namespace ostrel::desktop {
class StartupTimings;
}

namespace ostrel::desktop::agent {

struct HostLaunch {
  // Bridge::launch with the program's options.
  std::function<Result<std::shared_ptr<Bridge>>()> launch;
  // Announces, before the launch starts, the state that `launched` manages.
  std::function<void(const webview::AppHandle&)> announce;
  // Manages what rests on the launched bridge (or withdraws what it cannot
  // make); runs before the Bridge itself is managed.
  std::function<void(const webview::AppHandle&, const std::shared_ptr<Bridge>&)> launched;
  // Withdraws what `announce` announced, with the launch's error.
  std::function<void(const webview::AppHandle&, const std::string&)> failed;
  // Run with the launched bridge once it is managed (the initialisation
  // thread).
  std::function<void(const std::shared_ptr<Bridge>&)> started;
};

core::Status<> start_host_launch(const webview::AppHandle& app,
                                 const std::shared_ptr<StartupTimings>& timings, HostLaunch steps,
                                 webview::Executor& executor);

}  // namespace ostrel::desktop::agent
