#include "apps/desktop/knowledge/document_commands.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/knowledge/command_frame.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/vault_fs/managed_editor.hpp"

namespace ostrel::desktop::knowledge {
namespace {

namespace wv = ostrel::webview;
using core::Json;
using wv::CommandMode;

// A member of a record: absent, or present with its value.
const Json* field(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

core::Result<std::string> required_text(const Json& object, std::string_view key) {
  const Json* value = field(object, key);
  if (!value) return core::fail("missing field `" + std::string(key) + "`");
  auto text = wv::readers::text(*value);
  if (!text) return core::fail(std::move(text).error());
  return std::move(*text);
}

core::Result<std::optional<std::string>> optional_text(const Json& object, std::string_view key) {
  const Json* value = field(object, key);
  if (!value || value->is_null()) return std::optional<std::string>();
  auto text = wv::readers::text(*value);
  if (!text) return core::fail(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

// Array records: the fields by position under the names of the object form.
core::Result<Json> as_object(const Json& value, std::string_view record,
                             std::initializer_list<std::string_view> keys) {
  if (value.is_object()) return value;
  if (!value.is_array()) {
    return core::fail("invalid type: " + std::string(wv::readers::json_kind(value)) +
                      ", expected struct " + std::string(record));
  }
  if (value.size() != keys.size()) {
    return core::fail("invalid length " + std::to_string(value.size()) + ", expected struct " +
                      std::string(record) + " with " + std::to_string(keys.size()) + " elements");
  }
  Json out = Json::object();
  std::size_t i = 0;
  for (const auto key : keys) out[std::string(key)] = value[i++];
  return out;
}

struct CreateCommand {
  std::string recent_id;
  std::string rel_path;
  std::string text;
  bool exclusive = false;
  std::optional<std::string> source_revision;
  std::optional<std::string> initial_stable_id;
  std::optional<std::string> object_type;
};

core::Result<CreateCommand> read_create(const Json& value) {
  const auto object = OSTREL_TRY(as_object(value, "VaultCreateCommand",
                                           {"recentId", "relPath", "text", "exclusive",
                                            "sourceRevision", "initialStableId", "objectType"}));
  CreateCommand out;
  out.recent_id = OSTREL_TRY(required_text(object, "recentId"));
  out.rel_path = OSTREL_TRY(required_text(object, "relPath"));
  out.text = OSTREL_TRY(required_text(object, "text"));
  const Json* exclusive = field(object, "exclusive");
  if (!exclusive) return core::fail("missing field `exclusive`");
  out.exclusive = OSTREL_TRY(wv::readers::boolean(*exclusive));
  out.source_revision = OSTREL_TRY(optional_text(object, "sourceRevision"));
  out.initial_stable_id = OSTREL_TRY(optional_text(object, "initialStableId"));
  out.object_type = OSTREL_TRY(optional_text(object, "objectType"));
  return out;
}

struct CreateFolderCommand {
  std::string recent_id;
  std::optional<std::string> parent_path;
  std::string name;
};

core::Result<CreateFolderCommand> read_create_folder(const Json& value) {
  const auto object =
      OSTREL_TRY(as_object(value, "VaultCreateFolderCommand", {"recentId", "parentPath", "name"}));
  CreateFolderCommand out;
  out.recent_id = OSTREL_TRY(required_text(object, "recentId"));
  out.parent_path = OSTREL_TRY(optional_text(object, "parentPath"));
  out.name = OSTREL_TRY(required_text(object, "name"));
  return out;
}

// A two-shaped record: a document by identity, else a folder by path.
struct Addressed {
  std::optional<std::string> stable_id;  // set: the Document shape
  std::optional<std::string> recent_id;
  std::string rel_path;
  std::string new_name;
  std::optional<std::string> destination;
};

enum class Extra { None, NewName, Destination };

core::Result<Addressed> read_shape(const Json& object, bool document, Extra extra) {
  Addressed out;
  if (document) {
    out.stable_id = OSTREL_TRY(required_text(object, "stableId"));
    out.recent_id = OSTREL_TRY(optional_text(object, "recentId"));
  } else {
    out.recent_id = OSTREL_TRY(required_text(object, "recentId"));
    out.rel_path = OSTREL_TRY(required_text(object, "relPath"));
  }
  if (extra == Extra::NewName) out.new_name = OSTREL_TRY(required_text(object, "newName"));
  if (extra == Extra::Destination)
    out.destination = OSTREL_TRY(optional_text(object, "destinationPath"));
  return out;
}

wv::JsonReader<Addressed> two_shaped(std::string record, Extra extra) {
  return [record = std::move(record), extra](const Json& value) -> core::Result<Addressed> {
    if (value.is_object()) {
      if (auto doc = read_shape(value, true, extra)) return doc;
      if (auto folder = read_shape(value, false, extra)) return folder;
    }
    return core::fail("data did not match any variant of untagged enum " + record);
  };
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The store that a two-shaped request names, then `document` or `folder` on it.
template <class OnDocument, class OnFolder>
auto on_addressed(const Vaults& vaults, const Addressed& a, OnDocument&& document,
                  OnFolder&& folder) {
  if (a.stable_id) {
    return vaults->with_store_holding(
        *a.stable_id, a.recent_id, [&](kb::DocumentStore& s) { return document(s, *a.stable_id); });
  }
  return vaults->with_store(*a.recent_id, [&](kb::DocumentStore& s) { return folder(s); });
}

}  // namespace

core::Status<> register_document_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_create", CommandMode::async,
      wv::params(wv::plain_window(), vaults_param(),
                 wv::record<CreateCommand>("command", read_create)),
      [](const wv::WebviewInfo& caller, Vaults vaults, CreateCommand c) {
        return framed_json(caller, [&] {
          return vaults->with_store(
              c.recent_id, [&](kb::DocumentStore& s) -> kb::StoreResult<kb::CreateReceipt> {
                if (!c.exclusive && kb::file_editors::managed_editor(c.rel_path)) {
                  return core::fail(
                      kb::StoreError::make(kb::StoreErrorCode::PermissionDenied,
                                           "managed files require exclusive creation"));
                }
                return s.create_with_initial_identity(c.rel_path, c.text, c.exclusive,
                                                      c.source_revision, c.object_type,
                                                      c.initial_stable_id);
              });
        });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_create_folder", CommandMode::async,
      wv::params(wv::plain_window(), vaults_param(),
                 wv::record<CreateFolderCommand>("command", read_create_folder)),
      [](const wv::WebviewInfo& caller, Vaults vaults, CreateFolderCommand c) {
        return framed_json(caller, [&] {
          return vaults->with_store(
              c.recent_id, [&](kb::DocumentStore& s) -> kb::StoreResult<kb::CreateFolderReceipt> {
                auto rel = s.create_folder(view(c.parent_path), c.name);
                if (!rel) return core::fail(std::move(rel).error());
                return kb::CreateFolderReceipt{std::move(*rel)};
              });
        });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_rename", CommandMode::async,
      wv::params(
          wv::plain_window(), vaults_param(),
          wv::record<Addressed>("command", two_shaped("VaultRenameCommand", Extra::NewName))),
      [](const wv::WebviewInfo& caller, Vaults vaults, Addressed a) {
        return framed_json(caller, [&] {
          return on_addressed(
              vaults, a,
              [&](kb::DocumentStore& s, const std::string& id) {
                return s.rename_document(id, a.new_name);
              },
              [&](kb::DocumentStore& s) { return s.rename_folder(a.rel_path, a.new_name); });
        });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_move", CommandMode::async,
      wv::params(
          wv::plain_window(), vaults_param(),
          wv::record<Addressed>("command", two_shaped("VaultMoveCommand", Extra::Destination))),
      [](const wv::WebviewInfo& caller, Vaults vaults, Addressed a) {
        return framed_json(caller, [&] {
          return on_addressed(
              vaults, a,
              [&](kb::DocumentStore& s, const std::string& id) {
                return s.move_document(id, view(a.destination));
              },
              [&](kb::DocumentStore& s) { return s.move_folder(a.rel_path, view(a.destination)); });
        });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_duplicate", CommandMode::async,
      wv::params(
          wv::plain_window(), vaults_param(),
          wv::record<Addressed>("command", two_shaped("VaultDuplicateCommand", Extra::None))),
      [](const wv::WebviewInfo& caller, Vaults vaults, Addressed a) {
        return framed_json(caller, [&] {
          return on_addressed(
              vaults, a,
              [](kb::DocumentStore& s, const std::string& id) { return s.duplicate_document(id); },
              [&](kb::DocumentStore& s) { return s.duplicate_folder(a.rel_path); });
        });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_remove", CommandMode::async,
      wv::params(wv::plain_window(), vaults_param(),
                 wv::record<Addressed>("command", two_shaped("VaultRemoveCommand", Extra::None))),
      [](const wv::WebviewInfo& caller, Vaults vaults, Addressed a) {
        return framed_json(caller, [&] {
          return on_addressed(
              vaults, a, [](kb::DocumentStore& s, const std::string& id) { return s.remove(id); },
              [&](kb::DocumentStore& s) { return s.remove_folder(a.rel_path); });
        });
      })));
  return {};
}

}  // namespace ostrel::desktop::knowledge
