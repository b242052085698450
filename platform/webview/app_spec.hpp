#pragma once
// What the application assembly hands to a backend: configured windows,
// managed state, the app's asset handler, further URI schemes, hooks and the
// invoke handler. Backends build the application from it and run it.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/webview/application.hpp"
#include "platform/webview/ipc.hpp"
#include "platform/webview/managed_state.hpp"
#include "platform/webview/uri_scheme.hpp"

namespace ostrel::webview {

struct DragDropEvent {
  enum class Kind { enter, over, drop, leave };
  Kind kind = Kind::drop;
  std::vector<std::string> paths;  // enter and drop carry the file paths
  double x = 0;
  double y = 0;
};

struct WindowEvent {
  enum class Kind { focus_changed, drag_drop };
  Kind kind = Kind::focus_changed;
  bool focused = false;  // focus_changed
  DragDropEvent drop;    // drag_drop
};

// Navigation guard: decides per URL whether a webview may navigate there
// (top-level and frame navigations alike). Called on the main thread.
using NavigationPolicy = std::function<bool(const WebviewInfo& webview, std::string_view url)>;

// Second launch of the program: its argument list and working directory
// (nullopt when unreadable or not UTF-8). Runs on a pool thread.
using SecondLaunchHandler = std::function<void(const AppHandle& app, std::vector<std::string> argv,
                                               std::optional<std::string> cwd)>;

// Files handed to the running application by the system, on the main
// thread: URIs exactly as sent (a host or another scheme kept), absolute
// paths turned into file URIs.
using OpenFilesHandler = std::function<void(const AppHandle& app, std::vector<std::string> uris)>;

// Window events: focus changes and file drags. A drop on a webview is
// delivered once, with the webview's label and its window's label.
using WindowEventHandler =
    std::function<void(const AppHandle& app, const WebviewInfo& webview, const WindowEvent& event)>;

// A webview committed a new top-level page: its first load, a reload or a
// navigation. Page state the native side keeps for that page (handles it
// was given) is gone from the page's point of view. On the main thread.
using PageLoadHandler = std::function<void(const AppHandle& app, const WebviewInfo& webview)>;

// Runs once on the main thread after the configured windows exist. An error
// ends start-up: the backend's run returns it.
using SetupHook = std::function<core::Status<>(const AppHandle& app)>;

struct AppSpec {
  std::string identifier;  // "com.ostrel.desktop": single-instance and bus name
  std::vector<WindowConfig> windows;
  std::shared_ptr<StateRegistry> state = std::make_shared<StateRegistry>();
  AssetHandler assets;  // the app's own scheme, kAppScheme
  std::vector<SchemeRegistration> schemes;
  NavigationPolicy allow_navigation;
  bool single_instance = true;
  SecondLaunchHandler second_launch;
  OpenFilesHandler open_files;
  WindowEventHandler window_event;
  // Each is called in order for every committed page load.
  std::vector<PageLoadHandler> page_loaded;
  SetupHook setup;
  InvokeHandler invoke;
};

// A backend builds the application from spec and runs its event loop until
// the application ends. The GTK backend offers
// `std::unique_ptr<Backend> ostrel::webview::gtk::make_backend()` in
// platform/webview/gtk/gtk_backend.hpp (target ostrel_webview_gtk). The result is the process exit
// status; an error is a build or setup failure, described.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual core::Result<int> run(AppSpec spec, std::span<const std::string> argv) = 0;
  // Tells the user that start-up failed: where a display exists, a modal
  // message that returns once dismissed; otherwise nothing. Called on the
  // thread that calls run, never while run runs.
  virtual void show_startup_failure(std::string_view title, std::string_view detail) {
    (void)title;
    (void)detail;
  }
};

}  // namespace ostrel::webview
