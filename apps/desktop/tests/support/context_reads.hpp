#pragma once
// An agent host's reads of a published context source, answered as the
// program answers them: through the agent's owner path, over the sources a
// test hands it by their ports. The tests of a source's owner ask here what
// the host gets back, and whether the source still stands.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "apps/desktop/agent/services/context_owner.hpp"
#include "apps/desktop/ports/context_sources.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop::testing {

struct ContextReads {
  // The current activation of a surface.
  std::function<core::Result<std::string>(std::string_view surface)> activation;
  // The "worktable" surface's tables and records.
  std::shared_ptr<DatasetContext> datasets;

  // One owner request of the host generation `generation`: `operation` on
  // `publication`, with the request's `object`.
  core::Result<core::Json> ask(const std::string& operation, const core::Json& publication,
                               core::Json object, const std::string& generation) const {
    agent::ContextOwners owners;
    owners.activation = activation;
    owners.datasets = datasets;
    return agent::context_owner_request(owners,
                                        core::Json{{"requestId", "r"},
                                                   {"operation", operation},
                                                   {"publication", publication},
                                                   {"object", std::move(object)}},
                                        generation);
  }
};

}  // namespace ostrel::desktop::testing
