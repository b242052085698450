#pragma once
// The delivery commands: "conversion_export" (a converted document saved
// where the user chooses) and "craft_save_delivery" (a craft bundle saved
// into the craft library vault).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "platform/core/result.hpp"

namespace ostrel::webview {
class CommandTable;
}

namespace ostrel::desktop::tasks {

// The exclusive writer of converted documents: never replaces a file and
// follows no link on the way; its failure is the code the command answers.
// The document output area owns it and app/ hands it over.
using ConversionWriter = std::function<core::Status<>(const std::filesystem::path& target,
                                                      std::span<const std::uint8_t> bytes)>;

core::Status<> register_delivery_commands(webview::CommandTable& table, ConversionWriter write);

}  // namespace ostrel::desktop::tasks
