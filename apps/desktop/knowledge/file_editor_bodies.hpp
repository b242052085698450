#pragma once
// The bodies of the nine file-editor commands, run on the blocking pool:
// each answers its JSON (a text where the document's bytes are streamed
// into it) or one error text: "knowledge_file_editor_scope_denied" for
// every refusal of the session rules, a store failure's compact JSON text,
// "FILE_COMMIT_OPERATION_REUSED" / "FILE_COMMIT_RECONCILE_REQUIRED" from the
// commit protocol, a workbook patch's message, or the runtime's own text.
//
// Saves and creations are two-sided commits: the runtime issues a permit,
// the vault records the intent, the runtime's journal is entered, the
// document is written, the vault records the outcome and the runtime
// settles it. The vault's store lock is held from before "issue" until the
// settlement, so no reconciliation pass sees an operation half done.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/knowledge/file_editor_sessions.hpp"
#include "apps/desktop/knowledge/open_vaults.hpp"
#include "contexts/tabra/patch_records.hpp"

namespace ostrel::desktop::knowledge {

inline constexpr std::size_t kEditorByteLimit = 64ull * 1024 * 1024;
inline constexpr std::size_t kPatchLimit = 100'000;
inline constexpr std::size_t kModelIdLimit = 256;

struct FileEditorOpen {
  std::string recent_id;
  std::string stable_id;
  std::string editor_id;
  std::string model_id;
  std::string access;
};

struct FileEditorSave {
  std::string session_ref;
  std::string operation_id;
  std::string before_hash;
  std::optional<std::vector<std::uint8_t>> bytes;
  std::optional<std::vector<tabra::xlsx::CellPatch>> patches;
  std::optional<std::string> version_id;
};

struct FileEditorCreate {
  std::string recent_id;
  std::string rel_path;
  std::string editor_id;
  std::string operation_id;
  std::optional<std::string> copy_session_ref;
  std::optional<std::vector<std::uint8_t>> bytes;
};

// The 97-byte document of a canvas created without content.
extern const std::string_view kEmptyCanvasTemplate;

// FileEditorOpened {sessionRef, tupleDigest, contentHash, document}, as text.
EditorResult<std::string> open_file_editor(OpenVaults& vaults, const FileEditorRuntime& runtime,
                                           const FileEditorOpen& input);
EditorResult<std::monostate> acknowledge_file_editor(OpenVaults& vaults,
                                                     const std::string& session_ref);
// {contentHash, document}, as text.
EditorResult<std::string> read_file_editor(OpenVaults& vaults, const std::string& session_ref);
EditorResult<std::monostate> close_file_editor(OpenVaults& vaults, const FileEditorRuntime& runtime,
                                               const std::string& session_ref);
EditorResult<core::OrderedJson> save_file_editor(OpenVaults& vaults,
                                                 const FileEditorRuntime& runtime,
                                                 const FileEditorSave& input);
EditorResult<core::OrderedJson> create_file_editor_document(OpenVaults& vaults,
                                                            const FileEditorRuntime& runtime,
                                                            const FileEditorCreate& input);
EditorResult<core::OrderedJson> preserve_file_editor_recovery(OpenVaults& vaults,
                                                              const std::string& session_ref,
                                                              const std::string& base_hash,
                                                              const std::string& snapshot);
// Null when nothing is stored.
EditorResult<core::OrderedJson> read_file_editor_recovery(OpenVaults& vaults,
                                                          const std::string& session_ref);
EditorResult<std::monostate> dismiss_file_editor_recovery(OpenVaults& vaults,
                                                          const std::string& session_ref,
                                                          const std::string& recovery_ref);

// The journal key and request digest forms (canonical JSON, SHA-256).
EditorResult<std::string> save_request_digest(const FileEditorSave& input);

}  // namespace ostrel::desktop::knowledge
