#pragma once
// A reader session as document tasks read and open it; the one home of
// these calls for both task ports (ReaderTaskSources, ReaderDerivedSaves),
// which derive from it virtually so the reader implements each call once.
// Areas meet only through the ports of this folder, which include no area;
// app/ hands each area the other's implementation. The reader
// (ReaderBridge) implements this one.
//
// `session_snapshot` (from ReaderSessionSnapshots) is the session's record
// as it stands; `tabra_source_snapshot` a fresh snapshot of the session's
// document, its bytes included, never cached. `open_vault_tabra` opens a
// vault document, at the version and digest the caller saw, as a viewer
// session that is also a task source, and answers the session's selection
// (its record for the UI is `ReaderPdfSelection::to_json`); it makes
// `vaults` the reader's vault owner. A session is also managed under this
// port alone, for the task commands that only read and open sessions.
// Failures are the reader's codes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "apps/desktop/ports/reader_session_files.hpp"
#include "apps/desktop/ports/tabra_source_snapshot.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop {

class VaultDocuments;

struct ReaderPdfSelection {
  std::string session_id;
  std::string stable_id;
  std::string title;
  std::string display_path;
  std::uint64_t byte_size = 0;
  std::uint64_t modified_ms = 0;
  std::string revision_hint;
  std::optional<std::string> tabra_revision_hint;
  std::string intent_item_id;
  std::uint64_t received_at = 0;
  std::string origin;

  // Keys in declared order; "tabraRevisionHint" left out when absent.
  core::OrderedJson to_json() const {
    core::OrderedJson out = core::OrderedJson::object();
    out["sessionId"] = session_id;
    out["stableId"] = stable_id;
    out["title"] = title;
    out["displayPath"] = display_path;
    out["byteSize"] = byte_size;
    out["modifiedMs"] = modified_ms;
    out["revisionHint"] = revision_hint;
    if (tabra_revision_hint) out["tabraRevisionHint"] = *tabra_revision_hint;
    out["intentItemId"] = intent_item_id;
    out["receivedAt"] = received_at;
    out["origin"] = origin;
    return out;
  }
};

class ReaderSessions : public virtual ReaderSessionSnapshots {
 public:
  ~ReaderSessions() override = default;
  virtual core::Result<TabraSourceSnapshot> tabra_source_snapshot(
      const std::string& session_id) = 0;
  virtual core::Result<ReaderPdfSelection> open_vault_tabra(
      const std::shared_ptr<VaultDocuments>& vaults, const std::string& recent_id,
      const std::string& stable_id, const std::string& source_version,
      const std::string& content_digest) = 0;
};

}  // namespace ostrel::desktop
