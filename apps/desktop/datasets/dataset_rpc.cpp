/*
 * Dispatches one JSON request to a dataset library operation by its "method" string. Each branch
 * first pulls out the members it needs, stopping at the first missing one, then calls the store
 * and turns the result into JSON text through the small helpers at the top. Errors from the store
 * are passed on unchanged. The external import methods also work on the bridge's pending
 * candidate, and do so wholly inside its with_candidate callback.
 */
#include "apps/desktop/datasets/dataset_rpc.hpp"

#include "contexts/dataset/command.hpp"
#include "contexts/dataset/external.hpp"
#include "contexts/dataset/local_import.hpp"
#include "contexts/dataset/snapshot.hpp"
#include "platform/core/json.hpp"
#include "platform/core/uuid.hpp"

namespace ostrel::desktop::datasets {
namespace {

std::unexpected<DatasetError> fail(DatasetError error) { return std::unexpected(std::move(error)); }

// A member that must be a JSON string; "DATASET_INPUT_<key>" otherwise.
Result<std::string> text(const Json& request, const char* key) {
  // The object test comes first so that a request which is an array or a plain value gets the same
  // input error as one lacking the member.
  if (request.is_object())
    if (auto it = request.find(key); it != request.end() && it->is_string())
      return it->get<std::string>();
  return fail(DatasetError::input(key));
}

Result<std::string> compact(const Json& value) {
  auto out = core::dump_compact(value);
  if (!out) return fail(DatasetErrorCode::SerializationFailed);
  return std::move(*out);
}

// Takes the store's result whole, error included, so a branch can return a store call in one line.
// The ordered object writes id before name.
Result<std::string> ref_text(const Result<dataset::LibraryRef>& ref) {
  if (!ref) return fail(ref.error());
  core::OrderedJson out{{"id", ref->id}, {"name", ref->name}};
  auto text = core::dump_compact(out);
  if (!text) return fail(DatasetErrorCode::SerializationFailed);
  return std::move(*text);
}

Result<std::string> ok_or(const Status& status) {
  if (!status) return fail(status.error());
  return std::string(R"({"ok":true})");
}

// Only the form this library writes, so no other text becomes a file name.
bool lowercase_uuid_v4(std::string_view id) {
  // The UUID test alone lets capital letters through, so they are refused separately below.
  if (!core::is_uuid_v4_text(id)) return false;
  for (char c : id)
    if (c >= 'A' && c <= 'Z') return false;
  return true;
}

// The strings of an array member, in order; nothing when the member is
// missing, not an array, or holds anything but strings.
std::optional<std::vector<std::string>> strings(const Json& request, const char* key) {
  // An empty array is a valid answer, an empty vector, and differs from nullopt.
  if (!request.is_object()) return std::nullopt;
  auto it = request.find(key);
  if (it == request.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& e : *it) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Checks run in a fixed order: tables, bridge, pending candidate, token, table names, name. The
// import itself runs inside the callback too, so the candidate whose token was compared is the one
// imported.
Result<std::string> external_import(const dataset::DatasetStore& store, const Json& request,
                                    DatasetBridge* bridge) {
  auto tables = strings(request, "tables");
  if (!tables) return fail(DatasetErrorCode::ExternalSelectionInvalid);
  // Just the JSON value true accepts skipped data; a missing member, 1 or "true" all count as no.
  // value() needs an object, which strings() has already established.
  const bool accept_skips = request.value("acceptSkips", Json()) == Json(true);
  if (!bridge) return fail(DatasetErrorCode::ExternalPreviewRequired);
  return bridge->with_candidate(
      [&](std::optional<dataset::ExternalCandidate>& slot) -> Result<std::string> {
        if (!slot) return fail(DatasetErrorCode::ExternalPreviewRequired);
        // Required, so the file imported is always the one whose preview the
        // user confirmed, never a newer pick.
        auto token = text(request, "token");
        if (!token) return fail(token.error());
        if (*token != slot->preview.token) return fail(DatasetErrorCode::ExternalChanged);
        std::map<std::string, std::string> names;
        // Optional: when it is absent the map stays empty. When present it must be an object
        // holding nothing but strings.
        if (auto it = request.find("tableNames"); it != request.end()) {
          if (!it->is_object()) return fail(DatasetErrorCode::SourceInvalid);
          for (const auto& item : it->items()) {
            if (!item.value().is_string()) return fail(DatasetErrorCode::SourceInvalid);
            names[item.key()] = item.value().get<std::string>();
          }
        }
        auto name = text(request, "name");
        if (!name) return fail(name.error());
        auto key_member = request.find("idempotencyKey");
        const bool keyed = key_member != request.end();
        // A key member that is not a string still counts as keyed, but the preview token then
        // serves as the key.
        std::string key =
            keyed && key_member->is_string() ? key_member->get<std::string>() : slot->preview.token;
        auto ref = dataset::import_external_configured(store, *slot, *tables, accept_skips, *name,
                                                       key, names);
        if (!ref) return fail(ref.error());
        // A caller that sent its own key may repeat the request, so the candidate stays pending
        // for it. Without a key a successful import uses the candidate up. A failed import returns
        // before this and leaves it in place.
        if (!keyed) slot.reset();
        return ref_text(*ref);
      });
}

}  // namespace

// Method names match exactly, case included. Where several members are missing, the error names
// the one that the branch reads first.
Result<std::string> dataset_rpc(const dataset::DatasetStore& store, const Json& request,
                                const RevealFile& reveal, DatasetBridge* bridge) {
  auto method = text(request, "method");
  if (!method) return fail(method.error());
  const std::string& m = *method;
  if (m == "list") {
    auto entries = store.list();
    if (!entries) return fail(entries.error());
    // Started as an array so that an empty library answers [] and not null.
    core::OrderedJson out = core::OrderedJson::array();
    for (const auto& entry : *entries) out.push_back({{"id", entry.id}, {"name", entry.name}});
    auto dumped = core::dump_compact(out);
    if (!dumped) return fail(DatasetErrorCode::SerializationFailed);
    return std::move(*dumped);
  }
  if (m == "create" || m == "create_sample" || m == "create_presets") {
    auto name = text(request, "name");
    if (!name) return fail(name.error());
    if (m == "create") return ref_text(store.create(*name));
    if (m == "create_sample") return ref_text(store.create_sample(*name));
    return ref_text(store.create_presets(*name));
  }
  if (m == "ensure_default_presets") {
    auto presets = store.ensure_default_presets();
    if (!presets) return fail(presets.error());
    return ref_text(presets->entry);
  }
  if (m == "rename") {
    auto id = text(request, "id");
    if (!id) return fail(id.error());
    auto name = text(request, "name");
    if (!name) return fail(name.error());
    return ok_or(store.rename(*id, *name));
  }
  if (m == "remove") {
    auto id = text(request, "id");
    if (!id) return fail(id.error());
    return ok_or(store.remove(*id));
  }
  if (m == "register") {
    auto id = text(request, "id");
    if (!id) return fail(id.error());
    auto name = text(request, "name");
    if (!name) return fail(name.error());
    // Checked after both members are read, so a missing name is reported before a malformed id.
    // This must precede register_dataset, because the id becomes part of a file name.
    if (!lowercase_uuid_v4(*id)) return fail(DatasetErrorCode::IdInvalid);
    return ref_text(store.register_dataset(*id, *name));
  }
  if (m == "snapshot") {
    auto id = text(request, "id");
    if (!id) return fail(id.error());
    auto snapshot = store.snapshot(*id);
    if (!snapshot) return fail(snapshot.error());
    return dataset::snapshot_text(*snapshot);
  }
  if (m == "command") {
    auto id = text(request, "id");
    if (!id) return fail(id.error());
    // Indexing a const object with a missing key is undefined, so presence is tested first. A null
    // action counts as present and goes to the store.
    if (!request.contains("action")) return fail(DatasetErrorCode::ActionMissing);
    auto result = store.command(*id, request["action"]);
    if (!result) return fail(result.error());
    // The change is committed; without a snapshot the UI reads one afresh.
    if (!result->snapshot) return fail(*result->snapshot_error);
    return dataset::snapshot_text(*result->snapshot);
  }
  if (m == "reveal") {
    auto id = text(request, "id");
    if (!id) return fail(id.error());
    // The path comes from the library's own registration and not from the request, so an id that
    // was removed is refused before anything is shown.
    auto path = store.registered_path(*id);
    if (!path) return fail(path.error());
    // An empty callback is tested before the call, which would throw otherwise.
    if (!reveal || !reveal(path->string())) return fail(DatasetErrorCode::RevealFailed);
    return std::string(R"({"ok":true})");
  }
  if (m == "attachment_read") {
    std::string members[4];
    // The order matches the arguments of read_attachment and decides which missing member is
    // reported first.
    const char* keys[4] = {"id", "objectId", "fieldId", "assetId"};
    for (int i = 0; i < 4; ++i) {
      auto value = text(request, keys[i]);
      if (!value) return fail(value.error());
      members[i] = std::move(*value);
    }
    auto read = store.read_attachment(members[0], members[1], members[2], members[3]);
    if (!read) return fail(read.error());
    return compact(*read);
  }
  if (m == "tables_import") {
    if (!request.contains("request")) return fail(DatasetErrorCode::SourceInvalid);
    return ref_text(dataset::local_import::import_tables(store, request["request"]));
  }
  if (m == "source_lookup") {
    auto tables = strings(request, "tables");
    if (!tables) return fail(DatasetErrorCode::SourceInvalid);
    auto digest = text(request, "sourceDigest");
    if (!digest) return fail(digest.error());
    auto found = dataset::local_import::lookup_source_import(store, *digest, *tables);
    if (!found) return fail(found.error());
    // Finding no earlier import is a normal answer, the JSON text null, distinct from a failed
    // lookup.
    if (!*found) return std::string("null");
    return ref_text(**found);
  }
  if (m == "external_import") return external_import(store, request, bridge);
  if (m == "external_cancel") {
    // Cancelling succeeds when there is nothing to cancel, with no bridge or with an empty slot,
    // so the UI can send it at any time.
    if (!bridge) return std::string(R"({"ok":true})");
    return bridge->with_candidate([](std::optional<dataset::ExternalCandidate>& slot) {
      slot.reset();
      return Result<std::string>(std::string(R"({"ok":true})"));
    });
  }
  return fail(DatasetErrorCode::MethodUnsupported);
}

}  // namespace ostrel::desktop::datasets
