#include "apps/desktop/shell/test_stop.hpp"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "platform/webview/application.hpp"

namespace ostrel::desktop {

namespace {
constexpr auto kStopBound = std::chrono::minutes(10);
}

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
    if (!std::filesystem::remove(file, ec)) return false;
    if (auto held = app.lock()) (void)held->emit(event, core::OrderedJson{{"step", step}});
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    never.wait_for(lock, kStopBound, [] { return false; });
    return true;
  };
}

}  // namespace ostrel::desktop
