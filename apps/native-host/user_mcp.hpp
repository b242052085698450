#pragma once
// "--user-mcp-stdio": one operation ("call" or "probe") on a user's MCP
// server. The runner checks the request and its own bundle, builds the
// sandboxed launch (user_mcp_launch.hpp), reads the server's secret, and
// hands all of it to a fresh Node worker that starts the server and speaks
// MCP with it. Secrets travel only on the worker's standard input; results
// are scrubbed of every secret the run held; a server whose auth is "none"
// is never handed one. An OAuth server's state comes back from the worker
// and replaces the one under its handle; an empty state deletes the item.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/json.hpp"
#include "platform/credentials/keychain.hpp"

namespace ostrel::native_host::user_mcp {

using core::Json;

inline constexpr std::size_t kIoLimit = 524288;

struct Options {
  credentials::Keychain keychain;
  std::optional<std::string> bundle;  // the executable's directory when unset
  std::chrono::milliseconds time_limit{60'000};
  std::chrono::milliseconds interactive_time_limit{155'000};
};

// Reads the request to the end of `input_fd`, writes one answer line.
// False only when the answer could not be written.
bool serve(int input_fd, int output_fd, const Options& options);
bool serve(int input_fd, int output_fd);

// Every occurrence of the secret in strings and member names becomes
// "[redacted]".
Json redact(const Json& value, std::string_view secret);
// The tokens and client secret of each OAuth state, longest first, replaced
// in strings and member names.
Json redact_oauth_result(const Json& value, const std::vector<Json>& states);

}  // namespace ostrel::native_host::user_mcp
