// The claim of a registry file written by an earlier generation: active
// documents keep their identities, file references become aliases, and the
// whole legacy file stays attached for archiving at the next write.
#include <limits>
#include <set>

#include "contexts/knowledge-base/identity/identity.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb::identity {
namespace {

using core::Json;

constexpr std::uint32_t kClaimedRevision = 2;
constexpr std::string_view kActive = "active";
constexpr std::size_t kUuidTextLength = 36;

// Whether a declared member of the top-level object occurs twice. The DOM
// keeps only the later one, so this looks at the text again (already known
// to parse within the nesting limit).
class TopLevelRepeats : public nlohmann::json_sax<Json> {
 public:
  bool repeated = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& k) override {
    if (depth_ == 1 && (k == "schemaRevision" || k == "entries") && !seen_.insert(k).second)
      repeated = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  int depth_ = 0;
  std::set<std::string> seen_;
};

struct LegacyFile {
  std::uint32_t schema_revision = 0;
  const Json* entries = nullptr;
};

// Decodes the record in object or two-element array form; nullopt on any
// decode failure.
std::optional<LegacyFile> decode_legacy(const Json& value, std::string_view bytes) {
  const Json* schema = nullptr;
  const Json* entries = nullptr;
  if (value.is_object()) {
    TopLevelRepeats repeats;
    if (!Json::sax_parse(bytes.begin(), bytes.end(), &repeats) || repeats.repeated)
      return std::nullopt;
    auto s = value.find("schemaRevision");
    auto e = value.find("entries");
    if (s == value.end() || e == value.end()) return std::nullopt;
    schema = &*s;
    entries = &*e;
  } else if (value.is_array() && value.size() == 2) {
    schema = &value[0];
    entries = &value[1];
  } else {
    return std::nullopt;
  }
  if (!schema->is_number_unsigned() ||
      schema->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  if (!entries->is_array()) return std::nullopt;
  return LegacyFile{static_cast<std::uint32_t>(schema->get<std::uint64_t>()), entries};
}

// A string member of an object, or nullptr.
const std::string* text_member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The alias's "fileId" when the alias passes its own tests for this entry.
const std::string* accepted_alias(const Json& alias, const std::string& canonical) {
  if (!alias.is_object()) return nullptr;
  auto source = alias.find("source");
  if (source == alias.end() || !source->is_object()) return nullptr;
  const std::string* file_id = text_member(*source, "fileId");
  const std::string* digest = text_member(*source, "sourceDigest");
  const std::string* evidence = text_member(alias, "evidenceRef");
  const std::string* target = text_member(alias, "canonicalFileId");
  if (file_id == nullptr || file_id->empty() || file_id->size() > kReferenceAliasMaxBytes)
    return nullptr;
  if (digest == nullptr || digest->empty() || evidence == nullptr || evidence->empty())
    return nullptr;
  if (target == nullptr || *target != canonical) return nullptr;
  return file_id;
}

}  // namespace

std::optional<IdentityRegistry> IdentityRegistry::claim_from_bytes(std::string_view bytes) {
  // A registry of this generation, such as the backup an observation flush
  // looks at, is told apart without building its value tree.
  if (in_flushed_form(bytes)) return std::nullopt;
  auto value = core::parse_json(bytes, core::JsonParseOptions{.reject_duplicate_keys = false});
  if (!value) return std::nullopt;
  auto legacy = decode_legacy(*value, bytes);
  if (!legacy || legacy->schema_revision != kClaimedRevision) return std::nullopt;

  IdentityRegistryFile file;
  std::set<std::string_view> claimed_ids;
  for (const Json& element : *legacy->entries) {
    const std::string* canonical = text_member(element, "canonicalFileId");
    const std::string* path = text_member(element, "exactPath");
    const std::string* lifecycle = text_member(element, "lifecycle");
    if (canonical == nullptr || canonical->size() != kUuidTextLength || path == nullptr ||
        lifecycle == nullptr || *lifecycle != kActive) {
      continue;
    }
    if (!is_uuid_v4_text(*canonical) || !admit(*path)) continue;
    if (file.entries.contains(*path)) return std::nullopt;
    if (!claimed_ids.insert(*canonical).second) return std::nullopt;
    auto aliases = element.find("aliases");
    if (aliases != element.end() && aliases->is_array()) {
      for (const Json& alias : *aliases) {
        const std::string* file_id = accepted_alias(alias, *canonical);
        if (file_id == nullptr) continue;
        if (!file.reference_aliases.emplace(*file_id, *canonical).second) return std::nullopt;
      }
    }
    file.entries.emplace(*path, IdentityEntry{*canonical, 0, std::nullopt, std::nullopt});
  }
  for (const auto& [alias, target] : file.reference_aliases) {
    if (claimed_ids.contains(alias) && alias != target) return std::nullopt;
  }
  auto instance = new_identity_text();
  if (!instance) return std::nullopt;
  file.vault_instance_id = std::move(*instance);
  return adopt(std::move(file), std::string(bytes));
}

}  // namespace ostrel::kb::identity
