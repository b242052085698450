#pragma once
// The application assembly shared by both backends: every area of the
// program installs its state, hooks, command rows and start-up steps into
// one AppSpec, in a fixed order. It is the composition root: the one place
// that knows every area, above all of them.
#include <memory>

#include "apps/desktop/shell/installation.hpp"
#include "apps/desktop/shell/main_window.hpp"
#include "platform/core/result.hpp"
#include "platform/webview/app_spec.hpp"
#include "platform/webview/command_table.hpp"
#include "platform/webview/executor.hpp"

namespace ostrel::desktop {

// The assembled application and what keeps it running.
struct Assembly {
  webview::AppSpec spec;
  std::shared_ptr<const webview::CommandTable> table;
  std::shared_ptr<webview::Executor> pool;  // async command bodies and blocking work
};

core::Result<Assembly> assemble_application(const AssemblyOptions& options);

}  // namespace ostrel::desktop
