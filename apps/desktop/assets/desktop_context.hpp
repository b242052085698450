#pragma once
// The application configuration compiled into the program: identity, the
// "main" window, security settings with the content security policy, package
// information, the framework permission authority, the embedded asset table
// and the default window icon. Nothing of it is read from disk at run time.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/assets/asset_table.hpp"
#include "apps/desktop/assets/permission_authority.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop {

inline constexpr std::string_view kProductName = "Ostrel";
inline constexpr std::string_view kVersion = "0.1.1";
inline constexpr std::string_view kIdentifier = "com.ostrel.desktop";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kConversionPdfPage = "/conversion-pdf.html";
inline constexpr std::string_view kVisualVerifierPage = "/tabra-verifier.html";

// One line, directives separated by "; " (248 bytes).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' ipc: http://ipc.localhost; img-src 'self' data: blob:; "
    "media-src 'self' ostrel-media: http://ostrel-media.localhost; frame-src 'none'; "
    "font-src 'self' data:";

// Stack of the thread that builds the context.
inline constexpr std::size_t kContextThreadStackSize = 8 * 1024 * 1024;
inline constexpr int kContextFailureExitStatus = 101;

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, row-major
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class WindowTheme { FollowSystem, Light, Dark };
enum class IpcPattern { Direct, Isolation };

struct WindowConfig {
  std::string label;
  std::string url;  // page of the asset table
  std::string title;
  double width = 0;
  double height = 0;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<LogicalPosition> position;
  bool center = false;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  std::optional<LogicalPosition> window_buttons_position;
  bool file_drop_enabled = true;
  WindowTheme theme = WindowTheme::FollowSystem;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool always_on_top = false;
};

struct SecurityConfig {
  std::string csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  // The server adds nonces and hashes to the policy of each page.
  bool csp_modification_allowed = true;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  IpcPattern pattern = IpcPattern::Direct;
  std::vector<std::string> capabilities;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Configuration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool tray_icon = false;
  bool macos_private_api = false;
  bool global_api_object = false;
  std::string frontend_dist;
  std::string dev_url;  // development builds only
  std::vector<std::string> bundle_icons;
  std::vector<std::pair<std::string, std::string>> plugins;  // empty
};

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string package_name;
  std::string authors;
  std::string description;
};

struct ApplicationContext {
  Configuration config;
  AssetTable assets;
  RgbaImage default_window_icon;
  std::optional<RgbaImage> app_icon;
  std::optional<RgbaImage> tray_icon;
  PackageInfo package;
  IpcPattern pattern = IpcPattern::Direct;
  PermissionAuthority permissions;
  std::vector<std::string> plugin_global_api_scripts;
};

// Builds the context on a thread of its own with an 8 MiB stack while the
// caller waits. If the thread cannot be started the process stops with
// "unable to create thread with 8MiB stack" and the system error; if building
// fails, one line goes to standard error and the process exits with 101.
ApplicationContext configured_context();
// The same over a given table and icon.
ApplicationContext configured_context(AssetTable assets, RgbaImage default_icon);

// The building itself, on the calling thread; `configured_context` runs it on
// the large-stack thread.
core::Result<ApplicationContext> build_context(AssetTable assets, RgbaImage default_icon);

// The default window icon embedded with the asset table (generated).
RgbaImage embedded_default_window_icon();

}  // namespace ostrel::desktop
