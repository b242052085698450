/*
 * Registers the commands that read and write a document's revision draft on the store of the vault
 * named by `recentId`. Both answer with a draft receipt, which `receipt_reply` encodes in place of
 * the default JSON encoder.
 */
#include "apps/desktop/knowledge/draft_commands.hpp"

#include <optional>
#include <string>

#include "apps/desktop/knowledge/command_frame.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"

namespace ostrel::desktop::knowledge {
namespace {

namespace wv = ostrel::webview;
namespace rd = ostrel::kb::versions;
using wv::CommandResult;

// A receipt is written by the draft's own encoder, so the UI sees the same
// bytes the token was taken over.
CommandResult receipt_reply(const rd::RevisionDraftReceipt& receipt) {
  // Encoding can fail after the store call has succeeded. The caller then gets the
  // host-unavailable code, although a write has already been made.
  auto text = receipt.to_json_text();
  if (!text) return wv::reply_failure(std::string(kHostUnavailable));
  return wv::reply_json_text(std::move(*text));
}

}  // namespace

core::Status<> register_draft_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(store_command_with(
      "knowledge_vault_read_revision_draft",
      [](kb::DocumentStore& s, const std::string& stable_id) {
        return s.read_revision_draft(stable_id);
      },
      [](const std::optional<rd::RevisionDraftReceipt>& receipt) {
        // A document without a draft is not an error: the reply is null.
        return receipt ? receipt_reply(*receipt) : wv::reply_null();
      },
      wv::text("stableId"))));
  OSTREL_TRY_VOID(table.add(store_command_with(
      "knowledge_vault_write_revision_draft",
      [](kb::DocumentStore& s, const std::string& stable_id, const rd::RevisionDraft& snapshot,
         const std::optional<std::string>& expected_token) {
        // Without an `expectedToken` the store receives nullopt, and what that permits is decided
        // there, not here.
        return s.write_revision_draft(stable_id, snapshot, expected_token);
      },
      receipt_reply, wv::text("stableId"), wv::record<rd::RevisionDraft>("snapshot", rd::decode),
      wv::optional(wv::text("expectedToken")))));
  return {};
}

}  // namespace ostrel::desktop::knowledge
