#pragma once
// Shared pieces of the GTK backend tests: a small asset table, CSP hashes and
// a watchdog that ends a run that hangs.
#include <glib.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/base64.hpp"
#include "platform/core/digest.hpp"
#include "platform/webview/app_spec.hpp"

namespace ostrel::webview::gtk::testing {

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// "'sha256-<base64>'" of an inline script's exact text.
inline std::string csp_hash(std::string_view script) {
  core::Sha256 sha;
  sha.update(script);
  auto raw = sha.finish();
  return "'sha256-" + core::base64_encode(std::span<const std::uint8_t>(raw)) + "'";
}

struct Asset {
  std::string content_type;
  std::string body;
  std::string csp;  // empty: no policy header
};

inline AssetHandler asset_table(std::map<std::string, Asset> table) {
  auto shared = std::make_shared<std::map<std::string, Asset>>(std::move(table));
  return [shared](const AssetRequest& request) {
    auto it = shared->find(request.path);
    if (it == shared->end()) return AssetResponse{404, {{"Content-Type", "text/plain"}}, {}};
    AssetResponse response{
        200, {{"Content-Type", it->second.content_type}}, to_bytes(it->second.body)};
    if (!it->second.csp.empty())
      response.headers.emplace_back("Content-Security-Policy", it->second.csp);
    return response;
  };
}

// Ends the run after `seconds` by closing every window, flagging the timeout.
class Watchdog {
 public:
  Watchdog(AppHandle app, unsigned seconds) : app_(std::move(app)) {
    source_ = g_timeout_add_seconds(seconds, fire, this);
  }
  ~Watchdog() {
    if (source_) g_source_remove(source_);
  }
  bool fired() const { return fired_; }

 private:
  static gboolean fire(gpointer data) {
    auto* self = static_cast<Watchdog*>(data);
    self->fired_ = true;
    self->source_ = 0;
    for (const auto& view : self->app_->webviews())
      (void)self->app_->close_window(view.window_label);
    return G_SOURCE_REMOVE;
  }
  AppHandle app_;
  guint source_ = 0;
  bool fired_ = false;
};

// Closes every window from an idle callback (never from inside a WebKit
// callback of the webview being closed).
inline void close_all_later(AppHandle app) {
  auto* held = new AppHandle(std::move(app));
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto& a = *static_cast<AppHandle*>(data);
        for (const auto& view : a->webviews()) (void)a->close_window(view.window_label);
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<AppHandle*>(data); });
}

inline std::string unique_app_id(std::string_view stem) {
  return "com.ostrel.gtktest." + std::string(stem) + "p" + std::to_string(getpid());
}

}  // namespace ostrel::webview::gtk::testing
