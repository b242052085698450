#pragma once
// The verifier window in the program: the page's three commands, the guard
// that keeps verifier windows on their page, and the service that answers
// the agent host's visual requests with hidden windows of the application.
#include <memory>

#include "apps/desktop/shell/installation.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::tasks {

core::Status<> install_verifier(Installation& installation);

// Holds the application only while it opens or closes the window: a probe
// waits seconds for the page, and must not keep the program's state (and
// the open vaults it folds at the end) alive past the program's end.
core::Result<core::Json> serve_tabra_visual(std::weak_ptr<webview::Application> app,
                                            const core::Json& request);

}  // namespace ostrel::desktop::tasks
