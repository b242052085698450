#pragma once
// When a window's web process stops (a crash, the memory limit), the window
// would keep its last frame and take no input. The page is loaded again with
// the reason in its fragment, so the page can say what happened; its unsaved
// text survives in the page's own drafts. A page that keeps stopping is not
// reloaded for ever: past a few stops in a short time it stays down and the
// window shows a message instead.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace ostrel::webview::gtk {

enum class PageStop { crashed, memory, requested };

// The reason as the page reads it after "#recovered=".
std::string_view page_stop_name(PageStop stop);

// The address to load after a stop: the window's entry (an app-origin URI,
// any fragment dropped) with "#recovered=<reason>".
std::string recovery_uri(std::string_view entry_uri, PageStop stop);

// Counts one window's stops; decides whether the next one is reloaded.
class PageRecovery {
 public:
  static constexpr int kMaxReloads = 3;
  static constexpr std::int64_t kWindowMs = 60'000;

  // A stop at `now_ms` (monotonic): true to reload, false once the page
  // stopped kMaxReloads times within kWindowMs before this one. A stop the
  // program asked for is never reloaded.
  bool reload_after(PageStop stop, std::int64_t now_ms);

 private:
  std::deque<std::int64_t> stops_;
};

}  // namespace ostrel::webview::gtk
