/*
 * Decides whether a page whose web process stopped is loaded again, from the times of recent
 * reloads, and builds the address that tells the page why.
 */
#include "platform/webview/gtk/page_recovery.hpp"

namespace ostrel::webview::gtk {

std::string_view page_stop_name(PageStop stop) {
  switch (stop) {
    case PageStop::crashed: return "crashed";
    case PageStop::memory: return "memory";
    case PageStop::requested: return "requested";
  }
  return "crashed";
}

std::string recovery_uri(std::string_view entry_uri, PageStop stop) {
  // Without a '#', find gives npos and the whole URI is kept.
  const std::string_view base = entry_uri.substr(0, entry_uri.find('#'));
  return std::string(base) + "#recovered=" + std::string(page_stop_name(stop));
}

bool PageRecovery::reload_after(PageStop stop, std::int64_t now_ms) {
  if (stop == PageStop::requested) return false;
  while (!stops_.empty() && now_ms - stops_.front() >= kWindowMs) stops_.pop_front();
  // Stops at 0, 10 and 20 s are reloaded and one at 30 s is refused, unrecorded; at 60 s the first
  // has aged out, so a reload is granted again.
  if (static_cast<int>(stops_.size()) >= kMaxReloads) return false;
  stops_.push_back(now_ms);
  return true;
}

}  // namespace ostrel::webview::gtk
