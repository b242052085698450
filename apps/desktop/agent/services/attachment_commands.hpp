#pragma once
// The agent attachment commands: "select_agent_attachment",
// "upload_agent_attachment", "read_agent_attachment_chunk",
// "commit_agent_attachment", "agent_attachment_original" and
// "discard_agent_attachment", over the stage table of attachments.hpp.
#include <memory>

#include "apps/desktop/agent/bridge.hpp"
#include "apps/desktop/agent/services/attachments.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::agent {

inline constexpr std::string_view kPickAttachmentTitle = "添加上下文附件";
inline constexpr std::size_t kMaxSegments = 4096;
inline constexpr std::size_t kMaxSegmentsBytes = 1'048'576;

// The managed stage table.
struct AgentAttachments {
  explicit AgentAttachments(std::filesystem::path data_dir) : stages(std::move(data_dir)) {}
  attachments::Stages stages;
};

// Hands a complete stage to the host; a definite refusal clears its commit
// mark, an open outcome keeps it.
Result<Json> commit_attachment(Bridge& bridge, attachments::Stages& stages,
                               const std::string& conversation_id, const std::string& source_ref,
                               const Json& segments);

core::Status<> register_agent_attachment_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop::agent
