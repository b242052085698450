#pragma once
// The delivery commands: "conversion_export" (a converted document saved
// where the user chooses) and "craft_save_delivery" (a craft bundle saved
// into the craft library vault).
#include "platform/core/result.hpp"

namespace ostrel::webview {
class CommandTable;
}

namespace ostrel::desktop::tasks {

core::Status<> register_delivery_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop::tasks
