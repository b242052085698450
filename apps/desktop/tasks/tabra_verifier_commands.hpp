#pragma once
// The verifier window in the program: the page's three commands, the guard
// that keeps verifier windows on their page, and the service that answers
// the agent host's visual requests with hidden windows of the application.
#include "apps/desktop/shell/installation.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::tasks {

core::Status<> install_verifier(Installation& installation);

core::Result<core::Json> serve_tabra_visual(const webview::AppHandle& app,
                                            const core::Json& request);

}  // namespace ostrel::desktop::tasks
