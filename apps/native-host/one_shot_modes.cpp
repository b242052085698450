/*
 * Forwards each mode's pair of descriptors to the serve function of its runner and returns that
 * function's bool unchanged.
 */
#include "apps/native-host/one_shot_modes.hpp"

#include "apps/native-host/connector_sdk.hpp"
#include "apps/native-host/user_mcp.hpp"

namespace ostrel::native_host {

bool serve_user_mcp_stdio(int input_fd, int output_fd) {
  return user_mcp::serve(input_fd, output_fd);
}
bool serve_connector_sdk_stdio(int input_fd, int output_fd) {
  return connector_sdk::serve(input_fd, output_fd);
}

}  // namespace ostrel::native_host
