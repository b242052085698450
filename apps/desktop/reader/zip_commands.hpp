#pragma once
// The ZIP viewer's IPC commands, all asynchronous and all for the window
// labelled "main" only ("unauthorized" otherwise):
//   open_zip_view {bytes}                          -> {"sessionId", "entries"}
//   read_zip_entry {sessionId, path}               -> the entry's bytes (raw body)
//   export_zip_view {sessionId, path?, folderName} -> true, or false when the
//                                                     dialog was dismissed
//   cancel_zip_operations {sessionId, close}       -> null
// Failures are the archive reader's codes and the session table's.
#include <optional>
#include <string>

#include "platform/core/result.hpp"
#include "platform/webview/application.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop {

class ZipBridge;

inline constexpr std::string_view kZipSaveTitle = "保存包内文件";
inline constexpr std::string_view kZipFolderTitle = "选择解压位置（将新建文件夹）";

webview::CommandResult open_zip_view(const webview::WebviewInfo& caller,
                                     const std::shared_ptr<ZipBridge>& bridge,
                                     webview::Bytes bytes);
webview::CommandResult read_zip_entry(const webview::WebviewInfo& caller,
                                      const std::shared_ptr<ZipBridge>& bridge,
                                      const std::string& session_id, const std::string& path);
webview::CommandResult export_zip_view(const webview::WebviewInfo& caller,
                                       const webview::AppHandle& app,
                                       const std::shared_ptr<ZipBridge>& bridge,
                                       const std::string& session_id,
                                       const std::optional<std::string>& path,
                                       const std::string& folder_name);
webview::CommandResult cancel_zip_operations(const webview::WebviewInfo& caller,
                                             const std::shared_ptr<ZipBridge>& bridge,
                                             const std::string& session_id, bool close);

core::Status<> register_zip_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop
