#pragma once
// Which commands of the webview framework itself (window, event, path, dialog,
// clipboard, opener…) a page may call. The program's own IPC commands are not
// filtered here; they check the calling window themselves.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::desktop {

// One framework plug-in's commands and the subset its default permission
// allows. Each command has an allowing ("allow-<command>") and a denying
// ("deny-<command>") permission; "default" names the default set.
struct PermissionManifest {
  std::string_view plugin;  // "core:window", "dialog", "clipboard-manager"…
  std::span<const std::string_view> commands;
  std::span<const std::string_view> default_set;
};

// The resolved grant: for the windows and origin it names, the framework
// commands it allows, as (plugin, command) pairs.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  bool local_origin_only = true;
  std::vector<std::pair<std::string, std::string>> allowed;
};

// Denials win over grants; nothing here is denied explicitly and no scope is set.
class PermissionAuthority {
 public:
  PermissionAuthority(std::span<const PermissionManifest> manifests,
                      std::vector<Capability> grants);

  // True when a grant holds `plugin`/`command` for the window `label` and the
  // page comes from the application's own origin.
  bool allows(std::string_view window_label, bool from_local_origin, std::string_view plugin,
              std::string_view command) const;

  std::span<const PermissionManifest> manifests() const { return manifests_; }
  const std::vector<Capability>& grants() const { return grants_; }
  // Resolves "allow-<command>" or "default" of a manifest into commands;
  // empty for an unknown plugin or permission.
  std::vector<std::string_view> resolve(std::string_view plugin, std::string_view permission) const;

 private:
  std::span<const PermissionManifest> manifests_;
  std::vector<Capability> grants_;
};

// The authority compiled into the program: one capability "main-capability"
// for the window "main" and local content only.
PermissionAuthority configured_permission_authority();

}  // namespace ostrel::desktop
