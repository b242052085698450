#pragma once
// Small value types shared by every part of the webview layer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::webview {

using Bytes = std::vector<std::uint8_t>;

// HTTP-style header list, in the order received or to be sent.
using Headers = std::vector<std::pair<std::string, std::string>>;

// First header of that name (ASCII case-insensitive), if any.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// How a webview sits in its window. Commands that take "the calling window"
// accept only a webview window: a window holding exactly that webview.
enum class WebviewKind { webview_window, child_webview };

// A webview as the native side knows it. Labels are assigned natively when
// the webview is created and never come from the page.
struct WebviewInfo {
  std::string label;
  std::string window_label;
  WebviewKind kind = WebviewKind::webview_window;
};

// A window to create: at start-up from the application's configuration, or
// later by a subsystem (hidden helper windows).
struct WindowConfig {
  std::string label;
  std::string entry = "/index.html";  // path on the app's own scheme
  std::string title;
  int width = 800;
  int height = 600;
  bool visible = true;
  bool center = true;
  bool file_drops = true;
  // The smallest size the user can shrink the window to; 0 leaves it free.
  // Last, so configs written in field order keep their meaning.
  int min_width = 0;
  int min_height = 0;
};

enum class WindowRequest { show, unminimize, set_focus };

}  // namespace ostrel::webview
