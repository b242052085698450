#pragma once
// Framework-level commands for end-to-end tests of the command surface
// (decoding, sync and async replies, raw bytes, events). They are not part
// of the product's table: registered only when OSTREL_TEST_COMMANDS=1.
//   test_echo_sync   (sync)  "value": any JSON            -> value
//   test_echo_async  (async) "value": any JSON,
//                            "delayMs": optional u64       -> value, after the delay
//   test_emit_event  (sync)  "event": text, "payload": any JSON,
//                            "target": optional text       -> null; emits the event
//   test_raw_bytes   (async) "bytes": byte list            -> the bytes, raw
//   test_fail_with   (sync)  "failure": text               -> fails with that text
//   test_loopback_origin (sync)                            -> {"port", "answers": {status:
//                            count}} of the loopback origin; null without one
#include <cstdint>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop {

inline constexpr const char* kTestCommandsEnv = "OSTREL_TEST_COMMANDS";
// Upper bound of test_echo_async's delay, so a test cannot park the pool.
inline constexpr std::uint64_t kTestDelayLimitMs = 10'000;

core::Status<> register_test_commands(webview::CommandTable& table);

struct Installation;

// Registers the rows above when the assembly's options ask for them.
core::Status<> install_test_commands(Installation& installation);

}  // namespace ostrel::desktop
