#pragma once
// The reader's file menu on the file open in the reader: open it with the
// default application, reveal it in the file manager, copy its vault path
// or its absolute path, rename it. Files are addressed by the stable id the
// reader store gave them and refused when they changed since the UI saw
// them; a file inside a registered vault is renamed through the vault, so
// its identity and search entry follow.
//
// The bridge's locks are held only for the activation and session checks
// and for the final update of session paths, never across the clipboard,
// the opener or the rename: a clipboard write waits for the main loop, and
// the main loop's own reader commands take the same locks.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "contexts/knowledge-base/vault_fs/scoped_file.hpp"
#include "contexts/reader/records.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"
#include "platform/webview/command_table.hpp"
#include "platform/webview/services.hpp"

namespace ostrel::desktop {

class ReaderBridge;
class VaultDocuments;

// The argument `request`: an object {stableId, revisionHint, sessionId?}
// or the array [stableId, revisionHint, sessionId|null].
struct ReaderFileRequest {
  std::string stable_id;
  std::string revision_hint;
  std::optional<std::string> session_id;
};
core::Result<ReaderFileRequest> decode_reader_file_request(const core::Json& value);

// What the registered-file check established, outside the bridge's locks.
struct RegisteredFile {
  reader::LocalFileRecord record;
  kb::FileIdentitySnapshot snapshot;
};

// {stableId, title, displayPath, revisionHint}.
core::OrderedJson reader_file_metadata(const reader::LocalFileRecord& record);

// The rename stem's rules (reader_name_invalid when false).
bool valid_rename_stem(const std::optional<std::string>& stem);
// The stem with the current leaf's extension, when that is UTF-8.
std::string renamed_leaf(const std::filesystem::path& locator, std::string_view stem);

// The platform's hands: the clipboard and the opener.
struct FileActionPorts {
  webview::Clipboard& clipboard;
  webview::Opener& opener;
};

// vaults may be null: no file is then inside a vault.
core::Result<core::OrderedJson> reader_file_action(ReaderBridge& bridge, VaultDocuments* vaults,
                                                   const FileActionPorts& ports,
                                                   const ReaderFileRequest& request,
                                                   std::string_view action,
                                                   const std::optional<std::string>& stem);
// {relativePathAvailable, fileUrl}: fileUrl is the file's absolute path as a
// file URL, each byte outside [A-Za-z0-9-._~/] percent-encoded.
core::Result<core::OrderedJson> reader_file_capabilities(ReaderBridge& bridge,
                                                         VaultDocuments* vaults,
                                                         const ReaderFileRequest& request);

std::string file_url(std::string_view path);

// reader_file_action, reader_file_capabilities and the clip history.
core::Status<> register_reader_file_commands(webview::CommandTable& table);

}  // namespace ostrel::desktop
