/*
 * Registers the vault's create, create-folder, rename, move, duplicate and remove commands on a
 * command table. Each payload arrives as the `command` parameter, is decoded into a plain record
 * through that record's `json_fields`, and then runs on a store reached through the vault bridge,
 * inside the shared frame that turns results and errors into replies. The two create commands name
 * their vault outright. The other four go through `addressed`, which settles whether the payload
 * means a document or a folder, and `on_addressed`, which then picks the matching store lookup and
 * store method.
 */
#include "apps/desktop/knowledge/document_commands.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "apps/desktop/knowledge/command_frame.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/vault_fs/managed_editor.hpp"
#include "platform/core/json_fields.hpp"

namespace ostrel::desktop::knowledge {
namespace {

namespace wv = ostrel::webview;
using core::Json;

// The command records as the UI sends them: unknown members passed over, the
// fields in declaration order with the array form of exactly the fields
// checked first, kinds in the parameter readers' words.
constexpr core::RecordShape command_record(std::string_view expecting) {
  return {.expecting = expecting,
          .unknown_fields = core::UnknownFields::ignore,
          .array_form = true,
          .too_long = core::TooLong::with_elements,
          .echo = core::ValueEcho::ipc_kinds,
          .order = core::ErrorOrder::declaration};
}

struct CreateCommand {
  std::string recent_id;
  std::string rel_path;
  std::string text;
  // Required in the payload, so this default never stands in for a missing member.
  bool exclusive = false;
  std::optional<std::string> source_revision;
  std::optional<std::string> initial_stable_id;
  std::optional<std::string> object_type;
};

auto json_fields(std::type_identity<CreateCommand>) {
  // The decoder finds this overload by argument-dependent lookup on the type_identity argument, so
  // it must stay in the record's own namespace. The order of the entries matters too: it fixes the
  // positions of the array form and which of several bad fields is reported first.
  return core::record_fields<CreateCommand>(
      command_record("struct VaultCreateCommand"),
      core::required("recentId", &CreateCommand::recent_id),
      core::required("relPath", &CreateCommand::rel_path),
      core::required("text", &CreateCommand::text),
      core::required("exclusive", &CreateCommand::exclusive),
      core::optional("sourceRevision", &CreateCommand::source_revision),
      core::optional("initialStableId", &CreateCommand::initial_stable_id),
      core::optional("objectType", &CreateCommand::object_type));
}

struct CreateFolderCommand {
  std::string recent_id;
  // When absent it reaches the store as nullopt, not as an empty path.
  std::optional<std::string> parent_path;
  std::string name;
};

auto json_fields(std::type_identity<CreateFolderCommand>) {
  return core::record_fields<CreateFolderCommand>(
      command_record("struct VaultCreateFolderCommand"),
      core::required("recentId", &CreateFolderCommand::recent_id),
      core::optional("parentPath", &CreateFolderCommand::parent_path),
      core::required("name", &CreateFolderCommand::name));
}

// The two shapes of an addressed record: a document by identity, else a
// folder by path; the members both shapes share are read apart.
struct DocumentAddress {
  std::string stable_id;
  std::optional<std::string> recent_id;
};

auto json_fields(std::type_identity<DocumentAddress>) {
  return core::record_fields<DocumentAddress>(
      command_record("struct Document"), core::required("stableId", &DocumentAddress::stable_id),
      core::optional("recentId", &DocumentAddress::recent_id));
}

// Both members are required, since a relative path says nothing without its vault. A payload with
// `recentId` alone therefore matches neither shape.
struct FolderAddress {
  std::string recent_id;
  std::string rel_path;
};

auto json_fields(std::type_identity<FolderAddress>) {
  return core::record_fields<FolderAddress>(command_record("struct Folder"),
                                            core::required("recentId", &FolderAddress::recent_id),
                                            core::required("relPath", &FolderAddress::rel_path));
}

struct NewName {
  std::string new_name;
};

auto json_fields(std::type_identity<NewName>) {
  return core::record_fields<NewName>(command_record("struct NewName"),
                                      core::required("newName", &NewName::new_name));
}

struct Destination {
  // Unlike a new name this may be left out: the record still decodes, and the store's move methods
  // then receive nullopt.
  std::optional<std::string> destination;
};

auto json_fields(std::type_identity<Destination>) {
  return core::record_fields<Destination>(
      command_record("struct Destination"),
      core::optional("destinationPath", &Destination::destination));
}

// `extra` is read from the same flat object as the address, not from a nested member. Commands
// with nothing to add use std::monostate.
template <class Extra>
struct Addressed {
  // Default construction selects DocumentAddress with empty strings, so the target means something
  // only once `addressed` has assigned it.
  std::variant<DocumentAddress, FolderAddress> target;
  Extra extra;
};

// An untagged record: only an object of either shape, with the shared
// members, reads; anything else is named by the record alone.
template <class Extra>
wv::PayloadParam<Addressed<Extra>> addressed(std::string record) {
  // The reader owns its copy of the record name, because it runs on later calls, long after
  // registration has returned.
  return wv::record<Addressed<Extra>>(
      "command", [record = std::move(record)](const Json& value) -> core::Result<Addressed<Extra>> {
        // Every mismatch gives this one text, so the decoders' own messages, with names such as
        // "struct Folder", are discarded here.
        const auto no_match = [&] {
          return core::fail("data did not match any variant of untagged enum " + record);
        };
        // The member records also accept an array form, so arrays have to be turned away before
        // any of them is tried.
        if (!value.is_object()) return no_match();
        Addressed<Extra> out;
        // An Extra without json_fields has nothing to read, so this step is compiled out and
        // `extra` keeps its default value.
        if constexpr (core::HasJsonFields<Extra>) {
          auto extra = core::decode_record<Extra>(value);
          if (!extra) return no_match();
          out.extra = std::move(*extra);
        }
        // The document shape is tried first and ignores unknown members.
        // {"stableId":"d1","recentId":"r1","relPath":"a"} is thus a document and its path is
        // passed over, while {"recentId":"r1","relPath":"a"} lacks `stableId` and falls through to
        // the folder shape.
        if (auto document = core::decode_record<DocumentAddress>(value)) {
          out.target = std::move(*document);
        } else if (auto folder = core::decode_record<FolderAddress>(value)) {
          out.target = std::move(*folder);
        } else {
          return no_match();
        }
        return out;
      });
}

// Reads a record that has a single shape. Here the decoder's own error is passed on, where
// `addressed` replaces it.
template <class T>
wv::PayloadParam<T> command_param() {
  return wv::record<T>("command", [](const Json& value) { return core::decode_record<T>(value); });
}

// The result borrows the characters of `text`, so the optional string must outlive it. The callers
// pass members of the decoded command, which lives until the store call has returned.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The store that an addressed request names, then `document` or `folder` on it.
template <class Extra, class OnDocument, class OnFolder>
auto on_addressed(KnowledgeVaultBridge& vaults, const Addressed<Extra>& a, OnDocument&& document,
                  OnFolder&& folder) {
  // The return type is deduced from both branches, so the two store lookups must yield the same
  // type. A document method and a folder method can be paired only if their results agree.
  if (const auto* d = std::get_if<DocumentAddress>(&a.target)) {
    return vaults.with_store_holding(d->stable_id, d->recent_id, [&](kb::DocumentStore& s) {
      return document(s, d->stable_id);
    });
  }
  // With two alternatives and the document ruled out, this get finds the folder address.
  const auto& f = std::get<FolderAddress>(a.target);
  return vaults.with_store(f.recent_id,
                           [&](kb::DocumentStore& s) { return folder(s, f.rel_path); });
}

}  // namespace

// A failed add returns at once, so the commands after it are not registered while those before it
// stay in the table.
core::Status<> register_document_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(bridge_command(
      "knowledge_vault_create",
      [](KnowledgeVaultBridge& vaults, const CreateCommand& c) {
        return vaults.with_store(
            c.recent_id, [&](kb::DocumentStore& s) -> kb::StoreResult<kb::CreateReceipt> {
              // A path that belongs to a managed editor may only be created exclusively. With
              // `exclusive` false the request is refused before the store is touched; with true it
              // goes on to the store like any other path.
              if (!c.exclusive && kb::file_editors::managed_editor(c.rel_path)) {
                return core::fail(kb::StoreError::make(kb::StoreErrorCode::PermissionDenied,
                                                       "managed files require exclusive creation"));
              }
              // The last two arguments come in the opposite order to the record's fields: object
              // type first, then initial identity. Both are optional strings, so swapping them
              // would still compile.
              return s.create_with_initial_identity(c.rel_path, c.text, c.exclusive,
                                                    c.source_revision, c.object_type,
                                                    c.initial_stable_id);
            });
      },
      command_param<CreateCommand>())));
  OSTREL_TRY_VOID(table.add(bridge_command(
      "knowledge_vault_create_folder",
      [](KnowledgeVaultBridge& vaults, const CreateFolderCommand& c) {
        return vaults.with_store(
            c.recent_id, [&](kb::DocumentStore& s) -> kb::StoreResult<kb::CreateFolderReceipt> {
              auto rel = s.create_folder(view(c.parent_path), c.name);
              // The error has to be re-wrapped because the two results differ in type: one carries
              // a path, the other a receipt.
              if (!rel) return core::fail(std::move(rel).error());
              // The bare path is put into a receipt because the default encoder needs a value with
              // a `to_json` member.
              return kb::CreateFolderReceipt{std::move(*rel)};
            });
      },
      command_param<CreateFolderCommand>())));
  OSTREL_TRY_VOID(table.add(bridge_command(
      "knowledge_vault_rename",
      [](KnowledgeVaultBridge& vaults, const Addressed<NewName>& a) {
        return on_addressed(
            vaults, a,
            [&](kb::DocumentStore& s, const std::string& id) {
              return s.rename_document(id, a.extra.new_name);
            },
            [&](kb::DocumentStore& s, const std::string& rel) {
              return s.rename_folder(rel, a.extra.new_name);
            });
      },
      addressed<NewName>("VaultRenameCommand"))));
  OSTREL_TRY_VOID(table.add(bridge_command(
      "knowledge_vault_move",
      [](KnowledgeVaultBridge& vaults, const Addressed<Destination>& a) {
        // Computed once for both branches. It is a view into `a`, which outlives the store call
        // below.
        const auto destination = view(a.extra.destination);
        return on_addressed(
            vaults, a,
            [&](kb::DocumentStore& s, const std::string& id) {
              return s.move_document(id, destination);
            },
            [&](kb::DocumentStore& s, const std::string& rel) {
              return s.move_folder(rel, destination);
            });
      },
      addressed<Destination>("VaultMoveCommand"))));
  OSTREL_TRY_VOID(table.add(bridge_command(
      "knowledge_vault_duplicate",
      [](KnowledgeVaultBridge& vaults, const Addressed<std::monostate>& a) {
        // There is no extra value to hand on, so the callbacks capture nothing and use only the
        // store and the address.
        return on_addressed(
            vaults, a,
            [](kb::DocumentStore& s, const std::string& id) { return s.duplicate_document(id); },
            [](kb::DocumentStore& s, const std::string& rel) { return s.duplicate_folder(rel); });
      },
      addressed<std::monostate>("VaultDuplicateCommand"))));
  OSTREL_TRY_VOID(table.add(bridge_command(
      "knowledge_vault_remove",
      [](KnowledgeVaultBridge& vaults, const Addressed<std::monostate>& a) {
        return on_addressed(
            vaults, a, [](kb::DocumentStore& s, const std::string& id) { return s.remove(id); },
            [](kb::DocumentStore& s, const std::string& rel) { return s.remove_folder(rel); });
      },
      addressed<std::monostate>("VaultRemoveCommand"))));
  return {};
}

}  // namespace ostrel::desktop::knowledge
