#pragma once
// HTML-to-PDF conversion for the agent host: a render request registers the
// one conversion slot, opens a hidden private window on the embedded page
// "conversion-pdf.html" and waits at most 60 s. The page takes its job
// (conversion_pdf_take), lays the document out and calls
// conversion_pdf_ready, which prints the window to a PDF file in a private
// temporary directory and hands the file's bytes to the waiting request.
// One conversion at a time, process-wide; every way out of a render closes
// the window and frees the slot.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/json.hpp"
#include "platform/core/result.hpp"
#include "platform/webview/application.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::output {

inline constexpr std::string_view kConversionLabelPrefix = "conversion-pdf-";
inline constexpr std::string_view kConversionPage = "/conversion-pdf.html";
inline constexpr std::size_t kConversionBase64Limit = 11'184'814;
inline constexpr std::size_t kConversionSourceLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kConversionOutputLimit = 8 * 1024 * 1024;
inline constexpr int kConversionPageLimit = 101;

struct ConversionTimes {
  std::chrono::milliseconds request{60'000};
  std::chrono::milliseconds render{55'000};
};

// One host request ("render", "probe" or "cancel"); blocks a render for
// at most times.request. Errors are the bare codes the host receives.
core::Result<core::Json> conversion_pdf_request(const webview::AppHandle& app,
                                                const core::Json& input,
                                                const ConversionTimes& times = {});

// The conversion window's own navigations: its embedded page only.
bool conversion_navigation_allowed(std::string_view url);

// conversion_pdf_take and conversion_pdf_ready.
core::Status<> register_conversion_commands(webview::CommandTable& table,
                                            ConversionTimes times = {});

}  // namespace ostrel::desktop::output
