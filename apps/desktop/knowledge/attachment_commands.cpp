/*
 * Adds five rows to the command table, through which calls by name and JSON arguments reach the
 * attachment functions of a document store. The two image rows take one "command" record: a
 * json_fields overload lists its fields, and held_record_command finds the store from the ids
 * inside it. The other three go through store_command and read their arguments separately. The
 * handlers do no work of their own: they pass on the decoded values and return the result as it
 * comes.
 */
#include "apps/desktop/knowledge/attachment_commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/knowledge/command_frame.hpp"
#include "contexts/knowledge-base/attachments/assets.hpp"
#include "contexts/knowledge-base/attachments/canvas_references.hpp"
#include "contexts/knowledge-base/attachments/preview_assets.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "platform/core/json_fields.hpp"

namespace ostrel::desktop::knowledge {

namespace wv = ostrel::webview;
namespace assets = kb::assets;

namespace {

// recent_id stays empty when the caller leaves "recentId" out; the other two fields are required.
struct ReadImageCommand {
  std::optional<std::string> recent_id;
  std::string stable_id;
  std::string rel_path;
};

struct ImportImagesCommand {
  std::optional<std::string> recent_id;
  std::string stable_id;
  std::vector<assets::ImageAttachmentInput> attachments;
};

// The command records: unknown members passed over, an array of the fields
// in order accepted.
constexpr core::RecordShape command_record(std::string_view expecting) {
  return {
      .expecting = expecting, .unknown_fields = core::UnknownFields::ignore, .array_form = true};
}

// The std::type_identity argument carries no data and only selects the overload.
// Argument-dependent lookup finds it through the struct's namespace, so keep the two together. The
// order of the fields counts as well: in array form ["r1", "s1", "a.png"] gives recent_id,
// stable_id and rel_path, so swapping two rows changes what such a caller means.
auto json_fields(std::type_identity<ReadImageCommand>) {
  using C = ReadImageCommand;
  return core::record_fields<C>(command_record("struct ReadImageAttachmentCommand"),
                                core::optional("recentId", &C::recent_id),
                                core::required("stableId", &C::stable_id),
                                core::required("relPath", &C::rel_path));
}

auto json_fields(std::type_identity<ImportImagesCommand>) {
  using C = ImportImagesCommand;
  // The elements of "attachments" go through ImageAttachmentInput::from_json, so what one image
  // must contain is decided there.
  return core::record_fields<C>(
      command_record("struct ImportImageAttachmentsCommand"),
      core::optional("recentId", &C::recent_id), core::required("stableId", &C::stable_id),
      core::required("attachments", &C::attachments,
                     core::decoded_by(core::sequence_of(assets::ImageAttachmentInput::from_json))));
}

// A row whose "command" record names its document by "stableId" and,
// optionally, its vault by "recentId": `method(store, command)` runs on the
// store that holds the document.
template <class Command, class Method>
wv::CommandSpec held_record_command(std::string name, Method method) {
  // method is copied into the row's handler, which runs after this function has returned. The
  // inner lambda may hold references, as it is used within the handler's own call.
  return bridge_command(
      std::move(name),
      [method](KnowledgeVaultBridge& vaults, const Command& c) {
        return vaults.with_store_holding(c.stable_id, c.recent_id,
                                         [&](kb::DocumentStore& s) { return method(s, c); });
      },
      wv::record<Command>(
          "command", [](const core::Json& value) { return core::decode_record<Command>(value); }));
}

core::Result<kb::canvas_references::CanvasFileReference> read_reference(const core::Json& value) {
  return kb::canvas_references::CanvasFileReference::from_json(value);
}

}  // namespace

core::Status<> register_attachment_commands(wv::CommandTable& table) {
  // Command appears in no parameter of held_record_command, so it cannot be deduced and is named
  // here; it must match the type the lambda takes.
  OSTREL_TRY_VOID(table.add(held_record_command<ImportImagesCommand>(
      "knowledge_vault_import_image_attachments",
      [](kb::DocumentStore& s, const ImportImagesCommand& c) {
        return assets::import_image_attachments(s, c.stable_id, c.attachments);
      })));
  OSTREL_TRY_VOID(table.add(held_record_command<ReadImageCommand>(
      "knowledge_vault_read_image_attachment", [](kb::DocumentStore& s, const ReadImageCommand& c) {
        return assets::read_image_attachment(s, c.stable_id, c.rel_path);
      })));
  // The readers at the end stand in the order of the lambda's parameters after the store. All
  // three are strings, so swapping two would still compile and pass, say, the version as the
  // locator.
  OSTREL_TRY_VOID(table.add(store_command(
      "knowledge_read_preview_asset",
      [](kb::DocumentStore& s, const std::string& stable_id, const std::string& source_version,
         const std::string& locator) {
        return kb::preview_assets::read_preview_asset(s, stable_id, source_version, locator);
      },
      wv::text("stableId"), wv::text("sourceVersion"), wv::text("relativeLocator"))));
  OSTREL_TRY_VOID(table.add(store_command(
      "knowledge_canvas_issue_reference",
      [](kb::DocumentStore& s, const std::string& rel_path) {
        return kb::canvas_references::issue_canvas_reference(s, rel_path);
      },
      wv::text("relPath"))));
  OSTREL_TRY_VOID(table.add(store_command(
      "knowledge_canvas_resolve_reference",
      [](kb::DocumentStore& s, const kb::canvas_references::CanvasFileReference& reference) {
        return kb::canvas_references::resolve_canvas_reference(s, reference);
      },
      wv::record<kb::canvas_references::CanvasFileReference>("reference", read_reference))));
  return {};
}

}  // namespace ostrel::desktop::knowledge
