#include "apps/desktop/knowledge/draft_commands.hpp"

#include <optional>
#include <string>

#include "apps/desktop/knowledge/command_frame.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"

namespace ostrel::desktop::knowledge {
namespace {

namespace wv = ostrel::webview;
namespace rd = ostrel::kb::revision_draft;
using wv::CommandMode;
using wv::CommandResult;

// A receipt is written by the draft's own encoder, so the UI sees the same
// bytes the token was taken over.
CommandResult receipt_reply(const rd::RevisionDraftReceipt& receipt) {
  auto text = receipt.to_json_text();
  if (!text) return wv::reply_failure(std::string(kHostUnavailable));
  return wv::reply_json_text(std::move(*text));
}

}  // namespace

core::Status<> register_draft_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_read_revision_draft", CommandMode::async,
      wv::params(wv::plain_window(), vaults_param(), wv::text("recentId"), wv::text("stableId")),
      [](const wv::WebviewInfo& caller, Vaults vaults, std::string recent_id,
         std::string stable_id) {
        return framed_with(
            caller,
            [&] {
              return vaults->with_store(recent_id, [&](kb::DocumentStore& s) {
                return s.read_revision_draft(stable_id);
              });
            },
            [](const std::optional<rd::RevisionDraftReceipt>& receipt) {
              return receipt ? receipt_reply(*receipt) : wv::reply_null();
            });
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_write_revision_draft", CommandMode::async,
      wv::params(wv::plain_window(), vaults_param(), wv::text("recentId"), wv::text("stableId"),
                 wv::record<rd::RevisionDraft>("snapshot", rd::decode),
                 wv::optional(wv::text("expectedToken"))),
      [](const wv::WebviewInfo& caller, Vaults vaults, std::string recent_id, std::string stable_id,
         rd::RevisionDraft snapshot, std::optional<std::string> expected_token) {
        return framed_with(
            caller,
            [&] {
              return vaults->with_store(recent_id, [&](kb::DocumentStore& s) {
                return s.write_revision_draft(stable_id, snapshot, expected_token);
              });
            },
            receipt_reply);
      })));
  return {};
}

}  // namespace ostrel::desktop::knowledge
