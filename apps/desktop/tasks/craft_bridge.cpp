/*
 * Turns a JSON delivery into a saved bundle and a receipt. decode_command checks shape and types
 * only; save then applies the policy rules to the folder name and the members, writes the bundle
 * through the vault, confirms where the entry page landed and registers it in the ledger. The
 * vault is not called until both policy checks pass, and the ledger sees only a page whose
 * canonical path is the expected one. The last file in the list is taken as the entry page, so the
 * order of the files carries meaning.
 */
#include "apps/desktop/tasks/craft_bridge.hpp"

#include <filesystem>
#include <set>
#include <system_error>

#include "apps/desktop/ports/reader_output_ledger.hpp"
#include "apps/desktop/ports/vault_documents.hpp"
#include "apps/desktop/shell/reply_codes.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop::tasks::craft_bridge {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalid = "craft_invalid_delivery";
constexpr std::size_t kTitleCharacters = 40;
constexpr std::size_t kMemberNameBytes = 255;

// Matches the control characters, DEL included, and the punctuation that Windows does not allow in
// file names.
bool dropped(char32_t c) {
  if (c < 32 || (c >= 127 && c <= 159)) return true;
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|': return true;
    default: return false;
  }
}

std::string ascii_fold(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One plain file name: a single segment, not hidden, within NAME_MAX.
bool safe_member_name(std::string_view name) {
  if (name.empty() || name.size() > kMemberNameBytes || name == "." || name == "..") return false;
  if (name.front() == '.') return false;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  return core::is_valid_utf8(name);
}

// The text after the last dot counts and its case is kept: page.min.html gives "html", while
// photo.PNG gives "PNG", which the member rules refuse.
std::string extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

core::Result<kb::capture::CraftFile> decode_file(const core::Json& value) {
  // These point into value and stay null until a field is found, so the object and array forms
  // share the presence and type checks below.
  const core::Json* name = nullptr;
  const core::Json* bytes = nullptr;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "name") name = &it.value();
      else if (it.key() == "bytes") bytes = &it.value();
      else return core::fail("unknown field `" + it.key() + "`, expected `name` or `bytes`");
    }
  } else if (value.is_array()) {
    if (value.size() != 2)
      return core::fail("invalid length " + std::to_string(value.size()) +
                        ", expected struct CraftFile with 2 elements");
    name = &value[0];
    bytes = &value[1];
  } else {
    return core::fail(std::string("invalid type, expected struct CraftFile"));
  }
  if (!name) return core::fail(std::string("missing field `name`"));
  if (!bytes) return core::fail(std::string("missing field `bytes`"));
  if (!name->is_string())
    return core::fail(std::string("invalid type for `name`, expected a string"));
  if (!bytes->is_array())
    return core::fail(std::string("invalid type for `bytes`, expected a sequence"));
  kb::capture::CraftFile file;
  file.name = name->get<std::string>();
  file.bytes.reserve(bytes->size());
  for (const core::Json& b : *bytes) {
    // The range is tested before the cast to a byte, which would otherwise turn 256 into 0.
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
      return core::fail(std::string("invalid value in `bytes`, expected u8"));
    file.bytes.push_back(static_cast<std::uint8_t>(b.get<std::int64_t>()));
  }
  return file;
}

}  // namespace

core::OrderedJson CraftSaveReceipt::to_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  out["readerId"] = reader_id;
  out["recentId"] = recent_id;
  out["relPath"] = rel_path;
  return out;
}

core::Result<CraftSaveCommand> decode_command(const core::Json& value) {
  // Slot i belongs to kNames[i], which is also the order of the array form: 0 is artifactId, 1
  // revision, 2 title and 3 files. The checks below use these indexes directly, so the names
  // cannot be reordered alone.
  const core::Json* fields[4] = {};
  static constexpr std::string_view kNames[4] = {"artifactId", "revision", "title", "files"};
  if (value.is_object()) {
    for (std::size_t i = 0; i < 4; ++i) {
      auto found = value.find(kNames[i]);
      if (found != value.end()) fields[i] = &*found;
    }
  } else if (value.is_array()) {
    if (value.size() != 4)
      return core::fail("invalid length " + std::to_string(value.size()) +
                        ", expected struct CraftSaveCommand with 4 elements");
    for (std::size_t i = 0; i < 4; ++i) fields[i] = &value[i];
  } else {
    return core::fail(std::string("invalid type, expected struct CraftSaveCommand"));
  }
  for (std::size_t i = 0; i < 4; ++i)
    if (!fields[i]) return core::fail("missing field `" + std::string(kNames[i]) + "`");
  if (!fields[0]->is_string() || !fields[2]->is_string())
    return core::fail(std::string("invalid type, expected a string"));
  // Parsed non-negative numbers are stored as unsigned, but a value built in code from a signed
  // integer is not, so that form is accepted too once it is known to be at least 0.
  if (!fields[1]->is_number_unsigned() &&
      !(fields[1]->is_number_integer() && fields[1]->get<std::int64_t>() >= 0))
    return core::fail(std::string("invalid type for `revision`, expected u64"));
  if (!fields[3]->is_array())
    return core::fail(std::string("invalid type for `files`, expected a sequence"));
  CraftSaveCommand command;
  command.artifact_id = fields[0]->get<std::string>();
  command.revision = fields[1]->get<std::uint64_t>();
  command.title = fields[2]->get<std::string>();
  // The first file that does not decode ends the whole command with its error.
  for (const core::Json& file : *fields[3]) command.files.push_back(OSTREL_TRY(decode_file(file)));
  return command;
}

namespace policy {

core::Result<std::string> folder(const std::string& artifact_id, std::uint64_t revision,
                                 const std::string& title) {
  // The limits on the id and the title count bytes, unlike the cut to kTitleCharacters below,
  // which counts code points.
  if (artifact_id.empty() || artifact_id.size() > 512 ||
      artifact_id.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos ||
      revision < 1 || revision > 1'000'000 || title.empty() || title.size() > 1024 ||
      !core::is_valid_utf8(title))
    return code(kInvalid);
  std::string cleaned;
  std::size_t kept = 0;
  // The title has passed the UTF-8 check, so each step covers one whole code point and the cut
  // cannot split one. Dropped characters do not use up the allowance: "a/b" becomes "ab" with kept
  // at 2.
  for (std::size_t i = 0; i < title.size() && kept < kTitleCharacters;) {
    const auto [c, length, valid] = core::decode_utf8_at(title, i);
    if (!dropped(c)) {
      cleaned.append(title, i, length);
      ++kept;
    }
    i += length;
  }
  // Trimming follows the cut, so a space or dot left at the cut goes as well. For " .a. " both
  // searches find index 2, and substr(2, 1) leaves "a".
  const auto first = cleaned.find_first_not_of(" .");
  cleaned = first == std::string::npos
                ? std::string()
                : cleaned.substr(first, cleaned.find_last_not_of(" .") - first + 1);
  if (cleaned.empty()) cleaned = "作品";
  // Hashing the id keeps its own characters out of the path and separates artifacts that share a
  // title. The "sha256:" prefix is cut off below, and its colon with it.
  const auto digest = core::content_hash(artifact_id);
  return cleaned + "-" + digest.substr(std::string_view("sha256:").size()) + "-r" +
         std::to_string(revision);
}

core::Status<> members(const std::vector<kb::capture::CraftFile>& files) {
  if (files.empty()) return code(kInvalid);
  const std::string& entry = files.back().name;
  // A bare ".html" gets past this test and is refused in the loop for its leading dot.
  if (entry.size() < 5 || !entry.ends_with(".html")) return code(kInvalid);
  std::set<std::string> seen;
  for (const auto& file : files) {
    const std::string extension = extension_of(file.name);
    if (extension != "html" && extension != "json" && extension != "png" && extension != "md")
      return code(kInvalid);
    // insert reports false for a name already seen after folding, so Page.html following page.html
    // is refused; on a file system that ignores case the two would be one file. Only A to Z are
    // folded.
    if (!safe_member_name(file.name) || !seen.insert(ascii_fold(file.name)).second)
      return code(kInvalid);
  }
  return {};
}

}  // namespace policy

core::Result<CraftSaveReceipt> save(VaultDocuments& vaults, ReaderOutputLedger& ledger,
                                    const CraftSaveCommand& command) {
  const std::string folder =
      OSTREL_TRY(policy::folder(command.artifact_id, command.revision, command.title));
  OSTREL_TRY_VOID(policy::members(command.files));
  const std::string& entry = command.files.back().name;
  auto saved = vaults.save_craft_bundle(folder, command.files);
  if (!saved) {
    if (saved.error().host_refusal()) return code("craft_save_unknown");
    return core::fail(envelope(saved.error()));
  }
  // The entry page must be the member just saved, inside the bundle folder.
  const fs::path bundle = saved->root / folder;
  const fs::path page = bundle / entry;
  std::error_code error;
  // canonical resolves symbolic links and fails for a missing file, so a link at the page or in a
  // folder above it makes the result differ from page. The comparison therefore needs saved->root
  // to be canonical already. A refusal here comes after the save and does not undo it.
  const fs::path canonical = fs::canonical(page, error);
  if (error || canonical != page || canonical.parent_path() != bundle) return code(kInvalid);
  const auto record = OSTREL_TRY(ledger.resolve_file(page));
  return CraftSaveReceipt{record.stable_id, saved->recent_id, folder + "/" + entry};
}

}  // namespace ostrel::desktop::tasks::craft_bridge
