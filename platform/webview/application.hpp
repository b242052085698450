#pragma once
// The application handle: what command bodies, hooks and subsystems may ask
// of the running application, whichever backend runs it. Every method is
// safe to call from any thread; the GTK backend carries UI work over to the
// main loop.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"
#include "platform/webview/deferred_start.hpp"
#include "platform/webview/managed_state.hpp"
#include "platform/webview/services.hpp"
#include "platform/webview/types.hpp"

namespace ostrel::webview {

class Application {
 public:
  virtual ~Application() = default;

  virtual StateRegistry& state() = 0;

  // The webview of that label, if it exists.
  virtual std::optional<WebviewInfo> webview(std::string_view label) const = 0;
  virtual std::vector<WebviewInfo> webviews() const = 0;

  // Events to pages: listeners registered with __OSTREL__.listen(event, ...)
  // receive payload. emit reaches every webview, emit_to the one labelled.
  virtual core::Status<> emit(std::string_view event, const core::OrderedJson& payload) = 0;
  virtual core::Status<> emit_to(std::string_view label, std::string_view event,
                                 const core::OrderedJson& payload) = 0;

  // One request to a window; each fails on its own (no such window, ...).
  virtual core::Status<> window_request(std::string_view label, WindowRequest request) = 0;

  // A further webview window at run time (hidden helper windows).
  virtual core::Status<> create_window(const WindowConfig& config) = 0;
  virtual core::Status<> close_window(std::string_view label) = 0;

  virtual DialogService& dialogs() = 0;
  virtual Clipboard& clipboard() = 0;
  virtual Opener& opener() = 0;

  // Ends a start-up that went on after the setup hook returned (work the
  // hook left running beside the first frame) with that work's error, as
  // though the hook had returned it.
  virtual void abandon_startup(std::string error) = 0;

  // Start-up work that the first answers need not wait for. With a window
  // it runs as soon as setup has returned; headless, the driver releases it
  // when the first line is answered or the input is idle, or when a
  // command waits for state that such work makes.
  virtual std::shared_ptr<DeferredStart> deferred_start() = 0;
};

}  // namespace ostrel::webview
