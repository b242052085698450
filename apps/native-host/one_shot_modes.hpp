#pragma once
// The one-shot modes other than the credential pipe (user MCP runner,
// connector runner).
namespace ostrel::native_host {

bool serve_user_mcp_stdio(int input_fd, int output_fd);
bool serve_connector_sdk_stdio(int input_fd, int output_fd);

}  // namespace ostrel::native_host
