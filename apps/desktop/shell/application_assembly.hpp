#pragma once
// The application assembly shared by both backends: every area of the
// program installs its state, hooks, command rows and start-up steps into
// one AppSpec, in a fixed order.
#include <memory>
#include <string_view>

#include "apps/desktop/shell/installation.hpp"
#include "platform/core/result.hpp"
#include "platform/webview/app_spec.hpp"
#include "platform/webview/command_table.hpp"
#include "platform/webview/executor.hpp"

namespace ostrel::desktop {

inline constexpr std::string_view kMainWindow = "main";

// The assembled application and what keeps it running.
struct Assembly {
  webview::AppSpec spec;
  std::shared_ptr<const webview::CommandTable> table;
  std::shared_ptr<webview::Executor> pool;  // async command bodies and blocking work
};

core::Result<Assembly> assemble_application(const AssemblyOptions& options);

// Shows, unminimizes and focuses "main"; each request's failure is ignored.
void focus_main_window(const webview::AppHandle& app);

}  // namespace ostrel::desktop
