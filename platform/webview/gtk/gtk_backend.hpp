#pragma once
// The GTK 4 + WebKitGTK 6 backend: builds the application of an AppSpec as
// a GtkApplication with one WebKitWebView per configured window and runs the
// GLib main loop until the application ends.
//
//   auto backend = ostrel::webview::gtk::make_backend({.executor = pool});
//   auto status = backend->run(std::move(spec), argv);
//
// With spec.single_instance, a second launch hands its argv and working
// directory to the running instance and run returns that instance's answer
// (0) without building any window.
//
// Environment: OSTREL_WEBKIT_DISABLE_SANDBOX=1 turns WebKit's web process
// sandbox off, for containers where it cannot start.
#include <memory>
#include <mutex>  // managed_state.hpp uses std::unique_lock without including it

#include "platform/webview/app_spec.hpp"
#include "platform/webview/executor.hpp"

namespace ostrel::webview::gtk {

struct GtkBackendOptions {
  // Where second-launch callbacks run; without one, each gets its own
  // thread, joined before run returns.
  std::shared_ptr<Executor> executor;
};

std::unique_ptr<Backend> make_backend(GtkBackendOptions options = {});

}  // namespace ostrel::webview::gtk
