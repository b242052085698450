#pragma once
// Conversion export: the agent host converts a document the UI describes
// into another format, the user picks a new file for it in a save dialog,
// and the bytes are written there only while the extension runtime's
// conversion authorization is still the one that allowed the request and a
// task permit for it is held. An existing file is never replaced.
//
// Runs on the caller's thread (a blocking-pool task); the dialog waits for
// the user as long as it takes.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"
#include "platform/webview/services.hpp"

namespace ostrel::desktop::tasks {

inline constexpr std::size_t kConversionSourceLimit = 25'165'824;
inline constexpr std::size_t kConversionOutputLimit = 16'777'216;
inline constexpr std::size_t kConversionNameLimit = 512;

struct ConversionPorts {
  // "{hostEpoch}:{generation}:{fenceToken}" of the runtime's conversion capability.
  std::function<core::Result<std::string>()> authorize;
  std::function<core::Result<core::Json>(const std::string& method, const core::Json& input)>
      exchange;
  std::function<core::Result<webview::DialogChoice>(const webview::FileDialogOptions&)> save_dialog;
  std::function<core::Result<std::string>(const std::string& fence)> acquire_permit;
  std::function<core::Status<>(const std::string& permit_id)> release_permit;
  std::function<core::Status<>(const std::string& path, const std::vector<std::uint8_t>& bytes)>
      write;
};

// The wrapper's check: "main" caller, a known target, a source of at most
// 24 MiB of compact JSON; "CONVERSION_SOURCE_INVALID" otherwise.
core::Status<> check_conversion_request(const std::string& window, const core::Json& source,
                                        const std::string& target);

// {bytes, path, status "saved", warnings} or {status "cancelled", warnings []}.
core::Result<core::Json> conversion_export(const ConversionPorts& ports, const core::Json& source,
                                           const std::string& target);

}  // namespace ostrel::desktop::tasks
