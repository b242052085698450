#pragma once
// The reader's sessions as document tasks reach them. Areas meet only
// through the ports of this folder, which include no area; app/ hands each
// area the other's implementation. The reader (ReaderBridge) implements
// this one and is managed under it.
//
// `tabra_source_snapshot` is a fresh snapshot of a session's document, its
// bytes included, never cached; `session_snapshot` the session's record as
// it stands; `context_identity` whether the session still holds the
// document under the current activation. `open_vault_tabra` opens a vault
// document, at the version and digest the caller saw, as a viewer session
// that is also a task source, and answers the session's record for the UI.
// Failures are the reader's codes. `output_ledger` is the reader's ledger of
// task outputs, in which a craft delivery resolves its entry page.
#include <memory>
#include <string>

#include "apps/desktop/ports/reader_output_ledger.hpp"
#include "apps/desktop/ports/reader_session_files.hpp"
#include "apps/desktop/ports/tabra_source_snapshot.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop {

class VaultDocuments;

class ReaderTaskSources {
 public:
  virtual ~ReaderTaskSources() = default;
  virtual core::Result<TabraSourceSnapshot> tabra_source_snapshot(
      const std::string& session_id) = 0;
  virtual core::Result<PdfSession> session_snapshot(const std::string& session_id) = 0;
  virtual core::Status<> context_identity(const std::string& document_id,
                                          const std::string& session_id) = 0;
  virtual core::Result<core::OrderedJson> open_vault_tabra_record(
      const std::shared_ptr<VaultDocuments>& vaults, const std::string& recent_id,
      const std::string& stable_id, const std::string& source_version,
      const std::string& content_digest) = 0;
  virtual ReaderOutputLedger& output_ledger() = 0;
};

}  // namespace ostrel::desktop
