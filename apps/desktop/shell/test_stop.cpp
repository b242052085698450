/*
 * Builds a callable that compares the file's first line with the step it is given, and on an exact
 * match uses up the file, announces the step and blocks the calling thread by polling that same
 * path.
 */
#include "apps/desktop/shell/test_stop.hpp"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "platform/webview/application.hpp"

namespace ostrel::desktop {

namespace {
constexpr auto kStopBound = std::chrono::minutes(10);
constexpr auto kReleasePoll = std::chrono::milliseconds(20);
}  // namespace

TestStop test_stop(std::filesystem::path file, std::weak_ptr<webview::Application> app,
                   std::string event) {
  return [file = std::move(file), app = std::move(app),
          event = std::move(event)](std::string_view step) {
    std::string named;
    {
      std::ifstream in(file);
      if (!in || !std::getline(in, named) || named != step) return false;
    }
    std::error_code ec;
    // Removal decides who stops: when two threads have read the same step, the one that finds the
    // file already gone returns false and carries on.
    if (!std::filesystem::remove(file, ec)) return false;
    if (auto held = app.lock()) (void)held->emit(event, core::OrderedJson{{"step", step}});
    // Held until the process is killed, or until the file is written again
    // naming "release" (a test that goes on with the same program).
    const auto bound = std::chrono::steady_clock::now() + kStopBound;
    // Nothing notifies this condition variable; it only paces the loop, about 20 ms between looks
    // at the file.
    std::mutex mutex;
    std::condition_variable tick;
    std::unique_lock lock(mutex);
    while (std::chrono::steady_clock::now() < bound) {
      tick.wait_for(lock, kReleasePoll);
      std::ifstream again(file);
      std::string line;
      if (again && std::getline(again, line) && line == "release") {
        std::filesystem::remove(file, ec);
        break;
      }
    }
    return true;
  };
}

}  // namespace ostrel::desktop
