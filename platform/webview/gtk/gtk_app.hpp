#pragma once
// The running GTK application: the Application handle over a GtkApplication
// with one WebKitWebView per window. Internal to the backend; apps reach it
// through make_backend and the AppHandle their hooks receive.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/webview/app_spec.hpp"
#include "platform/webview/executor.hpp"
#include "platform/webview/gtk/gtk_printing.hpp"
#include "platform/webview/gtk/gtk_services.hpp"
#include "platform/webview/gtk/page_recovery.hpp"
#include "platform/webview/loopback_origin.hpp"

namespace ostrel::webview::gtk {

class GtkApp final : public Application, public std::enable_shared_from_this<GtkApp> {
 public:
  GtkApp(AppSpec spec, std::shared_ptr<Executor> executor);
  ~GtkApp() override;

  // Runs the application to its end; the process exit status, or a build or
  // setup failure.
  core::Result<int> run(std::span<const std::string> argv);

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
  DialogService& dialogs() override { return dialogs_; }
  Clipboard& clipboard() override { return clipboard_; }
  Opener& opener() override { return opener_; }
  void abandon_startup(std::string error) override;
  // Released as soon as setup has returned: the page's first frame is the
  // window's first work, and the main loop stays free for it.
  std::shared_ptr<DeferredStart> deferred_start() override { return deferred_; }

  // One webview and its window; lives on the main thread.
  struct View {
    GtkApp* app = nullptr;
    WebviewInfo info;
    GtkWindow* window = nullptr;
    WebKitWebView* webview = nullptr;           // our own reference
    GtkEventController* drop_target = nullptr;  // our own reference, when drops are on
    std::string entry_uri;                      // what the window first loaded
    PageRecovery recovery;
  };

  // ---- main-loop callbacks (public for the C signal trampolines) ----
  int on_command_line(GApplicationCommandLine* command_line);
  void on_open(GFile** files, int count);
  // An Open call from the session bus, its URIs as sent.
  void on_open_uris(std::vector<std::string> uris, GVariant* platform_data);
  void on_app_scheme(WebKitURISchemeRequest* request);
  void on_ipc_scheme(WebKitURISchemeRequest* request);
  void on_custom_scheme(WebKitURISchemeRequest* request, std::size_t index);
  bool on_decide_policy(View* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_window_event(View* view, const WindowEvent& event);
  void on_page_load(View* view);
  // The view's web process ended: the page is loaded again, or a message
  // shown once it keeps stopping.
  void on_web_process_terminated(View* view, PageStop stop);
  void on_window_destroyed(View* view);

 private:
  void start();
  void deliver_open(std::vector<std::string> uris);
  core::Status<> prepare_context();
  core::Status<> start_loopback();
  // private_data: website data kept in memory only (an ephemeral session).
  core::Status<> create_window_main(const WindowConfig& config, bool private_data = false);
  void fail_startup(std::string error);
  void run_on_pool(std::function<void()> task);
  bool navigation_allowed(const WebviewInfo& info, std::string_view url) const;
  View* find_window(std::string_view window_label);
  void evaluate_in(View& view, const std::string& script);

  AppSpec spec_;
  std::shared_ptr<Executor> executor_;
  GtkDialogService dialogs_;
  GtkClipboard clipboard_;
  GtkOpener opener_;
  std::shared_ptr<DeferredStart> deferred_ = std::make_shared<DeferredStart>();

  GtkApplication* gapp_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  // The http form of schemes that have one; its label's webview alone keeps
  // the shared network session that routes http to it.
  std::shared_ptr<LoopbackOrigin> loopback_;
  std::string loopback_label_;
  bool started_ = false;
  std::optional<std::string> fatal_;

  // Main thread only.
  std::map<std::string, std::unique_ptr<View>, std::less<>> views_;

  // Any thread: what webview() and webviews() answer from.
  mutable std::mutex registry_mutex_;
  std::vector<WebviewInfo> registry_;

  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace ostrel::webview::gtk
