#pragma once
// Craft delivery: a finished craft (an HTML entry page with its JSON, PNG
// and Markdown companions) saved as an immutable bundle folder in the craft
// library vault, its entry page registered with the reader so the UI can
// open it. The folder is named from the title, a digest of the artifact id
// and the revision, so delivering the same revision again lands in the same
// folder and is accepted only when every member is byte-identical.
//
// Member names are single file names inside the folder: no separators, no
// NUL, no hidden or dot names, none longer than 255 bytes, none twice (case
// ignored); all of it is checked before anything is written.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "contexts/knowledge-base/capture/immutable_bundle.hpp"
#include "platform/core/json.hpp"
#include "platform/core/result.hpp"

namespace ostrel::desktop {
class ReaderOutputLedger;
class VaultDocuments;
}  // namespace ostrel::desktop

namespace ostrel::desktop::tasks::craft_bridge {

struct CraftSaveCommand {
  std::string artifact_id;
  std::uint64_t revision = 0;
  std::string title;
  std::vector<kb::capture::CraftFile> files;
};

struct CraftSaveReceipt {
  std::string reader_id;
  std::string recent_id;
  std::string rel_path;
  // Keys in declared order: "readerId", "recentId", "relPath".
  core::OrderedJson to_json() const;
};

// The argument reader: an object (unknown members ignored) or the array of
// the field values in order; a file is {name, bytes} or [name, bytes] and
// refuses unknown members. The error text names no value.
core::Result<CraftSaveCommand> decode_command(const core::Json& value);

namespace policy {
// "{title}-{sha256 hex of artifactId}-r{revision}"; "craft_invalid_delivery".
core::Result<std::string> folder(const std::string& artifact_id, std::uint64_t revision,
                                 const std::string& title);
// The member rules, the names' safety included; "craft_invalid_delivery".
core::Status<> members(const std::vector<kb::capture::CraftFile>& files);
}  // namespace policy

// The entry page is registered through the reader's ledger.
core::Result<CraftSaveReceipt> save(VaultDocuments& vaults, ReaderOutputLedger& ledger,
                                    const CraftSaveCommand& command);

}  // namespace ostrel::desktop::tasks::craft_bridge
