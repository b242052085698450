// This build has no user MCP or connector runner: these modes write no
// answer, which their callers read as a failed run.
#include "apps/native-host/one_shot_modes.hpp"

namespace ostrel::native_host {

bool serve_user_mcp_stdio(int, int) { return true; }
bool serve_connector_sdk_stdio(int, int) { return true; }

}  // namespace ostrel::native_host
