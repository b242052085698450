#pragma once
// The context sources the agent's owner requests read: the active dataset,
// the feed articles and the reader's documents; and the reader's ids of the
// files the agent's attachment picker chooses. Areas meet only through the
// ports of this folder, which include no area; app/ hands each area the
// other's implementation. The dataset bridge (datasets::DatasetBridge), the
// feed bridge (feeds::FeedBridge) and the reader (ReaderBridge) implement
// them and are managed under them.
//
// Failures are the agent's texts: an owner's own error text, or
// "scope_denied", "source_unavailable", "source_stale". Every call runs on
// the caller's thread under the owner's own locks.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "apps/desktop/ports/reader_context_identity.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop {

class VaultDocuments;

class DatasetContext {
 public:
  virtual ~DatasetContext() = default;
  virtual core::Status<> context_identity(std::string_view dataset_id, std::string_view object_ref,
                                          std::optional<std::string_view> parent_ref,
                                          std::string_view kind) = 0;
  virtual core::Result<core::Json> context_scope(std::string_view dataset_id,
                                                 std::string_view object_id,
                                                 std::string_view operation,
                                                 const core::Json& input) = 0;
  // {"complete", "text"} of the record's current state.
  virtual core::Result<core::Json> context_record(std::string_view dataset_id,
                                                  std::string_view object_id,
                                                  std::string_view record_id) = 0;
};

class FeedContext {
 public:
  virtual ~FeedContext() = default;
  // The agent's context read of one signal.
  virtual core::Result<core::Json> read_context(const std::string& signal_id) = 0;
};

// The reader's documents as agent context and as sources lent to agent runs:
// the context owner's calls (`context_identity` from ReaderContextIdentity).
class ReaderAgentSources : public virtual ReaderContextIdentity {
 public:
  ~ReaderAgentSources() override = default;
  // {"binary": {"bytes", "name"}, "complete": true} of a reader document of
  // at most 8 MiB, read twice-checked against the file and the activation.
  virtual core::Result<core::Json> context_document(const std::string& document_id) = 0;
  virtual core::Result<std::string> context_revision(const std::string& document_id) = 0;
  virtual core::Result<std::string> context_file_name(const std::string& document_id) = 0;
  // A reader document at the context revision the host expects ("sha256:…"),
  // lent to (generation, run): the session id.
  virtual core::Result<std::string> acquire_agent_source(const std::string& generation,
                                                         const std::string& run_id,
                                                         const std::string& document_id,
                                                         const std::string& expected_revision) = 0;
  // A vault document at the version pair the host expects (the JSON text
  // ["version", "sha256:…"]): the session id and the vault document id.
  virtual core::Result<std::pair<std::string, std::string>> acquire_agent_vault_source(
      const std::string& generation, const std::string& run_id,
      const std::shared_ptr<VaultDocuments>& vaults, const std::string& recent_id,
      const std::string& stable_id, const std::string& expected_version) = 0;
  // Drops the leases of one run or, with no run, of the whole generation.
  virtual core::Status<> release_agent_sources(const std::string& generation,
                                               const std::optional<std::string>& run_id) = 0;
  // The document id of a session that holds the vault document.
  virtual core::Result<std::string> vault_tabra_identity(const std::string& session_id,
                                                         const std::string& recent_id,
                                                         const std::string& stable_id) = 0;
};

// The reader's ids of picked files, for the attachment picker.
class ReaderFileIds {
 public:
  virtual ~ReaderFileIds() = default;
  // The reader's stable id of a file it can open at `path`; none otherwise.
  virtual std::optional<std::string> reader_file_id(const std::string& path) = 0;
};

}  // namespace ostrel::desktop
