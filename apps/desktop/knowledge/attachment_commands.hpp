#pragma once
// The attachment commands of the vault bridge: "knowledge_vault_import_image_attachments",
// "knowledge_vault_read_image_attachment" (a document's images, Base64 both
// ways), "knowledge_read_preview_asset" (an HTML page's local assets),
// "knowledge_canvas_issue_reference" and "knowledge_canvas_resolve_reference".
#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::knowledge {

core::Status<> register_attachment_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop::knowledge
