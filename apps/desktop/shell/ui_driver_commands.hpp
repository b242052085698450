#pragma once
// Commands through which a test drives the web UI from outside the program.
// Registered with the other test commands (OSTREL_TEST_COMMANDS=1) only.
// The test writes each step as "<dir>/step-<n>.json" (written to a temporary
// name and renamed), the UI's driver fetches it, acts on its DOM and answers
// with "<dir>/reply-<n>.json"; <dir> is OSTREL_TEST_UI_DRIVER_DIR.
//   test_ui_driver_next  (async) "step": u64 -> the step's JSON; {"pending":
//                                true} when none came in time (the UI asks
//                                again: a test may do slow work between
//                                steps); null once "<dir>/done" exists
//   test_ui_driver_reply (async) "step": u64, "result": any JSON -> null
#include <chrono>

#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop {

inline constexpr const char* kUiDriverDirEnv = "OSTREL_TEST_UI_DRIVER_DIR";
// How long one fetch waits for the test's next step before it answers
// "pending", so no call holds a worker for long.
inline constexpr std::chrono::seconds kUiDriverStepWait{60};

core::Status<> register_ui_driver_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop
