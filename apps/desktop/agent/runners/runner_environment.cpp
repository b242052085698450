/*
 * Copies two named variables from the process environment; an unset one is left out, while an
 * empty one is kept.
 */
#include "apps/desktop/agent/runners/runner_environment.hpp"

#include <cstdlib>

namespace ostrel::desktop::agent {

std::vector<core::EnvironmentVariable> runner_kept_environment() {
  std::vector<core::EnvironmentVariable> kept;
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
    if (const char* value = std::getenv(name)) kept.push_back({name, value});
  return kept;
}

}  // namespace ostrel::desktop::agent
