#pragma once
// What the runners' children keep of the desktop's environment besides
// PATH: the session bus and runtime directory through which the native host
// reaches the Secret Service for a credential reference.
#include <vector>

#include "platform/core/child_process.hpp"

namespace ostrel::desktop::agent {

std::vector<core::EnvironmentVariable> runner_kept_environment();

}  // namespace ostrel::desktop::agent
