/*
 * Decides which framework commands a page may call, from tables compiled into the program.
 * Constant arrays list the commands and default set of each plug-in, and a manifest table ties
 * them to plug-in names. At construction of the configured authority, permission strings are
 * resolved through those manifests into plain (plugin, command) pairs stored in one capability.
 * Later checks read only those pairs and never go back to the manifests. Manifests and resolved
 * names are views into the constant arrays, so they stay valid for the life of the program.
 */
#include "apps/desktop/assets/permission_authority.hpp"

#include <algorithm>
#include <array>

namespace ostrel::desktop {
namespace {

using Names = std::span<const std::string_view>;

// The size of each array must match its list. Too small a number does not compile, but too large a
// number does, and it fills the tail with empty names that would then count as commands.
constexpr std::array<std::string_view, 7> kAppCommands{
    "version",      "name", "identifier", "app_show", "app_hide", "default_window_icon",
    "set_app_theme"};
// A subset of the commands above: app_show, app_hide and set_app_theme are left out, so a page
// needs an explicit "allow-" permission for them.
constexpr std::array<std::string_view, 4> kAppDefault{"version", "name", "identifier",
                                                      "default_window_icon"};

constexpr std::array<std::string_view, 4> kEventCommands{"emit", "emit_to", "listen", "unlisten"};

constexpr std::array<std::string_view, 5> kImageCommands{"new", "from_bytes", "from_path", "rgba",
                                                         "size"};

constexpr std::array<std::string_view, 18> kMenuCommands{"new",
                                                         "append",
                                                         "prepend",
                                                         "insert",
                                                         "remove",
                                                         "remove_at",
                                                         "items",
                                                         "get",
                                                         "popup",
                                                         "set_as_app_menu",
                                                         "set_as_window_menu",
                                                         "text",
                                                         "set_text",
                                                         "is_enabled",
                                                         "set_enabled",
                                                         "set_accelerator",
                                                         "is_checked",
                                                         "set_checked"};

constexpr std::array<std::string_view, 8> kPathCommands{
    "resolve_directory", "resolve", "normalize", "join",
    "dirname",           "extname", "basename",  "is_absolute"};

// Closing is the one command here, and it is part of the default set as well.
constexpr std::array<std::string_view, 1> kResourcesCommands{"close"};

constexpr std::array<std::string_view, 8> kTrayCommands{"new",       "get_by_id",  "remove_by_id",
                                                        "set_icon",  "set_menu",   "set_tooltip",
                                                        "set_title", "set_visible"};

constexpr std::array<std::string_view, 10> kWebviewCommands{
    "get_all_webviews",     "webview_position",
    "webview_size",         "create_webview",
    "webview_close",        "set_webview_size",
    "set_webview_position", "set_webview_focus",
    "set_webview_zoom",     "print"};
// Only the three reading commands. Creating, closing, moving, resizing, focusing, zooming and
// printing webviews stay outside the default.
constexpr std::array<std::string_view, 3> kWebviewDefault{"get_all_webviews", "webview_position",
                                                          "webview_size"};

// Names use underscores, as in the pairs that a check compares. Permission strings use hyphens
// instead, so "start_dragging" here is granted by "allow-start-dragging".
constexpr std::array<std::string_view, 37> kWindowCommands{"get_all_windows",
                                                           "scale_factor",
                                                           "inner_position",
                                                           "outer_position",
                                                           "inner_size",
                                                           "outer_size",
                                                           "is_fullscreen",
                                                           "is_minimized",
                                                           "is_maximized",
                                                           "is_focused",
                                                           "is_decorated",
                                                           "is_resizable",
                                                           "is_visible",
                                                           "title",
                                                           "current_monitor",
                                                           "primary_monitor",
                                                           "available_monitors",
                                                           "theme",
                                                           "create",
                                                           "close",
                                                           "destroy",
                                                           "show",
                                                           "hide",
                                                           "minimize",
                                                           "unminimize",
                                                           "maximize",
                                                           "unmaximize",
                                                           "toggle_maximize",
                                                           "start_dragging",
                                                           "set_title",
                                                           "set_size",
                                                           "set_position",
                                                           "set_focus",
                                                           "set_fullscreen",
                                                           "set_always_on_top",
                                                           "set_decorations",
                                                           "set_icon"};
// The 18 commands that query state. Those that change a window, from "create" to "set_icon", are
// not included, which is why dragging and maximizing are granted by name in the main permissions.
constexpr std::array<std::string_view, 18> kWindowDefault{
    "get_all_windows", "scale_factor",       "inner_position", "outer_position", "inner_size",
    "outer_size",      "is_fullscreen",      "is_minimized",   "is_maximized",   "is_focused",
    "is_decorated",    "is_resizable",       "is_visible",     "title",          "current_monitor",
    "primary_monitor", "available_monitors", "theme"};

constexpr std::array<std::string_view, 5> kDialogCommands{"open", "save", "message", "ask",
                                                          "confirm"};

constexpr std::array<std::string_view, 6> kClipboardCommands{
    "read_text", "write_text", "read_image", "write_image", "write_html", "clear"};

constexpr std::array<std::string_view, 3> kOpenerCommands{"open_url", "open_path",
                                                          "reveal_item_in_dir"};

// Plug-in names must be unique as far as resolving goes, because a default or matching command is
// taken from the first entry found. The last three have an empty default set, so asking for their
// default grants nothing. The "core:" prefix also matters: it selects the nine entries that
// "core:default" expands to.
constexpr std::array<PermissionManifest, 12> kManifests{{
    {"core:app", kAppCommands, kAppDefault},
    {"core:event", kEventCommands, kEventCommands},
    {"core:image", kImageCommands, kImageCommands},
    {"core:menu", kMenuCommands, kMenuCommands},
    {"core:path", kPathCommands, kPathCommands},
    {"core:resources", kResourcesCommands, kResourcesCommands},
    {"core:tray", kTrayCommands, kTrayCommands},
    {"core:webview", kWebviewCommands, kWebviewDefault},
    {"core:window", kWindowCommands, kWindowDefault},
    {"dialog", kDialogCommands, {}},
    {"clipboard-manager", kClipboardCommands, {}},
    {"opener", kOpenerCommands, {}},
}};

// "core:default" stands for the default set of every core manifest.
constexpr std::string_view kCoreDefault = "core:default";

// Each entry is "<plugin>:<permission>", and the plug-in part may itself contain a colon. Adding
// an entry widens what the main window may call. The opener plug-in has no entry, so none of its
// commands are granted.
constexpr std::array<std::string_view, 5> kMainPermissions{
    "core:default",      "core:window:allow-start-dragging",   "core:window:allow-toggle-maximize",
    "dialog:allow-open", "clipboard-manager:allow-write-text",
};

// Turns a command name into the spelling used in permissions, for example "set_always_on_top" into
// "set-always-on-top". It works on a copy because the source is a view of constant data.
std::string hyphenated(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

}  // namespace

// The manifests are held as a span, so the array behind them must outlive this object. The grants
// are taken over by value.
PermissionAuthority::PermissionAuthority(std::span<const PermissionManifest> manifests,
                                         std::vector<Capability> grants)
    : manifests_(manifests), grants_(std::move(grants)) {}

// The returned views point into the manifest arrays, not into the arguments, so they may outlive
// the strings passed in.
std::vector<std::string_view> PermissionAuthority::resolve(std::string_view plugin,
                                                           std::string_view permission) const {
  for (const auto& manifest : manifests_) {
    if (manifest.plugin != plugin) continue;
    // An empty default set gives an empty result, the same as an unknown permission, so a caller
    // cannot tell the two apart.
    if (permission == "default") return {manifest.default_set.begin(), manifest.default_set.end()};
    for (auto command : manifest.commands) {
      // The command is hyphenated for the comparison but returned in its underscore form, which is
      // what the grants store. A "deny-" permission matches nothing here and ends in the empty
      // result.
      if (permission == "allow-" + hyphenated(command)) return {command};
    }
  }
  return {};
}

// Every grant is tried until one matches, so grants add up and their order does not matter. Label,
// plug-in and command must match exactly, and with no match the answer is no.
bool PermissionAuthority::allows(std::string_view window_label, bool from_local_origin,
                                 std::string_view plugin, std::string_view command) const {
  for (const auto& grant : grants_) {
    // A grant limited to local content is skipped for other origins, but a later grant without
    // that limit could still allow the command.
    if (grant.local_origin_only && !from_local_origin) continue;
    if (std::find(grant.windows.begin(), grant.windows.end(), window_label) ==
        grant.windows.end()) {
      continue;
    }
    for (const auto& [p, c] : grant.allowed) {
      if (p == plugin && c == command) return true;
    }
  }
  return false;
}

PermissionAuthority configured_permission_authority() {
  // This instance has no grants and serves only to resolve permissions while the real capability
  // is being filled.
  PermissionAuthority resolver(kManifests, {});
  Capability main{"main-capability", {"main"}, true, {}};
  // An unknown plug-in or misspelled permission resolves to nothing and is passed over without an
  // error, so check new entries in the list against the manifests. Names are copied into owned
  // strings because the capability stores strings.
  auto add = [&](std::string_view plugin, std::string_view permission) {
    for (auto command : resolver.resolve(plugin, permission)) {
      main.allowed.emplace_back(std::string(plugin), std::string(command));
    }
  };
  for (std::string_view permission : kMainPermissions) {
    // Must be handled before the split below: cut at its colon, "core:default" would give the
    // plug-in "core", which no manifest has, and nothing would be granted.
    if (permission == kCoreDefault) {
      for (const auto& manifest : kManifests) {
        if (manifest.plugin.starts_with("core:")) add(manifest.plugin, "default");
      }
      continue;
    }
    // The last colon is the separator. "core:window:allow-toggle-maximize" becomes "core:window"
    // and "allow-toggle-maximize", where cutting at the first colon would leave "core" as the
    // plug-in.
    std::size_t colon = permission.rfind(':');
    add(permission.substr(0, colon), permission.substr(colon + 1));
  }
  // The capability now holds 73 pairs: 69 from the core defaults and four granted by name.
  return PermissionAuthority(kManifests, {std::move(main)});
}

}  // namespace ostrel::desktop
