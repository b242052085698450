#include "apps/desktop/knowledge/attachment_commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/knowledge/command_frame.hpp"
#include "contexts/knowledge-base/attachments/assets.hpp"
#include "contexts/knowledge-base/attachments/canvas_references.hpp"
#include "contexts/knowledge-base/attachments/preview_assets.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "platform/core/json_record.hpp"

namespace ostrel::desktop::knowledge {

namespace wv = ostrel::webview;
namespace assets = kb::assets;

namespace {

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

core::Result<std::vector<assets::ImageAttachmentInput>> read_inputs(const core::Json& value) {
  if (!value.is_array()) {
    return core::fail(
        core::invalid_type(core::describe_value(value, core::ValueEcho::kinds_only), "a sequence"));
  }
  std::vector<assets::ImageAttachmentInput> out;
  out.reserve(value.size());
  for (const auto& item : value)
    out.push_back(OSTREL_TRY(assets::ImageAttachmentInput::from_json(item)));
  return out;
}

core::Result<ReadImageCommand> read_image_command(const core::Json& value) {
  ReadImageCommand out;
  core::RecordReader r(value, {.expecting = "struct ReadImageAttachmentCommand",
                               .unknown_fields = core::UnknownFields::ignore,
                               .array_form = true});
  r.optional("recentId", out.recent_id)
      .required("stableId", out.stable_id)
      .required("relPath", out.rel_path);
  OSTREL_TRY_VOID(r.finish());
  return out;
}

core::Result<ImportImagesCommand> import_images_command(const core::Json& value) {
  ImportImagesCommand out;
  core::RecordReader r(value, {.expecting = "struct ImportImageAttachmentsCommand",
                               .unknown_fields = core::UnknownFields::ignore,
                               .array_form = true});
  r.optional("recentId", out.recent_id)
      .required("stableId", out.stable_id)
      .required("attachments", out.attachments, read_inputs);
  OSTREL_TRY_VOID(r.finish());
  return out;
}

core::Result<kb::canvas_references::CanvasFileReference> read_reference(const core::Json& value) {
  return kb::canvas_references::CanvasFileReference::from_json(value);
}

}  // namespace

core::Status<> register_attachment_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(bridge_command(
      "knowledge_vault_import_image_attachments",
      [](KnowledgeVaultBridge& vaults, const ImportImagesCommand& c) {
        return vaults.with_store_holding(c.stable_id, c.recent_id, [&](kb::DocumentStore& s) {
          return assets::import_image_attachments(s, c.stable_id, c.attachments);
        });
      },
      wv::record<ImportImagesCommand>("command", import_images_command))));
  OSTREL_TRY_VOID(table.add(bridge_command(
      "knowledge_vault_read_image_attachment",
      [](KnowledgeVaultBridge& vaults, const ReadImageCommand& c) {
        return vaults.with_store_holding(c.stable_id, c.recent_id, [&](kb::DocumentStore& s) {
          return assets::read_image_attachment(s, c.stable_id, c.rel_path);
        });
      },
      wv::record<ReadImageCommand>("command", read_image_command))));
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
