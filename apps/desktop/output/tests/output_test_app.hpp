/*
 * Builds a headless application with a real thread pool and scripted printing. make_output_app
 * registers both command groups, manages a ScriptedPrinting as the application's print service and
 * opens two windows, main and other. A test then sets the service's callbacks and flags, invokes
 * commands and reads back the recorded jobs. The flags are atomic and jobs are appended under a
 * lock, because the service can be called from threads other than the test's.
 */
#pragma once
// A headless application over the document-output commands alone, with a
// print service whose dialog and PDF output the test scripts.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "apps/desktop/output/conversion_pdf.hpp"
#include "apps/desktop/output/editor_document_output.hpp"
#include "platform/webview/dispatcher.hpp"
#include "platform/webview/executor.hpp"
#include "platform/webview/headless/headless_app.hpp"
#include "platform/webview/printing.hpp"

namespace ostrel::desktop::output::testing {

class ScriptedPrinting final : public webview::PrintService {
 public:
  // Weak, because the service is managed in the application's own state and a strong pointer back
  // could keep both alive in a cycle.
  std::weak_ptr<webview::HeadlessApp> app;
  // What a print to PDF does with the job; none: it never finishes.
  std::function<core::Status<>(const webview::PdfPrintJob&)> print;
  std::function<void(const std::string& label)> window_created;
  std::atomic<bool> dialog_open{false};
  std::atomic<bool> dialog_refused{false};
  std::atomic<bool> dialog_invisible{false};  // shown, but never appears
  std::atomic<int> dialogs_shown{0};
  std::mutex mutex;
  std::vector<webview::PdfPrintJob> jobs;

  core::Status<> create_private_window(const webview::WindowConfig& config) override {
    auto held = app.lock();
    if (!held) return core::fail(std::string("gone"));
    OSTREL_TRY_VOID(held->create_window(config));
    // Runs before the caller learns that its window exists, so a callback that blocks holds the
    // request at this point.
    if (window_created) window_created(config.label);
    return {};
  }
  core::Status<> print_to_pdf(std::string_view, const webview::PdfPrintJob& job,
                              std::function<void(core::Status<>)> done) override {
    {
      std::lock_guard lock(mutex);
      jobs.push_back(job);
    }
    // Reports the print as started but never calls done, which leaves the waiting conversion to
    // its time-out.
    if (!print) return {};
    done(print(job));
    return {};
  }
  core::Status<> show_print_dialog(std::string_view) override {
    if (dialog_refused) return core::fail(std::string("refused"));
    ++dialogs_shown;
    if (!dialog_invisible) dialog_open = true;
    return {};
  }
  core::Result<bool> print_dialog_open(std::string_view) override { return dialog_open.load(); }
};

struct OutputApp {
  std::shared_ptr<webview::HeadlessApp> app;
  std::shared_ptr<ScriptedPrinting> printing;
  std::shared_ptr<webview::Executor> pool;
  // Stops the pool before the members, and with them the application and the print service, are
  // released.
  ~OutputApp() {
    if (pool) pool->shutdown();
  }
};

inline std::unique_ptr<OutputApp> make_output_app(PrintWaits waits, ConversionTimes times) {
  auto out = std::make_unique<OutputApp>();
  auto table = std::make_shared<webview::CommandTable>();
  if (!register_editor_output_commands(*table, waits)) return nullptr;
  if (!register_conversion_commands(*table, times)) return nullptr;
  out->pool = webview::make_thread_pool();
  webview::AppSpec spec;
  spec.windows = {webview::WindowConfig{"main", "/index.html", "main", 100, 100}};
  out->printing = std::make_shared<ScriptedPrinting>();
  spec.state->manage(std::static_pointer_cast<webview::PrintService>(out->printing));
  spec.invoke = webview::Dispatcher(table, out->pool).handler();
  auto built = webview::HeadlessApp::build(std::move(spec));
  if (!built) return nullptr;
  out->app = *built;
  // Possible only after the build, which needs the service in its spec; until then
  // create_private_window fails with "gone".
  out->printing->app = out->app;
  out->app->add_webview({"other", "other", webview::WebviewKind::webview_window});
  return out;
}

}  // namespace ostrel::desktop::output::testing
