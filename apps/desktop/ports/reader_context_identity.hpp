#pragma once
// Whether a reader session still holds a reader document under the current
// activation: the one home of `context_identity` for the agent's context
// sources (ReaderAgentSources) and the document tasks' sources
// (ReaderTaskSources), which derive from it virtually so the reader
// implements the call once. Areas meet only through the ports of this
// folder, which include no area; app/ hands each area the other's
// implementation. The reader (ReaderBridge) implements this one.
//
// Failures are the reader's codes: "reader_activation_unavailable" or
// "reader_not_active" when no activation holds, "source_unavailable" when
// the session holds another document or none.
#include <string>

#include "platform/core/result.hpp"

namespace ostrel::desktop {

class ReaderContextIdentity {
 public:
  virtual ~ReaderContextIdentity() = default;
  virtual core::Status<> context_identity(const std::string& document_id,
                                          const std::string& session_id) = 0;
};

}  // namespace ostrel::desktop
