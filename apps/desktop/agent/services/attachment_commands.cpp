/*
 * Exposes the attachment stage table to the web page as commands and hands finished stages to the
 * host process over the bridge. A file enters by the native picker or by uploaded chunks, is read
 * back in chunks, and is then committed or discarded by its `sourceRef`. The handlers check the
 * calling window, some also ask the host about the conversation first, and the stage table does
 * the file work and checks who owns a stage.
 */
#include "apps/desktop/agent/services/attachment_commands.hpp"

#include "apps/desktop/ports/context_sources.hpp"
#include "contexts/reader/knowledge_reader_store.hpp"
#include "platform/core/json.hpp"
#include "platform/webview/command_params.hpp"

namespace ostrel::desktop::agent {
namespace {

namespace wv = ostrel::webview;
using attachments::StagedObject;

// Turns a result into a command reply. A value that cannot be written as JSON text is reported as
// `protocol_error` instead of being sent in part.
wv::CommandResult answer(const Result<Json>& result) {
  if (!result) return wv::reply_failure(result.error());
  auto text = core::dump_compact(*result);
  if (!text) return wv::reply_failure(std::string("protocol_error"));
  return wv::reply_json_text(std::move(*text));
}

wv::CommandResult unauthorized() { return wv::reply_failure(std::string("unauthorized")); }

auto bridge_param() { return wv::state<Bridge>("Bridge"); }
auto stages_param() { return wv::state<AgentAttachments>("AgentAttachments"); }

// The bound counts bytes, not characters, and matches the one in `check_upload`: 256 bytes pass
// and 257 do not.
bool conversation_ok(const std::string& id) { return !id.empty() && id.size() <= 256; }

// The codes after which the host may or may not hold the stage.
bool open_outcome(const std::string& code) {
  // A code outside this list counts as a definite refusal in `commit_attachment`. `resource_limit`
  // from the host, for example, lifts the commit mark, while `outcome_unknown` leaves it in place.
  return code == "protocol_error" || code == "outcome_unknown" || code == "host_unavailable" ||
         code == "protocol_conflict";
}

}  // namespace

Result<Json> commit_attachment(Bridge& bridge, attachments::Stages& stages,
                               const std::string& conversation_id, const std::string& source_ref,
                               const Json& segments) {
  // The segments are checked before `begin_commit`, so a refusal here leaves no commit mark
  // behind. 4096 segments pass, 4097 or an empty array do not.
  if (!segments.is_array() || segments.empty() || segments.size() > kMaxSegments)
    return core::fail(std::string("resource_limit"));
  // The compact text serves just to measure the size against 1,048,576 bytes; the exchange below
  // sends the JSON value itself.
  auto text = core::dump_compact(segments);
  if (!text || text->size() > kMaxSegmentsBytes) return core::fail(std::string("resource_limit"));
  // The mark is set before the host is asked, so a discard or an expiry during the exchange cannot
  // delete bytes the host may be taking over. Name, digest and size come from the returned copy of
  // the stage, not from the page.
  auto stage = stages.begin_commit(conversation_id, source_ref);
  if (!stage) return core::fail(stage.error());
  auto reply = bridge.exchange("attachmentSource.stage",
                               Json{{"conversationId", conversation_id},
                                    {"name", stage->name},
                                    {"segments", segments},
                                    {"sha256", stage->digest},
                                    {"size", stage->size},
                                    {"sourceRef", source_ref}},
                               true);
  // A success also returns here with the mark still set, which keeps `discard` from removing the
  // file afterwards.
  if (reply || open_outcome(reply.error())) return reply;
  // If the mark cannot be lifted, this code replaces the host's own refusal in the reply.
  if (!stages.clear_commit(source_ref)) return core::fail(std::string("host_unavailable"));
  return reply;
}

// Adds the six commands in turn and stops at the first one the table refuses; those added before
// it stay registered.
core::Status<> register_agent_attachment_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(wv::command(
      "select_agent_attachment", wv::CommandMode::async,
      wv::params(wv::plain_window(), wv::app(), bridge_param(), stages_param(),
                 wv::text("conversationId")),
      [](const wv::WebviewInfo& caller, const wv::AppHandle& app, std::shared_ptr<Bridge> bridge,
         std::shared_ptr<AgentAttachments> held, std::string conversation_id) -> wv::CommandResult {
        if (caller.label != "main" || !conversation_ok(conversation_id)) return unauthorized();
        // The host has to answer for the conversation before the dialog opens, so a refusal comes
        // before the user picks anything. The reply's content is not used.
        if (auto read =
                bridge->exchange("readContext", Json{{"conversationId", conversation_id}}, true);
            !read)
          return wv::reply_failure(read.error());
        if (auto collect = bridge->exchange("attachmentSource.collect", Json::object(), true);
            !collect)
          return wv::reply_failure(collect.error());
        wv::FileDialogOptions options;
        options.title = std::string(kPickAttachmentTitle);
        // These are the same twelve extensions as `kExtensions` in attachments.cpp, and the two
        // lists have to change together. The filter just guides the picker; `stage_file` checks
        // the extension again.
        options.filters = {wv::FileFilter{"文档",
                                          {"txt", "md", "markdown", "pdf", "docx", "pptx", "xlsx",
                                           "csv", "png", "jpg", "jpeg", "webp"}}};
        auto choice = app->dialogs().open_file(options);
        if (!choice) return wv::reply_failure(std::string("host_unavailable"));
        // A dialog closed without a choice is answered with null, so the page can tell it from a
        // failure.
        if (!*choice || (*choice)->empty()) return wv::reply_null();
        const std::string& picked = (*choice)->front();
        if (picked.empty() || picked.front() != '/')
          return wv::reply_failure(std::string("scope_denied"));
        auto staged = held->stages.stage_file(conversation_id, picked);
        if (!staged) return wv::reply_failure(staged.error());
        // The original's reader identity, when the reader knows the file;
        // a file the reader cannot open is staged without one.
        if (auto reader = app->state().try_get<ReaderFileIds>()) {
          if (auto file_id = reader->reader_file_id(picked)) {
            // The record is filed under the new `sourceRef`, so it can be written only after
            // staging has minted one. `agent_attachment_original` reads it back later.
            if (auto recorded = attachments::record_original(
                    held->stages.data_dir(), staged->source_ref, conversation_id, *file_id);
                !recorded)
              return wv::reply_failure(recorded.error());
          }
        }
        return answer(staged->to_json());
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "upload_agent_attachment", wv::CommandMode::async,
      wv::params(wv::plain_window(), bridge_param(), stages_param(), wv::text("conversationId"),
                 wv::text("name"), wv::u64("size"), wv::optional(wv::text("sourceRef")),
                 wv::u64("offset"), wv::byte_list("bytes")),
      [](const wv::WebviewInfo& caller, std::shared_ptr<Bridge> bridge,
         std::shared_ptr<AgentAttachments> held, std::string conversation_id, std::string name,
         std::uint64_t size, std::optional<std::string> source_ref, std::uint64_t offset,
         wv::Bytes bytes) -> wv::CommandResult {
        // The arguments are moved into the chunk, so the code below must read
        // `chunk.conversation_id` and not the emptied parameter.
        attachments::UploadChunk chunk{
            std::move(conversation_id), std::move(name), size,
            std::move(source_ref),      offset,          std::move(bytes)};
        // This also checks the window label, and it runs before the bridge is used, so a malformed
        // chunk costs no host round trip.
        if (auto checked = attachments::check_upload(caller.label, chunk); !checked)
          return wv::reply_failure(checked.error());
        if (auto read = bridge->exchange("readContext",
                                         Json{{"conversationId", chunk.conversation_id}}, true);
            !read)
          return wv::reply_failure(read.error());
        // The first chunk comes without a `sourceRef` and the reply carries the minted one; the
        // page sends it back with the chunks that follow. The reply has the same shape for a
        // partial and a finished upload.
        auto staged = held->stages.upload(chunk);
        if (!staged) return wv::reply_failure(staged.error());
        return answer(staged->to_json());
      })));
  OSTREL_TRY_VOID(table.add(
      wv::command("read_agent_attachment_chunk", wv::CommandMode::sync,
                  wv::params(wv::window(), stages_param(), wv::text("conversationId"),
                             wv::text("sourceRef"), wv::u64("offset")),
                  [](const wv::WebviewInfo& caller, std::shared_ptr<AgentAttachments> held,
                     std::string conversation_id, std::string source_ref,
                     std::uint64_t offset) -> wv::CommandResult {
                    // No host call is made here. `read_chunk` itself refuses a stage that belongs
                    // to another conversation.
                    if (caller.label != "main") return unauthorized();
                    auto bytes = held->stages.read_chunk(conversation_id, source_ref, offset);
                    if (!bytes) return wv::reply_failure(bytes.error());
                    // The bytes travel as a JSON array of numbers, so the two bytes 72 and 105
                    // arrive as [72,105].
                    return answer(Json(*bytes));
                  })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "commit_agent_attachment", wv::CommandMode::async,
      wv::params(wv::plain_window(), bridge_param(), stages_param(), wv::text("conversationId"),
                 wv::text("sourceRef"), wv::any_json("segments")),
      [](const wv::WebviewInfo& caller, std::shared_ptr<Bridge> bridge,
         std::shared_ptr<AgentAttachments> held, std::string conversation_id,
         std::string source_ref, Json segments) -> wv::CommandResult {
        if (caller.label != "main") return unauthorized();
        return answer(
            commit_attachment(*bridge, held->stages, conversation_id, source_ref, segments));
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "agent_attachment_original", wv::CommandMode::async,
      wv::params(wv::plain_window(), bridge_param(), stages_param(), wv::text("conversationId"),
                 wv::text("sourceRef")),
      [](const wv::WebviewInfo& caller, std::shared_ptr<Bridge> bridge,
         std::shared_ptr<AgentAttachments> held, std::string conversation_id,
         std::string source_ref) -> wv::CommandResult {
        if (caller.label != "main") return unauthorized();
        // The local record is read only after the host has answered for this conversation.
        if (auto read =
                bridge->exchange("readContext", Json{{"conversationId", conversation_id}}, true);
            !read)
          return wv::reply_failure(read.error());
        auto original =
            attachments::original_id(held->stages.data_dir(), conversation_id, source_ref);
        if (!original) return wv::reply_failure(original.error());
        // The outer result tells failure from success and the inner optional tells whether a
        // record exists. A stage without a recorded original yields null, not an error.
        return *original ? answer(Json(**original)) : wv::reply_null();
      })));
  return table.add(wv::command(
      "discard_agent_attachment", wv::CommandMode::sync,
      wv::params(wv::window(), stages_param(), wv::text("conversationId"), wv::text("sourceRef")),
      [](const wv::WebviewInfo& caller, std::shared_ptr<AgentAttachments> held,
         std::string conversation_id, std::string source_ref) -> wv::CommandResult {
        if (caller.label != "main") return unauthorized();
        // Null is the answer for a removed stage, for an unknown one and for a committed one that
        // is kept, so it does not prove that the file is gone.
        if (auto discarded = held->stages.discard(conversation_id, source_ref); !discarded)
          return wv::reply_failure(discarded.error());
        return wv::reply_null();
      }));
}

}  // namespace ostrel::desktop::agent
