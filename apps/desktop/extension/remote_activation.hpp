#pragma once
// Remote package install, rollback and cancel: the four commands of the UI
// (all for the "main" webview only), the process-wide lock that lets one
// install or rollback run at a time, and activate_download, which brings a
// manager result into service through the extension runtime and the agent
// host, runs the commit verb, re-resolves and replaces the application's
// InstalledRemote.
//   vesko_remote_offers   ()                          -> the manager's offers
//   vesko_remote_install  (packageId, version, mirror) -> activation result
//   vesko_remote_rollback (packageId)                 -> activation result
//   vesko_remote_cancel   ()                          -> null (synchronous)
// Also installs the start-up step that resolves the installed packages,
// which must run before the reader store opens.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/extension/remote_distribution.hpp"
#include "apps/desktop/shell/installation.hpp"

namespace ostrel::desktop::extension {

// The two hosts as an activation sees them. An empty runtime or agent part
// means that bridge is not managed.
struct ActivationPorts {
  std::function<core::Status<RemoteError>(const std::string& package_id,
                                          const std::string& operation_id,
                                          const std::vector<std::string>& source_roots)>
      runtime_prepare;
  std::function<core::Status<RemoteError>(const std::string& package_id)> runtime_drain;
  std::function<RemoteResult<std::string>(const std::string& package_id,
                                          const std::string& operation_id)>
      runtime_admit;
  std::function<core::Status<RemoteError>(
      const std::string& package_id, const std::string& operation_id,
      const std::optional<std::string>& press_root, const std::optional<std::string>& press_digest,
      const std::optional<std::string>& craft_root)>
      agent_prepare;
  std::function<core::Status<RemoteError>(const std::string& package_id,
                                          const std::string& operation_id)>
      agent_bind;
};

RemoteResult<core::OrderedJson> activate_download(const RemoteContext& context,
                                                  const ActivationPorts& ports,
                                                  const std::string& package_id,
                                                  const core::Json& result,
                                                  std::optional<std::string_view> commit_verb);

RemoteResult<core::OrderedJson> remote_install(const RemoteContext& context,
                                               const ActivationPorts& ports,
                                               const std::string& package_id,
                                               const std::string& version,
                                               const std::string& mirror);
RemoteResult<core::OrderedJson> remote_rollback(const RemoteContext& context,
                                                const ActivationPorts& ports,
                                                const std::string& package_id);

// The commands, and the start-up resolve as the area's first step.
core::Status<> install_remote_distribution(Installation& installation);

}  // namespace ostrel::desktop::extension
