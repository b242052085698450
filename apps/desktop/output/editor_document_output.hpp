#pragma once
// The document editor's output to the system: rich text to the clipboard,
// the main window's page to the print dialog, and exported bytes to a file
// the user picks (replaced atomically through a temporary file beside it).
// Beside them, write_conversion_export: the exclusive writer of converted
// documents, which never replaces a file and follows no link on the way.
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop::output {

inline constexpr std::size_t kCopyLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kPrintTitleLimit = 512;
inline constexpr std::size_t kPrintHtmlLimit = 128 * 1024 * 1024;
inline constexpr std::size_t kExportLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kExportNameLimit = 512;

enum class EditorOutputFormat { markdown, html, word, pdf, text, png, zip, json };
std::optional<EditorOutputFormat> editor_output_format(std::string_view name);

struct PrintWaits {
  std::chrono::milliseconds poll{150};
  std::chrono::milliseconds appear{20'000};  // the dialog must show within this
};

// Error codes as the commands answer them.
core::Status<> validate_payload(std::string_view name, std::size_t byte_count);
core::Status<> validate_print_document(std::string_view title, std::size_t html_length);
core::Status<> write_export(const std::filesystem::path& target,
                            std::span<const std::uint8_t> bytes);
core::Status<> write_conversion_export(const std::filesystem::path& target,
                                       std::span<const std::uint8_t> bytes);

core::Status<> register_editor_output_commands(webview::CommandTable& table, PrintWaits waits = {});

}  // namespace ostrel::desktop::output
