#pragma once
// The headless backend: the whole framework in-process, without a display.
// Windows are records, events and service calls are recorded for tests to
// assert on, dialogs answer from a queue of scripted answers, and tests
// invoke commands as a page of a given webview would.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"
#include "platform/webview/app_spec.hpp"
#include "platform/webview/application.hpp"
#include "platform/webview/ipc.hpp"
#include "platform/webview/services.hpp"
#include "platform/webview/uri_scheme.hpp"

namespace ostrel::webview {

struct RecordedEvent {
  std::string event;
  std::string target;  // the webview label, or "" for an event to every webview
  core::OrderedJson payload;
};

struct DialogCall {
  DialogKind kind;
  FileDialogOptions options;
};

// One scripted dialog answer: chosen paths, cancelled, or an error text.
struct DialogCancelled {};
struct DialogError {
  std::string message;
};
using DialogAnswer = std::variant<std::vector<std::string>, DialogCancelled, DialogError>;

struct ClipboardWrite {
  enum class Kind { text, html };
  Kind kind;
  std::string text;  // the text, or the alternative text of html
  std::string html;
};

struct OpenerCall {
  enum class Kind { open_url, open_path, reveal_path };
  Kind kind;
  std::string target;
};

struct WindowRequestCall {
  std::string label;
  WindowRequest request;
};

// A dialog with no scripted answer left fails with this text.
inline constexpr std::string_view kNoScriptedAnswerText = "no scripted dialog answer";

class HeadlessApp final : public Application, public std::enable_shared_from_this<HeadlessApp> {
 public:
  // Who releases the work setup defers: the build itself, once setup has
  // returned, or the one driving the application (who must, at the latest
  // when its input ends), with a command that waits for announced state
  // releasing it at once.
  enum class DeferredRelease { after_setup, by_driver };

  // Builds the application: creates the configured windows (as webview
  // windows) and runs the setup hook. A setup error is returned.
  static core::Result<std::shared_ptr<HeadlessApp>> build(
      AppSpec spec, DeferredRelease release = DeferredRelease::after_setup);

  ~HeadlessApp() override;

  // Lets go of `app` and destroys it on the calling thread once no other
  // thread holds it (a background task may hold the last reference), so
  // that what it owns (open vaults folding their logs) is gone before the
  // caller ends the process. False, with the app left to its last holder,
  // when that does not happen within `bound`.
  static bool destroy_here(std::shared_ptr<HeadlessApp> app, std::chrono::milliseconds bound);

  // ---- Application ----
  StateRegistry& state() override { return *spec_.state; }
  std::optional<WebviewInfo> webview(std::string_view label) const override;
  std::vector<WebviewInfo> webviews() const override;
  core::Status<> emit(std::string_view event, const core::OrderedJson& payload) override;
  core::Status<> emit_to(std::string_view label, std::string_view event,
                         const core::OrderedJson& payload) override;
  core::Status<> window_request(std::string_view label, WindowRequest request) override;
  core::Status<> create_window(const WindowConfig& config) override;
  core::Status<> close_window(std::string_view label) override;
  DialogService& dialogs() override;
  Clipboard& clipboard() override;
  Opener& opener() override;
  void abandon_startup(std::string error) override;
  std::shared_ptr<DeferredStart> deferred_start() override { return deferred_; }
  // The error of the first abandon_startup, if any.
  std::optional<std::string> abandoned_startup() const;
  // Called once with the error of the first abandon_startup, on its thread
  // (at once when start-up was abandoned before).
  void set_abandon_observer(std::function<void(const std::string&)> observer);

  // ---- driving it, as the pages and the system would ----

  // Invokes command as the page shown in webview `label` would: the origin
  // is that of the webview's current URL (its entry page until navigate()
  // moves it). on_reply runs on whichever thread replies; a synchronous
  // command replies before invoke returns. An unknown label gets a failure
  // reply ("no webview labelled `...`").
  void invoke(std::string_view label, std::string command, Payload payload,
              std::function<void(InvokeReply)> on_reply);
  std::future<InvokeReply> invoke(std::string_view label, std::string command, Payload payload);
  // Convenience: JSON arguments as text, waits for the reply.
  InvokeReply invoke_wait(std::string_view label, std::string command,
                          std::string args_json = "{}");

  // A request on any scheme, as a page of webview_label would make it: the
  // ipc scheme, the app's own scheme or a registered one. Unknown schemes
  // answer 404.
  void request(SchemeRequest request, std::function<void(SchemeResponse)> on_response);
  SchemeResponse request_wait(SchemeRequest request);

  // Navigates webview label to url unless the navigation guard refuses;
  // true when the webview now shows url. A navigation is a page load for
  // the page-load handlers, and so is reload.
  bool navigate(std::string_view label, std::string_view url);
  // Loads the webview's current page again, as the page's own reload would.
  bool reload(std::string_view label);
  std::optional<std::string> current_url(std::string_view label) const;

  void second_launch(std::vector<std::string> argv, std::optional<std::string> cwd);
  void open_files(std::vector<std::string> uris);
  void window_event(std::string_view label, const WindowEvent& event);

  // A webview that is not a webview window (a child webview in another
  // window), or any webview added after start-up, showing url.
  void add_webview(WebviewInfo info, std::string url = std::string(kAppOrigin) + "/index.html");

  // ---- recorded calls ----
  void set_event_observer(std::function<void(const RecordedEvent&)> observer);
  std::vector<RecordedEvent> events() const;
  void clear_events();

  void queue_dialog_answer(DialogAnswer answer);
  std::vector<DialogCall> dialog_calls() const;
  std::vector<ClipboardWrite> clipboard_writes() const;
  std::vector<OpenerCall> opener_calls() const;
  std::vector<WindowRequestCall> window_requests() const;

  const AppSpec& spec() const { return spec_; }

 private:
  void page_loaded(const WebviewInfo& info);
  explicit HeadlessApp(AppSpec spec);
  class Services;
  // Where the last reference is handed while destroy_here waits for it.
  struct Collector {
    std::mutex mutex;
    std::condition_variable released;
    bool waiting = false;
    HeadlessApp* orphan = nullptr;
  };
  std::shared_ptr<Collector> collector_ = std::make_shared<Collector>();

  AppSpec spec_;
  std::unique_ptr<Services> services_;
  std::shared_ptr<DeferredStart> deferred_ = std::make_shared<DeferredStart>();
  mutable std::mutex mutex_;
  struct View {
    WebviewInfo info;
    std::string url;
    std::string origin;  // of url, kept with it: every invocation asks for it
  };
  const View* find_view(std::string_view label) const;  // under mutex_
  std::vector<View> views_;
  std::vector<RecordedEvent> events_;
  std::function<void(const RecordedEvent&)> observer_;
  std::vector<WindowRequestCall> window_requests_;
  std::optional<std::string> abandoned_;
  std::function<void(const std::string&)> abandon_observer_;
};

}  // namespace ostrel::webview
