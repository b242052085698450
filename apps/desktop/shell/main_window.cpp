/*
 * Sends the main window its requests in a fixed order, so that it is visible and unminimized
 * before it takes focus.
 */
#include "apps/desktop/shell/main_window.hpp"

#include "platform/webview/application.hpp"

namespace ostrel::desktop {

namespace wv = ostrel::webview;

void focus_main_window(const wv::AppHandle& app) {
  for (auto request :
       {wv::WindowRequest::show, wv::WindowRequest::unminimize, wv::WindowRequest::set_focus}) {
    (void)app->window_request(kMainWindow, request);
  }
}

}  // namespace ostrel::desktop
