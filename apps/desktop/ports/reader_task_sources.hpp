#pragma once
// The reader's sessions as document tasks check and read them. Areas meet
// only through the ports of this folder, which include no area; app/ hands
// each area the other's implementation. The reader (ReaderBridge)
// implements this one and is managed under it.
//
// It is the pair of homes a task request checks against: the session calls
// of ReaderSessions (snapshots, opening a vault document) and
// ReaderContextIdentity's `context_identity`, whether the session still
// holds the document under the current activation. A caller that only
// reads sessions takes ReaderSessions; the reader's ledger of task outputs
// is its own port (ReaderOutputLedger), managed beside this one. Failures
// are the reader's codes.
#include "apps/desktop/ports/reader_context_identity.hpp"
#include "apps/desktop/ports/reader_sessions.hpp"

namespace ostrel::desktop {

class ReaderTaskSources : public virtual ReaderSessions, public virtual ReaderContextIdentity {
 public:
  ~ReaderTaskSources() override = default;
};

}  // namespace ostrel::desktop
