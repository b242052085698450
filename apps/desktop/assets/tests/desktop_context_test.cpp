/*
 * Pins down the desktop program's built-in setup: its configuration, window icon, embedded UI
 * pages, command permissions and content types. The expectations are literal values, so a change
 * to the configuration must be made here as well. Further tests pass a pixel buffer of the wrong
 * length to see that building the context fails, first as an empty result and then as a process
 * exit. The permission and content type tests are tables of cases run through one call each.
 */
#include "apps/desktop/assets/desktop_context.hpp"

#include <gtest/gtest.h>

#include "apps/desktop/assets/asset_mime.hpp"

namespace ostrel::desktop {
namespace {

TEST(DesktopContext, ConfiguredValues) {
  ApplicationContext context = configured_context();
  const Configuration& c = context.config;
  EXPECT_EQ(c.product_name, "Ostrel");
  EXPECT_EQ(c.version, "0.1.1");
  EXPECT_EQ(c.identifier, "com.ostrel.desktop");
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"../public/brand/app-icon.png",
                                                      "../public/brand/app-icon.icns",
                                                      "../public/brand/app-icon.ico"}));
  EXPECT_FALSE(c.tray_icon);
  EXPECT_FALSE(c.macos_private_api);
  EXPECT_FALSE(c.global_api_object);
  EXPECT_TRUE(c.plugins.empty());

  // An ASSERT, because windows[0] is read next and must exist.
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Ostrel");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  // No size limits and no fixed position are set, which goes with center being true below.
  EXPECT_FALSE(w.min_width || w.min_height || w.max_width || w.max_height || w.position);
  EXPECT_TRUE(w.center);
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::Overlay);
  EXPECT_TRUE(w.hidden_title);
  // The coordinates below are read through this value, so the test stops if it is unset.
  ASSERT_TRUE(w.window_buttons_position);
  EXPECT_EQ(w.window_buttons_position->x, 14);
  EXPECT_EQ(w.window_buttons_position->y, 19);
  EXPECT_TRUE(w.file_drop_enabled);
  EXPECT_EQ(w.theme, WindowTheme::FollowSystem);
  EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.focus);
  EXPECT_FALSE(w.fullscreen || w.always_on_top);

  const SecurityConfig& s = c.security;
  EXPECT_EQ(s.csp, kContentSecurityPolicy);
  EXPECT_FALSE(s.dev_csp);
  EXPECT_FALSE(s.freeze_prototype);
  EXPECT_TRUE(s.csp_modification_allowed);
  EXPECT_FALSE(s.asset_protocol_enabled);
  EXPECT_TRUE(s.asset_protocol_scope.empty());
  EXPECT_EQ(s.pattern, IpcPattern::Direct);
  EXPECT_TRUE(s.capabilities.empty());
  EXPECT_TRUE(s.headers.empty());

  EXPECT_EQ(context.package.name, "Ostrel");
  // The same version as the string "0.1.1" in the configuration, held here as three numbers, so
  // both have to change together.
  EXPECT_EQ(context.package.version, (SemanticVersion{0, 1, 1}));
  EXPECT_EQ(context.package.package_name, "ostrel-desktop");
  EXPECT_TRUE(context.package.authors.empty() && context.package.description.empty());
  EXPECT_EQ(context.pattern, IpcPattern::Direct);
  EXPECT_FALSE(context.app_icon || context.tray_icon);
  EXPECT_TRUE(context.plugin_global_api_scripts.empty());
}

TEST(DesktopContext, DefaultIconIsRawRgbaWithTransparentCorners) {
  RgbaImage icon = configured_context().default_window_icon;
  ASSERT_EQ(icon.width, 1024u);
  ASSERT_EQ(icon.height, 1024u);
  // 1024 x 1024 pixels of 4 bytes each. These three checks are ASSERTs because the lambda below
  // indexes the buffer without a bounds check.
  ASSERT_EQ(icon.rgba.size(), 4'194'304u);
  // Pixels are stored row by row with alpha as the fourth byte. The corner (1023, 1023) reads byte
  // 4,194,303, the last one in the buffer.
  auto alpha = [&](std::size_t x, std::size_t y) { return icon.rgba[(y * 1024 + x) * 4 + 3]; };
  for (auto [x, y] : {std::pair{0, 0}, {1023, 0}, {0, 1023}, {1023, 1023}}) {
    EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
  }
  EXPECT_EQ(alpha(512, 512), 255);
}

TEST(DesktopContext, EmbeddedUiHasTheEntryAndHiddenWindowPages) {
  AssetTable table = configured_context().assets;
  for (std::string_view page :
       {std::string_view("/index.html"), kConversionPdfPage, kVisualVerifierPage}) {
    EXPECT_TRUE(table.get(page)) << page;
  }
  // The index page has one inline script, while the two hidden window pages have none and so
  // depend on script files alone.
  EXPECT_EQ(table.inline_hashes("/index.html").size(), 1u);
  EXPECT_TRUE(table.inline_hashes(kConversionPdfPage).empty());
  EXPECT_TRUE(table.inline_hashes(kVisualVerifierPage).empty());
  std::size_t scripts = 0;
  for (const auto& entry : table.entries()) {
    // The type stored in the table must equal what the lookup function answers now, so a table
    // built with other rules fails here.
    EXPECT_EQ(entry.mime_type, mime_type_for_path(entry.path));
    if (entry.mime_type == "text/javascript") ++scripts;
  }
  // Every entry typed as JavaScript accounts for one hash, so a script missing from the hash list
  // shows up as a count that is too low.
  EXPECT_EQ(table.script_hashes().size(), scripts);
}

TEST(DesktopContext, BuildRefusesAnIconOfTheWrongSize) {
  // A 2 x 2 RGBA image needs 16 bytes, so this buffer is one byte short.
  std::vector<std::uint8_t> pixels(15);
  auto context = build_context(embedded_asset_table(), RgbaImage{2, 2, pixels});
  EXPECT_FALSE(context);
}

TEST(DesktopContextDeathTest, FailedBuildExitsWith101) {
  std::vector<std::uint8_t> pixels(15);
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run. The
  // pattern is anchored at both ends, so nothing else may be printed to standard error.
  EXPECT_EXIT(configured_context(embedded_asset_table(), RgbaImage{2, 2, pixels}),
              ::testing::ExitedWithCode(kContextFailureExitStatus),
              "^the generated application context failed during creation\n$");
}

// Each case names a window label, whether its content is local, a plugin and a command. Commands
// are refused unless granted: "dialog" allows "open" but not "save", and an unknown plugin answers
// false instead of failing.
TEST(PermissionAuthority, MainWindowGrant) {
  PermissionAuthority authority = configured_permission_authority();
  struct Case {
    std::string_view label;
    // False stands for remote content, which gets nothing even inside the "main" window.
    bool local;
    std::string_view plugin, command;
    bool allowed;
  } cases[] = {
      {"main", true, "core:window", "start_dragging", true},
      {"main", true, "core:window", "toggle_maximize", true},
      {"main", true, "core:window", "inner_size", true},
      {"main", true, "core:webview", "webview_size", true},
      {"main", true, "core:event", "listen", true},
      {"main", true, "core:path", "join", true},
      {"main", true, "core:app", "version", true},
      {"main", true, "dialog", "open", true},
      {"main", true, "clipboard-manager", "write_text", true},
      {"main", true, "dialog", "save", false},
      {"main", true, "dialog", "message", false},
      {"main", true, "clipboard-manager", "read_text", false},
      {"main", true, "opener", "open_url", false},
      {"main", true, "opener", "open_path", false},
      {"main", true, "core:window", "close", false},
      {"main", true, "core:webview", "create_webview", false},
      {"main", true, "core:app", "app_hide", false},
      {"main", true, "no-such-plugin", "open", false},
      // Remote content in "main" and every other window get nothing.
      {"main", false, "dialog", "open", false},
      {"main", false, "core:event", "listen", false},
      {"conversion-pdf", true, "core:event", "listen", false},
      {"tabra-verifier", true, "core:window", "start_dragging", false},
      {"tabra-verifier", true, "dialog", "open", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authority.allows(c.label, c.local, c.plugin, c.command), c.allowed)
        << c.label << " " << c.plugin << "|" << c.command;
  }
}

// A permission name expands to the commands it allows: "allow-start-dragging" gives
// "start_dragging", and the "default" set of "core:event" gives four. Unknown permissions and
// unknown plugins both give an empty list, not an error.
TEST(PermissionAuthority, ResolvesPermissionNames) {
  PermissionAuthority authority = configured_permission_authority();
  EXPECT_EQ(authority.resolve("core:window", "allow-start-dragging"),
            (std::vector<std::string_view>{"start_dragging"}));
  EXPECT_EQ(authority.resolve("core:event", "default").size(), 4u);
  EXPECT_TRUE(authority.resolve("dialog", "allow-nothing").empty());
  EXPECT_TRUE(authority.resolve("nope", "default").empty());
}

// The type comes from the extension of the last path segment, ignoring case. "/dir.js/file" has
// its dot in a directory name and "/trailing." has nothing after the dot, so both get the general
// binary type.
TEST(AssetMime, PerExtension) {
  struct Case {
    std::string_view path, type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/a/b.js", "text/javascript"},
      {"/pdf.worker.mjs", "text/javascript"},
      {"/x.CSS", "text/css"},
      {"/a.json", "application/json"},
      {"/i.svg", "image/svg+xml"},
      {"/i.png", "image/png"},
      {"/i.jpg", "image/jpeg"},
      {"/i.jpeg", "image/jpeg"},
      {"/i.ico", "image/vnd.microsoft.icon"},
      {"/i.icns", "image/icns"},
      {"/f.ttf", "font/ttf"},
      {"/f.woff", "font/woff"},
      {"/f.woff2", "font/woff2"},
      {"/f.pfb", "application/x-font-type1"},
      {"/c/Adobe-GB1-0.bcmap", "application/octet-stream"},
      {"/LICENSE", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
      {"/trailing.", "application/octet-stream"},
      {"/m.wasm", "application/wasm"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for_path(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace ostrel::desktop
