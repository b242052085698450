#pragma once
// "--connector-sdk-stdio": one operation of the desktop's connector, run by
// a fresh Node worker from the bundle beside the executable. The runner
// checks the request and the bundle, reads the connector's secret, and
// passes the secret to the worker on its standard input only; the worker's
// result is relayed when it reports success in exactly the agreed form.
#include <chrono>
#include <optional>
#include <string>

#include "platform/credentials/keychain.hpp"

namespace ostrel::native_host::connector_sdk {

inline constexpr std::size_t kRequestLimit = 18874368;  // 18 MiB
inline constexpr std::size_t kOutputLimit = 131072;
inline constexpr std::string_view kWorkerScript = "edgeone-sdk-worker.mjs";
// The worker's service endpoints, checked with the bundle: they receive the
// secret. Its optional "caFile" names a file beside it, checked likewise.
inline constexpr std::string_view kEndpointFile = "edgeone-endpoints.json";
inline constexpr std::size_t kEndpointFileLimit = 65536;

struct Options {
  credentials::Keychain keychain;
  std::optional<std::string> bundle;  // the executable's directory when unset
  std::chrono::milliseconds time_limit{90'000};
};

bool serve(int input_fd, int output_fd, const Options& options);
bool serve(int input_fd, int output_fd);

}  // namespace ostrel::native_host::connector_sdk
