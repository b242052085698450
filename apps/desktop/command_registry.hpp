#pragma once
// The desktop program's command table. Each subsystem contributes its rows
// from its own module through one registration call listed in
// command_registry.cpp; the table is frozen once built.
#include <memory>

#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"

namespace ostrel::desktop {

struct CommandRegistryOptions {
  // Adds the framework-level test rows of test_commands.hpp. Set only when
  // OSTREL_TEST_COMMANDS=1 is in the environment.
  bool test_commands = false;
};

core::Result<std::shared_ptr<const webview::CommandTable>> build_command_table(
    const CommandRegistryOptions& options);

}  // namespace ostrel::desktop
