#pragma once
// Test switch for crash tests (installed only with OSTREL_TEST_COMMANDS=1):
// a file naming a step stops the next operation that reaches that step, as
// a crash there would. The file is removed first, so it fires once; the
// windows get `event` with {"step"} and the operation's thread waits until
// the process is killed, or until the file names "release" (bounded at ten
// minutes); then the stop returns true and the caller fails the operation
// or carries on. Tests kill the program at the event and start it again,
// or kill another process and release the operation.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel::webview {
class Application;
}

namespace ostrel::desktop {

// Called at each step: false at once unless the file names `step`.
using TestStop = std::function<bool(std::string_view step)>;

TestStop test_stop(std::filesystem::path file, std::weak_ptr<webview::Application> app,
                   std::string event);

}  // namespace ostrel::desktop
