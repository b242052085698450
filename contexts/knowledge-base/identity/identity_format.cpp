// The registry file: typed decoding, the ordered checks of a loaded file,
// schema-1 migration and the two encodings.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <vector>

#include "contexts/knowledge-base/identity/identity.hpp"
#include "contexts/knowledge-base/identity/identity_persistence.hpp"
#include "contexts/knowledge-base/vault_fs/document_write.hpp"
#include "contexts/knowledge-base/vault_fs/path_leaf.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/json.hpp"
#include "platform/core/json_pull.hpp"
#include "platform/core/parallel_for.hpp"
#include "platform/core/text.hpp"

namespace ostrel::kb::identity {
namespace {

using core::Json;

constexpr std::string_view kTemporaryName = "a temporary file of a write carries no identity";
constexpr std::string_view kNotJson = "the identity registry is not valid JSON";
constexpr std::string_view kV1Invalid = "the identity registry v1 payload is invalid";
constexpr std::string_view kMigratedInvalid = "cannot validate the migrated identity registry";
constexpr std::string_view kUnsupportedSchema = "unsupported identity registry schema";
constexpr std::string_view kBadManagedDir = "invalid managed attachment directory";
constexpr std::string_view kBadInstanceId =
    "the identity registry holds a malformed vaultInstanceId";
constexpr std::string_view kBadOwner = "an inherited attachment owner is not a UUIDv4";
constexpr std::string_view kBadAlias = "invalid file-reference alias";
constexpr std::string_view kBadPath = "the identity registry maps a path outside user content";
constexpr std::string_view kBadStableId = "the identity registry holds a malformed stableId";
constexpr std::string_view kUnknownType =
    "the identity registry declares an object type this build does not know";
constexpr std::string_view kBadFingerprint = "the identity registry holds a malformed fingerprint";
constexpr std::string_view kUnknownObjectType =
    "the declared object type is not one this store issues";

constexpr std::size_t kFingerprintLength = 71;

// check_entry over the entry's texts wherever they are held.
StoreStatus check_entry_texts(std::string_view path, std::string_view stable_id,
                              std::optional<std::string_view> object_type,
                              std::optional<std::string_view> fingerprint) {
  if (!checked_leaf(path) || is_app_private(path)) {
    return core::fail(corrupt(std::string(kBadPath)));
  }
  if (!is_uuid_v4_text(stable_id)) return core::fail(corrupt(std::string(kBadStableId)));
  if (object_type && *object_type != kVaultDocument) {
    return core::fail(corrupt(std::string(kUnknownType)));
  }
  if (fingerprint && !core::is_content_hash(*fingerprint)) {
    return core::fail(corrupt(std::string(kBadFingerprint)));
  }
  return {};
}

// ---- typed reading of a JSON value; nullopt means "does not decode" ----

std::optional<std::uint64_t> as_u64(Json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}

std::optional<std::uint32_t> as_u32(Json& v) {
  auto n = as_u64(v);
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// Strings are moved out of the DOM: a loaded file is decoded once.
std::optional<std::string> as_string(Json& v) {
  if (!v.is_string()) return std::nullopt;
  return std::move(v.get_ref<std::string&>());
}

// Optional text member: missing or null is absent, anything but text fails.
bool read_optional_text(Json* v, std::optional<std::string>& out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::move(v->get_ref<std::string&>());
  return true;
}

// Members of a record in either written form: an object by key, or an
// array of the members in declaration order with trailing optional ones
// allowed to be missing.
class Members {
 public:
  Members(Json& v, std::span<const std::string_view> names, std::size_t required)
      : value_(v), names_(names), required_(required) {}

  bool ok() const {
    if (value_.is_object()) return true;
    return value_.is_array() && value_.size() >= required_ && value_.size() <= names_.size();
  }
  // The member at declaration position `index`, or nullptr when missing.
  Json* get(std::size_t index) const {
    if (value_.is_array()) return index < value_.size() ? &value_[index] : nullptr;
    auto it = value_.find(std::string(names_[index]));
    return it == value_.end() ? nullptr : &*it;
  }

 private:
  Json& value_;
  std::span<const std::string_view> names_;
  std::size_t required_;
};

std::optional<IdentityEntry> decode_entry(Json& v) {
  static constexpr std::string_view kNames[] = {"stableId", "revision", "objectType",
                                                "fingerprint"};
  Members m(v, kNames, 2);
  if (!m.ok()) return std::nullopt;
  Json* id = m.get(0);
  Json* rev = m.get(1);
  if (id == nullptr || rev == nullptr) return std::nullopt;
  IdentityEntry entry;
  auto id_text = as_string(*id);
  auto rev_value = as_u64(*rev);
  if (!id_text || !rev_value) return std::nullopt;
  entry.stable_id = std::move(*id_text);
  entry.revision = *rev_value;
  if (!read_optional_text(m.get(2), entry.object_type)) return std::nullopt;
  if (!read_optional_text(m.get(3), entry.fingerprint)) return std::nullopt;
  return entry;
}

std::optional<IdentityRegistryFile> decode_file_value(Json& v) {
  static constexpr std::string_view kNames[] = {
      "schemaVersion",    "vaultInstanceId",      "revision", "entries", "attachmentOwnerAliases",
      "referenceAliases", "managedAttachmentDirs"};
  Members m(v, kNames, 4);
  if (!m.ok()) return std::nullopt;
  IdentityRegistryFile file;
  Json* schema = m.get(0);
  Json* instance = m.get(1);
  Json* revision = m.get(2);
  Json* entries = m.get(3);
  if (!schema || !instance || !revision || !entries) return std::nullopt;
  auto schema_value = as_u32(*schema);
  auto instance_text = as_string(*instance);
  auto revision_value = as_u64(*revision);
  if (!schema_value || !instance_text || !revision_value || !entries->is_object()) {
    return std::nullopt;
  }
  file.schema_version = *schema_value;
  file.vault_instance_id = std::move(*instance_text);
  file.revision = *revision_value;
  for (auto& [path, value] : entries->items()) {
    auto entry = decode_entry(value);
    if (!entry) return std::nullopt;
    file.entries.emplace_hint(file.entries.end(), path, std::move(*entry));
  }
  if (Json* owners = m.get(4)) {
    if (!owners->is_object()) return std::nullopt;
    for (auto& [id, list] : owners->items()) {
      if (!list.is_array()) return std::nullopt;
      std::vector<std::string> ids;
      for (Json& item : list) {
        auto text = as_string(item);
        if (!text) return std::nullopt;
        ids.push_back(std::move(*text));
      }
      file.attachment_owner_aliases.emplace_hint(file.attachment_owner_aliases.end(), id,
                                                 std::move(ids));
    }
  }
  if (Json* aliases = m.get(5)) {
    if (!aliases->is_object()) return std::nullopt;
    for (auto& [alias, target] : aliases->items()) {
      auto text = as_string(target);
      if (!text) return std::nullopt;
      file.reference_aliases.emplace_hint(file.reference_aliases.end(), alias, std::move(*text));
    }
  }
  if (Json* dirs = m.get(6)) {
    if (!dirs->is_array()) return std::nullopt;
    for (Json& item : *dirs) {
      auto text = as_string(item);
      if (!text) return std::nullopt;
      file.managed_attachment_dirs.insert(std::move(*text));
    }
  }
  return file;
}

// Schema 1 carries no instance id, aliases or fingerprints.
std::optional<IdentityRegistryFile> decode_v1_value(Json& v) {
  static constexpr std::string_view kNames[] = {"schemaVersion", "revision", "entries"};
  static constexpr std::string_view kEntryNames[] = {"stableId", "revision", "objectType"};
  Members m(v, kNames, 3);
  if (!m.ok()) return std::nullopt;
  Json* schema = m.get(0);
  Json* revision = m.get(1);
  Json* entries = m.get(2);
  if (!schema || !revision || !entries) return std::nullopt;
  auto schema_value = as_u32(*schema);
  auto revision_value = as_u64(*revision);
  if (!schema_value || !revision_value || !entries->is_object()) return std::nullopt;
  IdentityRegistryFile file;
  file.schema_version = *schema_value;
  file.revision = *revision_value;
  for (auto& [path, value] : entries->items()) {
    Members e(value, kEntryNames, 2);
    if (!e.ok() || !e.get(0) || !e.get(1)) return std::nullopt;
    auto id = as_string(*e.get(0));
    auto rev = as_u64(*e.get(1));
    if (!id || !rev) return std::nullopt;
    IdentityEntry entry{std::move(*id), *rev, std::nullopt, std::nullopt};
    if (!read_optional_text(e.get(2), entry.object_type)) return std::nullopt;
    file.entries.emplace_hint(file.entries.end(), path, std::move(entry));
  }
  return file;
}

// ---- the loaded file in one pass, without a value tree ----

// Decodes what decode_file_value decodes from the value tree of a loaded
// file (a repeated key: the later one counts), straight from the text. It
// gives up (nullopt) on anything a well-formed schema-2 file does not hold:
// a syntax failure, a member of the wrong type, a schema-1 file. The value
// tree then gives the answer, so both paths agree on every input.
class StreamDecoder {
 public:
  explicit StreamDecoder(std::string_view bytes) : r_(bytes) {}
  StreamDecoder(std::string_view bytes, std::size_t max_depth) : r_(bytes, max_depth) {}

  // An object of entries and nothing after it.
  std::optional<EntryMap> entry_object() {
    EntryMap out;
    if (!entries(r_.next(), out) || r_.next() != Event::end) return std::nullopt;
    return out;
  }

  std::optional<IdentityRegistryFile> decode() {
    IdentityRegistryFile file;
    const Event first = r_.next();
    bool decoded = false;
    if (first == Event::object_start) decoded = file_object(file);
    if (first == Event::array_start) decoded = file_array(file);
    if (!decoded || r_.next() != Event::end) return std::nullopt;
    return file;
  }

 private:
  using Event = core::JsonPullReader::Event;

  bool text(Event e, std::string& out) {
    if (e != Event::string) return false;
    out = std::move(r_.text());
    return true;
  }
  bool number(Event e, std::uint64_t& out) {
    if (e != Event::unsigned_number) return false;
    out = r_.unsigned_value();
    return true;
  }
  bool schema(Event e, std::uint32_t& out) {
    std::uint64_t n = 0;
    if (!number(e, n) || n > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  // Missing or null is absent, anything but text fails.
  bool optional_text(Event e, std::optional<std::string>& out) {
    if (e == Event::null) {
      out.reset();
      return true;
    }
    if (e != Event::string) return false;
    out = std::move(r_.text());
    return true;
  }

  bool entry(Event first, IdentityEntry& out) {
    out = IdentityEntry{};
    if (first == Event::array_start) {
      std::size_t index = 0;
      for (Event e = r_.next(); e != Event::array_end; e = r_.next(), ++index) {
        bool ok = false;
        switch (index) {
          case 0: ok = text(e, out.stable_id); break;
          case 1: ok = number(e, out.revision); break;
          case 2: ok = optional_text(e, out.object_type); break;
          case 3: ok = optional_text(e, out.fingerprint); break;
          default: break;
        }
        if (!ok) return false;
      }
      return index >= 2;
    }
    if (first != Event::object_start) return false;
    bool id = false, revision = false;
    for (Event e = r_.next(); e != Event::object_end; e = r_.next()) {
      if (e != Event::key) return false;
      const std::string& name = r_.text();
      bool ok = false;
      if (name == "stableId") {
        ok = id = text(r_.next(), out.stable_id);
      } else if (name == "revision") {
        ok = revision = number(r_.next(), out.revision);
      } else if (name == "objectType") {
        ok = optional_text(r_.next(), out.object_type);
      } else if (name == "fingerprint") {
        ok = optional_text(r_.next(), out.fingerprint);
      } else {
        ok = r_.skip(r_.next());
      }
      if (!ok) return false;
    }
    return id && revision;
  }

  bool entries(Event first, EntryMap& out) {
    if (first != Event::object_start) return false;
    out.clear();
    std::string path;
    for (Event e = r_.next(); e != Event::object_end; e = r_.next()) {
      if (e != Event::key) return false;
      path = std::move(r_.text());
      IdentityEntry value;
      if (!entry(r_.next(), value)) return false;
      // A file this system wrote holds its paths in order: each goes in at
      // the end without a search of the tree.
      if (out.empty() || out.rbegin()->first < path) {
        out.emplace_hint(out.end(), std::move(path), std::move(value));
      } else {
        out.insert_or_assign(std::move(path), std::move(value));
      }
    }
    return true;
  }

  bool owners(Event first, std::map<std::string, std::vector<std::string>, std::less<>>& out) {
    if (first != Event::object_start) return false;
    out.clear();
    std::string id;
    for (Event e = r_.next(); e != Event::object_end; e = r_.next()) {
      if (e != Event::key) return false;
      id = std::move(r_.text());
      if (r_.next() != Event::array_start) return false;
      std::vector<std::string> ids;
      for (Event item = r_.next(); item != Event::array_end; item = r_.next()) {
        if (!text(item, ids.emplace_back())) return false;
      }
      out.insert_or_assign(std::move(id), std::move(ids));
    }
    return true;
  }

  bool aliases(Event first, std::map<std::string, std::string, std::less<>>& out) {
    if (first != Event::object_start) return false;
    out.clear();
    std::string alias;
    for (Event e = r_.next(); e != Event::object_end; e = r_.next()) {
      if (e != Event::key) return false;
      alias = std::move(r_.text());
      std::string target;
      if (!text(r_.next(), target)) return false;
      out.insert_or_assign(std::move(alias), std::move(target));
    }
    return true;
  }

  bool dirs(Event first, std::set<std::string, std::less<>>& out) {
    if (first != Event::array_start) return false;
    out.clear();
    for (Event e = r_.next(); e != Event::array_end; e = r_.next()) {
      std::string dir;
      if (!text(e, dir)) return false;
      out.insert(std::move(dir));
    }
    return true;
  }

  // The members at declaration positions 0..6.
  bool member(std::size_t index, Event e, IdentityRegistryFile& file) {
    switch (index) {
      case 0: return schema(e, file.schema_version);
      case 1: return text(e, file.vault_instance_id);
      case 2: return number(e, file.revision);
      case 3: return entries(e, file.entries);
      case 4: return owners(e, file.attachment_owner_aliases);
      case 5: return aliases(e, file.reference_aliases);
      case 6: return dirs(e, file.managed_attachment_dirs);
      default: return false;
    }
  }

  bool file_object(IdentityRegistryFile& file) {
    static constexpr std::string_view kNames[] = {
        "schemaVersion",    "vaultInstanceId",      "revision", "entries", "attachmentOwnerAliases",
        "referenceAliases", "managedAttachmentDirs"};
    bool seen[4] = {false, false, false, false};
    for (Event e = r_.next(); e != Event::object_end; e = r_.next()) {
      if (e != Event::key) return false;
      const std::string& name = r_.text();
      std::size_t index = 0;
      while (index < std::size(kNames) && kNames[index] != name) ++index;
      if (index == std::size(kNames)) {
        if (!r_.skip(r_.next())) return false;
        continue;
      }
      if (!member(index, r_.next(), file)) return false;
      if (index < 4) seen[index] = true;
    }
    // A schema-1 file is migrated through the value tree.
    return seen[0] && seen[1] && seen[2] && seen[3] && file.schema_version != 1;
  }

  bool file_array(IdentityRegistryFile& file) {
    std::size_t index = 0;
    for (Event e = r_.next(); e != Event::array_end; e = r_.next(), ++index) {
      if (!member(index, e, file)) return false;
    }
    return index >= 4;
  }

  core::JsonPullReader r_;
};

// ---- a large loaded file's entries on several threads ----

// A raw line break never falls inside a JSON string. In the form a flush
// writes, "entries" opens on a line of its own after members that open
// nothing, each of its members starts a line with four spaces and a quote,
// and it closes on a line with two spaces. Its members are decoded in pieces
// on several threads, each piece as an object of its own, and the rest of
// the file (with "entries" empty) in one pass. All of it is taken only when
// every piece decodes whole, so the result is the one pass's; any other text
// is left to the one pass.
constexpr std::size_t kPiecesFrom = 1 << 20;
constexpr std::string_view kEntriesOpen = "\n  \"entries\": {";
constexpr std::string_view kEntriesClose = "\n  }";
constexpr std::string_view kMemberLine = "\n    \"";

std::string_view trimmed_end(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// Where `line` (a line break and what follows it) next occurs from `from`.
// Every line break is a candidate, and there is one every few dozen bytes:
// they are found with memchr and compared in place, which on such text is
// many times faster than a general substring search.
std::size_t find_line(std::string_view text, std::size_t from, std::string_view line) {
  const char* const end = text.data() + text.size();
  const char* at = text.data() + std::min(from, text.size());
  while (at < end) {
    const auto* brk = static_cast<const char*>(std::memchr(at, '\n', end - at));
    if (brk == nullptr) break;
    if (static_cast<std::size_t>(end - brk) >= line.size() &&
        std::memcmp(brk, line.data(), line.size()) == 0) {
      return static_cast<std::size_t>(brk - text.data());
    }
    at = brk + 1;
  }
  return std::string_view::npos;
}

// Where `wanted` pieces of the members of "entries" (`rest`, from the first
// member line on) start: at the member lines at or after even cuts of the
// text, the first piece at 0.
std::vector<std::size_t> piece_starts(std::string_view rest, std::size_t wanted) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 1; i < wanted; ++i) {
    const std::size_t cut =
        find_line(rest, std::max(starts.back() + 1, rest.size() * i / wanted), kMemberLine);
    if (cut == std::string_view::npos) break;
    if (cut > starts.back()) starts.push_back(cut);
  }
  return starts;
}

// Where the members of "entries" start in the form a flush writes.
std::optional<std::size_t> entries_body(std::string_view bytes) {
  if (bytes.empty() || bytes.front() != '{') return std::nullopt;
  const std::size_t open = bytes.find(kEntriesOpen);
  if (open == std::string_view::npos) return std::nullopt;
  // Nothing before it opens a container: this "entries" is the file's own.
  const std::string_view head = bytes.substr(1, open - 1);
  if (head.find_first_of("{[") != std::string_view::npos) return std::nullopt;
  return open + kEntriesOpen.size();
}

// The file's members with "entries" read as empty: the text before its
// members (up to `body_at`) and after them (from `close`) in one pass.
std::optional<IdentityRegistryFile> beside_entries(std::string_view bytes, std::size_t body_at,
                                                   std::size_t close) {
  const std::string_view tail = bytes.substr(close);
  // A later "entries" would replace these.
  if (tail.find("\"entries\"") != std::string_view::npos) return std::nullopt;
  std::string skeleton;
  skeleton.reserve(body_at + tail.size());
  skeleton.append(bytes.substr(0, body_at));
  skeleton.append(tail);
  auto file = StreamDecoder(skeleton).decode();
  if (!file || !file->entries.empty()) return std::nullopt;
  return file;
}

// `entries_checked` tells whether every entry taken passed check_entry on
// its piece's thread, while its text was still at hand: the load then skips
// a second pass over them.
std::optional<IdentityRegistryFile> decode_in_pieces(std::string_view bytes,
                                                     bool& entries_checked) {
  entries_checked = false;
  if (bytes.size() < kPiecesFrom) return std::nullopt;
  const auto found = entries_body(bytes);
  if (!found) return std::nullopt;
  const std::size_t body_at = *found;
  // Everything after the opening; where "entries" closes is found by the
  // thread of the last piece, within it, since one thread searching the
  // whole text for it would take as long as the pieces do.
  const std::string_view rest = bytes.substr(body_at);

  const std::size_t workers = core::parallel_workers();
  std::vector<std::size_t> starts = piece_starts(rest, workers * 4);
  if (starts.size() < 2) return std::nullopt;
  std::size_t close = std::string_view::npos;
  starts.push_back(close);

  std::vector<std::optional<EntryMap>> pieces(starts.size() - 1);
  std::atomic<bool> whole{true};
  std::atomic<bool> sound{true};
  core::parallel_for(
      pieces.size(), 1, workers, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t i = begin; i < end && whole.load(std::memory_order_relaxed); ++i) {
          std::size_t stop = starts[i + 1];
          if (i + 2 == starts.size()) {
            close = find_line(rest, starts[i], kEntriesClose);
            if (close == std::string_view::npos) {
              whole = false;
              return;
            }
            stop = close;
          }
          std::string_view piece = trimmed_end(rest.substr(starts[i], stop - starts[i]));
          // Every piece but the last ends with the comma before the next.
          if (i + 1 < pieces.size()) {
            if (piece.empty() || piece.back() != ',') {
              whole = false;
              return;
            }
            piece.remove_suffix(1);
          }
          std::string object;
          try {
            object.reserve(piece.size() + 2);
          } catch (const std::bad_alloc&) {
            whole = false;
            return;
          }
          object.push_back('{');
          object.append(piece);
          object.push_back('}');
          // One level shallower than in the file: the same nesting limit holds.
          try {
            pieces[i] = StreamDecoder(object, core::kJsonNestingLimit - 1).entry_object();
          } catch (const std::bad_alloc&) {
            pieces[i].reset();
          }
          if (!pieces[i]) {
            whole = false;
            return;
          }
          // A failing entry sends the whole map to check_entries, which
          // names the first in path order.
          if (!sound.load(std::memory_order_relaxed)) continue;
          for (const auto& [path, entry] : *pieces[i]) {
            if (!check_entry(path, entry)) {
              sound = false;
              break;
            }
          }
        }
      });
  if (!whole) return std::nullopt;
  auto file = beside_entries(bytes, body_at, body_at + close);
  if (!file) return std::nullopt;
  // In order, a later member replacing an earlier one as in one pass.
  for (auto& piece : pieces) {
    while (!piece->empty()) {
      auto node = piece->extract(piece->begin());
      if (file->entries.empty() || file->entries.rbegin()->first < node.key()) {
        file->entries.insert(file->entries.end(), std::move(node));
      } else {
        file->entries.insert_or_assign(std::move(node.key()), std::move(node.mapped()));
      }
    }
  }
  entries_checked = sound.load();
  return file;
}

// ---- a loaded file's entries left in its bytes ----

// Where one entry's texts sit in the file.
struct EntrySlot {
  std::size_t path_at = 0;
  std::size_t path_size = 0;
  std::size_t id_at = 0;
  std::size_t fingerprint_at = 0;
  std::uint64_t revision = 0;
  bool typed = false;
  bool fingerprinted = false;
};

// Reads the entries of the exact form the pretty encoder writes, one after
// another, each on its lines with its members in their order, paths in
// strictly rising order and holding nothing a JSON string would need to
// unescape. Every text of such an entry is its decoded value, so where it
// sits is all that needs keeping. Anything else, or an entry that fails
// check_entry, gives none: the decoders then give the answer, as before.
class FlushedEntries {
 public:
  explicit FlushedEntries(std::string_view text) : text_(text) {}

  // From `at`, the first member line of "entries"; `close` is left where
  // the object's closing line starts.
  bool read(std::size_t at, std::vector<EntrySlot>& out, std::size_t& close) {
    at_ = at;
    while (true) {
      if (!entry(out)) return false;
      if (eat(",")) continue;
      close = at_;
      return eat("\n  }");
    }
  }

  // The entries from the member line at `at` up to the one at `stop`, each
  // followed by its comma: a run of entries that the next run goes on from.
  bool read_run(std::size_t at, std::size_t stop, std::vector<EntrySlot>& out) {
    at_ = at;
    while (at_ < stop) {
      if (!entry(out) || !eat(",")) return false;
    }
    return at_ == stop;
  }

 private:
  // One entry, its path after the one before it in `out`.
  bool entry(std::vector<EntrySlot>& out) {
    EntrySlot slot;
    if (!eat("\n    \"") || !plain_string(slot.path_at, slot.path_size)) return false;
    const std::string_view path = text_.substr(slot.path_at, slot.path_size);
    if (!out.empty() && !(text_.substr(out.back().path_at, out.back().path_size) < path)) {
      return false;
    }
    if (!eat(": {\n      \"stableId\": \"")) return false;
    slot.id_at = at_;
    if (!skip(36) || !eat("\",\n      \"revision\": ") || !number(slot.revision)) return false;
    if (eat(",\n      \"objectType\": \"vault-document\"")) slot.typed = true;
    if (eat(",\n      \"fingerprint\": \"")) {
      slot.fingerprinted = true;
      slot.fingerprint_at = at_;
      if (!skip(kFingerprintLength) || !eat("\"")) return false;
    }
    if (!eat("\n    }")) return false;
    const std::string_view id = text_.substr(slot.id_at, 36);
    std::optional<std::string_view> type;
    if (slot.typed) type = kVaultDocument;
    std::optional<std::string_view> fingerprint;
    if (slot.fingerprinted) fingerprint = text_.substr(slot.fingerprint_at, kFingerprintLength);
    if (!check_entry_texts(path, id, type, fingerprint)) return false;
    out.push_back(slot);
    return true;
  }
  bool eat(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }
  bool skip(std::size_t n) {
    if (text_.size() - at_ < n) return false;
    at_ += n;
    return true;
  }
  // A string's text up to its closing quote: no escape, no control
  // character, well-formed UTF-8.
  bool plain_string(std::size_t& start, std::size_t& size) {
    const std::size_t end = text_.find('"', at_);
    if (end == std::string_view::npos) return false;
    const std::string_view body = text_.substr(at_, end - at_);
    for (char c : body) {
      if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    if (!core::is_valid_utf8(body)) return false;
    start = at_;
    size = body.size();
    at_ = end + 1;
    return true;
  }
  // A JSON unsigned integer short enough not to overflow.
  bool number(std::uint64_t& out) {
    std::size_t digits = 0;
    out = 0;
    while (at_ + digits < text_.size() && text_[at_ + digits] >= '0' &&
           text_[at_ + digits] <= '9' && digits < 19) {
      out = out * 10 + static_cast<std::uint64_t>(text_[at_ + digits] - '0');
      ++digits;
    }
    if (digits == 0 || (digits > 1 && text_[at_] == '0')) return false;
    at_ += digits;
    return at_ < text_.size() && (text_[at_] == ',' || text_[at_] == '\n');
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// The file's fields beside its entries and where the entries sit, for a file
// of the form a flush writes whose every entry passes check_entry; none for
// any other text. Reference aliases are checked against every entry's
// identity, so a file holding them is decoded whole.
// The entries of a large file read as runs on several threads, the runs
// starting at member lines near even cuts of the text: taken only when
// every run reads whole and each run's first path follows the last of the
// run before, which is then what one pass reads. False leaves it to one pass.
bool read_flushed_in_runs(std::string_view bytes, std::size_t body_at,
                          std::vector<EntrySlot>& slots, std::size_t& close) {
  const std::size_t workers = core::parallel_workers();
  if (bytes.size() < kPiecesFrom || workers < 2) return false;
  const std::string_view rest = bytes.substr(body_at);
  const std::vector<std::size_t> starts = piece_starts(rest, workers * 4);
  if (starts.size() < 2) return false;
  std::vector<std::vector<EntrySlot>> runs(starts.size());
  std::atomic<bool> whole{true};
  core::parallel_for(runs.size(), 1, workers, [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t i = begin; i < end && whole.load(std::memory_order_relaxed); ++i) {
      FlushedEntries reader(bytes);
      // About one entry in every two hundred bytes.
      const std::size_t stop = i + 1 < runs.size() ? starts[i + 1] : rest.size();
      runs[i].reserve((stop - starts[i]) / 200 + 1);
      const bool read = i + 1 < runs.size()
                            ? reader.read_run(body_at + starts[i], body_at + starts[i + 1], runs[i])
                            : reader.read(body_at + starts[i], runs[i], close);
      if (!read) whole = false;
    }
  });
  if (!whole) return false;
  for (std::size_t i = 1; i < runs.size(); ++i) {
    const EntrySlot& last = runs[i - 1].back();
    const EntrySlot& first = runs[i].front();
    if (!(bytes.substr(last.path_at, last.path_size) <
          bytes.substr(first.path_at, first.path_size))) {
      return false;
    }
  }
  std::size_t total = 0;
  for (const auto& run : runs) total += run.size();
  slots.reserve(total);
  for (const auto& run : runs) slots.insert(slots.end(), run.begin(), run.end());
  return true;
}

std::optional<IdentityRegistryFile> index_flushed(std::string_view bytes,
                                                  std::vector<EntrySlot>& slots) {
  slots.clear();
  const auto body_at = entries_body(bytes);
  if (!body_at) return std::nullopt;
  std::size_t close = 0;
  if (!read_flushed_in_runs(bytes, *body_at, slots, close)) {
    slots.clear();
    if (!FlushedEntries(bytes).read(*body_at, slots, close)) return std::nullopt;
  }
  auto file = beside_entries(bytes, *body_at, close);
  if (!file || !file->reference_aliases.empty()) return std::nullopt;
  return file;
}

core::Result<Json, core::JsonParseError> parse(std::string_view bytes, bool strict) {
  core::JsonParseOptions options;
  options.reject_duplicate_keys = strict;
  return core::parse_json(bytes, options);
}

// ---- writing: our own emitter, so 100,000 entries encode in linear time ----

class Writer {
 public:
  Writer(bool pretty, std::size_t expected, const RegistrySpill* spill)
      : pretty_(pretty), spill_(spill) {
    out_.reserve(spill_ ? kRegistrySpillBytes + kRegistrySpillBytes / 4 : expected);
  }

  bool failed() const { return failed_; }
  bool spill_failed() const { return spill_failed_; }
  std::size_t size() const { return out_.size(); }
  void clear() { out_.clear(); }
  std::string take() { return std::move(out_); }

  // With a spill, what is written so far leaves once it fills the buffer,
  // so the whole text is never held at once.
  void spill_if_full() {
    if (!spill_ || out_.size() < kRegistrySpillBytes || failed_ || spill_failed_) return;
    if (!(*spill_)(out_)) spill_failed_ = true;
    out_.clear();
  }

  void string(std::string_view s) {
    if (!core::append_json_string(out_, s)) failed_ = true;
  }
  void number(std::uint64_t n) { out_ += std::to_string(n); }

  // Containers: open, then item()/key() before every member, then close.
  void open(char bracket) {
    out_.push_back(bracket);
    first_.push_back(true);
  }
  void close(char bracket) {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) newline();
    out_.push_back(bracket);
  }
  void item() {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
    newline();
  }
  void key(std::string_view k) {
    item();
    string(k);
    out_ += pretty_ ? ": " : ":";
  }

 private:
  void newline() {
    if (!pretty_) return;
    out_.push_back('\n');
    out_.append(first_.size() * 2, ' ');
  }

  bool pretty_;
  const RegistrySpill* spill_;
  bool failed_ = false;
  bool spill_failed_ = false;
  std::string out_;
  std::vector<bool> first_;
};

// One member of "entries".
void write_entry(Writer& w, std::string_view path, const IdentityEntry& entry) {
  w.key(path);
  w.open('{');
  w.key("stableId");
  w.string(entry.stable_id);
  w.key("revision");
  w.number(entry.revision);
  if (entry.object_type) {
    w.key("objectType");
    w.string(*entry.object_type);
  }
  if (entry.fingerprint) {
    w.key("fingerprint");
    w.string(*entry.fingerprint);
  }
  w.close('}');
}

core::Result<std::string, CodecError> encode(const IdentityRegistryFile& file, bool pretty,
                                             const RegistrySpill* spill = nullptr) {
  // What the entries take pretty-printed, so a text of tens of megabytes is
  // not regrown (a regrowth holds both copies at once). Escapes only add.
  constexpr std::size_t kEntryFrame = 96, kMemberFrame = 32;
  std::size_t expected = 256;
  for (const auto& [path, entry] : file.entries) {
    expected += kEntryFrame + path.size() + entry.stable_id.size();
    if (entry.object_type) expected += kMemberFrame + entry.object_type->size();
    if (entry.fingerprint) expected += kMemberFrame + entry.fingerprint->size();
  }
  Writer w(pretty, expected, spill);
  w.open('{');
  w.key("schemaVersion");
  w.number(file.schema_version);
  w.key("vaultInstanceId");
  w.string(file.vault_instance_id);
  w.key("revision");
  w.number(file.revision);
  w.key("entries");
  w.open('{');
  for (const auto& [path, entry] : file.entries) {
    write_entry(w, path, entry);
    w.spill_if_full();
    // Nothing more can be written: the rest is not encoded for nothing.
    if (w.spill_failed()) return core::fail(CodecError{std::string(kSpillFailed)});
  }
  w.close('}');
  if (!file.attachment_owner_aliases.empty()) {
    w.key("attachmentOwnerAliases");
    w.open('{');
    for (const auto& [id, owners] : file.attachment_owner_aliases) {
      w.key(id);
      w.open('[');
      for (const auto& owner : owners) {
        w.item();
        w.string(owner);
      }
      w.close(']');
    }
    w.close('}');
  }
  if (!file.reference_aliases.empty()) {
    w.key("referenceAliases");
    w.open('{');
    for (const auto& [alias, target] : file.reference_aliases) {
      w.key(alias);
      w.string(target);
    }
    w.close('}');
  }
  if (!file.managed_attachment_dirs.empty()) {
    w.key("managedAttachmentDirs");
    w.open('[');
    for (const auto& dir : file.managed_attachment_dirs) {
      w.item();
      w.string(dir);
    }
    w.close(']');
  }
  w.close('}');
  if (w.failed())
    return core::fail(CodecError{"the identity registry holds text that is not UTF-8"});
  if (w.spill_failed()) return core::fail(CodecError{std::string(kSpillFailed)});
  return w.take();
}

// Every entry checked, on several threads for a large registry; the error
// is the first failing entry's in path order, as one pass would find it.
StoreStatus check_entries(const EntryMap& entries) {
  constexpr std::size_t kParallelFrom = 4096;
  if (entries.size() < kParallelFrom) {
    for (const auto& [path, entry] : entries) OSTREL_TRY_VOID(check_entry(path, entry));
    return {};
  }
  std::vector<const EntryMap::value_type*> all;
  all.reserve(entries.size());
  for (const auto& item : entries) all.push_back(&item);
  std::atomic<std::size_t> first_bad{all.size()};
  core::parallel_for(all.size(), 1024, core::parallel_workers(),
                     [&](std::size_t begin, std::size_t end, std::size_t) {
                       for (std::size_t i = begin; i < end; ++i) {
                         if (i >= first_bad.load(std::memory_order_relaxed)) return;
                         if (check_entry(all[i]->first, all[i]->second)) continue;
                         std::size_t seen = first_bad.load(std::memory_order_relaxed);
                         while (i < seen && !first_bad.compare_exchange_weak(seen, i)) {
                         }
                         return;
                       }
                     });
  const std::size_t bad = first_bad.load();
  if (bad == all.size()) return {};
  return check_entry(all[bad]->first, all[bad]->second);
}

StoreStatus check_file(const IdentityRegistryFile& file, bool entries_checked = false) {
  if (file.schema_version != kSchemaVersion)
    return core::fail(corrupt(std::string(kUnsupportedSchema)));
  for (const auto& dir : file.managed_attachment_dirs) {
    const bool shaped = dir.starts_with(kAttachmentsPrefix) &&
                        dir.find('/', kAttachmentsPrefix.size()) == std::string::npos;
    if (!shaped || is_identity_reserved(dir) || is_app_private(dir)) {
      return core::fail(corrupt(std::string(kBadManagedDir)));
    }
  }
  if (!is_uuid_v4_text(file.vault_instance_id))
    return core::fail(corrupt(std::string(kBadInstanceId)));
  for (const auto& [id, owners] : file.attachment_owner_aliases) {
    if (!is_uuid_v4_text(id)) return core::fail(corrupt(std::string(kBadOwner)));
    for (const auto& owner : owners) {
      if (!is_uuid_v4_text(owner)) return core::fail(corrupt(std::string(kBadOwner)));
    }
  }
  if (!file.reference_aliases.empty()) {
    std::set<std::string_view> held;
    for (const auto& [path, entry] : file.entries) held.insert(entry.stable_id);
    for (const auto& [alias, target] : file.reference_aliases) {
      const bool sized = !alias.empty() && alias.size() <= kReferenceAliasMaxBytes;
      if (!sized || !is_uuid_v4_text(target) || (held.contains(alias) && target != alias)) {
        return core::fail(corrupt(std::string(kBadAlias)));
      }
    }
  }
  if (entries_checked) return {};
  return check_entries(file.entries);
}

}  // namespace

StoreStatus check_entry(std::string_view path, const IdentityEntry& entry) {
  return check_entry_texts(path, entry.stable_id, entry.object_type, entry.fingerprint);
}

StoreResult<std::string> new_identity_text() {
  auto id = core::new_uuid_v4();
  if (!id)
    return core::fail(
        StoreError::make(StoreErrorCode::Internal, "the random source is unavailable"));
  return std::move(*id);
}

StoreError corrupt(std::string message) {
  return StoreError::make(StoreErrorCode::ConfigCorrupt, std::move(message));
}

StoreStatus admit(std::string_view path) {
  if (is_identity_reserved(path)) {
    return core::fail(rejected(StoreErrorCode::Protected, std::string(kIdentityReserved), path));
  }
  if (is_app_private(path)) {
    return core::fail(rejected(StoreErrorCode::Protected, std::string(kAppPrivate), path));
  }
  auto leaf = checked_leaf(path);
  if (!leaf) return core::fail(std::move(leaf).error());
  if (is_temporary_name(*leaf)) {
    return core::fail(rejected(StoreErrorCode::Protected, std::string(kTemporaryName), path));
  }
  return {};
}

StoreStatus assert_known_object_type(std::string_view object_type) {
  if (object_type != kVaultDocument) {
    return core::fail(StoreError::make(StoreErrorCode::Internal, std::string(kUnknownObjectType)));
  }
  return {};
}

core::Result<IdentityRegistryFile, CodecError> decode_registry_file(std::string_view bytes) {
  auto value = parse(bytes, /*strict=*/true);
  if (!value)
    return core::fail(
        CodecError{"the identity registry record is not valid JSON: " + value.error().message});
  auto file = decode_file_value(*value);
  if (!file)
    return core::fail(CodecError{"the identity registry record does not match its format"});
  return std::move(*file);
}

core::Result<std::string, CodecError> encode_registry_file(const IdentityRegistryFile& file) {
  return encode(file, /*pretty=*/false);
}

core::Result<std::string, CodecError> encode_registry_file_pretty(
    const IdentityRegistryFile& file) {
  return encode(file, /*pretty=*/true);
}

std::size_t pretty_entry_bytes(std::string_view path, const IdentityEntry& entry) {
  // Written by the encoder's own steps, after another member at the depth
  // of "entries", so its separator is counted too.
  thread_local Writer w(true, 512, nullptr);
  thread_local const bool placed = [] {
    w.open('{');
    w.open('{');
    w.key("");
    return true;
  }();
  (void)placed;
  w.clear();
  write_entry(w, path, entry);
  return w.size();
}

core::Result<std::string, CodecError> encode_registry_file_pretty_spilled(
    const IdentityRegistryFile& file, const RegistrySpill& spill) {
  return encode(file, /*pretty=*/true, &spill);
}

bool in_flushed_form(std::string_view bytes) {
  std::vector<EntrySlot> slots;
  return index_flushed(bytes, slots).has_value();
}

struct IdentityRegistry::PendingEntries {
  std::shared_ptr<const std::string> bytes;
  std::vector<EntrySlot> slots;
};

std::optional<IdentityRegistry> IdentityRegistry::from_flushed_bytes(
    std::shared_ptr<const std::string> bytes) {
  auto pending = std::make_shared<PendingEntries>();
  auto file = index_flushed(*bytes, pending->slots);
  // The checks beside the entries; a failure is left to the decoders,
  // which name it.
  if (!file || !check_file(*file, true)) return std::nullopt;
  pending->bytes = std::move(bytes);
  IdentityRegistry registry;
  registry.stored_ = std::move(*file);
  registry.pending_ = std::move(pending);
  return registry;
}

void IdentityRegistry::decode_pending() const {
  const auto pending = std::move(pending_);
  pending_.reset();
  const std::string_view bytes(*pending->bytes);
  EntryMap entries;
  // The lookup by identity is filled as the entries are made, while each is
  // at hand: the first operation that addresses a note by its identity
  // then finds it built. Moving the map keeps its nodes where they are.
  by_id_.clear();
  by_id_.reserve(pending->slots.size());
  for (const EntrySlot& slot : pending->slots) {
    IdentityEntry entry{std::string(bytes.substr(slot.id_at, 36)), slot.revision, std::nullopt,
                        std::nullopt};
    if (slot.typed) entry.object_type = std::string(kVaultDocument);
    if (slot.fingerprinted) {
      entry.fingerprint = std::string(bytes.substr(slot.fingerprint_at, kFingerprintLength));
    }
    by_id_.add(*entries.emplace_hint(
        entries.end(), std::string(bytes.substr(slot.path_at, slot.path_size)), std::move(entry)));
  }
  stored_.entries = std::move(entries);
  by_id_.mark_built();
}

StoreResult<IdentityRegistry> IdentityRegistry::from_owned_bytes(
    std::shared_ptr<const std::string> bytes) {
  if (auto flushed = from_flushed_bytes(bytes)) return std::move(*flushed);
  return from_bytes(*bytes);
}

StoreResult<IdentityRegistry> IdentityRegistry::from_bytes(std::string_view bytes) {
  // A large registry is decoded without a value tree of its own size.
  bool entries_checked = false;
  auto streamed = decode_in_pieces(bytes, entries_checked);
  if (!streamed) streamed = StreamDecoder(bytes).decode();
  if (streamed) {
    OSTREL_TRY_VOID(check_file(*streamed, entries_checked));
    IdentityRegistry registry;
    registry.stored_ = std::move(*streamed);
    return registry;
  }
  // A loaded file lets the later of two repeated keys count.
  auto value = parse(bytes, /*strict=*/false);
  if (!value) return core::fail(corrupt(std::string(kNotJson)));
  if (value->is_object()) {
    auto schema = value->find("schemaVersion");
    if (schema != value->end() && schema->is_number_unsigned() &&
        schema->get<std::uint64_t>() == 1) {
      auto strict = parse(bytes, /*strict=*/true);
      std::optional<IdentityRegistryFile> v1;
      if (strict) v1 = decode_v1_value(*strict);
      if (!v1) return core::fail(corrupt(std::string(kV1Invalid)));
      if (v1->schema_version != 1) return core::fail(corrupt(std::string(kUnsupportedSchema)));
      IdentityRegistryFile migrated = std::move(*v1);
      migrated.schema_version = kSchemaVersion;
      migrated.vault_instance_id = OSTREL_TRY(new_identity_text());
      auto encoded = encode_registry_file(migrated);
      if (!encoded) return core::fail(corrupt(std::string(kMigratedInvalid)));
      auto registry = OSTREL_TRY(from_bytes(*encoded));
      registry.mark_changed();
      registry.legacy_bytes_ = std::string(bytes);
      return registry;
    }
  }
  auto file = decode_file_value(*value);
  if (!file) return core::fail(corrupt(std::string(kNotJson)));
  OSTREL_TRY_VOID(check_file(*file));
  IdentityRegistry registry;
  registry.stored_ = std::move(*file);
  return registry;
}

core::Result<std::string, CodecError> IdentityRegistry::pretty_bytes() const {
  return encode_registry_file_pretty(whole());
}

}  // namespace ostrel::kb::identity
