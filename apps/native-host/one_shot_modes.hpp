#pragma once
// The one-shot modes other than the credential pipe. Their serving modules
// (user MCP runner, connector runner) are linked in here when they exist.
namespace ostrel::native_host {

bool serve_user_mcp_stdio(int input_fd, int output_fd);
bool serve_connector_sdk_stdio(int input_fd, int output_fd);

}  // namespace ostrel::native_host
