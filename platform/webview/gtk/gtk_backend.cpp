/*
 * Hands an application spec to a new GtkApp and runs it to its end; the options only supply the
 * executor each run shares.
 */
#include "platform/webview/gtk/gtk_backend.hpp"

#include "platform/webview/gtk/failure_message.hpp"
#include "platform/webview/gtk/gtk_app.hpp"

namespace ostrel::webview::gtk {
namespace {

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(GtkBackendOptions options) : options_(std::move(options)) {}

  core::Result<int> run(AppSpec spec, std::span<const std::string> argv) override {
    // GtkApp derives from enable_shared_from_this, which needs a shared_ptr owner before
    // shared_from_this can work.
    auto app = std::make_shared<GtkApp>(std::move(spec), options_.executor);
    return app->run(argv);
  }

  void show_startup_failure(std::string_view title, std::string_view detail) override {
    (void)show_failure_message(title, detail);
  }

 private:
  GtkBackendOptions options_;
};

}  // namespace

std::unique_ptr<Backend> make_backend(GtkBackendOptions options) {
  return std::make_unique<GtkBackend>(std::move(options));
}

}  // namespace ostrel::webview::gtk
