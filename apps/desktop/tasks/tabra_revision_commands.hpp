#pragma once
// The revision-persistence commands: "tabra_persist_revision" saves a
// reviewed revision once per operation id (in place into a generated copy,
// else as a derived copy) and answers a repeated call through the query;
// "tabra_query_revision_persistence" tells what became of an operation,
// settling an interrupted in-place write or derived copy on the way.
#include <cstdint>
#include <string>

#include "apps/desktop/tasks/tabra_save.hpp"

namespace ostrel::desktop::tasks {

Result<Json> tabra_query_revision_persistence(const SavePorts& ports, const std::string& window,
                                              const std::string& session_id,
                                              const std::string& job_id,
                                              const std::string& operation_id);

Result<Json> tabra_persist_revision(const SavePorts& ports, const std::string& window,
                                    const std::string& session_id, const std::string& job_id,
                                    std::uint64_t review_revision, const std::string& operation_id);

}  // namespace ostrel::desktop::tasks
