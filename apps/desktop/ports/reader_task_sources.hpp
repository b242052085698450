#pragma once
// The reader's sessions as document tasks check and deliver through them.
// Areas meet only through the ports of this folder, which include no area;
// app/ hands each area the other's implementation. The reader
// (ReaderBridge) implements this one and is managed under it.
//
// The session calls (snapshots, opening a vault document) come from
// ReaderSessions. `context_identity` is whether the session still holds the
// document under the current activation. Failures are the reader's codes.
// `output_ledger` is the reader's ledger of task outputs, in which a craft
// delivery resolves its entry page.
#include <string>

#include "apps/desktop/ports/reader_output_ledger.hpp"
#include "apps/desktop/ports/reader_sessions.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop {

class ReaderTaskSources : public virtual ReaderSessions {
 public:
  ~ReaderTaskSources() override = default;
  virtual core::Status<> context_identity(const std::string& document_id,
                                          const std::string& session_id) = 0;
  virtual ReaderOutputLedger& output_ledger() = 0;
};

}  // namespace ostrel::desktop
